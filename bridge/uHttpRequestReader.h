#pragma once
// Reading one request from a connection of the HTTP server, within its limits: the request
// line and the header (kMaxHeaderBytes, kMaxHeaderLines), then the body (kMaxBodyBytes) as
// announced by Content-Length, in chunks, or up to the client's shutdown.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/uHttpServer.h"
#include "bridge/uHttpStream.h"

namespace uHttpRequestReader {

using THeaders = std::vector<std::pair<std::string, std::string>>;

// Why a request must not be served (a one-line reason); none when it may be. Asked once the
// header is there, before any of the body is read.
using TRefusalCheck = std::function<std::optional<std::string>(const THeaders& headers)>;

enum class TReadEnd {
  Dropped,   // malformed, a method other than GET, POST and HEAD, broken off or too slow
  Refused,   // the refusal check gave Refusal
  TooLarge,  // the body is beyond kMaxBodyBytes, announced or received
  Complete,
};

struct TReadRequest {
  TReadEnd End = TReadEnd::Dropped;
  std::string Refusal;
  std::string Method;                 // upper-cased
  std::string Target;                 // as received
  int Version = 0;                    // 11 for HTTP/1.1
  THeaders Headers;                   // in the order received
  std::unique_ptr<std::string> Body;  // from createPostStream; null when there was none
  bool BodyToEnd = false;             // a POST whose body ended with the client's shutdown
};

// Reads the request from stream, whose deadline bounds the whole read. Answers
// "Expect: 100-continue" before reading the body.
TReadRequest ReadRequest(uHttpStream::TTimedStream& stream,
                         const uHttpServer::TCreatePostStream& createPostStream,
                         const TRefusalCheck& refusalCheck);

// The target up to the first '?', backslashes turned into slashes, then "%XX" escapes decoded
// (so an encoded backslash stays a backslash); an escape without two hex digits stays as it is.
std::string DecodePath(std::string_view target);

}  // namespace uHttpRequestReader
