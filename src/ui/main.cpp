// kavrix: the desktop client. Start-up creates the windows over the client core, wires the
// states to the windows and the windows' clicks to the core, and starts the link.
#include "client/account/profile.h"
#include "client/app/choice_popup_model.h"
#include "client/app/client_app.h"
#include "client/app/diagnosis.h"
#include "client/app/form_dispatch.h"
#include "client/app/instance_guard.h"
#include "ui/app/bindings.h"
#include "ui/app/crash_report.h"
#include "ui/app/main_window.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/app/screenshots.h"
#include "ui/app/settings_page.h"
#include "ui/app/tray.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/login/login_window.h"
#include "ui/popup/choice_popup.h"
#include "ui/popup/form_window.h"

#include <QApplication>
#include <QClipboard>
#include <QMetaObject>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace kx;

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
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  fs::path runDir = executableDir();
  QString screenshotDir, loginShot;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QStringLiteral("--workdir") && i + 1 < args.size()) runDir = args[++i].toStdString();
    else if (args[i] == QStringLiteral("--screenshot-dir") && i + 1 < args.size()) screenshotDir = args[++i];
    else if (args[i] == QStringLiteral("--login-shot") && i + 1 < args.size()) loginShot = args[++i];
  }
  ui::style::applyApplicationStyle();

  ui::NotificationBar bar;
  ui::QtUiPort uiPort(bar);

  // One client per machine; a later start only wakes the first one.
  client::InstanceGuard guard({}, [&uiPort] { uiPort.showMainWindow(); });
  if (screenshotDir.isEmpty() && guard.acquire() == client::InstanceGuard::Role::Second) return 0;

  std::string error;
  auto ctx = client::ClientContext::create(runDir, uiPort, platform::makePlatform(), error);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", error.c_str());
    uiPort.ask(QString::fromStdString(error), QStringLiteral("提示"), [](bool) { QApplication::quit(); });
    return QApplication::exec();
  }
  client::ClientApp app(*ctx);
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

  client::ChoicePopupModel popupModel;
  ui::ChoicePopup popup(popupModel);
  client::FormModel formModel;
  ui::FormWindow form(formModel);
  ui::LoginWindow login(app.login(), popupModel);
  PopupAsker asker(popupModel, formModel);
  settingsPage->setAsker(&asker);
  main.dockRightAligned(&login);
  main.dockTopLeft(&bar);

  auto applyChildOpacity = [&](int percent) {
    for (QWidget* w : std::initializer_list<QWidget*>{&login, &popup}) w->setWindowOpacity(percent / 100.0);
  };
  applyChildOpacity(settings.childOpacity);
  client::FormModel::Hooks hooks;
  hooks.sendAuthenticated = [&app](const std::string& request) {
    return app.link().sendAuthenticated(app.login().identity(), request, false);
  };
  hooks.refuse = [&uiPort](const std::string& text) { uiPort.messageBox(text, "", false); };
  hooks.applyOpacity = [settingsPage](bool mainWindow, int percent) {
    onUi([=] { mainWindow ? settingsPage->setMainOpacity(percent, true) : settingsPage->setChildOpacity(percent, true); });
  };
  formModel.setHooks(std::move(hooks));

  ui::Tray tray(version);

  // Close: ends the link and the threads once; the tunnel keeps running in service-only mode.
  auto closeClient = [&] {
    tray.hide();
    app.close({.stopTunnel = !settingsPage->settings().serviceOnly});
    QApplication::quit();
  };
  uiPort.setKillHandler(closeClient);
  uiPort.setShowMainHandler([&main] { main.showMainInterface(); });

  // State → windows.
  ui::bindLogin(main, app.login().view());
  ui::bindAccount(main, app.account(), app.login().view());
  ui::bindLink(main, app.link().view(), [&tray](bool connected) { tray.setConnected(connected); });

  // Windows → logic.
  QObject::connect(&main, &ui::MainWindow::accountClicked, [&app] {
    // Logged in, the account button opens the personal information window (not built yet).
    if (!app.login().view().get().loggedIn()) app.login().showWindow(true, client::PageLogin);
  });
  QObject::connect(&main, &ui::MainWindow::versionClicked, [&] {
    if (main.versionButton()->text() == QStringLiteral("有新版本")) return;  // the updater comes with the update feature
    app.link().send(R"({"type":"check_version","version":"1.0.7"})", false);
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
  QObject::connect(settingsPage, &ui::SettingsPage::mainOpacityChanged,
                   [&main](int p) { main.setWindowOpacity(p / 100.0); });
  QObject::connect(settingsPage, &ui::SettingsPage::childOpacityChanged, applyChildOpacity);
  QObject::connect(settingsPage, &ui::SettingsPage::restartServiceClicked,
                   [&ctx] { ctx->platform().stopTunnelProgram(ctx->runDir()); });
  // 清除并且重新登录绑定: forget the device and the stored account, log out, end the tunnel.
  QObject::connect(settingsPage, &ui::SettingsPage::rebindClicked, [&] {
    ctx->deviceCodes().write("");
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
                                       .start = [&app] { app.start(); }});
  if (!loginShot.isEmpty()) ui::runLoginShot(loginShot, main, loggedIn);
  return QApplication::exec();
}
