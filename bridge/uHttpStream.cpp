/*
 * Bounds each wait of the stream's socket by kIoTimeout and the deadline, so read_some and
 * write_some retry after EAGAIN.
 */
#include "bridge/uHttpStream.h"

#include <algorithm>

namespace uHttpStream {

bool TTimedStream::Wait(short events, error_code& ec) {
  Clock::time_point until = Clock::now() + kIoTimeout;
  if (deadline_) until = std::min(until, *deadline_);
  for (;;) {
    // Rounded up: 0.4 ms left polls 1 ms rather than timing out; EINTR retries with the time left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;  // readiness, hang-up or error: the next call tells which
    if (ready < 0 && errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
  }
  ec = boost::asio::error::timed_out;
  return false;
}

}  // namespace uHttpStream
