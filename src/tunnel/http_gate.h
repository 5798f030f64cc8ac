#pragma once
// The "[HTTP]" password of a web room: every request head on a connection is read (after TLS
// has ended, so HTTPS rooms are held to it too) and only requests carrying the room password in
// HTTP Basic authentication reach the LAN service. Anything else is answered here and the
// connection ends, so nothing of a refused request is ever forwarded.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kx::tunnel {

class HttpGate {
public:
  /// Asked once per request that carries credentials: whether it may pass, given whether the
  /// password was right (the caller limits guessing; a limited address gets the same answer
  /// as a wrong password).
  using Judge = std::function<bool(bool rightPassword)>;

  struct Result {
    std::string forward;  ///< bytes for the LAN service, in order
    std::string reply;    ///< an answer of the gate's own for the outside user
    bool close = false;   ///< the connection ends after reply; later input is dropped
  };

  HttpGate(std::string password, Judge judge);
  ~HttpGate();
  HttpGate(const HttpGate&) = delete;
  HttpGate& operator=(const HttpGate&) = delete;

  Result feed(std::string_view bytes);
  bool closed() const { return state_ == State::Closed; }

  /// Largest request head accepted; a longer one is answered 431.
  static constexpr std::size_t kMaxHead = 32 * 1024;

private:
  enum class State { Head, Body, Tunnel, Closed };
  struct Parser;
  void endHeader();
  void refuse(Result& r, int status);

  std::string password_;
  Judge judge_;
  std::unique_ptr<Parser> parser_;
  State state_ = State::Head;
  std::string held_;  // the head of the current request, until judged
  std::string field_, value_;
  bool inValue_ = false;
  bool headersDone_ = false, messageDone_ = false;
  bool hasCredentials_ = false, rightPassword_ = false;

  friend struct GateCallbacks;
};

/// The 401 answer (also used as the refusal of a limited address).
std::string unauthorizedResponse();

}  // namespace kx::tunnel
