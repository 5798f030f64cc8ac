// The desktop's room windows as a user drives them, against a real kavrix-service and q7tunnel:
// rooms made in the editor, reached at the address their card and information window show,
// stopped and started from the card's information window. Qt runs offscreen.
#include "client/app/client_app.h"
#include "fixtures.h"
#include "hosting.h"
#include "platform/platform.h"
#include "service_process.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/popup/choice_popup.h"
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
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 30s;  // guard against a hang, never a measure of speed
constexpr int kHttpPort = 18580;
const std::string kPage = "desktop-room-page";

/// Waits for pred while the windows draw what the client's threads changed.
template <class Pred>
bool settleUntil(Pred pred, std::chrono::milliseconds limit = kLimit) {
  return eventually(
      [&] {
        QApplication::processEvents();
        return pred();
      },
      limit);
}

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
  Desktop(const std::string& host, const std::vector<std::string>& edges = {})
      : service(host, edges), web(host, kPage) {
    const fs::path cfgFile = service.dir() / "service.json";
    auto cfg = json::parse(readFile(cfgFile));
    EXPECT_TRUE(cfg) << readFile(cfgFile);
    if (cfg) {
      (*cfg)["http_relay_port"] = kHttpPort;
      (*cfg)["https_relay_port"] = kHttpPort + 1;
      std::ofstream(cfgFile, std::ios::trunc) << cfg->dump(2) << "\n";
    }
    service.start();
    std::string out;
    EXPECT_EQ(service.admin({"set-plan", service.demoUser(), "专业版"}, out), 0) << out;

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
  std::string createRoom(const QString& name, int protocolCard, bool cluster) {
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
    QTest::keyClicks(editor->lanPortBox(), QString::number(web.port()));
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

}  // namespace
}  // namespace kx::e2e

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  kx::ui::style::applyApplicationStyle();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
