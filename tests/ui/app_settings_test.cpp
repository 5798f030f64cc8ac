// The settings page: a click changes the toggle the user sees and what config.ini holds; the
// opacity choices and a refused custom value.
#include "ui/app/settings_page.h"
#include "ui/app/tunnel_binding.h"
#include "ui/common/flat_button.h"
#include "ui/common/toggle_indicator.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using kx::ui::SettingsPage;
namespace fs = std::filesystem;

namespace {

// Clicks through the settings page and checks three results: the toggles on screen, the values in
// config.ini, and the signals or hooks that tell the rest of the program. AskerRecorder stands in
// for the choice popup and keeps the page's callback in pick, so a test can choose an option after
// looking at what was offered. The tunnel tests bind the page to a real TunnelControl over a
// recording platform. There a click runs from the page through the control to the platform's
// autostart entries, and status comes back the other way.
class AskerRecorder : public kx::ui::SettingsAsker {
public:
  void choose(const QString& kind, const QStringList& options, QWidget*, std::function<void(int)> done) override {
    lastKind = kind;
    lastOptions = options;
    pick = std::move(done);
  }
  void askCustomOpacity(bool mainWindow) override { askedMain = mainWindow, ++asked; }
  QString lastKind;
  QStringList lastOptions;
  std::function<void(int)> pick;
  bool askedMain = false;
  int asked = 0;
};

// The name depends only on the process, so tests in one run reuse the same path one after another;
// removal at the end gives the next one an empty config. Declare it before whatever opens files in
// it, and do not keep two alive at once.
struct TempConfig {
  fs::path dir = fs::temp_directory_path() / ("kx-ui-settings-" + std::to_string(::getpid()));
  TempConfig() { fs::create_directories(dir); }
  ~TempConfig() { fs::remove_all(dir); }
};

}  // namespace

TEST(SettingsPage, ClicksFlipTogglesAndWriteThem) {
  TempConfig tmp;
  kx::ini::IniFile config(tmp.dir / "config.ini");
  SettingsPage page(&config, kx::ini::LocalSettings{});
  page.resize(1015, 686);
  // Both spies must exist before the clicks, as they record only what is emitted after they are
  // attached.
  QSignalSpy styled(&page, &SettingsPage::styledBoxesChanged);
  QSignalSpy shared(&page, &SettingsPage::shareLocalAccessChanged);
  // The caption finds the toggle and the key finds the stored value, and the two can differ:
  // 开机启动软件 is saved under 开机自启. Switches are stored as 真 or 假, while a choice is stored as its own
  // word, such as zint.
  struct Case {
    const char* caption;
    const char* key;
    const char* written;
  } cases[] = {{"美化信息提示框", "美化信息提示框", "假"}, {"开机启动软件", "开机自启", "真"},
               {"详细信息窗口内置", "详细信息窗口内置", "假"}, {"退出软件", "点击关闭", "退出软件"},
               {"Zint", "二维码", "zint"}, {"局域网共享本地访问地址", "局域网共享本地访问地址", "真"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    auto* t = page.toggle(QString::fromUtf8(c.caption));
    ASSERT_NE(t, nullptr);
    const bool before = t->isChecked();
    QTest::mouseClick(t, Qt::LeftButton);
    // Compares with the state before the click, so each row works whether its toggle starts on or
    // off.
    EXPECT_NE(t->isChecked(), before);
    EXPECT_EQ(config.get("本机设置", c.key), c.written);
  }
  EXPECT_FALSE(page.toggle(QStringLiteral("最小化到托盘"))->isChecked()) << "the close choices exclude each other";
  // Exactly one signal although six toggles were clicked, and it carries the new value, false.
  ASSERT_EQ(styled.count(), 1);
  EXPECT_FALSE(styled[0][0].toBool());
  ASSERT_EQ(shared.count(), 1) << "the join flow hears of the LAN setting at once";
  EXPECT_TRUE(shared[0][0].toBool());

  // Turning autostart off also ends the service-only mode.
  QTest::mouseClick(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）")), Qt::LeftButton);
  QTest::mouseClick(page.toggle(QStringLiteral("开机启动软件")), Qt::LeftButton);
  EXPECT_FALSE(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）"))->isChecked());
  EXPECT_EQ(config.get("本机设置", "服务运行"), "假");
}

TEST(SettingsPage, OpacityChoicesAndRefusedCustomValue) {
  TempConfig tmp;
  kx::ini::IniFile config(tmp.dir / "config.ini");
  SettingsPage page(&config, kx::ini::LocalSettings{});
  AskerRecorder asker;
  page.setAsker(&asker);
  // The opacity buttons belong to this sub-page, so it is brought forward before they are clicked.
  page.selectSubPage(2);
  QSignalSpy refused(&page, &SettingsPage::messageRequested);

  auto* mainButton = page.findChild<kx::ui::FlatButton*>(QStringLiteral("mainOpacity"));
  ASSERT_NE(mainButton, nullptr);
  QTest::mouseClick(mainButton, Qt::LeftButton);
  EXPECT_EQ(asker.lastKind, QStringLiteral("主界面不透明度"));
  EXPECT_EQ(asker.lastOptions.join(' '), QStringLiteral("100% 95% 90% 85% 自定义"));
  // The callback takes the position in the offered list: 0 is 100%, so 2 is 90%. The button shows
  // the percent sign, but the config holds the bare number.
  asker.pick(2);
  EXPECT_EQ(page.mainOpacityText(), QStringLiteral("90%"));
  EXPECT_EQ(config.get("本机设置", "主界面不透明度"), "90");

  asker.pick(4);  // 自定义: 100% first, then the form window asks
  EXPECT_EQ(page.mainOpacityText(), QStringLiteral("100%"));
  EXPECT_EQ(asker.asked, 1);
  EXPECT_TRUE(asker.askedMain);
  // 60 lies below the range, abc is no number and the last is empty; each must be refused with a
  // message of its own, hence the count of 3.
  for (const char* bad : {"60", "abc", ""}) page.applyCustomOpacity(true, QString::fromUtf8(bad));
  ASSERT_EQ(refused.count(), 3);
  EXPECT_EQ(refused[0][0].toString(), QStringLiteral("不透明度范围 70 - 100，请填写整数"));
  // The false picks the child windows' opacity. The spaces around 75 are dropped before the number
  // is read and stored.
  page.applyCustomOpacity(false, QStringLiteral(" 75 "));
  EXPECT_EQ(page.childOpacityText(), QStringLiteral("75%"));
  EXPECT_EQ(config.get("本机设置", "子界面不透明度"), "75");
}

namespace {

// The machine behind the service switches, recorded.
class ServicePlatform : public kx::platform::Platform {
public:
  // Only counts the call and reports that no process was stopped.
  std::vector<int> stopTunnelProgram(const fs::path&) override {
    ++stops;
    return {};
  }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
  // Says yes for any number, so the process ID that a test writes into the pid file counts as
  // running.
  bool processExists(long) override { return true; }
  std::string fileVersion(const fs::path&) override { return "1.0.7"; }
  // Notes the entry's id with + for on and - for off, which lets a test compare both the switches
  // and their order in one list.
  bool setAutostart(const std::string& id, const std::string&, const fs::path&, bool on, bool,
                    const std::vector<std::string>&) override {
    entries.push_back(id + (on ? "+" : "-"));
    return true;
  }
  int stops = 0;
  std::vector<std::string> entries;
};

}  // namespace

TEST(SettingsPage, ServiceOnlyKeepsAutostartShownButOnlyTheTunnelStarts) {
  TempConfig tmp;
  kx::ini::IniFile config(tmp.dir / "config.ini");
  SettingsPage page(&config, kx::ini::LocalSettings{});
  std::vector<std::string> calls;
  // The first hook is for the client's own autostart entry and the second for the tunnel
  // program's.
  page.setServiceHooks({[&](bool on) { calls.push_back(on ? "client+" : "client-"); },
                        [&](bool on) { calls.push_back(on ? "tunnel+" : "tunnel-"); }});
  QTest::mouseClick(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）")), Qt::LeftButton);
  EXPECT_TRUE(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）"))->isChecked());
  EXPECT_TRUE(page.toggle(QStringLiteral("开机启动软件"))->isChecked());
  EXPECT_EQ(config.get("本机设置", "服务运行"), "真");
  EXPECT_EQ(config.get("本机设置", "开机自启"), "真");
  // Traced from both switches off: the tunnel's entry is added, autostart is turned on and adds
  // the client's, and then the client's is taken away again. The toggle stays on while only the
  // tunnel starts with the system.
  EXPECT_EQ(calls, (std::vector<std::string>{"tunnel+", "client+", "client-"}));

  calls.clear();
  QTest::mouseClick(page.toggle(QStringLiteral("开机启动软件")), Qt::LeftButton);
  EXPECT_FALSE(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）"))->isChecked());
  // Switching autostart off takes both entries out, because the service-only mode ends with it.
  EXPECT_EQ(calls, (std::vector<std::string>{"client-", "tunnel-"}));
}

TEST(TunnelBinding, ShowsTheWatchdogAndRestartsThroughTheControl) {
  TempConfig tmp;
  // The pid file is written into this directory further down, and opening a file does not create
  // its folder.
  fs::create_directories(tmp.dir / "kavrix");
  kx::ini::IniFile config(tmp.dir / "config.ini");
  kx::ini::LocalSettings stored;
  stored.autostart = true;
  stored.serviceOnly = true;
  SettingsPage page(&config, stored);
  ServicePlatform platform;
  kx::client::TunnelControl tunnel({tmp.dir, tmp.dir, tmp.dir / "kavrix"}, platform, [] { return std::string("CODE"); });
  // The text before binding, when the page has no tunnel to ask.
  EXPECT_EQ(page.tunnelStatusText(), QStringLiteral("登录后显示隧道程序的运行状态"));
  kx::ui::bindTunnel(page, tunnel);
  // A stored service-only mode keeps the tunnel program's entry; the client's is left alone.
  EXPECT_EQ(platform.entries, std::vector<std::string>{"kavrix-q7tunnel+"});

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the watchdog reads it.
  std::ofstream(tmp.dir / "kavrix" / "q7tunnel.pid") << "4321";
  // Runs the tick on another thread and waits for it. Widgets may be touched only on the GUI
  // thread, so the new status reaches the page with the event pass below.
  std::thread([&] { tunnel.watchdogTick(); }).join();  // the account monitor's thread
  tunnel.startProgram();
  QCoreApplication::processEvents();
  EXPECT_EQ(page.tunnelStatusText(), QStringLiteral("运行中，进程ID：4321"));
  EXPECT_EQ(page.tunnelVersionText(), QStringLiteral("服务进程状态（q7tunnel 1.0.7）"));

  QTest::mouseClick(page.button(QStringLiteral("重启服务进程")), Qt::LeftButton);
  // The restart goes through the control, which first stops the running program; one click must
  // give one stop.
  EXPECT_EQ(platform.stops, 1);

  // Drops the entry recorded while binding, so the next check sees only what the click causes.
  platform.entries.clear();
  QTest::mouseClick(page.toggle(QStringLiteral("仅以服务方式运行（无任务栏图标）")), Qt::LeftButton);
  EXPECT_EQ(platform.entries, std::vector<std::string>{"kavrix-q7tunnel-"});
  EXPECT_FALSE(tunnel.view().get().serviceOnly);
}

TEST(TunnelBinding, StoredSwitchesOffRemoveBothEntries) {
  TempConfig tmp;
  kx::ini::IniFile config(tmp.dir / "config.ini");
  SettingsPage page(&config, kx::ini::LocalSettings{});
  ServicePlatform platform;
  // The control gets an empty code here, as this test never starts the program.
  kx::client::TunnelControl tunnel({tmp.dir, tmp.dir, tmp.dir / "kavrix"}, platform, [] { return std::string(); });
  kx::ui::bindTunnel(page, tunnel);
  // Binding applies the stored state at once: with both switches off it removes the client's entry
  // and then the tunnel's, so entries left by an earlier run do not survive.
  EXPECT_EQ(platform.entries, (std::vector<std::string>{"kavrix-", "kavrix-q7tunnel-"}));
  EXPECT_EQ(config.get("本机设置", "开机自启"), "假");
  EXPECT_EQ(config.get("本机设置", "服务运行"), "假");
}
