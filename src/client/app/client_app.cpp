/*
 * Builds the client core as one web of objects and takes it down again in a fixed order. The
 * constructor creates the parts and ties them together with callbacks: a frame from the link
 * passes through the queue to the dispatcher, and the parts send their requests back through the
 * link with the login identity of that moment. Changes of the login view tell the rooms about
 * login and logout. The callbacks reach members through this and run long after construction, so
 * the object must outlive them. start() sets the threads going and close() ends them, once.
 */
#include "client/app/client_app.h"

#include "core/ini/run_dir.h"

#include <cstdio>

namespace kx::client {

ClientApp::ClientApp(ClientContext& ctx, ClientAppOptions options)
    : ctx_(ctx), dispatcher_(ctx), monitors_(options.monitors) {
  // Exists before the link, whose frames it takes in; process() then runs on what the queue hands
  // over, not inside the link's own callback.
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
  // The link is built before the flows named here, so each pointer is tested: a hook that ran
  // during construction would find some of them still null.
  events.onLinkLost = [this] {
    if (login_) login_->restoreButtons();
    if (identity_) identity_->restoreButtons();
    // The join reply can no longer come: the main window's join button is free again.
    if (join_) join_->view().update([](JoinView& v) { v.joinCaption = std::string(kJoinIdle); });
    if (shop_) shop_->restoreButtons();
    if (records_) records_->restoreButtons();
  };
  link_ = std::make_unique<TerminalClient>(ctx_, std::move(linkOptions), std::move(events));
  login_ = std::make_unique<LoginFlow>(ctx_, *link_, dispatcher_, account_);

  RoomsEnv env;
  env.ctx = &ctx_;
  // The identity is read when a request is sent, not when the hook is made, so a request after a
  // new login carries the new identity. The other send hooks below work the same way.
  env.send = [this](const std::string& request, bool autoFlag) {
    return link_->sendAuthenticated(login_->identity(), request, autoFlag);
  };
  env.accountName = [this] { return login_->view().get().name; };
  env.deviceCode = [this] { return login_->view().get().deviceCode; };
  env.account = [this] { return account_.get(); };
  env.probes = std::move(options.roomProbes);
  env.now = std::move(options.roomClock);
  rooms_ = std::make_unique<HostedRooms>(std::move(env), dispatcher_, popup_, form_);

  // The caller's clocks, ports and pacing are kept, while the members assigned below replace
  // whatever the caller put there.
  JoinEnv joinEnv = std::move(options.join);
  joinEnv.ctx = &ctx_;
  joinEnv.send = [this](const std::string& request, bool autoFlag) {
    return link_->sendAuthenticated(login_->identity(), request, autoFlag);
  };
  // The address of the actual connection comes first; without one, the host the link is set to use
  // stands in.
  joinEnv.terminalHost = [this] {
    const auto remote = link_->remoteHost();
    return remote ? remote->ip : link_->host();
  };
  // An id the stores don't know gives an empty address.
  joinEnv.serverAddress = [this](const std::string& id) {
    const auto server = rooms_->stores().server(id);
    return server ? server->address : std::string();
  };
  joinEnv.serverName = [this](const std::string& id) { return rooms_->stores().serverName(id); };
  joinEnv.form = &form_;
  join_ = std::make_unique<JoinFlow>(std::move(joinEnv), dispatcher_);

  ShopEnv shopEnv;
  shopEnv.ctx = &ctx_;
  shopEnv.send = [this](const std::string& request, bool autoFlag) {
    return link_->sendAuthenticated(login_->identity(), request, autoFlag);
  };
  // The coupon picker sits against the personal-information window wherever it was placed.
  shopEnv.windowOrigin = [this] {
    // personal_ is created after the shop, so until then the picker's origin is (0, 0).
    if (!personal_) return std::pair<int, int>{0, 0};
    const PersonalView v = personal_->view().get();
    return std::pair<int, int>{v.x, v.y};
  };
  // A paid order changes the plan (and with it the room limit); a redeemed code the traffic.
  shopEnv.paid = [this] {
    requestProfile();
    rooms_->requestRooms();
  };
  shop_ = std::make_unique<PlanShop>(std::move(shopEnv), dispatcher_, popup_);
  RecordsEnv recordsEnv;
  recordsEnv.ctx = &ctx_;
  recordsEnv.send = [this](const std::string& request, bool autoFlag) {
    return link_->sendAuthenticated(login_->identity(), request, autoFlag);
  };
  recordsEnv.redeemed = [this] { requestProfile(); };
  // A code missing from kModeOptions is returned unchanged, so a record with an unknown mode still
  // shows something.
  recordsEnv.names.modeCaption = [](const std::string& mode) {
    for (const auto& o : kModeOptions)
      if (o.code == mode) return std::string(o.caption);
    return mode;
  };
  recordsEnv.names.bandwidthCaption = [this](const std::string& mbps) {
    const auto v = rooms_->editor().view().get();
    // "1" and "2" take the captions the room editor holds at that moment, "3" is the adaptive
    // setting, and another value such as "20" is shown as it came.
    return mbps == "1" ? v.bandwidthCaption1 : mbps == "2" ? v.bandwidthCaption2 : mbps == "3" ? "自适应" : mbps;
  };
  recordsEnv.names.deviceName = [this](const std::string& sn) { return rooms_->stores().deviceName(sn); };
  records_ = std::make_unique<AccountRecords>(std::move(recordsEnv), dispatcher_, form_);
  // Passed as a named object, not moved, because both parts below need their own use of it.
  auto send = [this](const std::string& request, bool autoFlag) {
    return link_->sendAuthenticated(login_->identity(), request, autoFlag);
  };
  messages_ = std::make_unique<SiteMessages>(send, dispatcher_);
  identity_ = std::make_unique<IdentityFlow>(send, dispatcher_, *login_, account_);

  // Set only now because the hooks use records_, rooms_ and join_ without a null test.
  FormModel::Hooks formHooks;
  formHooks.clearList = [this](FormList list) { records_->clearForQuery(list); };
  formHooks.sendAuthenticated = [this](const std::string& request) {
    return link_->sendAuthenticated(login_->identity(), request, false);
  };
  formHooks.refuse = [this](const std::string& text) { ctx_.threadMessageBox(text); };
  formHooks.jumpRoomPage = [this](std::int64_t page) { rooms_->page().jumpPage(page); };
  formHooks.retryJoin = [this](const std::string& password) { join_->retryWithPassword(password); };
  form_.setHooks(std::move(formHooks));

  // Login and logout reach the rooms through the login state: a successful login reply is
  // counted last, once the identity and the device code are in place (a login again after a
  // reconnection counts too), and the identity empties at logout.
  login_->view().subscribe([this](const LoginView& v) {
    // The exchange runs only when the first two tests hold, and it stores the new count while
    // comparing the old one. With 1 seen, a view with count 2 enters and stores 2; the next change
    // of the view still carries 2, so it isn't taken for another login. In the other branch
    // wasLoggedIn_ is cleared by its own test, so one logout is reported once, and a client that
    // never logged in reports none.
    if (v.loggedIn() && v.lastLoginResult == "yes" && v.loginReplies != seenLogins_.exchange(v.loginReplies)) {
      wasLoggedIn_ = true;
      // Kept as a plain tick count so that it fits an atomic; the lastRefresh hook below turns it
      // back into a time point. Both sides must use the steady clock.
      lastRefresh_ = std::chrono::steady_clock::now().time_since_epoch().count();
      rooms_->loggedIn();
    } else if (!v.loggedIn() && wasLoggedIn_.exchange(false)) {
      rooms_->loggedOut();
      identity_->restoreButtons();
    }
  });

  // tunnel_ stays null without this option, which is why later uses test it first.
  if (options.manageTunnel) {
    TunnelControl::Paths paths;
    paths.runDir = ctx_.runDir();
    paths.installDir = options.installDir.empty() ? ini::programDir() : options.installDir;
    paths.clientExe = options.clientExe;
    tunnel_ = std::make_unique<TunnelControl>(
        std::move(paths), ctx_.platform(), [this] { return ctx_.deviceCodes().read(); },
        [](const std::string& line) { std::fprintf(stderr, "kavrix: %s\n", line.c_str()); });
  }

  AccountMonitor::Hooks hooks;
  hooks.loggedIn = [this] { return login_->view().get().loggedIn(); };
  hooks.lastRefresh = [this] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRefresh_.load()));
  };
  hooks.markRefreshed = [this] { lastRefresh_ = std::chrono::steady_clock::now().time_since_epoch().count(); };
  hooks.requestProfile = [this] {
    requestProfile();
  };
  hooks.requestRooms = [this] { rooms_->requestRooms(); };
  hooks.requestServers = [this] { rooms_->requestServers(); };
  if (tunnel_) hooks.watchdogTick = [this] { tunnel_->watchdogTick(); };
  monitor_ = std::make_unique<AccountMonitor>(std::move(hooks));

  // Hooks the owner supplied are kept and only the empty ones are filled in; ctx is always set
  // here.
  Updater::Env up = std::move(options.update);
  up.ctx = &ctx_;
  // An empty installDir means the run directory here, whereas the tunnel paths above fall back to
  // the program's folder.
  if (up.programDir.empty()) up.programDir = options.installDir.empty() ? ctx_.runDir() : options.installDir;
  if (!options.clientExe.empty()) up.programName = options.clientExe.filename().string();
  if (!up.send) up.send = [this](const std::string& request) { return link_->send(request, false); };
  if (!up.holdLink)
    up.holdLink = [this](bool on) {
      // The flag is set before the connection is stopped, so the link already knows of the update
      // when the connection ends. Releasing the hold only clears the flag.
      link_->setUpdateInProgress(on);
      if (on) link_->stopConnection();
    };
  // Points into tunnel_, which must therefore outlive the updater; the member order in the header
  // gives that, as updater_ is declared later and destroyed first.
  if (!up.tunnelHold && tunnel_) up.tunnelHold = &tunnel_->updateFlag();
  if (!up.stopTunnel) up.stopTunnel = [this] { ctx_.platform().stopTunnelProgram(ctx_.runDir()); };
  updater_ = std::make_unique<Updater>(std::move(up));
  if (options.takeUpdates) {
    dispatcher_.on("update_info", [this](const Reply& r) { updater_->onUpdateInfo(r.message); });
  } else {
    // Offers that are neither optional nor mandatory are passed over in silence; the others give
    // an orange notice for 10 seconds.
    dispatcher_.on("update_info", [this](const Reply& r) {
      UpdateOffer offer;
      const OfferKind kind = classifyOffer(r.message, ctx_.version(), offer);
      if (kind == OfferKind::Optional || kind == OfferKind::Mandatory)
        ctx_.showNotice("有新版本 " + offer.version + "，运行 kavrix-cli update 安装", 2, 10);
    });
  }
  dispatcher_.on("check_version", [this](const Reply& r) { updater_->noteCheckReply(r.get("msg")); });
  PersonalCentre::Hooks personal;
  personal.requestProfile = [this] {
    requestProfile();
  };
  personal.requestDevices = [this] { rooms_->devices().request(false); };
  personal.changeEmail = [this](const std::string& email) {
    // The address goes into the view before the window opens, so the page finds it there.
    login_->view().update([&](LoginView& v) { v.boundEmail = email; });
    login_->showWindow(true, PageChangeEmail);
  };
  // Where the verification stands: the form, or a check already pending.
  personal.verifyIdentity = [this] { identity_->goVerify(); };
  personal.stopTunnel = [this] { ctx_.platform().stopTunnelProgram(ctx_.runDir()); };
  personal.logout = [this] { login_->logout(); };
  personal.clearStoredAccount = [this] { ctx_.accounts().clear(); };
  personal_ = std::make_unique<PersonalCentre>(std::move(personal));
  // Needs personal_, which the callback uses untested. The page counts as shown only while the
  // window is visible and Devices is the selected page.
  rooms_->devices().setPageShown([this] {
    const PersonalView v = personal_->view().get();
    return v.visible && v.page == PersonalPage::Devices;
  });

  login_->loadDeviceCode();
  login_->loggedOut();
}

// Ends the threads if the owner hasn't called close(), but leaves the tunnel program running.
// After an earlier close() this returns at once.
ClientApp::~ClientApp() { close({.stopTunnel = false}); }

void ClientApp::requestProfile() {
  std::string refused;
  const std::string request = userInfoRequest(ctx_.workDir(), &refused);
  // A refusal only adds a notice; the profile request is still sent.
  if (!refused.empty()) ctx_.showNotice(refused, 2, 10);
  link_->sendAuthenticated(login_->identity(), request, true);
}

void ClientApp::start() {
  // Started at every start-up even when one runs: a second instance leaves at once.
  if (tunnel_) tunnel_->startProgram();
  link_->startThreads();
  if (monitors_) {
    monitor_->start(ctx_.closing());
    rooms_->page().startMonitors();
  }
}

void ClientApp::close(CloseOptions options) {
  if (closed_) return;
  // Set before the work, so a call made from inside the shutdown returns at once. The flag isn't
  // atomic: calls from two threads must not overlap.
  closed_ = true;
  if (options.stopTunnel) ctx_.platform().stopTunnelProgram(ctx_.runDir());
  // A joined room is left while the link still carries the visit's last report.
  join_->close();
  // Done while the link and the loops still run; the login view subscription then tells the rooms,
  // so rooms_ must still exist.
  login_->logout();
  // Raised before the stops below, so that worker loops are already on their way out when those
  // wait for them.
  ctx_.setClosing();
  monitor_->stop();
  rooms_->page().stopMonitors();
  rooms_->console().close();
  rooms_->console().join();
  rooms_->editor().waitIdle();
  updater_->stop();
  // The link goes down before the queue, because onFrame posts into it. The queue is then ended by
  // hand while the objects its handlers use still exist: it is declared before them, so normal
  // destruction would end it after they were gone.
  link_->shutdown();
  queue_.reset();
}

}  // namespace kx::client
