#pragma once
// The HTTP server's connected socket, read and written with every wait bounded.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace uHttpStream {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// How long any read or write may wait for the peer when no earlier deadline is set.
inline constexpr std::chrono::seconds kIoTimeout{30};

// A connected socket (its descriptor, non-blocking), read and written like a blocking one,
// except that every wait for the peer is bounded: by kIoTimeout, and by the deadline when one
// is set. Plain system calls: the socket is never registered with a reactor. Models Asio's
// SyncReadStream and SyncWriteStream, so Beast reads requests from it.
class TTimedStream {
 public:
  explicit TTimedStream(int fd) : fd_(fd) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    TVectors vectors(buffers);
    if (vectors.count == 0) {
      ec = {};
      return 0;
    }
    for (;;) {
      msghdr message{};
      message.msg_iov = vectors.entries.data();
      message.msg_iovlen = vectors.count;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    TVectors vectors(buffers);
    if (vectors.count == 0) {
      ec = {};
      return 0;
    }
    for (;;) {
      msghdr message{};
      message.msg_iov = vectors.entries.data();
      message.msg_iovlen = vectors.count;
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for events on the socket within kIoTimeout and the deadline; false with ec set
  // when the time is up or poll fails.
  bool Wait(short events, error_code& ec);

  // The first buffers of a sequence (at most kMaxVectors, the rest waits for the next call).
  struct TVectors {
    static constexpr std::size_t kMaxVectors = 16;
    template <class Buffers>
    explicit TVectors(const Buffers& buffers) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && count < kMaxVectors; ++it) {
        const auto buffer = *it;
        if (buffer.size() == 0) continue;
        entries[count++] = {const_cast<void*>(static_cast<const void*>(buffer.data())),
                            buffer.size()};
      }
    }
    std::array<iovec, kMaxVectors> entries{};
    std::size_t count = 0;
  };

  const int fd_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace uHttpStream
