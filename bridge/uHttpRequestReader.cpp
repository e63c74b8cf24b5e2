#include "bridge/uHttpRequestReader.h"

#include "ci/uStrUtils.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace uHttpRequestReader {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using uHttpServer::THttpServer;

constexpr std::size_t kChunkBytes = 64 * 1024;

// Collects the request line, the header lines (at most kMaxHeaderLines) and the body; the body
// buffer comes from OnCreatePostStream when the body starts.
class TRequestParser : public http::basic_parser<true> {
 public:
  explicit TRequestParser(const uHttpServer::TCreatePostStream& createPostStream)
      : createPostStream_(createPostStream) {}

  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<std::string> body;

  // The buffer for a body, made before its first byte is read.
  void CreateBody() {
    if (body) return;
    if (createPostStream_) body = createPostStream_();
    if (!body) body = std::make_unique<std::string>();
  }

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int versionNo, error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = versionNo;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;  // never called for requests
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (headers.size() >= static_cast<std::size_t>(uHttpServer::THttpServer::kMaxHeaderLines)) {
      ec = http::error::header_limit;
      return;
    }
    headers.emplace_back(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {
    CreateBody();
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  const uHttpServer::TCreatePostStream& createPostStream_;
};

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name, std::string_view value) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return uStrUtils::EqualsIgnoreAsciiCase(h.first, name) &&
           uStrUtils::EqualsIgnoreAsciiCase(h.second, value);
  });
}

enum class TBodyEnd { Complete, TooLarge, Broken };

// Reads the rest of a body that ends when the client shuts down its sending side, after the
// part already in buffer, at most kMaxBodyBytes.
TBodyEnd ReadBodyToEnd(uHttpStream::TTimedStream& stream, beast::flat_buffer& buffer,
                       std::string& body) {
  if (buffer.size() > uHttpServer::THttpServer::kMaxBodyBytes) return TBodyEnd::TooLarge;
  const auto first = buffer.data();
  body.append(static_cast<const char*>(first.data()), first.size());
  buffer.consume(buffer.size());
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::eof) return TBodyEnd::Complete;
    if (ec) return TBodyEnd::Broken;
    if (n > uHttpServer::THttpServer::kMaxBodyBytes - body.size()) return TBodyEnd::TooLarge;
    body.append(chunk.data(), n);
  }
}

}  // namespace

TReadRequest ReadRequest(uHttpStream::TTimedStream& stream,
                         const uHttpServer::TCreatePostStream& createPostStream,
                         const TRefusalCheck& refusalCheck) {
  TReadRequest read;
  beast::flat_buffer buffer(THttpServer::kMaxHeaderBytes + kChunkBytes);
  TRequestParser parser(createPostStream);
  parser.header_limit(static_cast<std::uint32_t>(THttpServer::kMaxHeaderBytes));
  parser.body_limit(THttpServer::kMaxBodyBytes);
  error_code ec;
  // The parser limits the request line and the header lines each to kMaxHeaderBytes; the
  // bytes it used are the whole header.
  const std::size_t headerBytes = http::read_header(stream, buffer, parser, ec);
  // A length beyond the limit is found once the whole header is there; it is answered.
  bool tooLarge = ec == http::error::body_limit;
  // Malformed, too large, broken off or too slow: dropped unanswered.
  if ((ec && !tooLarge) || headerBytes > THttpServer::kMaxHeaderBytes) return read;

  read.Method = uStrUtils::AsciiUpper(parser.method);
  if (read.Method != "GET" && read.Method != "POST" && read.Method != "HEAD") return read;

  // Addressed to another name or sent by another site's page: refused before the body is
  // read.
  if (refusalCheck) {
    if (auto refusal = refusalCheck(parser.headers)) {
      read.End = TReadEnd::Refused;
      read.Refusal = std::move(*refusal);
      return read;
    }
  }
  if (tooLarge) {
    read.End = TReadEnd::TooLarge;
    return read;
  }

  // A POST with neither a length nor chunks ends where the client stops sending.
  read.BodyToEnd = read.Method == "POST" && !parser.content_length() && !parser.chunked();
  if ((read.BodyToEnd || !parser.is_done()) &&
      HasHeader(parser.headers, "Expect", "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return read;
  }
  if (!parser.is_done()) {
    http::read(stream, buffer, parser, ec);
    tooLarge = ec == http::error::body_limit;  // chunks beyond the limit
    if (ec && !tooLarge) return read;
  } else if (read.BodyToEnd) {
    parser.CreateBody();
    const TBodyEnd end = ReadBodyToEnd(stream, buffer, *parser.body);
    if (end == TBodyEnd::Broken) return read;
    tooLarge = end == TBodyEnd::TooLarge;
  }
  if (tooLarge) {
    read.End = TReadEnd::TooLarge;  // what came before the limit was passed goes with parser
    return read;
  }

  read.End = TReadEnd::Complete;
  read.Target = std::move(parser.target);
  read.Version = parser.version;
  read.Headers = std::move(parser.headers);
  read.Body = std::move(parser.body);
  return read;
}

std::string DecodePath(std::string_view target) {
  std::string path(target.substr(0, target.find('?')));
  std::replace(path.begin(), path.end(), '\\', '/');
  return uStrUtils::PercentDecode(path, false);
}

}  // namespace uHttpRequestReader
