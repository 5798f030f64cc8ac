/*
 * Processes received frames one at a time: opens the body with the link keys, shows the shared
 * message and notice, then runs the handler registered for the type. Features install handlers
 * through on(), possibly from other threads, so the map is guarded by a mutex that is released
 * before a handler runs.
 */
#include "client/link/dispatcher.h"

#include "core/proto/envelope.h"

#include <charconv>
#include <cstdio>
#include <exception>

namespace kx::client {

namespace {

// Leading spaces are skipped, but anything after the digits rejects the text: " 1" gives 1, while
// "1x", "1 " and "" give the fallback.
int parseInt(const std::string& s, int fallback) {
  int v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  while (b < e && *b == ' ') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  return (ec == std::errc() && p == e && b != e) ? v : fallback;
}

}  // namespace

const std::vector<std::string>& Dispatcher::tableTypes() {
  static const std::vector<std::string> types = {
      "auth", "update_info", "get_email_code", "register", "changepassword", "login", "get_user_info", "logout",
      "change_email", "auth_face_id", "new_auth_face_id", "auth_face_id_yes", "auth_face_id_no", "get_shop_group",
      "get_coupon_info", "get_sn_info", "get_cdk_logs", "use_cdk", "shop_buy", "remove_shop_buy",
      "success_shop_buy", "get_buy_logs", "buy_refund", "apply_pid", "get_nat_info", "get_template_info",
      "save_nat_info", "get_server_info", "remove_nat", "change_nat", "restart_nat", "save_sn", "remove_sn",
      "get_flow_logs", "get_flow_info", "get_fire_list", "remove_fire_list", "save_fire_list",
      "apply_console_token", "kick_sn", "apply_p2p_connect", "get_msg_info", "get_msg_content", "close_p2p",
      "get_online_p2p_list", "close_online_p2p", "check_version"};
  return types;
}

Dispatcher::Dispatcher(ClientContext& ctx) : ctx_(ctx) {
  // The empty handlers make knows() true for every table type before its feature is installed.
  for (const auto& t : tableTypes()) handlers_.emplace(t, Handler{});
}

void Dispatcher::on(const std::string& type, Handler handler) {
  std::lock_guard lock(mtx_);
  // A type outside the table is added as well. A call already running keeps its own copy of the
  // old handler.
  handlers_[type] = std::move(handler);
}

bool Dispatcher::knows(const std::string& type) const {
  std::lock_guard lock(mtx_);
  return handlers_.count(type) != 0;
}

std::vector<std::string> Dispatcher::types() const {
  std::lock_guard lock(mtx_);
  std::vector<std::string> out;
  for (const auto& [t, h] : handlers_) out.push_back(t);
  return out;
}

void Dispatcher::process(std::string_view body) {
  try {
    const proto::Opened opened = ctx_.linkKeys().open(body);
    if (opened.kind == proto::Opened::Kind::PlainAuth) {
      // Only a refusal is acted on; a plain "yes" could come from anyone who knows no key.
      if (json::str(opened.message, "result") == "no") ctx_.threadMessageBox(json::str(opened.message, "msg"));
      return;
    }
    if (opened.kind != proto::Opened::Kind::Sealed || !opened.message.is_object()) return;

    const json::Json& message = opened.message;
    auto [autoSent, type] = proto::stripAutoSend(json::str(message, "type"));
    // The box and the notice come before the handler lookup, so they appear even for a type nobody
    // handles.
    if (!autoSent) ctx_.threadMessageBox(json::str(message, "msg"));
    if (message.contains("msg2")) {
      ctx_.showNotice(json::str(message, "msg2"), parseInt(json::str(message, "msg2_color"), 2),
                      parseInt(json::str(message, "msg2_time"), 0));
    }

    Handler handler;
    {
      std::lock_guard lock(mtx_);
      auto it = handlers_.find(type);
      if (it == handlers_.end() || !it->second) return;
      // Copied so that the lock can be released: a handler may call on() or knows(), which would
      // deadlock if this non-recursive mutex were still held.
      handler = it->second;
    }
    // Reply refers to the message inside opened, which ends with this call; a handler that defers
    // work must copy what it needs.
    handler(Reply{message, type, autoSent});
  } catch (const std::exception& e) {
    // A handler must never take the queue thread down with it; the frame is dropped.
    std::fprintf(stderr, "kavrix: 丢弃无法处理的服务器消息：%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kavrix: 丢弃无法处理的服务器消息\n");
  }
}

}  // namespace kx::client
