// kavrix: the desktop client. Start-up creates the windows over the client core, wires the
// states to the windows and the windows' clicks to the core, and starts the link.
#include "client/account/profile.h"
#include "client/app/choice_popup_model.h"
#include "client/app/client_app.h"
#include "client/app/diagnosis.h"
#include "client/app/form_dispatch.h"
#include "client/app/instance_guard.h"
#include "core/args/args.h"
#include "core/ini/run_dir.h"
#include "core/net/heap.h"
#include "ui/account/account_centre.h"
#include "ui/account/personal_window.h"
#include "ui/app/bindings.h"
#include "ui/app/crash_report.h"
#include "ui/app/main_window.h"
#include "ui/app/messages_binding.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/account/account_shots.h"
#include "ui/app/screenshots.h"
#include "ui/app/settings_page.h"
#include "ui/app/tray.h"
#include "ui/app/tunnel_binding.h"
#include "ui/app/update_binding.h"
#include "ui/common/flat_button.h"
#include "ui/common/frameless_window.h"
#include "ui/common/style.h"
#include "ui/login/login_window.h"
#include "ui/p2p/join_binding.h"
#include "ui/p2p/join_page.h"
#include "ui/popup/choice_popup.h"
#include "ui/popup/form_window.h"
#include "ui/rooms/client_rooms.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/room_editor_window.h"
#include "ui/rooms/room_info_window.h"
#include "ui/rooms/rooms_binding.h"
#include "ui/rooms/rooms_page.h"

#include <QApplication>
#include <QClipboard>
#include <QMetaObject>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace kx;

// The build system names the version (the update's end-to-end test links a newer one).
#ifndef KX_CLIENT_VERSION
#error "KX_CLIENT_VERSION is set by the build"
#endif
// Read by kavrix-cli update from the file itself, to ask for builds newer than this one.
extern "C" __attribute__((used)) const char kx_kavrix_version_marker[] = "KXVERSION:" KX_CLIENT_VERSION;

namespace {

fs::path executableDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

/// Runs f on the UI thread (state observers fire on worker threads).
template <class F>
void onUi(F&& f) {
  QMetaObject::invokeMethod(qApp, std::forward<F>(f), Qt::QueuedConnection);
}

/// The settings page asks through the shared choice popup and the form window.
class PopupAsker : public ui::SettingsAsker {
public:
  PopupAsker(client::ChoicePopupModel& popup, client::FormModel& form) : popup_(popup), form_(form) {}
  void choose(const QString& kind, const QStringList& options, QWidget* anchor,
              std::function<void(int)> done) override {
    const auto k = client::choiceKindByName(kind.toStdString());
    if (!k) return;
    popup_.setReceiver(*k, [options, done](const client::ChoiceRow& row) {
      // Rows carry the option as key or text, whichever the kind fills.
      int i = options.indexOf(QString::fromStdString(row.text));
      if (i < 0) i = options.indexOf(QString::fromStdString(row.key));
      if (i >= 0) QMetaObject::invokeMethod(qApp, [done, i] { done(i); }, Qt::QueuedConnection);
    });
    const QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height() + 4));
    popup_.open(*k, at.x(), at.y());
  }
  void askCustomOpacity(bool mainWindow) override {
    const std::string title = mainWindow ? "主界面不透明度" : "子界面不透明度";
    form_.open("", title, "请输入不透明度（70 - 100）", "", 0, 0, "", false, "", false, "");
  }

private:
  client::ChoicePopupModel& popup_;
  client::FormModel& form_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path runDir = ini::defaultRunDir();
  std::string screenshotArg, loginShotArg;
  bool workdirGiven = false;
  {
    // Before Qt starts, so --help and --version need no display.
    CLI::App cli("kavrix：Kavrix 端口映射桌面客户端。", "kavrix");
    kx::args::prepare(cli, KX_CLIENT_VERSION);
    CLI::Option* workdir = cli.add_option("--workdir", runDir, "运行目录（默认 ~/.local/share/kavrix）")->type_name("DIR");
    cli.add_option("--screenshot-dir", screenshotArg, "把每个窗口画成 PNG 放进此目录")->type_name("DIR");
    cli.add_option("--login-shot", loginShotArg, "登录完成后把主窗口画成此 PNG")->type_name("FILE");
    if (const auto done = kx::args::parse(cli, argc, argv)) return *done;
    kx::net::holdHeapWhileBusy();  // a visit's local access moves bulk data
    workdirGiven = workdir->count() > 0;
  }
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QString screenshotDir = QString::fromStdString(screenshotArg), loginShot = QString::fromStdString(loginShotArg);
  ui::style::applyApplicationStyle();

  ui::NotificationBar bar;
  ui::QtUiPort uiPort(bar);

  // One client per machine; a later start only wakes the first one.
  client::InstanceGuard guard({}, [&uiPort] { uiPort.showMainWindow(); });
  if (screenshotDir.isEmpty() && guard.acquire() == client::InstanceGuard::Role::Second) return 0;

  std::string error;
  auto ctx = client::ClientContext::create(runDir, uiPort, platform::makePlatform(), error, KX_CLIENT_VERSION);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", error.c_str());
    uiPort.ask(QString::fromStdString(error), QStringLiteral("提示"), [](bool) { QApplication::quit(); });
    return QApplication::exec();
  }
  client::ClientAppOptions appOptions;
  appOptions.manageTunnel = screenshotDir.isEmpty();
  appOptions.installDir = executableDir();
  appOptions.clientExe = executableDir() / "kavrix";
  // The update's swap starts the client again as it was started, then the running one closes.
  auto closeForUpdate = std::make_shared<std::function<void()>>();
  if (workdirGiven) appOptions.update.restartArgs = {"--workdir", fs::absolute(runDir).string()};
  appOptions.update.shutdown = [closeForUpdate] {
    QMetaObject::invokeMethod(qApp, [closeForUpdate] { if (*closeForUpdate) (*closeForUpdate)(); }, Qt::QueuedConnection);
  };
  {
    std::error_code ec;
    fs::remove(executableDir() / client::kSwapScriptName, ec);  // left behind by an update
  }
  // Screenshots fill the room states by hand; no monitor may overwrite them.
  appOptions.monitors = screenshotDir.isEmpty();
  // The password prompt is centred on the main window, from the terminal queue thread: the
  // window's visible corner is kept here as it moves.
  auto mainCorner = std::make_shared<std::atomic<std::int64_t>>(0);
  appOptions.join.mainWindowOrigin = [mainCorner] {
    const std::int64_t packed = mainCorner->load();
    return std::pair<int, int>{static_cast<int>(packed >> 32), static_cast<int>(static_cast<std::int32_t>(packed))};
  };
  client::ClientApp app(*ctx, std::move(appOptions));
  client::HostedRooms& rooms = app.rooms();
  const ini::LocalSettings& settings = ctx->settings();

  auto* settingsPage = new ui::SettingsPage(&ctx->config(), settings);
  ui::installCrashHandler(ctx->workDir(), [&ctx, settingsPage] {
    if (!settingsPage->settings().serviceOnly) ctx->platform().stopTunnelProgram(ctx->runDir());
  });
  ui::MainWindow main(settingsPage);
  uiPort.setMainWindow(&main);
  uiPort.setStyledBoxes(settings.styledMessageBoxes);
  main.setWindowOpacity(settings.mainOpacity / 100.0);
  const QString version = QString::fromUtf8(ctx->version().data(), static_cast<int>(ctx->version().size()));
  main.setVersionCaption(QStringLiteral("版本 ") + version);

  client::ChoicePopupModel& popupModel = app.popup();
  ui::ChoicePopup popup(popupModel);
  client::FormModel& formModel = app.form();
  ui::FormWindow form(formModel);
  ui::LoginWindow login(app.login(), popupModel);
  login.bindIdentity(app.identity());
  PopupAsker asker(popupModel, formModel);
  settingsPage->setAsker(&asker);
  main.dockRightAligned(&login);
  main.dockTopLeft(&bar);

  // Hosted rooms: the room list on the main window, the editor, the information window and the
  // process picker in the more-information window.
  client::ProcessPicker picker(ctx->platform());
  ui::RoomEditorWindow editorWindow(rooms.editor(), popupModel);
  editorWindow.setCentreOn(&main);
  ui::RoomInfoWindow infoWindow(rooms.info());
  auto dockInside = [settingsPage] { return settingsPage->settings().dockDetailWindow; };
  infoWindow.setPlacement([&main, dockInside] { return main.detailPosition(ui::RoomInfoWindow::kWidth, dockInside()); });
  main.dockDetail(&infoWindow, dockInside);
  ui::MoreInfoWindow moreInfo(picker);
  moreInfo.setCentreOn(&main);
  moreInfo.bindAccessLists(rooms.lists(), [&rooms](bool edit, QPoint at) {
    edit ? (void)rooms.lists().edit(at.x(), at.y()) : rooms.lists().add(at.x(), at.y());
  });
  moreInfo.bindConsole(rooms.console());
  moreInfo.bindTrafficLog(app.records());
  ui::bindSiteMessages(main, moreInfo, app.messages());

  // Visiting a room: the join page, the room page and the room log.
  client::JoinFlow& join = app.join();
  ui::JoinPage& joinPage = *main.joinPage();
  ui::bindJoinPage(joinPage, join.view());
  moreInfo.bindRoomLog(join.roomLog());
  ui::connectJoinPage(joinPage, join, moreInfo);
  join.setClipboard([](const std::string& text) {
    onUi([t = QString::fromStdString(text)] { QApplication::clipboard()->setText(t); });
  });
  auto trackCorner = [mainCorner](QPoint corner) {
    mainCorner->store((static_cast<std::int64_t>(corner.x()) << 32) | static_cast<std::uint32_t>(corner.y()));
  };
  trackCorner(main.visibleCorner());
  QObject::connect(&main, &ui::MainWindow::moved, trackCorner);

  // Account centre: the personal information window with its pages; its questions use the app's box.
  ui::PersonalWindow personalWindow(app.personal(), app.account(), rooms.devices(), ctx->osName());
  ui::wireAccountCentre(personalWindow, main, app,
                        {.openTrafficLog = [&moreInfo] { moreInfo.openTrafficLog(); },
                         .confirm = [&uiPort](const QString& text, std::function<void(bool)> answer) {
                           uiPort.ask(text, QStringLiteral("提示"), std::move(answer));
                         }});

  // The windows owned by the main window: kept above it, and with their own opacity setting.
  const std::array<QWidget*, 7> sideWindows{&login, &popup, &form, &editorWindow, &infoWindow, &moreInfo, &personalWindow};
  for (QWidget* w : sideWindows) ui::keepAbove(w, &main);

  auto applyChildOpacity = [sideWindows](int percent) {
    for (QWidget* w : sideWindows) w->setWindowOpacity(percent / 100.0);
  };
  applyChildOpacity(settings.childOpacity);
  client::FormModel::Hooks hooks;
  hooks.sendAuthenticated = [&app](const std::string& request) {
    return app.link().sendAuthenticated(app.login().identity(), request, false);
  };
  hooks.shownRoomId = [&rooms] { return rooms.lists().view().get().natId; };
  hooks.refuse = [&uiPort](const std::string& text) { uiPort.messageBox(text, "", false); };
  hooks.applyOpacity = [settingsPage](bool mainWindow, int percent) {
    onUi([=] { mainWindow ? settingsPage->setMainOpacity(percent, true) : settingsPage->setChildOpacity(percent, true); });
  };
  hooks.jumpRoomPage = [&rooms](std::int64_t page) { rooms.page().jumpPage(page); };
  // "请输入正确的房间密码": the typed password and the same room number again.
  hooks.retryJoin = [&join](const std::string& password) { join.retryWithPassword(password); };
  formModel.setHooks(std::move(hooks));

  ui::Tray tray(version);

  // Close: ends the link and the threads once; the tunnel keeps running in service-only mode.
  auto closeClient = [&] {
    tray.hide();
    app.close({.stopTunnel = !settingsPage->settings().serviceOnly});
    QApplication::quit();
  };
  uiPort.setKillHandler(closeClient);
  *closeForUpdate = closeClient;
  uiPort.setShowMainHandler([&main] { main.showMainInterface(); });

  // State → windows.
  ui::bindLogin(main, app.login().view());
  ui::bindAccount(main, app.account(), app.login().view());
  ui::bindLink(main, app.link().view(), [&tray](bool connected) { tray.setConnected(connected); });
  ui::bindRoomsPage(*main.roomsPage(), rooms.page().view());

  // Rooms: the main window's list.
  ui::RoomsPage& roomsPage = *main.roomsPage();
  rooms.page().setHomePage(main.onHomePage());
  QObject::connect(&main, &ui::MainWindow::homePageChanged, [&rooms](bool on) { rooms.page().setHomePage(on); });
  // 其他程序集.获取房间模版, then the editor for a new room.
  QObject::connect(&main, &ui::MainWindow::quickCreateClicked, [&rooms] { rooms.editor().openQuickCreate(); });
  QObject::connect(&roomsPage, &ui::RoomsPage::cardClicked, [&rooms](int k) {
    const std::string natId = rooms.page().view().get().cards[static_cast<std::size_t>(k - 1)].natId;
    if (!natId.empty()) rooms.info().open(k, natId);
  });
  // "高级控制台": the console of the card's room on the more-information window.
  QObject::connect(&roomsPage, &ui::RoomsPage::consoleClicked, [&rooms, &moreInfo](int k) {
    const std::string natId = rooms.page().view().get().cards[static_cast<std::size_t>(k - 1)].natId;
    if (natId.empty()) return;
    rooms.console().open(natId);
    moreInfo.openConsole();
  });
  QObject::connect(&roomsPage, &ui::RoomsPage::previousClicked, [&rooms] { rooms.page().prevPage(); });
  QObject::connect(&roomsPage, &ui::RoomsPage::nextClicked, [&rooms] { rooms.page().nextPage(); });
  QObject::connect(&roomsPage, &ui::RoomsPage::pageLabelClicked, [&rooms, &main] {
    const QRect visible = main.body()->geometry().translated(main.pos());
    rooms.page().askJumpPage(visible.center().x() - client::kFormWidth / 2,
                             visible.center().y() - client::kFormHeightOneField / 2);
  });
  QObject::connect(&roomsPage, &ui::RoomsPage::deviceSelectorClicked, [&rooms, &roomsPage] {
    QWidget* field = roomsPage.deviceSelector();
    const QPoint below = field->mapToGlobal(QPoint(0, field->height() + 4));
    rooms.page().openDeviceChooser(below.x(), below.y());
  });
  popupModel.view().subscribe([&roomsPage, &popupModel](const client::ChoicePopupView&) {
    onUi([&roomsPage, &popupModel] {
      const auto pv = popupModel.view().get();
      const bool open = pv.visible && pv.kind == client::ChoiceKind::PickDevice;
      roomsPage.deviceArrow()->setText(open ? QStringLiteral("▲") : QStringLiteral("▼"));
    });
  });

  // Rooms: the information window's clipboard and its delete question.
  rooms.info().setClipboard([](const std::string& text) {
    onUi([t = QString::fromStdString(text)] { QApplication::clipboard()->setText(t); });
  });
  rooms.info().setConfirm([&uiPort](const std::string& text, std::function<void(bool)> answer) {
    onUi([&uiPort, t = QString::fromStdString(text), answer = std::move(answer)] {
      uiPort.ask(t, QStringLiteral("提示"), answer);
    });
  });
  // "设置防火墙": the room's list of the kind the window shows, on the list page.
  QObject::connect(&infoWindow, &ui::RoomInfoWindow::accessListClicked,
                   [&rooms, &moreInfo](const QString& natId, const QString& kind) {
                     rooms.lists().fetch(natId.toStdString(), kind.toStdString());
                     moreInfo.openAccessLists();
                   });
  // The console's confirmations and its address copy.
  rooms.console().setConfirm([&uiPort](const std::string& text, std::function<void(bool)> answer) {
    onUi([&uiPort, t = QString::fromStdString(text), answer = std::move(answer)] {
      uiPort.ask(t, QStringLiteral("信息："), answer);
    });
  });
  rooms.console().setClipboard([](const std::string& text) {
    onUi([t = QString::fromStdString(text)] { QApplication::clipboard()->setText(t); });
  });

  // Rooms: the process picker page fills the editor's LAN address and port.
  picker.setOnChoose([&rooms](const std::string& ip, const std::string& port) { rooms.editor().setLan(ip, port); });
  picker.setOnCaption([&rooms](const std::string& caption) {
    rooms.editor().view().update([&](client::RoomEditorView& v) { v.pickerCaption = caption; });
  });
  rooms.editor().setClosePicker([&picker] { picker.close(); });
  QObject::connect(&popup, &ui::ChoicePopup::emptyAreaClicked, [&rooms, &popupModel] {
    if (popupModel.view().get().kind == client::ChoiceKind::Server) rooms.editor().clearServer();
  });
  QObject::connect(&editorWindow, &ui::RoomEditorWindow::pickProcessClicked,
                   [&picker](const QString& protocol) { picker.open(protocol.toStdString()); });

  // Tunnel program ↔ settings page (status, version, restart, the two autostart entries).
  if (client::TunnelControl* t = app.tunnel()) ui::bindTunnel(*settingsPage, *t);

  // Windows → logic.
  ui::bindUpdate(main, app.updater(), [&uiPort](const QString& text, std::function<void(bool)> answer) {
    uiPort.ask(text, QStringLiteral("提示"), std::move(answer));
  });
  QObject::connect(&main, &ui::MainWindow::closeClicked, [&] {
    if (settingsPage->settings().closeAction == ini::CloseAction::Exit || !tray.available())
      closeClient();
    else
      main.hide();
  });
  QObject::connect(&main, &ui::MainWindow::systemCloseRequested, closeClient);
  QObject::connect(&main, &ui::MainWindow::messageRequested,
                   [&uiPort](const QString& text, const QString& title) { uiPort.ask(text, title, {}); });
  QObject::connect(settingsPage, &ui::SettingsPage::styledBoxesChanged, [&uiPort](bool on) { uiPort.setStyledBoxes(on); });
  QObject::connect(settingsPage, &ui::SettingsPage::shareLocalAccessChanged, [&join](bool on) { join.setShareLocalAccess(on); });
  QObject::connect(settingsPage, &ui::SettingsPage::mainOpacityChanged,
                   [&main](int p) { main.setWindowOpacity(p / 100.0); });
  QObject::connect(settingsPage, &ui::SettingsPage::childOpacityChanged, applyChildOpacity);
  if (!app.tunnel())
    QObject::connect(settingsPage, &ui::SettingsPage::restartServiceClicked,
                     [&ctx] { ctx->platform().stopTunnelProgram(ctx->runDir()); });
  // 清除并且重新登录绑定: forget the device and the stored account, log out, end the tunnel.
  QObject::connect(settingsPage, &ui::SettingsPage::rebindClicked, [&] {
    ctx->deviceCodes().write("");
    ctx->tunnelSecrets().write("");
    ctx->accounts().clear();
    app.login().view().update([](client::LoginView& v) {
      v.deviceCode.clear();
      v.deviceLabel.clear();
      v.deviceNameLabel.clear();
    });
    // On the UI thread: the send only queues, and no thread may outlive the client at exit.
    app.login().logout();
    ctx->platform().stopTunnelProgram(ctx->runDir());
  });
  QObject::connect(settingsPage, &ui::SettingsPage::copyGroupClicked, [&] {
    QApplication::clipboard()->setText(QString::fromStdString(ctx->deploy().supportGroup));
    ctx->showNotice("复制 QQ 群成功", 0, 0);
  });
  main.setDiagnosis([reference = ctx->deploy().referenceHost, terminal = ctx->deploy().terminalHost](const std::string& status) {
    return client::runNetworkDiagnosis(reference, terminal, status).report;
  });

  QObject::connect(&tray, &ui::Tray::activatedPrimary, [&main] { main.showMainInterface(); });
  QObject::connect(&tray.menu(), &ui::TrayMenu::openSettings, [&main] {
    main.showMainInterface();
    main.switchPage(ui::MainWindow::Settings);
  });
  QObject::connect(&tray.menu(), &ui::TrayMenu::switchAccount, [&] {
    app.login().logout();
    main.showMainInterface();
  });
  QObject::connect(&tray.menu(), &ui::TrayMenu::quit, closeClient);
  QObject::connect(&qapp, &QApplication::aboutToQuit, [&] { app.close({.stopTunnel = !settingsPage->settings().serviceOnly}); });

  main.show();
  auto loggedIn = [&app] { return app.login().view().get().loggedIn(); };
  if (screenshotDir.isEmpty()) app.start();
  else
    ui::runScreenshots(screenshotDir, {.main = main,
                                       .bar = bar,
                                       .ui = uiPort,
                                       .login = &login,
                                       .popup = &popup,
                                       .form = &form,
                                       .loginFlow = &app.login(),
                                       .popupModel = &popupModel,
                                       .formModel = &formModel,
                                       .loggedIn = loggedIn,
                                       .start = [&app] { app.start(); },
                                       .rooms = &rooms,
                                       .picker = &picker,
                                       .editor = &editorWindow,
                                       .info = &infoWindow,
                                       .moreInfo = &moreInfo,
                                       .join = &join,
                                       .messages = &app.messages(),
                                       .identity = &app.identity(),
                                       .runDir = runDir,
                                       .personal = &personalWindow,
                                       .personalCentre = &app.personal(),
                                       .accountPages = [&](const QString& dir) {
                                         ui::saveAccountPageShots(dir, *ctx, app.dispatcher(), app.shop(), app.records());
                                       }});
  if (!loginShot.isEmpty()) ui::runLoginShot(loginShot, main, loggedIn);
  return QApplication::exec();
}
