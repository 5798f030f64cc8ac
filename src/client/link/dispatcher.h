#pragma once
// 终端处理队列_处理事件: opens one received frame, applies what every reply shares (the msg
// box unless the request was automatic, the msg2 notice) and calls the handler of its type.
#include "client/app/context.h"
#include "core/json/json.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

/// A received message as handlers see it: type without the auto marker.
struct Reply {
  const json::Json& message;
  std::string type;      ///< stripped of every "[AutoSend]"
  bool autoSent = false; ///< the request carried the auto marker
  bool ok() const { return json::str(message, "result") == "yes"; }
  std::string get(std::string_view key) const { return json::str(message, key); }
};

class Dispatcher {
public:
  using Handler = std::function<void(const Reply&)>;

  /// Every type the terminal server answers or pushes is registered, each with no action until
  /// its feature installs a handler.
  explicit Dispatcher(ClientContext& ctx);

  /// Installs (or replaces) the handler of a type.
  void on(const std::string& type, Handler handler);
  bool knows(const std::string& type) const;
  std::vector<std::string> types() const;

  /// One frame body as received. Never throws; a frame that does not open is dropped.
  void process(std::string_view body);

  /// Every type of the dispatch table.
  static const std::vector<std::string>& tableTypes();

private:
  ClientContext& ctx_;
  mutable std::mutex mtx_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace kx::client
