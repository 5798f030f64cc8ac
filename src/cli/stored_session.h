#pragma once
// One kavrix-cli run logged in with the account this machine stored: what the account centre's
// commands start with (the client core without its monitors; the tunnel program left alone).
#include "cli_ui.h"
#include "client/account/shop.h"
#include "client/app/client_app.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kx::cli {

/// The client as a command runs it: what it starts ends with the command (no tunnel program, no
/// monitors), and an offered update is only told of (`kavrix-cli update` installs).
inline client::ClientAppOptions commandAppOptions() {
  client::ClientAppOptions o;
  o.manageTunnel = false;
  o.monitors = false;
  o.takeUpdates = false;
  return o;
}

class StoredSession {
public:
  static constexpr std::chrono::seconds kLimit{15};

  StoredSession(client::ClientContext& ctx, CliUi& ui) : ctx_(ctx), ui_(ui), app_(ctx, commandAppOptions()) { app_.start(); }
  ~StoredSession() { app_.close({.stopTunnel = false}); }
  StoredSession(const StoredSession&) = delete;
  StoredSession& operator=(const StoredSession&) = delete;

  client::ClientApp& app() { return app_; }

  /// False, with the reason printed, when there is no stored account or it cannot log in.
  bool login() {
    const auto stored = ctx_.accounts().read();
    if (stored.username.empty() || stored.password.empty()) {
      ui_.line("本机没有保存的账号，请先运行 kavrix-cli login 账号");
      return false;
    }
    auto& view = app_.login().view();
    if (!view.waitFor([](const client::LoginView& v) { return v.authReplies > 0; }, kLimit, ctx_.closing())) {
      if (!ctx_.isClosing()) ui_.line("无法连接终端服务器 " + app_.link().host() + "，请稍后再试或运行 kavrix-cli diagnose");
      return false;
    }
    view.waitFor([](const client::LoginView& v) { return v.loginSettled(); }, kLimit, ctx_.closing());
    if (!view.get().loggedIn()) {
      ui_.line("自动登录失败，请运行 kavrix-cli login " + stored.username);
      return false;
    }
    return true;
  }

  /// Polls until pred holds; false on time-out (said) or close.
  template <class Pred>
  bool waitUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!pred()) {
      if (ctx_.isClosing()) return false;
      if (std::chrono::steady_clock::now() >= end) {
        ui_.line("等待服务器回复超时");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  /// Waits for the next reply of type in cell after `before` were seen; its success.
  bool wait(client::StateCell<client::SeenReplies>& cell, const std::string& type, std::uint64_t before) {
    if (!cell.waitFor([&](const client::SeenReplies& s) { return s.count(type) > before; }, kLimit, ctx_.closing())) {
      if (!ctx_.isClosing()) ui_.line("等待服务器回复超时");
      return false;
    }
    return cell.get().ok.at(type);
  }

private:

  client::ClientContext& ctx_;
  CliUi& ui_;
  client::ClientApp app_;
};

}  // namespace kx::cli
