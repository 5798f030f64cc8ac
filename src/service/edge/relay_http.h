#pragma once
// Routing on the shared HTTP and HTTPS ports: the Host of every request head on a connection
// (libhttp-parser), and the server name of a TLS ClientHello (OpenSSL), without ending TLS here.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct http_parser;
struct http_parser_settings;

namespace kx::service {

/// Follows the requests of one HTTP connection. What may go on to the room is handed out; the
/// head of a request stays back until its Host is known, so a request for another host on a
/// kept-alive connection never reaches the room the connection was routed to.
class HttpGate {
public:
  enum class Verdict {
    NeedMore,   ///< the first request head is not complete yet
    Go,         ///< forward what was handed out
    OtherHost,  ///< a later request names another host: answer it here and close
    Bad,        ///< not HTTP, a head over the limit, or no Host
  };
  explicit HttpGate(std::size_t maxHead);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  /// Takes the next bytes from the outside user; appends to `forward` what may reach the room.
  Verdict feed(std::string_view in, std::string& forward);
  /// The host of the first request (lower case, without port or trailing dot).
  const std::string& host() const { return host_; }

private:
  static int onMessageBegin(http_parser* p);
  static int onHeaderField(http_parser* p, const char* at, std::size_t len);
  static int onHeaderValue(http_parser* p, const char* at, std::size_t len);
  static int onHeadersComplete(http_parser* p);
  static int onMessageComplete(http_parser* p);
  void endHeader();

  std::unique_ptr<http_parser> parser_;
  std::unique_ptr<http_parser_settings> settings_;
  std::size_t maxHead_;
  std::string held_;  // parsed bytes of a head whose host is not checked yet
  bool verified_ = false;
  bool passthrough_ = false;  // after an upgrade the bytes are no longer HTTP
  bool mismatch_ = false, completed_ = false;
  std::string host_;  // routed host, fixed by the first request
  std::string field_, value_, current_;
  bool inValue_ = false;
  std::size_t headBytes_ = 0;
};

/// Lower case, without a port and a trailing dot: the form rooms' domains are kept in.
std::string normalizeHost(std::string_view host);

/// The server name a ClientHello asks for.
struct ClientHelloName {
  enum class State { NeedMore, Found, Bad } state = State::NeedMore;
  std::string name;  ///< lower case; empty when the hello carries none
};
/// Reads the first bytes of a TLS connection with a throwaway server-side OpenSSL object.
ClientHelloName readClientHelloName(std::string_view bytes);

}  // namespace kx::service
