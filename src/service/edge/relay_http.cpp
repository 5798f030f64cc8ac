/*
 * Finds out which host a connection is for before it is routed to a room. HttpGate runs requests
 * through http_parser, whose callbacks gather the Host header and pause the parser at a wrong host
 * or at the end of a message; feed() reads those flags and moves held bytes to the caller.
 * readClientHelloName() does the like for TLS by letting OpenSSL parse the hello up to the server
 * name. Both pass their result through normalizeHost(), so one spelling is compared everywhere.
 */
#include "service/edge/relay_http.h"

#include <http_parser.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace kx::service {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (!host.empty() && host.front() == '[') return {};  // IPv6 literals name no room
  const auto colon = host.find(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  // The port goes first, then the dot: "Example.COM.:8080" becomes "Example.COM." and ends as
  // "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lowerAscii(host);
}

HttpGate::HttpGate(std::size_t maxHead)
    : parser_(std::make_unique<http_parser>()), settings_(std::make_unique<http_parser_settings>()), maxHead_(maxHead) {
  http_parser_init(parser_.get(), HTTP_REQUEST);
  // The static callbacks find the gate through this pointer, so the object must stay at its
  // address.
  parser_->data = this;
  http_parser_settings_init(settings_.get());
  settings_->on_message_begin = &HttpGate::onMessageBegin;
  settings_->on_header_field = &HttpGate::onHeaderField;
  settings_->on_header_value = &HttpGate::onHeaderValue;
  settings_->on_headers_complete = &HttpGate::onHeadersComplete;
  settings_->on_message_complete = &HttpGate::onMessageComplete;
}

HttpGate::~HttpGate() = default;

int HttpGate::onMessageBegin(http_parser* p) {
  auto* g = static_cast<HttpGate*>(p->data);
  g->verified_ = false;
  g->current_.clear();
  g->field_.clear();
  g->value_.clear();
  g->inValue_ = false;
  return 0;
}

// Runs once a header's value is known to be complete, which shows only when the next field name or
// the end of the head arrives.
void HttpGate::endHeader() {
  if (lowerAscii(field_) == "host") current_ = value_;
  field_.clear();
  value_.clear();
  inValue_ = false;
}

int HttpGate::onHeaderField(http_parser* p, const char* at, std::size_t len) {
  auto* g = static_cast<HttpGate*>(p->data);
  if (g->inValue_) g->endHeader();
  if (g->field_.size() + len > g->maxHead_) return 1;
  // The parser may deliver one name or value in several pieces, cut where the input was cut, so
  // pieces are appended.
  g->field_.append(at, len);
  return 0;
}

int HttpGate::onHeaderValue(http_parser* p, const char* at, std::size_t len) {
  auto* g = static_cast<HttpGate*>(p->data);
  g->inValue_ = true;
  if (g->value_.size() + len > g->maxHead_) return 1;
  g->value_.append(at, len);
  return 0;
}

int HttpGate::onHeadersComplete(http_parser* p) {
  auto* g = static_cast<HttpGate*>(p->data);
  if (g->inValue_) g->endHeader();
  const std::string host = normalizeHost(g->current_);
  if (g->host_.empty() && !host.empty()) g->host_ = host;
  // Pausing is the parser's only way to stop without its callback result meaning "no body".
  if (host.empty() || host != g->host_) {
    g->mismatch_ = true;
    http_parser_pause(p, 1);
    return 0;
  }
  g->verified_ = true;
  return 0;
}

int HttpGate::onMessageComplete(http_parser* p) {
  auto* g = static_cast<HttpGate*>(p->data);
  g->completed_ = true;
  http_parser_pause(p, 1);
  return 0;
}

HttpGate::Verdict HttpGate::feed(std::string_view in, std::string& forward) {
  if (passthrough_) {
    forward.append(in);
    return Verdict::Go;
  }
  while (!in.empty()) {
    const std::size_t n = http_parser_execute(parser_.get(), settings_.get(), in.data(), in.size());
    held_.append(in.substr(0, n));
    in.remove_prefix(n);
    const auto err = static_cast<http_errno>(parser_->http_errno);
    // The first request can only fail here by lacking a Host, which leaves host_ empty. A later
    // one that names another host, or none, gives OtherHost, and its held head is not handed out.
    if (mismatch_) return host_.empty() ? Verdict::Bad : Verdict::OtherHost;
    if (err == HPE_PAUSED && completed_) {
      // A whole request whose host was checked: it may go, and the next head is held again.
      completed_ = false;
      forward += held_;
      held_.clear();
      verified_ = false;
      http_parser_pause(parser_.get(), 0);
      continue;
    }
    if (err != HPE_OK) return Verdict::Bad;
    if (parser_->upgrade) {
      // A switched protocol (WebSocket) carries on as plain bytes.
      passthrough_ = true;
      forward += held_;
      held_.clear();
      forward.append(in);
      return Verdict::Go;
    }
    if (n == 0) return Verdict::Bad;
  }
  // The head passed its check, so body bytes go on as they come instead of waiting for the end of
  // the request.
  if (verified_) {
    forward += held_;
    held_.clear();
  }
  // Bytes already handed on no longer count, so a long body does not run into the head limit.
  if (held_.size() > maxHead_) return Verdict::Bad;
  return host_.empty() ? Verdict::NeedMore : Verdict::Go;
}

namespace {

struct HelloCapture {
  bool seen = false;
  std::string name;
};

int captureServerName(SSL* ssl, int*, void*) {
  auto* capture = static_cast<HelloCapture*>(SSL_get_app_data(ssl));
  capture->seen = true;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) capture->name = name;
  // The name is all this object was for; the handshake ends here.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

SSL_CTX* helloContext() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (c) SSL_CTX_set_tlsext_servername_callback(c, captureServerName);
    return c;
  }();
  return ctx;
}

}  // namespace

ClientHelloName readClientHelloName(std::string_view bytes) {
  ClientHelloName out;
  SSL_CTX* ctx = helloContext();
  if (!ctx) {
    out.state = ClientHelloName::State::Bad;
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  // Takes the alert that the callback provokes; none of it is sent to the user.
  BIO* sink = BIO_new(BIO_s_mem());
  if (!ssl || !in || !sink) {
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(sink);
    out.state = ClientHelloName::State::Bad;
    return out;
  }
  // Nothing is kept between calls, so the caller passes everything received so far, from the first
  // byte.
  BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
  BIO_set_mem_eof_return(in, -1);  // the end of what was peeked means "more may come"
  // The SSL object owns both BIOs from here, and SSL_free() below frees them with it.
  SSL_set_bio(ssl, in, sink);
  HelloCapture capture;
  SSL_set_app_data(ssl, &capture);
  SSL_set_accept_state(ssl);
  const int r = SSL_do_handshake(ssl);
  if (capture.seen) {
    out.state = ClientHelloName::State::Found;
    out.name = normalizeHost(capture.name);
  } else if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) {
    out.state = ClientHelloName::State::NeedMore;
  } else {
    out.state = ClientHelloName::State::Bad;
  }
  SSL_free(ssl);
  // The aborted handshake leaves entries in this thread's error queue, which later OpenSSL calls
  // could take for their own.
  ERR_clear_error();
  return out;
}

}  // namespace kx::service
