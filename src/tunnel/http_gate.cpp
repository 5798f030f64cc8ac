/*
 * Parses the outside user's bytes with http_parser and sorts them into bytes to forward or an
 * answer of the gate's own. feed() runs a state machine: Head holds a request back until its
 * headers end and a verdict falls, Body passes bytes on as the parser consumes them, Tunnel passes
 * them unparsed and Closed drops them. The callbacks only record header text and flags on the
 * gate; feed() acts on those once http_parser_execute has returned. This state lives across calls,
 * so a request may be split at any byte.
 */
#include "tunnel/http_gate.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>

namespace kx::tunnel {

namespace {

// A header line longer than this cannot be a credential worth reading.
constexpr std::size_t kMaxHeaderPart = 8 * 1024;

// The sizes are compared first, so std::equal cannot run past b. The casts matter because
// std::tolower is undefined for negative char values.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Content-Length counts the bytes of body, not its characters, which differ for the Chinese
// titles. extraHeaders must bring its own line ends.
std::string page(int status, std::string_view reason, std::string_view title, std::string_view extraHeaders) {
  const std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                           "</title></head><body><h1>" + std::string(title) + "</h1></body></html>\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extraHeaders) +
         "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

}  // namespace

std::string unauthorizedResponse() {
  return page(401, "Unauthorized", "需要登录：请输入访问密码", "WWW-Authenticate: Basic realm=\"Kavrix\"\r\n");
}

struct HttpGate::Parser {
  http_parser parser{};
  http_parser_settings settings{};
};

struct GateCallbacks {
  static HttpGate& gate(http_parser* p) { return *static_cast<HttpGate*>(p->data); }
  // http_parser may hand over one name or value in several pieces, so both are appended. A name
  // piece that follows a value piece is the sign that the previous header is complete.
  static int onField(http_parser* p, const char* at, std::size_t n) {
    HttpGate& g = gate(p);
    if (g.inValue_) g.endHeader();
    // The excess is dropped but parsing goes on: with 8190 bytes stored, a piece of 10 adds 2.
    if (g.field_.size() < kMaxHeaderPart) g.field_.append(at, std::min(n, kMaxHeaderPart - g.field_.size()));
    return 0;
  }
  static int onValue(http_parser* p, const char* at, std::size_t n) {
    HttpGate& g = gate(p);
    g.inValue_ = true;
    if (g.value_.size() < kMaxHeaderPart) g.value_.append(at, std::min(n, kMaxHeaderPart - g.value_.size()));
    return 0;
  }
  static int onHeadersComplete(http_parser* p) {
    HttpGate& g = gate(p);
    // No further name follows the last header, so it is closed off here.
    if (g.inValue_) g.endHeader();
    g.headersDone_ = true;
    return 0;
  }
  static int onMessageComplete(http_parser* p) {
    gate(p).messageDone_ = true;
    // Stops the parser right after the message's last byte, so the next request's first byte
    // is held rather than forwarded with this body.
    http_parser_pause(p, 1);
    return 0;
  }
};

HttpGate::HttpGate(std::string password, Judge judge)
    : password_(std::move(password)), judge_(std::move(judge)), parser_(std::make_unique<Parser>()) {
  http_parser_init(&parser_->parser, HTTP_REQUEST);
  parser_->parser.data = this;
  http_parser_settings_init(&parser_->settings);
  parser_->settings.on_header_field = &GateCallbacks::onField;
  parser_->settings.on_header_value = &GateCallbacks::onValue;
  parser_->settings.on_headers_complete = &GateCallbacks::onHeadersComplete;
  parser_->settings.on_message_complete = &GateCallbacks::onMessageComplete;
}

// Defined here because unique_ptr needs the complete Parser to delete it.
HttpGate::~HttpGate() = default;

// The latest Authorization header decides, since each one resets rightPassword_. Another scheme or
// undecodable text still counts as credentials, but as wrong ones.
void HttpGate::endHeader() {
  if (equalsNoCase(field_, "authorization")) {
    hasCredentials_ = true;
    rightPassword_ = false;
    const std::string_view v = trim(value_);
    if (v.size() > 6 && equalsNoCase(v.substr(0, 6), "basic ")) {
      if (const auto decoded = codec::base64Decode(trim(v.substr(6)))) {
        // Any user name: the room has one password.
        const auto colon = decoded->find(':');
        // Only the first colon separates: "user:a:b" gives the password "a:b".
        if (colon != std::string::npos)
          rightPassword_ = crypto::equalSecrets(std::string_view(*decoded).substr(colon + 1), password_);
      }
    }
  }
  field_.clear();
  value_.clear();
  inValue_ = false;
}

void HttpGate::refuse(Result& r, int status) {
  if (status == 401) {
    r.reply += unauthorizedResponse();
  } else if (status == 431) {
    r.reply += page(431, "Request Header Fields Too Large", "请求头过长", {});
  } else {
    r.reply += page(400, "Bad Request", "请求无效", {});
  }
  r.close = true;
  state_ = State::Closed;
  // Only the refused head is dropped; what r.forward already holds from earlier requests still
  // goes out.
  held_.clear();
}

HttpGate::Result HttpGate::feed(std::string_view bytes) {
  Result r;
  http_parser* p = &parser_->parser;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == State::Closed) break;
    if (state_ == State::Tunnel) {
      r.forward.append(bytes.substr(i));
      break;
    }
    if (state_ == State::Body) {
      const std::size_t n = http_parser_execute(p, &parser_->settings, bytes.data() + i, bytes.size() - i);
      r.forward.append(bytes.substr(i, n));
      i += n;
      const auto err = HTTP_PARSER_ERRNO(p);
      // Tested before err, because the pause set by onMessageComplete shows up as HPE_PAUSED at a
      // normal end of body.
      if (messageDone_) {
        messageDone_ = false;
        http_parser_pause(p, 0);
        state_ = State::Head;
      } else if (err != HPE_OK) {
        // A body the parser cannot follow: the LAN service may be mid-answer, so no page of ours.
        state_ = State::Closed;
        r.close = true;
      } else if (n == 0) {
        break;
      }
      continue;
    }
    // A head goes one byte at a time so that the verdict falls exactly where the head ends.
    const std::size_t n = http_parser_execute(p, &parser_->settings, bytes.data() + i, 1);
    const auto err = HTTP_PARSER_ERRNO(p);
    if (n != 1 && err != HPE_PAUSED) {
      refuse(r, 400);
      break;
    }
    held_.push_back(bytes[i]);
    ++i;
    if (err != HPE_OK && err != HPE_PAUSED) {
      refuse(r, err == HPE_HEADER_OVERFLOW ? 431 : 400);
      break;
    }
    // A head of exactly 32768 bytes is still accepted; one more byte is answered 431.
    if (held_.size() > kMaxHead) {
      refuse(r, 431);
      break;
    }
    if (!headersDone_) continue;
    headersDone_ = false;
    // Without credentials judge_ is not asked, so a browser's first bare request is not reported
    // as a guess.
    const bool pass = hasCredentials_ && judge_(rightPassword_);
    // Cleared for each request: one right password does not cover the next request on the
    // connection.
    hasCredentials_ = rightPassword_ = false;
    if (!pass) {
      refuse(r, 401);
      break;
    }
    r.forward += held_;
    held_.clear();
    if (p->upgrade || p->method == HTTP_CONNECT) {
      // Past an upgrade the bytes are no longer HTTP (a WebSocket, say): the request was
      // allowed, so the rest of the connection is too.
      state_ = State::Tunnel;
    } else if (messageDone_) {
      // A request without a body finishes on the same byte as its head, so both flags are set and
      // the parser must be resumed here.
      messageDone_ = false;
      http_parser_pause(p, 0);
    } else {
      state_ = State::Body;
    }
  }
  return r;
}

}  // namespace kx::tunnel
