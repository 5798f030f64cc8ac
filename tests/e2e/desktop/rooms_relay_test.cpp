// The desktop's room windows as a user drives them, against a real kavrix-service and q7tunnel:
// rooms made in the editor, reached at the address their card and information window show,
// stopped and started from the card's information window; the console, the lists and the editor
// of a room someone is using. Qt runs offscreen.
#include "client/app/client_app.h"
#include "desktop/desktop_steps.h"
#include "client/rooms/process_picker.h"
#include "fixtures.h"
#include "hosting.h"
#include "platform/platform.h"
#include "service_process.h"
#include "ui/app/message_box.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/popup/choice_popup.h"
#include "ui/rooms/access_list_page.h"
#include "ui/rooms/console_page.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/client_rooms.h"
#include "ui/rooms/room_editor_window.h"
#include "ui/rooms/room_info_window.h"
#include "ui/rooms/room_widgets.h"
#include "ui/rooms/rooms_binding.h"
#include "ui/rooms/rooms_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = kDesktopLimit;
constexpr int kHttpPort = 18580;
const std::string kPage = "desktop-room-page";

/// A GET through a public address (Host names the web room): true when the LAN page came back.
bool serves(const std::string& host, int port, const std::string& hostHeader = "localhost") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; got.find(kPage) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got.find(kPage) != std::string::npos;
}

/// A service (its relay's web port moved to a free high port), a desktop client logged in as a
/// new device of the demo account on the plan with clusters, the room windows over it as the
/// desktop wires them, and q7tunnel running for that device.
class Desktop {
public:
  /// plan: `admin plan` options of the account's plan, set before the service runs; the plan with
  /// clusters when empty.
  Desktop(const std::string& host, const std::vector<std::string>& edges = {}, std::vector<std::string> plan = {})
      : service(host, edges), web(host, kPage) {
    const fs::path cfgFile = service.dir() / "service.json";
    auto cfg = json::parse(readFile(cfgFile));
    EXPECT_TRUE(cfg) << readFile(cfgFile);
    if (cfg) {
      (*cfg)["http_relay_port"] = kHttpPort;
      (*cfg)["https_relay_port"] = kHttpPort + 1;
      std::ofstream(cfgFile, std::ios::trunc) << cfg->dump(2) << "\n";
    }
    std::string out;
    const std::string planName = plan.empty() ? "专业版" : "desk";
    if (!plan.empty()) {
      plan.insert(plan.begin(), {"plan", planName});
      EXPECT_EQ(service.admin(plan, out), 0) << out;
    }
    service.start();
    EXPECT_EQ(service.admin({"set-plan", service.demoUser(), planName}, out), 0) << out;

    fs::copy_file(service.dir() / "deploy.ini", run.path() / "deploy.ini");
    std::string error;
    ctx = client::ClientContext::create(run.path(), ui, platform::makePlatform(), error);
    EXPECT_TRUE(ctx) << error;
    if (!ctx) return;
    client::ClientAppOptions options;
    // The 10-second limit between operations on a room moves with the test's clock.
    options.roomClock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skipped.load()); };
    app = std::make_unique<client::ClientApp>(*ctx, std::move(options));
    client::HostedRooms& rooms = app->rooms();
    popup = std::make_unique<ui::ChoicePopup>(app->popup());
    editor = std::make_unique<ui::RoomEditorWindow>(rooms.editor(), app->popup());
    info = std::make_unique<ui::RoomInfoWindow>(rooms.info());
    page = std::make_unique<ui::RoomsPage>();
    ui::bindRoomsPage(*page, rooms.page().view());
    QObject::connect(page.get(), &ui::RoomsPage::cardClicked, [&rooms](int k) {
      const std::string natId = rooms.page().view().get().cards[static_cast<std::size_t>(k - 1)].natId;
      if (!natId.empty()) rooms.info().open(k, natId);
    });
    QObject::connect(page.get(), &ui::RoomsPage::quickCreateClicked, [&rooms] { rooms.editor().openQuickCreate(); });
    rooms.info().setClipboard([this](const std::string& text) { clipboard = text; });
    page->show();

    app->start();
    auto& flow = app->login();
    using client::LoginView;
    EXPECT_TRUE(flow.view().waitFor([](const LoginView& v) { return v.authReplies > 0 && v.loginSettled(); }, kLimit));
    flow.showWindow(true);
    flow.view().update([&](LoginView& v) {
      v.account = service.demoUser();
      v.password = service.demoPassword();
      v.deviceLabel = "new";
    });
    EXPECT_TRUE(flow.pressLogin());
    EXPECT_TRUE(flow.view().waitFor([](const LoginView& v) { return v.loginSettled(); }, kLimit));
    EXPECT_TRUE(flow.view().get().loggedIn());
    tunnel = std::make_unique<Child>(std::vector<std::string>{KX_TUNNEL_BIN, "--workdir", run.path().string()});
  }
  ~Desktop() {
    if (app) app->close({.stopTunnel = false});
  }

  std::string logs() const {
    return "q7tunnel:\n" + readFile(run.path() / "kavrix" / "logs" / "q7tunnel.log") + "\nservice:\n" +
           readFile(service.dir() / "service.log");
  }

  /// Makes a room in the editor as a user does: the quick-create tile, the switch to the settings
  /// page, name, protocol, the LAN web server's address, then type and server on the public page,
  /// and save. Returns the new room's id (empty, with a failure, when it was not saved).
  std::string createRoom(const QString& name, int protocolCard, bool cluster, int lanPort = 0) {
    const auto saves = app->rooms().lastReply("save_nat_info").count;
    page->quickCreateButton()->click();
    EXPECT_TRUE(settleUntil([&] { return editor->isVisible(); }));
    editor->quickSwitchButton()->click();
    editor->nameBox()->setFocus();
    editor->nameBox()->selectAll();
    QTest::keyClicks(editor->nameBox(), name);
    editor->protocolCards()[static_cast<std::size_t>(protocolCard)]->click();
    editor->lanIpBox()->setFocus();
    editor->lanIpBox()->selectAll();
    QTest::keyClicks(editor->lanIpBox(), QString::fromStdString(service.host()));
    editor->lanPortBox()->setFocus();
    QTest::keyClicks(editor->lanPortBox(), QString::number(lanPort ? lanPort : web.port()));
    editor->sectionButton(2)->click();
    editor->typeCards()[cluster ? 1 : 0]->click();
    // The server list fills while the public page shows: single servers, or the cluster.
    editor->serverField()->click();
    EXPECT_TRUE(settleUntil([&] { return popup->isVisible() && popup->list()->topLevelItemCount() > 0; }))
        << popup->status()->text().toStdString();
    QTreeWidgetItem* row = popup->list()->topLevelItem(0);
    if (!row) return {};
    QTest::mouseClick(popup->list()->viewport(), Qt::LeftButton, {}, popup->list()->visualItemRect(row).center());
    EXPECT_TRUE(settleUntil([&] { return !editor->serverField()->text().isEmpty(); }));
    editor->saveButton()->click();
    EXPECT_TRUE(settleUntil([&] { return app->rooms().lastReply("save_nat_info").count > saves; }));
    const auto reply = app->rooms().lastReply("save_nat_info");
    EXPECT_TRUE(reply.ok) << reply.msg;
    EXPECT_TRUE(settleUntil([&] { return !editor->isVisible(); }));
    return reply.ok ? reply.natId : std::string();
  }

  /// The card that shows the room, once the room list has it.
  ui::RoomCard* card(const std::string& natId) {
    ui::RoomCard* found = nullptr;
    settleUntil([&] {
      const auto cards = app->rooms().page().view().get().cards;
      for (int k = 1; k <= ui::RoomsPage::kCards; ++k)
        if (cards[static_cast<std::size_t>(k - 1)].natId == natId && !page->card(k)->isHidden()) found = page->card(k);
      return found != nullptr;
    });
    return found;
  }
  /// The public port at the end of a card's address line ("LAN - server - port or web address").
  static std::string publicPart(ui::RoomCard* c) {
    const std::string line = c->addressLine()->text().toStdString();
    return line.substr(line.rfind(" - ") + 3);
  }
  /// Opens the card's information window with its details button.
  void openInfo(ui::RoomCard* c) {
    c->detailsButton()->click();
    EXPECT_TRUE(settleUntil([&] { return info->isVisible(); }));
  }
  /// Clicks the information window's switch once the room's last operation is 10 s behind.
  void flipSwitch() {
    skipped += 11;
    const bool was = info->runSwitch()->isChecked();
    info->runSwitch()->click();
    EXPECT_TRUE(settleUntil([&] { return info->runSwitch()->isChecked() != was && info->runSwitch()->isEnabled(); }))
        << "the switch follows the change_nat reply";
  }

  Service service;
  LanWeb web;
  client::testing::TempDir run;
  client::testing::RecordingUi ui;
  std::unique_ptr<client::ClientContext> ctx;
  std::atomic<long long> skipped{0};
  std::unique_ptr<client::ClientApp> app;
  std::unique_ptr<ui::ChoicePopup> popup;
  std::unique_ptr<ui::RoomEditorWindow> editor;
  std::unique_ptr<ui::RoomInfoWindow> info;
  std::unique_ptr<ui::RoomsPage> page;
  std::unique_ptr<Child> tunnel;
  std::string clipboard;
};

TEST(DesktopRooms, TcpAndHttpRoomsFromTheEditorServeAtTheShownAddressUntilStoppedFromTheCard) {
  const std::string host = "127.0.9.10";
  Desktop d(host);
  ASSERT_TRUE(d.app);

  struct Case {
    const char* what;
    int protocolCard;
  };
  for (const Case& c : {Case{"TCP", 0}, Case{"HTTP", 2}}) {
    SCOPED_TRACE(c.what);
    const bool webRoom = c.protocolCard == 2;
    const std::string natId = d.createRoom(QStringLiteral("desk web ") + c.what, c.protocolCard, false);
    ASSERT_FALSE(natId.empty());
    ui::RoomCard* card = d.card(natId);
    ASSERT_TRUE(card);

    // The web room is named by a free domain under the service's own; Host picks it on the web port.
    const std::string shown = Desktop::publicPart(card);
    int port = kHttpPort;
    std::string name = "localhost";
    if (webRoom) {
      ASSERT_TRUE(shown.starts_with("http://")) << shown;
      name = shown.substr(7);
    } else {
      port = std::atoi(shown.c_str());
      ASSERT_GT(port, 0) << shown;
    }
    d.openInfo(card);
    const std::string address = d.info->publicAddressLine()->text().toStdString();
    EXPECT_EQ(address, webRoom ? shown : host + ":" + shown) << "the information window shows the real address";
    EXPECT_TRUE(d.info->runSwitch()->isChecked()) << "a new room starts at once";
    ASSERT_TRUE(settleUntil([&] { return serves(host, port, name); })) << d.logs();
    if (!webRoom) {
      EXPECT_TRUE(settleUntil([&] { return card->statusLine()->text().startsWith(QStringLiteral("在线，延迟 ")); }))
          << card->statusLine()->text().toStdString();
    }

    d.flipSwitch();
    EXPECT_FALSE(d.info->runSwitch()->isChecked());
    EXPECT_TRUE(settleUntil([&] { return !serves(host, port, name); })) << "a stopped room still serves";
    d.flipSwitch();
    EXPECT_TRUE(settleUntil([&] { return serves(host, port, name); })) << "the started room serves again";
    d.app->rooms().info().hide();
  }
}

TEST(DesktopRooms, AClusterRoomListsEveryMemberAddressAndServesAtEach) {
  const std::vector<std::string> edges = {"127.0.9.20", "127.0.9.21"};
  Desktop d(edges[0], edges);
  ASSERT_TRUE(d.app);
  const std::string natId = d.createRoom(QStringLiteral("desk cluster"), 0, true);
  ASSERT_FALSE(natId.empty());
  ui::RoomCard* card = d.card(natId);
  ASSERT_TRUE(card);
  const std::string port = Desktop::publicPart(card);
  ASSERT_GT(std::atoi(port.c_str()), 0) << port;

  d.openInfo(card);
  EXPECT_EQ(d.info->publicAddressLine()->text().toStdString(), edges[0] + ":" + port + " / " + edges[1] + ":" + port);
  d.info->copyAddressButton()->click();
  for (const auto& e : edges) {
    EXPECT_NE(d.clipboard.find("：" + e + ":" + port + "【备用地址：" + e + ":" + port + "】"), std::string::npos)
        << d.clipboard;
    EXPECT_TRUE(settleUntil([&] { return serves(e, std::atoi(port.c_str())); })) << e << d.logs();
  }
  EXPECT_TRUE(settleUntil([&] { return card->statusLine()->text() == QStringLiteral("在线 2 / 2 台，异常 0 台"); }))
      << card->statusLine()->text().toStdString();
}


/// The room's owner at the desktop: the console reached from the room card, a live outside
/// connection blacklisted from its row, then access hours and a bandwidth mode set in the editor,
/// each seen holding from outside.
TEST(DesktopRooms, AnOutsideConnectionSeenInTheConsoleIsBlacklistedAndTheEditorsHoursAndBandwidthHold) {
  const std::string host = "127.0.9.30", intruderIp = "127.0.9.31", otherIp = "127.0.9.32";
  Desktop d(host, {},
            {"--rooms", "20", "--mbps", "8", "--day-flow", "100", "--visitors", "100", "--devices", "10", "--console",
             "yes"});
  ASSERT_TRUE(d.app);
  client::HostedRooms& rooms = d.app->rooms();

  // The windows of the console and the lists as the desktop wires them; confirmations in the
  // client's own message box.
  client::ProcessPicker picker(d.ctx->platform());
  ui::MoreInfoWindow more(picker);
  more.setCentreOn(d.page.get());
  more.bindAccessLists(rooms.lists(), [](bool, QPoint) {});
  more.bindConsole(rooms.console());
  ui::NotificationBar bar;
  ui::QtUiPort boxes(bar);
  boxes.setMainWindow(d.page.get());
  rooms.console().setConfirm([&boxes](const std::string& text, std::function<void(bool)> answer) {
    QMetaObject::invokeMethod(
        &boxes, [&boxes, t = QString::fromStdString(text), answer] { boxes.ask(t, QStringLiteral("信息："), answer); },
        Qt::QueuedConnection);
  });
  QObject::connect(d.page.get(), &ui::RoomsPage::consoleClicked, [&rooms, &more](int k) {
    const std::string natId = rooms.page().view().get().cards[static_cast<std::size_t>(k - 1)].natId;
    if (natId.empty()) return;
    rooms.console().open(natId);
    more.openConsole();
  });
  QObject::connect(d.info.get(), &ui::RoomInfoWindow::accessListClicked,
                   [&rooms, &more](const QString& natId, const QString& kind) {
                     rooms.lists().fetch(natId.toStdString(), kind.toStdString());
                     more.openAccessLists();
                   });

  LanEcho echo(host, false);
  const QString name = QStringLiteral("desk console");
  const std::string natId = d.createRoom(name, 0, false, echo.port());
  ASSERT_FALSE(natId.empty());
  ui::RoomCard* card = d.card(natId);
  ASSERT_TRUE(card);
  const int port = std::atoi(Desktop::publicPart(card).c_str());
  ASSERT_GT(port, 0) << card->addressLine()->text().toStdString();
  auto echoesFrom = [&](const std::string& from) {
    Outside c(host, port, from);
    return c.ok() && c.send("ping") && c.read(4, 3s) == "ping";
  };
  ASSERT_TRUE(settleUntil([&] { return echoesFrom(otherIp); })) << d.logs();

  Outside intruder(host, port, intruderIp);
  ASSERT_TRUE(intruder.ok());
  ASSERT_TRUE(intruder.send("hello"));
  ASSERT_EQ(intruder.read(5), "hello");

  // 高级控制台 on the card, then 连接管理: the outside user's row.
  card->consoleButton()->click();
  ASSERT_TRUE(settleUntil([&] { return more.isVisible() && more.currentPage() == ui::MoreInfoWindow::ConsolePage; }));
  ui::ConsolePage* console = more.consolePage();
  ASSERT_TRUE(settleUntil([&] { return rooms.console().view().get().roomId == natId; }))
      << console->status()->text().toStdString();
  console->tab(2)->click();
  int row = -1;
  ASSERT_TRUE(settleUntil([&] {
    for (int i = 0; i < ui::ConsolePage::kRows && row < 0; ++i)
      if (!console->row(i).box->isHidden() && console->row(i).ip->text() == QString::fromStdString(intruderIp)) row = i;
    return row >= 0;
  })) << console->status()->text().toStdString() << " / " << console->connectionsStatus()->text().toStdString();

  // 拉黑 on the row and 确认 in the box: the connection ends, the address is refused, another is served.
  console->row(row).blacklist->click();
  ui::MessageBoxWindow* box = nullptr;
  ASSERT_TRUE(settleUntil([&] { return (box = qobject_cast<ui::MessageBoxWindow*>(boxes.currentBox())) != nullptr; }));
  EXPECT_TRUE(box->contentText().startsWith(QStringLiteral("确认拉黑并断开这个连接吗？"))) << box->contentText().toStdString();
  box->okButton()->click();
  EXPECT_TRUE(intruder.endsWithin()) << "the console left the connection open\n" << d.logs();
  EXPECT_FALSE(echoesFrom(intruderIp)) << "a blacklisted address reached the LAN service";
  EXPECT_TRUE(settleUntil([&] { return echoesFrom(otherIp); })) << d.logs();
  EXPECT_TRUE(settleUntil([&] {
    return readFile(d.service.dir() / "service.log").find("拒绝了来自 " + intruderIp + " 的连接：地址在黑名单中") !=
           std::string::npos;
  })) << d.logs();

  // 健康监控 fetches the log again: the outside user came and went; the address tests of the
  // console's opening and of the card (from 127.0.0.1) are no connections to log.
  console->tab(1)->click();
  QString log;
  EXPECT_TRUE(settleUntil([&] {
    log = console->logBox()->toPlainText();
    return log.contains(QString::fromStdString("离开：" + intruderIp + ":"));
  })) << log.toStdString();
  EXPECT_TRUE(log.contains(QString::fromStdString("加入：" + intruderIp + ":"))) << log.toStdString();
  EXPECT_FALSE(log.contains(QStringLiteral("127.0.0.1:"))) << log.toStdString();

  // The entry on the room's black list, as 设置防火墙 shows it.
  more.hide();
  d.openInfo(card);
  d.info->firewallButton()->click();
  QTreeWidget* list = more.accessListPage()->list();
  ASSERT_TRUE(settleUntil([&] { return more.isVisible() && list->topLevelItemCount() == 1; }))
      << more.accessListPage()->status()->text().toStdString();
  const QString entry = list->topLevelItem(0)->text(0) + " " + list->topLevelItem(0)->text(1);
  EXPECT_TRUE(entry.contains(QString::fromStdString(intruderIp)) && entry.contains(QStringLiteral("控制台手动强制拉黑")))
      << entry.toStdString();
  more.hide();

  // The editor, as 编辑房间 opens it: hours that leave out now refuse every new connection.
  auto edit = [&](const std::function<void()>& change) {
    d.openInfo(card);
    d.info->editButton()->click();
    EXPECT_TRUE(settleUntil([&] { return d.editor->isVisible() && d.editor->nameBox()->text() == name; }));
    change();
    d.skipped += 11;
    const auto saves = rooms.lastReply("save_nat_info").count;
    d.editor->saveButton()->click();
    EXPECT_TRUE(settleUntil([&] { return rooms.lastReply("save_nat_info").count > saves; }));
    EXPECT_TRUE(rooms.lastReply("save_nat_info").ok) << rooms.lastReply("save_nat_info").msg;
    EXPECT_TRUE(settleUntil([&] { return !d.editor->isVisible(); }));
  };
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const QString hours = QStringLiteral("%1:00-%2:00").arg((local.tm_hour + 2) % 24).arg((local.tm_hour + 3) % 24);
  edit([&] {
    d.editor->sectionButton(5)->click();
    retype(d.editor->timeRangesBox(), hours);
  });
  EXPECT_TRUE(settleUntil([&] { return !echoesFrom(otherIp); })) << "served outside its hours\n" << d.logs();
  EXPECT_TRUE(settleUntil([&] {
    return readFile(d.service.dir() / "service.log").find("拒绝了来自 " + otherIp + " 的连接：不在允许访问的时间") !=
           std::string::npos;
  })) << d.logs();

  // All day again, at the fixed bandwidth of unlimited traffic (the plan's 8 Mbit/s here): a
  // transfer moves near 1 MB/s each way.
  edit([&] {
    d.editor->sectionButton(5)->click();
    retype(d.editor->timeRangesBox(), {});
    d.editor->sectionButton(3)->click();
    d.editor->bandwidthCards()[1]->click();
    EXPECT_EQ(d.editor->bandwidthCards()[1]->text(), QStringLiteral("不限流量，固定带宽 8 Mbps"));
  });
  ASSERT_TRUE(settleUntil([&] { return echoesFrom(otherIp); })) << d.logs();
  Outside mover(host, port, otherIp);
  ASSERT_TRUE(mover.ok());
  const std::string content(3'000'000, 'k');
  const auto started = std::chrono::steady_clock::now();
  std::thread writer([&] { EXPECT_TRUE(mover.send(content)); });
  const std::string back = mover.read(content.size(), 60s);
  writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(back.size(), content.size()) << d.logs();
  EXPECT_GE(seconds, 2.0) << "3 MB each way at 1 MB/s took " << seconds << " s";
}

}  // namespace
}  // namespace kx::e2e
