#pragma once
// The room console of an edge: a small HTTP server (POST of one JSON object, one request per
// connection) through which a room's owner, holding the console token the terminal issued for
// the room, reads the room's figures, connection log and live connections and ends connections.
// It runs on the relay's own thread, so the backend reads the relay's state directly.
#include <cstddef>

#include "service/terminal/failure_limiter.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::service {

/// Reads one HTTP request: a POST with a Content-Length body, both bounded.
class ConsoleRequestReader {
public:
  static constexpr std::size_t kMaxHead = 4096;
  static constexpr std::size_t kMaxBody = 4096;
  enum class State { NeedMore, Done, Bad };

  State feed(std::string_view bytes);
  const std::string& body() const { return body_; }

private:
  std::string buf_;
  std::optional<std::size_t> headEnd_, length_;
  std::string body_;
  State state_ = State::NeedMore;
};

/// The periods of the connection log on offer, in minutes; the first is free.
inline constexpr int kConsoleLogPeriods[] = {5, 30, 60, 1440};

/// The connection log of a room: join and leave lines, bounded in lines, bytes and age.
class ConsoleLog {
public:
  static constexpr std::size_t kMaxLines = 4000;
  static constexpr std::size_t kMaxBytes = 512 * 1024;
  static constexpr std::time_t kMaxAge = 24 * 3600 + 600;

  /// Returns the line's number, for withdraw.
  std::uint64_t add(std::time_t when, std::string line);
  /// Takes a line back while it is still kept.
  void withdraw(std::uint64_t number);
  /// The lines of the last `minutes` minutes, one a line ("\r\n").
  std::string since(std::time_t now, int minutes);

private:
  void prune(std::time_t now);
  std::deque<std::pair<std::time_t, std::string>> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t first_ = 0;  ///< the number of lines_.front()
};

/// A live outside connection (or UDP flow) as the console lists it.
struct ConsoleConnection {
  std::uint32_t cid = 0;
  std::string address;   ///< the outside user's IP
  std::string area;      ///< "国内", "国外" or "未知"
  std::string location;  ///< region names, or "未知"
  std::uint64_t up = 0, down = 0;  ///< bytes sent to the user, bytes received from the user
  std::time_t joined = 0;
};

struct ConsoleFigures {
  std::uint64_t connections = 0, upSpeed = 0, downSpeed = 0, flow = 0;
  std::time_t started = 0;
};

/// What the console reads and does, answered on the relay's thread.
class ConsoleBackend {
public:
  enum class Access { Ok, NoRoom, BadToken };
  virtual ~ConsoleBackend() = default;
  virtual Access access(std::int64_t natId, std::string_view token) = 0;
  virtual ConsoleFigures figures(std::int64_t natId) = 0;
  virtual std::string log(std::int64_t natId, int minutes) = 0;
  /// Counts what a charged log fetch cost the room's owner.
  virtual void charge(std::int64_t natId, std::uint64_t bytes) = 0;
  virtual std::vector<ConsoleConnection> connections(std::int64_t natId) = 0;
  /// Ends the connection; with black its address goes on the room's black list first. False
  /// when there is no such live connection.
  virtual bool disconnect(std::int64_t natId, std::uint32_t cid, bool black) = 0;
};

/// The reply body (a JSON object) to one request body. limited: its sender has guessed too many
/// tokens wrong, and every token is refused as a wrong one; wrongToken is set when a token did
/// not fit.
std::string consoleAnswer(ConsoleBackend& backend, std::string_view body, bool limited = false,
                          bool* wrongToken = nullptr);

/// "YYYY-MM-DD HH:MM:SS" in the service's time zone.
std::string consoleTimeText(std::time_t t);

struct ConsoleServerOptions {
  std::uint16_t port = 0;
  std::chrono::seconds deadline{10};  ///< for the whole exchange of one connection
  std::size_t maxPerSource = 8;
  int maxWrongTokens = 20;  ///< per source address in guessWindow; then every token is refused
  std::chrono::minutes guessWindow{10};
};

/// The listeners on the console port of the edge addresses, on the relay's io_context.
class ConsoleServer {
public:
  ConsoleServer(asio::io_context& io, ConsoleBackend& backend, ConsoleServerOptions options);
  /// Listens on the address; false (with the reason on stderr) when it cannot.
  bool listen(const std::string& address);
  void close();

private:
  void accept(asio::ip::tcp::acceptor& acceptor);
  void serve(std::shared_ptr<asio::ip::tcp::socket> socket, std::string source);
  std::string answer(std::string_view body, const std::string& source);

  asio::io_context& io_;
  ConsoleBackend& backend_;
  ConsoleServerOptions opt_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::map<std::string, std::size_t> perSource_;
  FailureLimiter guesses_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kx::service
