#include "client/app/client_app.h"

namespace kx::client {

ClientApp::ClientApp(ClientContext& ctx, ClientAppOptions options) : ctx_(ctx), dispatcher_(ctx) {
  queue_ = std::make_unique<TerminalQueue>([this](std::string body) { dispatcher_.process(body); }, ctx_.closing());

  TerminalOptions linkOptions;
  linkOptions.primaryHost = ctx_.deploy().terminalHost;
  linkOptions.altDomain = ctx_.deploy().altDomain;
  linkOptions.port = options.terminalPort;
  linkOptions.resolve = std::move(options.resolve);
  linkOptions.latency = std::move(options.latency);
  TerminalClient::Events events;
  events.onFrame = [this](std::string body) {
    if (queue_) queue_->post(std::move(body));
  };
  events.onLinkLost = [this] {
    if (login_) login_->restoreButtons();
  };
  link_ = std::make_unique<TerminalClient>(ctx_, std::move(linkOptions), std::move(events));
  login_ = std::make_unique<LoginFlow>(ctx_, *link_, dispatcher_, account_);
  login_->loadDeviceCode();
  login_->loggedOut();
}

ClientApp::~ClientApp() { close({.stopTunnel = false}); }

void ClientApp::start() { link_->startThreads(); }

void ClientApp::close(CloseOptions options) {
  if (closed_) return;
  closed_ = true;
  if (options.stopTunnel) ctx_.platform().stopTunnelProgram(ctx_.runDir());
  login_->logout();
  ctx_.setClosing();
  link_->shutdown();
  queue_.reset();
}

}  // namespace kx::client
