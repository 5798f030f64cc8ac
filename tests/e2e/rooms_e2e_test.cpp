// Hosted rooms through the client core against a real kavrix-service: the editor creates and
// edits, the information window starts, stops, restarts and deletes, a refusal reaches the
// editor; and kavrix-cli's room commands.
#include "client/app/client_app.h"
#include "fixtures.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using client::LoginView;

// Runs the hosted-room features end to end against a started service process, by two routes: the
// client core inside the test process, driven through RoomsClient, and the command-line binary run
// as a child. Every test has a service on its own loopback address and a temporary run directory
// holding a copy of that service's deploy.ini. The client tests note a reply counter, act, wait
// for the counter to pass the noted value and only then check state; a new room list must also go
// through dataPass before pages and stores show it. The command-line tests judge exit codes and
// printed text.
constexpr auto kLimit = 20s;  // guard against a hang, never a measure of speed

/// A logged-in client with the room features, its room clock under the test's hand.
class RoomsClient {
public:
  explicit RoomsClient(const Service& s) {
    fs::copy_file(s.dir() / "deploy.ini", run_.path() / "deploy.ini");
    std::string error;
    ctx_ = client::ClientContext::create(run_.path(), ui_, platform::makePlatform(), error);
    EXPECT_TRUE(ctx_) << error;
    client::ClientAppOptions o;
    // With the monitors off, the tests call page().dataPass() themselves, so they decide when a
    // received list is parsed.
    o.monitors = false;
    // The skew is read at every call, so a later laterBy takes effect at once. Only this clock
    // moves ahead; the deadlines in until() use the steady clock and stay real.
    o.roomClock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_.load()); };
    app_ = std::make_unique<client::ClientApp>(*ctx_, std::move(o));
    app_->start();
  }
  ~RoomsClient() { app_->close({.stopTunnel = false}); }

  // Returns false at the first step that fails instead of asserting, so the caller can report it
  // together with seen().
  bool login(const Service& s) {
    auto& flow = app_->login();
    // The credentials go in only after a first authentication reply has arrived and the flow has
    // settled.
    if (!flow.view().waitFor([](const LoginView& v) { return v.authReplies > 0 && v.loginSettled(); }, kLimit))
      return false;
    flow.showWindow(true);
    flow.view().update([&](LoginView& v) {
      v.account = s.demoUser();
      v.password = s.demoPassword();
      v.deviceLabel = "new";
    });
    if (!flow.pressLogin()) return false;
    if (!flow.view().waitFor([](const LoginView& v) { return v.loginSettled(); }, kLimit)) return false;
    // Settled does not mean accepted: a refused login settles too, so the outcome is checked
    // apart.
    if (!flow.view().get().loggedIn()) return false;
    // The login asks for the rooms and the servers.
    return until([&] { return rooms().roomReplies() > 0 && rooms().serverReplies() > 0; });
  }

  // Polls on the calling thread every 10 ms. The predicate is tried before the deadline is looked
  // at, so a condition that already holds returns true at once.
  template <class Pred>
  bool until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The caller must read the count before it sends the request. Read afterwards, it could already
  // include the reply, and the wait would run to its limit. True means only that a reply came;
  // whether it was a refusal is in lastReply(type).ok.
  bool nextReply(const std::string& type, std::uint64_t before) {
    return until([&] { return rooms().lastReply(type).count > before; });
  }
  /// Asks for the room list again, waits for it, and lets the room monitor parse it.
  bool reloadRooms() {
    const auto before = rooms().roomReplies();
    if (!rooms().requestRooms() || !until([&] { return rooms().roomReplies() > before; })) return false;
    rooms().page().dataPass();
    return true;
  }
  /// Reloads until pred holds: a list asked for earlier (after a save, say) may answer first.
  template <class Pred>
  bool reloadUntil(Pred pred) {
    // A failed reload counts as "not yet" and is tried again; pred runs only after a fresh list
    // was parsed. The inner wait has its own limit, so a reload begun just before the outer 20 s
    // end can stretch the whole to about 40 s.
    return until([&] { return reloadRooms() && pred(); });
  }
  /// Ten seconds and more pass for the operation limit.
  void laterBy(int seconds) { skew_ += seconds; }

  std::string seen() {
    std::string out;
    for (const auto& b : ui_.boxes()) out += "\n  box: " + b.text;
    return out;
  }

  client::HostedRooms& rooms() { return app_->rooms(); }
  client::ClientApp& app() { return *app_; }
  client::testing::RecordingUi& ui() { return ui_; }
  std::string deviceCode() { return app_->login().view().get().deviceCode; }

private:
  // Members are destroyed in reverse order, so app_ goes before the ctx_ it was built on, and both
  // go before ui_ and run_. Keep this order when adding members.
  client::testing::TempDir run_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  std::unique_ptr<client::ClientApp> app_;
  std::atomic<int> skew_{0};
};

TEST(Rooms, EditorAndInformationWindowThroughARoomsLife) {
  Service service("127.0.4.60");
  service.start();
  RoomsClient c(service);
  ASSERT_TRUE(c.login(service)) << c.seen();
  auto& rooms = c.rooms();
  auto& editor = rooms.editor();
  const std::string server = rooms.stores().bestTcpServer();
  ASSERT_FALSE(server.empty()) << "the service's edge servers answer the latency test";

  // Create.
  editor.open("0");
  editor.showSettingsPage();
  editor.setField(client::EditorField::Name, "家里的网站");
  editor.setField(client::EditorField::LanPort, "8080");
  // The first cell of the picked row is the server, a space and its name; the other two cells can
  // stay empty for the save to succeed.
  editor.pickServer({server + " " + rooms.stores().serverName(server), "", ""});
  // One save brings two replies, its own and a new room list, so both counters are noted before it
  // is sent.
  auto saves = rooms.lastReply("save_nat_info").count;
  const auto lists = rooms.roomReplies();
  ASSERT_TRUE(editor.save());
  ASSERT_TRUE(c.nextReply("save_nat_info", saves));
  auto saved = rooms.lastReply("save_nat_info");
  ASSERT_TRUE(saved.ok) << c.seen();
  const std::string natId = saved.natId;
  ASSERT_FALSE(natId.empty());
  // Checked without a further wait: the editor must already have taken in the reply when its count
  // goes up.
  EXPECT_FALSE(editor.view().get().visible);
  EXPECT_EQ(editor.view().get().saveCaption, "确认保存");
  ASSERT_TRUE(c.until([&] { return rooms.roomReplies() > lists; })) << "a save reloads the rooms";
  rooms.page().dataPass();
  auto page = rooms.page().view().get();
  ASSERT_TRUE(page.cards[0].shown);
  EXPECT_EQ(page.cards[0].natId, natId);
  EXPECT_EQ(page.cards[0].name, "家里的网站");
  EXPECT_EQ(page.pageLabel, "1 / 1");
  const auto room = rooms.stores().room(natId);
  ASSERT_TRUE(room);
  // The test never names a device; the room has to land on the one this client logged in as.
  EXPECT_EQ(room->sn, c.deviceCode());
  EXPECT_NE(room->publicPort, "0") << "the service chose a port";

  // Edit: held by the operation limit first.
  editor.open(natId);
  EXPECT_EQ(editor.view().get().name, "家里的网站");
  editor.setField(client::EditorField::Name, "家里的网站 2");
  // The room clock has not moved since the create, so the client itself holds this save back and
  // there is no reply to wait for.
  EXPECT_FALSE(editor.save());
  c.laterBy(11);
  saves = rooms.lastReply("save_nat_info").count;
  ASSERT_TRUE(editor.save());
  ASSERT_TRUE(c.nextReply("save_nat_info", saves));
  ASSERT_TRUE(rooms.lastReply("save_nat_info").ok) << c.seen();
  EXPECT_TRUE(c.reloadUntil([&] { return rooms.stores().room(natId)->name == "家里的网站 2"; }));

  // Stop, start, restart from the information window.
  auto& info = rooms.info();
  rooms.page().dataPass();
  info.open(1, natId);
  EXPECT_TRUE(info.view().get().switchOn);
  c.laterBy(11);
  auto changes = rooms.lastReply("change_nat").count;
  ASSERT_EQ(info.toggleSwitch(), client::ActionResult::Sent);
  ASSERT_TRUE(c.nextReply("change_nat", changes));
  EXPECT_FALSE(info.view().get().switchOn);
  EXPECT_TRUE(info.view().get().switchEnabled);
  // The local status is the client's own in-between text, set without a new list. The status in
  // the room record changes only with a list from the service, hence the reload below.
  EXPECT_EQ(rooms.stores().localStatus(natId), "停止中");
  EXPECT_TRUE(c.reloadUntil([&] { return rooms.stores().room(natId)->status != "正常"; }));

  c.laterBy(11);
  auto restarts = rooms.lastReply("restart_nat").count;
  // Sent says only that the request went out. The refusal comes back in the reply, so both are
  // checked.
  ASSERT_EQ(info.restart(), client::ActionResult::Sent);
  ASSERT_TRUE(c.nextReply("restart_nat", restarts));
  EXPECT_FALSE(rooms.lastReply("restart_nat").ok) << "a stopped room does not restart";

  c.laterBy(11);
  changes = rooms.lastReply("change_nat").count;
  ASSERT_EQ(info.toggleSwitch(), client::ActionResult::Sent);
  ASSERT_TRUE(c.nextReply("change_nat", changes));
  EXPECT_TRUE(info.view().get().switchOn);
  EXPECT_EQ(rooms.stores().localStatus(natId), "启动中");

  c.laterBy(11);
  restarts = rooms.lastReply("restart_nat").count;
  ASSERT_EQ(info.restart(), client::ActionResult::Sent);
  ASSERT_TRUE(c.nextReply("restart_nat", restarts));
  EXPECT_TRUE(rooms.lastReply("restart_nat").ok) << c.seen();
  EXPECT_EQ(rooms.stores().localStatus(natId), "重启中");

  // Delete after the confirmation.
  info.setConfirm([](const std::string&, std::function<void(bool)> answer) { answer(true); });
  const auto removals = rooms.lastReply("remove_nat").count;
  const auto listsBefore = rooms.roomReplies();
  info.askDelete();
  ASSERT_TRUE(c.nextReply("remove_nat", removals));
  EXPECT_TRUE(rooms.lastReply("remove_nat").ok) << c.seen();
  EXPECT_FALSE(info.view().get().visible);
  EXPECT_EQ(info.view().get().deleteCaption, "删除房间");
  ASSERT_TRUE(c.until([&] { return rooms.roomReplies() > listsBefore; }));
  rooms.page().dataPass();
  EXPECT_FALSE(rooms.stores().room(natId));
  EXPECT_FALSE(rooms.page().view().get().cards[0].shown);
}

TEST(Rooms, RefusalReachesTheEditorsSection) {
  Service service("127.0.4.61");
  service.start();
  RoomsClient c(service);
  ASSERT_TRUE(c.login(service)) << c.seen();
  auto& editor = c.rooms().editor();
  // The id "0" opens the editor for a room yet to be created; an existing room is opened by its
  // natId.
  editor.open("0");
  editor.showSettingsPage();
  editor.setField(client::EditorField::LanPort, "8080");
  const auto saves = c.rooms().lastReply("save_nat_info").count;
  // The client sends the form although it is incomplete, so save() is true and the refusal comes
  // from the service.
  ASSERT_TRUE(editor.save());  // no server chosen
  ASSERT_TRUE(c.nextReply("save_nat_info", saves));
  EXPECT_FALSE(c.rooms().lastReply("save_nat_info").ok);
  const auto v = editor.view().get();
  // A refused save keeps the editor open at section 2 with its caption restored, where an accepted
  // one hides it.
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.section, 2);
  EXPECT_EQ(v.saveCaption, "确认保存");
  ASSERT_FALSE(c.ui().boxes().empty());
  EXPECT_EQ(c.ui().boxes().back().text, "请选择公网服务器");

  c.app().login().logout();
  // There is no wait here: the list must be empty by the time logout() returns.
  EXPECT_EQ(c.rooms().stores().roomListText(), "") << "logging out clears the room list";
}

TEST(Rooms, LoginAgainAfterARestartAsksForTheRoomsAgain) {
  Service service("127.0.4.63");
  service.start();
  RoomsClient c(service);
  ASSERT_TRUE(c.login(service)) << c.seen();
  const auto lists = c.rooms().roomReplies();
  const auto devices = c.rooms().lastReply("get_sn_info").count;
  service.kill();
  // The client must have noticed the loss before the service comes back; otherwise the test might
  // not exercise a new login.
  ASSERT_TRUE(c.app().link().view().waitFor([](const client::LinkView& v) { return !v.connected; }, kLimit));
  service.start();
  // The test does not log in again itself. Fresh replies of both kinds show that the client
  // reconnected and repeated its requests unaided.
  EXPECT_TRUE(c.until([&] {
    return c.rooms().roomReplies() > lists && c.rooms().lastReply("get_sn_info").count > devices;
  }));
}

TEST(Cli, RoomCommands) {
  Service service("127.0.4.62");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  std::string out;
  // The password goes in through standard input, not the command line. Later runs pass only the
  // same --workdir, so the login has to persist there.
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                service.demoPassword() + "\n"),
            0)
      << out;

  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "servers"}, out), 0) << out;
  EXPECT_NE(out.find("TCP"), std::string::npos) << out;

  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "create", "--name", "命令行房间", "--protocol", "TCP", "--lan",
                 "127.0.0.1:2222", "--password-stdin"},
                out, "s3cret\n"),
            0)
      << out;
  std::string natId = out;
  while (!natId.empty() && (natId.back() == '\n' || natId.back() == '\r')) natId.pop_back();
  // Keeps the last line of the output: "created\n42" has its newline at 7, so the text from 8 is
  // "42". With no newline, rfind gives npos, npos + 1 wraps to 0 and the whole string stays.
  natId = natId.substr(natId.rfind('\n') + 1);
  // Needed beside the digit check, which an empty string would pass.
  ASSERT_FALSE(natId.empty());
  ASSERT_EQ(natId.find_first_not_of("0123456789"), std::string::npos) << out;

  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "rooms"}, out), 0) << out;
  // The tabs on both sides make whole fields match, so id 4 is not found inside 42.
  EXPECT_NE(out.find("\t" + natId + "\t命令行房间\tTCP\t127.0.0.1:2222\t"), std::string::npos) << out;
  EXPECT_NE(out.find("已启动"), std::string::npos) << out;

  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "stop", natId}, out), 0) << out;
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "rooms"}, out), 0) << out;
  EXPECT_NE(out.find("已停止"), std::string::npos) << out;
  // The service's refusal reaches the user.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "restart", natId}, out), 1) << out;
  EXPECT_NE(out.find("房间已停止，请先启动房间"), std::string::npos) << out;
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "start", natId}, out), 0) << out;

  // Has to run before the delete, since it expects one room to be counted for this device.
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "devices"}, out), 0) << out;
  EXPECT_NE(out.find("（本机）"), std::string::npos) << out;
  EXPECT_NE(out.find("房间 1 个"), std::string::npos) << out;

  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "delete", natId}, out), 0) << out;
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "rooms"}, out), 0) << out;
  // Checks for missing text rely on out holding just the latest run's output.
  EXPECT_EQ(out.find("命令行房间"), std::string::npos) << out;
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "delete", natId}, out), 1) << out;

  // Exit code 2 marks a command line that is wrong in itself, here one lacking options the earlier
  // create had; 1 marks a well-formed command that fails.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "room", "create", "--name", "x"}, out), 2) << out;
}

TEST(Cli, ListCommands) {
  Service service("127.0.4.64");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  // Takes args by value because it puts the common prefix into its own copy. The login below calls
  // run directly, as it also needs standard input.
  auto cli = [&](std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {KX_CLI_BIN, "--workdir", workdir});
    return run(args, out);
  };
  std::string out;
  ASSERT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                service.demoPassword() + "\n"),
            0)
      << out;
  ASSERT_EQ(cli({"room", "create", "--name", "名单房间", "--protocol", "TCP", "--lan", "127.0.0.1:2222"}, out), 0) << out;
  std::string natId = out;
  while (!natId.empty() && (natId.back() == '\n' || natId.back() == '\r')) natId.pop_back();
  natId = natId.substr(natId.rfind('\n') + 1);
  ASSERT_EQ(natId.find_first_not_of("0123456789"), std::string::npos) << out;

  ASSERT_EQ(cli({"list", natId, "black"}, out), 0) << out;
  // Entries print as tab-separated rows, so output without a tab means an empty list.
  EXPECT_EQ(out.find('\t'), std::string::npos) << out;

  ASSERT_EQ(cli({"list", natId, "black", "add", "127.0.5.*", "--remark", "扫描器"}, out), 0) << out;
  const auto at = out.find("\t127.0.5.*\t扫描器\t");
  ASSERT_NE(at, std::string::npos) << out;
  // Cuts the id from the start of its row up to the tab at "at". For "ok\n7\t127.0.5.*", at is 4
  // and the newline is at 2, giving one character from 3: "7". On a first row rfind gives npos,
  // and the unsigned wrap-around makes the start 0 and the length at.
  const std::string lid = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
  ASSERT_FALSE(lid.empty());
  ASSERT_EQ(lid.find_first_not_of("0123456789"), std::string::npos) << out;

  // An edit without --remark keeps the note.
  ASSERT_EQ(cli({"list", natId, "black", "edit", lid, "127.0.6.1"}, out), 0) << out;
  // The entry also keeps its id through the edit, so lid still serves for the removal below.
  EXPECT_NE(out.find(lid + "\t127.0.6.1\t扫描器\t"), std::string::npos) << out;
  // 300 is beyond the 255 an IPv4 part can hold. This is a failed command with code 1, not a usage
  // error.
  EXPECT_EQ(cli({"list", natId, "black", "add", "300.1.1.1"}, out), 1) << out;
  EXPECT_NE(out.find("IP 格式不正确"), std::string::npos) << out;
  ASSERT_EQ(cli({"list", natId, "white"}, out), 0) << out;
  EXPECT_EQ(out.find("127.0.6.1"), std::string::npos) << "the lists are apart: " << out;

  ASSERT_EQ(cli({"list", natId, "black", "remove", lid}, out), 0) << out;
  EXPECT_EQ(out.find("127.0.6.1"), std::string::npos) << out;
  EXPECT_EQ(cli({"list", "999999", "black"}, out), 1) << out;
  EXPECT_NE(out.find("房间不存在或已被删除"), std::string::npos) << out;

  struct Usage {
    std::vector<std::string> args;
  };
  // Each row breaks the syntax in one way: an unknown list, add without an address, a surplus
  // argument, --remark without an action, and --remark with remove. The entry lid is already gone
  // by now, yet the expected code is 2, not 1.
  const Usage usages[] = {{{"list", natId, "grey"}},
                          {{"list", natId, "black", "add"}},
                          {{"list", natId, "black", "remove", lid, "extra"}},
                          {{"list", natId, "black", "--remark", "x"}},
                          {{"list", natId, "black", "remove", lid, "--remark", "x"}}};
  for (const Usage& u : usages) EXPECT_EQ(cli(u.args, out), 2) << u.args.back();
}

}  // namespace
}  // namespace kx::e2e
