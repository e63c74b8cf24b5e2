// The HTTP server's request reading on arbitrary bytes from a client, through a socket pair:
// the request line, the headers (at most 1024 lines), Content-Length, chunked bodies and
// bodies that end with the client's shutdown, each within the server's limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "bridge/uHttpRequestReader.h"
#include "bridge/uHttpServer.h"
#include "bridge/uHttpServerOrigin.h"
#include "bridge/uHttpStream.h"

using uHttpServer::THttpServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  // The client sends what the socket takes at once (more than any limit) and shuts down.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  // Everything is there already, so nothing waits: without a deadline a wait would last the
  // stream's 30 s, which libFuzzer's time limit reports as a hang.
  uHttpStream::TTimedStream stream(fds[0]);
  const uHttpServer::TCreatePostStream createPostStream = [] {
    return std::make_unique<std::string>();
  };
  const auto read = uHttpRequestReader::ReadRequest(
      stream, createPostStream, [](const uHttpRequestReader::THeaders& headers) {
        return uHttpServerOrigin::RefusalReason(headers, {8080, ""});
      });

  if (read.End != uHttpRequestReader::TReadEnd::Dropped)
    FUZZ_CHECK(read.Method == "GET" || read.Method == "POST" || read.Method == "HEAD");
  if (read.End == uHttpRequestReader::TReadEnd::Refused) FUZZ_CHECK(!read.Refusal.empty());
  if (read.End == uHttpRequestReader::TReadEnd::Complete) {
    FUZZ_CHECK(read.Headers.size() <= static_cast<std::size_t>(THttpServer::kMaxHeaderLines));
    FUZZ_CHECK(!read.Body || read.Body->size() <= THttpServer::kMaxBodyBytes);
    FUZZ_CHECK(read.Body || !read.BodyToEnd);
    const std::string path = uHttpRequestReader::DecodePath(read.Target);
    FUZZ_CHECK(path.size() <= read.Target.size());
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
