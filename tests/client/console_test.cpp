// The advanced console: token rule, address list, reply parsing, the polling thread against a
// fake edge console over loopback HTTP, confirmations, paging and the online P2P list.
#include "client/p2p/room_log.h"
#include "console_fake.h"
#include "core/codec/codec.h"
#include "rooms_fixture.h"

#include <atomic>
#include <set>
#include <chrono>
#include <thread>

namespace kx::client::testing {
namespace {

using namespace std::chrono_literals;

// Drives the room console in three ways: edge replies handed straight to applyReply, service
// replies passed in with deliver, and a polling thread that talks HTTP to a FakeConsole on
// 127.0.13.1. ConsoleTest prepares room 7 with a token good for an hour and a post function that
// blocks, so a test that wants real traffic calls setPort and setPost({}) before open. Results are
// read as ConsoleView snapshots; where the polling thread produces them, waitView repeats the
// check until it holds or kWait runs out. An empty roomId in the view means the console is
// attached to no room, which is what a pending token request, a refusal or a bad reply leaves
// behind.
constexpr auto kWait = 20s;  // generous: the suite runs on busy cores

// The figures are picked to show the formatting: 2048 becomes "2 KB/s", 1536 is 1.5 KB and also
// becomes "2 KB/s", 1073741824 becomes "1 GB", and logtype splits at the bars into three periods.
json::Json infoData(const std::string& natId) {
  return {{"type", "get_console_info"}, {"nat_id", natId}, {"con_num", "3"}, {"up_speed", "2048"},
          {"down_speed", "1536"}, {"flow", "1073741824"}, {"start_time", "2026-01-01 00:00:00"},
          {"logtype", "5|30|60"}};
}

// Builds a connection page from pairs of connection id and tag. The page numbers are texts, as the
// edge sends them, and num follows the number of rows, so an empty list gives "0".
json::Json connData(const std::string& natId, std::vector<std::pair<std::string, std::string>> rows,
                    std::string page = "1", std::string all = "1") {
  json::Json d = {{"type", "get_console_coninfo"}, {"nat_id", natId}, {"page", page}, {"allpage", all},
                  {"num", std::to_string(rows.size())}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    d["cid_" + n] = rows[i].first;
    d["ccn_" + n] = rows[i].second;
    d["cip_" + n] = "203.0.113." + n;
    d["clocation_" + n] = "杭州";
    d["cup_" + n] = "2048";
    d["cdown_" + n] = "4096";
    d["ctime_" + n] = "2026-01-01 00:00:00";
  }
  return d;
}

class ConsoleTest : public RoomsFixture {
protected:
  void SetUp() override {
    RoomsFixture::SetUp();
    // Names resolve to themselves, so the loopback address stored for server 1 reaches the HTTP
    // call unchanged.
    env_.probes.resolve = [](const std::string& host) { return host; };
    // Both probes look into offline_ when they are called, so a test can switch a host off after
    // SetUp. "-1" reads as offline, while another figure such as "12" reads as online.
    env_.probes.room = [this](const std::string&, const std::string& host, int) {
      return offline_.count(host) ? std::string("-1") : std::string("12");
    };
    env_.probes.member = [this](const std::string& host, int) {
      return offline_.count(host) ? std::string("-1") : std::string("12");
    };
    rooms_ = makeRooms();
    rooms_->stores().storeServer({.id = "1", .name = "杭州", .address = "127.0.13.1", .port = "2333"});
    // Firewall mode "1" is the black list mode; the blacklist test switches the room to "2", the
    // white list, to get the refusal.
    addRoom("7", "1");
    // Tests without a fake edge keep the polling thread waiting in its first call.
    console().setPost([](const std::string&, const std::string&, std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      return std::string();
    });
  }
  // The polling thread can still be inside a probe or post function that uses this fixture, so it
  // has to end before the members go away. Several tests finish with the console open and rely on
  // this.
  void TearDown() override {
    if (rooms_) rooms_->console().join();
  }

  // Stores a room whose token is "tok-" plus its id and runs out tokenLeft after the fixture's
  // clock. The default of 60 minutes is long enough for open to go straight to polling without
  // applying for a token.
  void addRoom(const std::string& natId, const std::string& firewall, std::chrono::minutes tokenLeft = 60min,
               const std::string& serverId = "1") {
    json::Json j = roomJson(natId, ownCode_, "TCP", serverId);
    j["firewall_mode"] = firewall;
    j["nat_console_token"] = "tok-" + natId;
    j["nat_console_token_time"] = RoomLog::timeText(now_ + tokenLeft);
    rooms_->stores().storeRoom(roomFromJson(j), now_);
  }
  Console& console() { return rooms_->console(); }
  // Returns a copy, so a test can compare fields of one moment while the polling thread goes on
  // changing the view.
  ConsoleView view() { return console().view().get(); }
  /// Polls: some conditions read the fake edge, whose requests do not wake the view's waiters.
  template <class P>
  bool waitView(P pred) {
    // The predicate runs before the deadline is looked at, so it is tried at least once. A failing
    // wait costs the whole of kWait, after which the caller's ASSERT or EXPECT reports it.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred(view())) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  /// Shows the console for room 7 without a polling thread (parser tests).
  void showRoom(const std::string& natId = "7") {
    console().view().update([&](ConsoleView& v) {
      v.roomId = natId;
      v.visible = true;
      // Page 2 is the connection list, the same page that switchPage(2) opens in the polling
      // tests.
      v.page = 2;
    });
  }

  // Hosts the probes report as offline. It is declared before rooms_, so it is destroyed after it
  // and stays readable for the probes as long as the rooms exist.
  std::set<std::string> offline_;
  std::unique_ptr<HostedRooms> rooms_;
};

// The cases sit on both sides of the limit: 7 minutes left reuses the token, while 4 minutes, an
// expired one at -3, and an empty token with 60 minutes left each lead to one apply request.
TEST_F(ConsoleTest, TokenValidFiveMinutesOrMoreIsReusedOtherwiseApplied) {
  struct Case {
    std::chrono::minutes left;
    std::string token;
    bool applies;
  };
  for (const Case& c : {Case{7min, "tok", false}, Case{4min, "tok", true}, Case{60min, "", true}, Case{-3min, "tok", true}}) {
    SCOPED_TRACE(c.left.count());
    // Ends the console of the previous round, thread included, before the stored token changes.
    // Otherwise the next open would start from the state the last case left.
    console().close();
    console().join();
    clearSent();
    rooms_->stores().updateRoom("7", [&](RoomRecord& r) {
      r.consoleToken = c.token;
      r.consoleTokenTime = RoomLog::timeText(now_ + c.left);
    });
    console().open("7");
    EXPECT_EQ(sentOf("apply_console_token").size(), c.applies ? 1u : 0u);
    const ConsoleView v = view();
    EXPECT_TRUE(v.visible);
    if (c.applies) {
      EXPECT_EQ(v.status, kConsoleApplying);
      // While the token is being applied for, the window is visible but not yet bound to a room;
      // the id is filled in when the reply arrives.
      EXPECT_EQ(v.roomId, "");
      EXPECT_EQ(json::str(sentOf("apply_console_token")[0].body, "nat_id"), "7");
    } else {
      EXPECT_EQ(v.roomId, "7");
    }
  }
}

// Without a stored token each open applies, and the reply decides the rest. A refusal shows its
// text, or a general failure text when that is empty, and leaves roomId empty; "yes" binds the
// room and starts initialising.
TEST_F(ConsoleTest, TokenReplyStoresTheTokenAndStartsOrShowsTheRefusal) {
  rooms_->stores().updateRoom("7", [](RoomRecord& r) { r.consoleToken.clear(); });
  struct Case {
    json::Json reply;
    std::string status;
    std::string roomId;
  };
  const std::string expiry = RoomLog::timeText(now_ + 30min);
  // The accepted reply has to stay last: the checks after the loop read the token and expiry it
  // stored, and a stored token with 30 minutes left would be reused by a later open.
  const Case cases[] = {
      {{{"type", "apply_console_token"}, {"result", "no"}, {"text", "套餐不支持高级控制台"}}, "套餐不支持高级控制台", ""},
      {{{"type", "apply_console_token"}, {"result", "no"}, {"text", ""}}, "获取失败，请重新尝试", ""},
      {{{"type", "apply_console_token"}, {"result", "yes"}, {"nat_id", "7"}, {"console_token", "NEW"}, {"timeout", expiry}},
       std::string(kConsoleInitialising), "7"},
  };
  for (const auto& c : cases) {
    console().close();
    console().join();
    console().open("7");
    deliver([this](const Reply& r) { console().onApplyToken(r); }, c.reply);
    const ConsoleView v = view();
    EXPECT_EQ(v.roomId, c.roomId);
    EXPECT_EQ(v.status, c.status);
  }
  const RoomRecord r = *rooms_->stores().room("7");
  EXPECT_EQ(r.consoleToken, "NEW");
  EXPECT_EQ(r.consoleTokenTime, expiry);
}

// The reply comes after close, so it may store the token for the next opening but must not touch
// the hidden view.
TEST_F(ConsoleTest, TokenArrivingAfterTheWindowClosedDoesNotReopenIt) {
  rooms_->stores().updateRoom("7", [](RoomRecord& r) { r.consoleToken.clear(); });
  console().open("7");
  console().close();
  deliver([this](const Reply& r) { console().onApplyToken(r); },
          {{"type", "apply_console_token"}, {"result", "yes"}, {"nat_id", "7"}, {"console_token", "T"},
           {"timeout", RoomLog::timeText(now_ + 30min)}});
  EXPECT_FALSE(view().visible);
  EXPECT_EQ(view().roomId, "");
  EXPECT_EQ(rooms_->stores().room("7")->consoleToken, "T");
}

TEST_F(ConsoleTest, AddressListByMembersAndByProtocol) {
  rooms_->stores().storeServer({.id = "2", .address = "127.0.13.2"});
  rooms_->stores().storeServer({.id = "3", .address = "127.0.13.3"});
  rooms_->stores().storeServer({.id = "4", .address = ""});
  // Member 4 has an empty address and member 5 is not stored at all. Both still take their place
  // in the list as an error entry, so the result has four entries in the order of "2|3|4|5".
  rooms_->stores().storeServer({.id = "9", .address = "cluster.test", .members = "2|3|4|5"});
  offline_ = {"127.0.13.3"};
  addRoom("20", "1", 60min, "9");
  EXPECT_EQ(console().addressesOf("20"),
            (std::vector<std::string>{"127.0.13.2，在线", "127.0.13.3，离线", "连接地址异常", "连接地址异常"}));

  // Server 1 has no members, so the list holds the server's own address and one probe decides its
  // state.
  EXPECT_EQ(console().addressesOf("7"), std::vector<std::string>{"127.0.13.1，在线"});
  offline_ = {"127.0.13.1"};
  EXPECT_EQ(console().addressesOf("7"), std::vector<std::string>{"127.0.13.1，离线"});
  // HTTP rooms are tested on their bound domain.
  std::string tested;
  env_.probes.room = [&](const std::string& protocol, const std::string& host, int) {
    tested = protocol + " " + host;
    return std::string("3");
  };
  // The probe was replaced after SetUp built the rooms, so they are built again from the changed
  // environment. The new stores need their server and room stored afresh.
  rooms_ = makeRooms();
  rooms_->stores().storeServer({.id = "1", .address = "127.0.13.1"});
  json::Json web = roomJson("21", ownCode_, "HTTP", "1", "www.example.test");
  rooms_->stores().storeRoom(roomFromJson(web), now_);
  EXPECT_EQ(rooms_->console().addressesOf("21"), std::vector<std::string>{"127.0.13.1，在线"});
  EXPECT_EQ(tested, "HTTP www.example.test");
  // A TCP room with an empty last argument and an id that was not stored both give a single error
  // entry instead of an empty list.
  json::Json noPort = roomJson("22", ownCode_, "TCP", "1", "");
  rooms_->stores().storeRoom(roomFromJson(noPort), now_);
  EXPECT_EQ(rooms_->console().addressesOf("22"), std::vector<std::string>{"连接地址异常"});
  EXPECT_EQ(rooms_->console().addressesOf("404"), std::vector<std::string>{"连接地址异常"});
}

TEST(ConsoleUrl, OfflineHostsAreStillUsedAndUntestedAddressesGiveNone) {
  auto resolve = [](const std::string& h) { return h == "edge.test" ? std::string("10.0.0.7") : std::string("0.0.0.0"); };
  EXPECT_EQ(consoleUrl("edge.test，离线", resolve), "http://10.0.0.7:1123/");
  EXPECT_EQ(consoleUrl("edge.test，在线", resolve), "http://10.0.0.7:1123/");
  EXPECT_EQ(consoleUrl("nowhere.test，在线", resolve), "http://0.0.0.0:1123/");
  EXPECT_EQ(consoleUrl("连接地址异常", resolve), "");
  EXPECT_EQ(consoleUrl("", resolve), "");
  EXPECT_EQ(digitsOf("近 30 分钟数据，按量计费"), "30");
}

// Four kinds of bad reply: nothing received, text that is not JSON, JSON that is not an object,
// and an object whose result is a refusal. The last one shows the result itself as the status. In
// each case the room is released.
TEST_F(ConsoleTest, ReplyFailuresCloseTheConsoleWithTheirText) {
  const struct {
    std::string reply, status;
  } cases[] = {
      {"", "获取控制台数据超时"},
      {"<html>502</html>", "数据获取失败，请尝试重新打开高级控制台"},
      {R"(["yes"])", "数据获取失败，请尝试重新打开高级控制台"},
      {R"({"result":"令牌已失效","data":""})", "令牌已失效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The previous reply cleared roomId, so the room has to be shown again for the next one to
    // have something to close.
    showRoom();
    console().applyReply(c.reply);
    EXPECT_EQ(view().status, c.status);
    EXPECT_TRUE(view().statusShown);
    EXPECT_EQ(view().roomId, "");
  }
}

TEST_F(ConsoleTest, InfoReplyFillsTheFiguresAndPeriods) {
  showRoom();
  console().applyReply(FakeConsole::ok(infoData("7")));
  const ConsoleView v = view();
  EXPECT_FALSE(v.statusShown);
  EXPECT_EQ(v.connections, "3");
  EXPECT_EQ(v.upSpeed, "2 KB/s");
  EXPECT_EQ(v.downSpeed, "2 KB/s");
  EXPECT_EQ(v.flow, "1 GB");
  EXPECT_EQ(v.startTime, "2026-01-01 00:00:00");
  // The running time is only required to have left its "-" placeholder, since its exact value is
  // not fixed here.
  EXPECT_NE(v.runTime, "-");
  EXPECT_EQ(v.logPeriods, (std::vector<std::string>{"5", "30", "60"}));
}

// A reply can arrive after the user has moved on, so it must match the room shown and, for logs,
// the period waited for. The view shows room 7 waiting for period 30; replies for room 8 and for
// period 5 must leave it as it was.
TEST_F(ConsoleTest, RepliesForAnotherRoomOrPeriodChangeNothing) {
  showRoom();
  console().view().update([](ConsoleView& v) { v.log = consoleLogMarker("30"); v.period = consolePeriodText("30", false); });
  const ConsoleView before = view();
  // Logs travel as base64 over gzip data, so the plain text in the view shows that both layers
  // were undone.
  const std::string log = codec::base64Encode(codec::gzipCompress("a log line"));
  for (const json::Json& data :
       {infoData("8"), connData("8", {{"7", "国外"}}),
        json::Json{{"type", "get_console_logs"}, {"nat_id", "7"}, {"minute", "5"}, {"log", log}, {"len", "10"}},
        json::Json{{"type", "get_console_disc"}, {"nat_id", "8"}}}) {
    console().applyReply(FakeConsole::ok(data));
    EXPECT_EQ(view().log, before.log);
    EXPECT_EQ(view().rows, before.rows);
    EXPECT_EQ(view().connections, before.connections);
    EXPECT_EQ(view().connStatus, before.connStatus);
  }
  console().applyReply(
      FakeConsole::ok({{"type", "get_console_logs"}, {"nat_id", "7"}, {"minute", "30"}, {"log", log}, {"len", "2048"}}));
  EXPECT_EQ(view().log, "a log line");
  EXPECT_EQ(view().cost, "获取云端日志，本次预估扣除流量 2 KB");
  // The accepted log has replaced the waiting marker, so it is put back before the second reply.
  // That one unpacks to an empty text, which must show the no-log notice rather than a blank
  // field.
  console().view().update([](ConsoleView& v) { v.log = consoleLogMarker("30"); });
  console().applyReply(FakeConsole::ok(
      {{"type", "get_console_logs"}, {"nat_id", "7"}, {"minute", "30"}, {"log", codec::base64Encode(codec::gzipCompress(""))}, {"len", "0"}}));
  EXPECT_EQ(view().log, kConsoleNoLog);
}

// Ids are padded to two digits for display, so "7" becomes "07" and "0" becomes "00". The tag 国外
// marks a row as suspicious, while a province such as 浙江 does not.
TEST_F(ConsoleTest, ConnectionRowsIdsTagsAndEmptyPages) {
  showRoom();
  console().applyReply(FakeConsole::ok(connData("7", {{"7", "国外"}, {"12", "浙江"}, {"0", "国内"}}, "2", "3")));
  ConsoleView v = view();
  ASSERT_EQ(v.rows.size(), 3u);
  EXPECT_EQ(v.rows[0].id, "07");
  EXPECT_TRUE(v.rows[0].suspicious);
  EXPECT_EQ(v.rows[1].id, "12");
  EXPECT_FALSE(v.rows[1].suspicious);
  EXPECT_EQ(v.rows[2].id, "00");
  EXPECT_EQ(v.rows[0].details,
            "物理位置：杭州\r\n上传流量：2 KB\r\n下载流量：4 KB\r\n加入时间：2026-01-01 00:00:00\r\n在线时长：");
  EXPECT_EQ(v.pageIndicator, "2 / 3");
  EXPECT_FALSE(v.connStatusShown);

  // A page never holds more than ten rows, whatever num says.
  json::Json many = connData("7", std::vector<std::pair<std::string, std::string>>(12, {"1", "国内"}));
  console().applyReply(FakeConsole::ok(many));
  EXPECT_EQ(view().rows.size(), 10u);

  // Either number being 0 means nobody is connected: page 0 of 3 and page 1 of 0 give the same
  // notice.
  for (auto [page, all] : {std::pair{"0", "3"}, std::pair{"1", "0"}}) {
    console().applyReply(FakeConsole::ok(connData("7", {}, page, all)));
    EXPECT_EQ(view().connStatus, "目前没有在线连接");
    EXPECT_TRUE(view().connStatusShown);
  }
  // A finished disconnect makes the list out of date, so the view goes back to its fetching
  // notice.
  console().applyReply(FakeConsole::ok({{"type", "get_console_disc"}, {"nat_id", "7"}}));
  EXPECT_EQ(view().connStatus, "信息获取中");
}

// The indicator moves at once, before the edge has answered. From "1 / 3" next gives "2 / 3",
// while previous changes nothing and must not raise the fetching notice, as no new page is on its
// way.
TEST_F(ConsoleTest, PagingStaysWithinFirstAndLast) {
  showRoom();
  const struct {
    std::string from;
    bool next;
    std::string to;
  } cases[] = {{"1 / 3", false, "1 / 3"}, {"1 / 3", true, "2 / 3"}, {"3 / 3", true, "3 / 3"}, {"3 / 3", false, "2 / 3"}};
  for (const auto& c : cases) {
    console().view().update([&](ConsoleView& v) {
      v.pageIndicator = c.from;
      v.connStatusShown = false;
    });
    c.next ? console().nextPage() : console().previousPage();
    EXPECT_EQ(view().pageIndicator, c.to);
    EXPECT_EQ(view().connStatusShown, c.from != c.to) << c.from;
  }
}

// The first period of the list is free and the later one is billed. Picking counts from 0, so
// pick(1) takes the 30 minute row, and the log field then shows the waiting text for that period.
TEST_F(ConsoleTest, PeriodChooserListsFirstFreeAndAsksForTheLog) {
  showRoom();
  console().view().update([](ConsoleView& v) { v.logPeriods = {"5", "30"}; });
  console().openPeriodChooser(10, 10);
  const auto pv = popup_.view().get();
  EXPECT_EQ(pv.kind, ChoiceKind::LogPeriod);
  ASSERT_EQ(pv.rows.size(), 2u);
  EXPECT_EQ(pv.rows[0].text, "近 5 分钟数据，免费获取");
  EXPECT_EQ(pv.rows[1].text, "近 30 分钟数据，按量计费");
  popup_.pick(1);
  EXPECT_EQ(view().period, "近 30 分钟数据，按量计费");
  EXPECT_EQ(view().log, "近 30 分钟，日志获取中");
}

// Twenty seconds is below the reuse limit, so open applies, and the reply brings a token that is
// just as short. The console has to close by itself although the edge keeps answering well.
TEST_F(ConsoleTest, TokenRunningOutClosesTheConsole) {
  FakeConsole edge("127.0.13.1", [](const json::Json& r) { return FakeConsole::ok(infoData(json::str(r, "nat_id"))); });
  console().setPort(edge.port());
  console().setPost({});
  rooms_->stores().updateRoom("7", [&](RoomRecord& r) { r.consoleTokenTime = RoomLog::timeText(now_ + 20s); });
  // Opened with a stale token: apply, and the service answers with one that is about to run out.
  console().open("7");
  deliver([this](const Reply& r) { console().onApplyToken(r); },
          {{"type", "apply_console_token"}, {"result", "yes"}, {"nat_id", "7"}, {"console_token", "T"},
           {"timeout", RoomLog::timeText(now_ + 20s)}});
  EXPECT_TRUE(waitView([](const ConsoleView& v) { return !v.visible && v.roomId.empty(); }));
}

// Adds a confirmation that answers at once on the calling thread. A test can therefore check what
// was asked, and what was sent as a result, right after askDisconnect or askBlacklist returns.
class ConsolePollTest : public ConsoleTest {
protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    confirmAnswer_ = true;
    console().setConfirm([this](const std::string& text, std::function<void(bool)> answer) {
      asked_.push_back(text);
      answer(confirmAnswer_);
    });
  }
  std::vector<std::string> asked_;
  bool confirmAnswer_ = true;
};

TEST_F(ConsolePollTest, PollingFetchesEachPageAndDisconnects) {
  const std::string log = codec::base64Encode(codec::gzipCompress("[连接] 203.0.113.1 加入"));
  FakeConsole edge("127.0.13.1", [&](const json::Json& r) {
    const std::string type = json::str(r, "type"), natId = json::str(r, "nat_id");
    // A request without the stored token is refused, which would close the console, so the figures
    // waited for below also show that the token is sent.
    if (json::str(r, "token") != "tok-7") return std::string(R"({"result":"令牌无效","data":""})");
    if (type == "get_console_info") return FakeConsole::ok(infoData(natId));
    if (type == "get_console_logs")
      return FakeConsole::ok({{"type", type}, {"nat_id", natId}, {"minute", json::str(r, "minute")}, {"log", log}, {"len", "1024"}});
    if (type == "get_console_coninfo") return FakeConsole::ok(connData(natId, {{"7", "国外"}, {"12", "浙江"}}));
    return FakeConsole::ok({{"type", type}, {"nat_id", natId}});
  });
  console().setPort(edge.port());
  console().setPost({});
  console().open("7");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.connections == "3" && v.log == "[连接] 203.0.113.1 加入"; }));
  EXPECT_EQ(view().title, "高级控制台，房间7");
  EXPECT_EQ(view().address, "127.0.13.1，在线");
  // The first log request asks for "5", the first entry of the logtype list.
  EXPECT_EQ(json::str(edge.requestsOf("get_console_logs").at(0), "minute"), "5");

  console().switchPage(2);
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.rows.size() == 2 && !v.connStatusShown; }));
  EXPECT_EQ(json::str(edge.requestsOf("get_console_coninfo").at(0), "page"), "1");

  // A declined question must leave no disconnect waiting in the view. The row stays in place, so
  // the same index is used again for the accepted one.
  confirmAnswer_ = false;
  console().askDisconnect(0);
  EXPECT_EQ(view().disconnect, "");
  confirmAnswer_ = true;
  console().askDisconnect(0);
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(asked_[1].starts_with("确认断开这个连接吗？连接详情信息如下：\r\n\r\n连接 ID：07\r\n物理位置：杭州\r\n"));
  ASSERT_TRUE(waitView([&](const ConsoleView&) { return !edge.requestsOf("get_console_disc").empty(); }));
  // The edge gets the id as it sent it, "7", and not the padded "07" shown to the user.
  EXPECT_EQ(json::str(edge.requestsOf("get_console_disc")[0], "conid"), "7");
  // The disconnect reply asks for the connections again.
  ASSERT_TRUE(waitView([&](const ConsoleView& v) { return v.disconnect.empty() && edge.requestsOf("get_console_coninfo").size() >= 2; }));
  // A plain disconnect must leave the firewall list alone; adding an entry belongs to
  // askBlacklist.
  EXPECT_TRUE(sentOf("save_fire_list").empty());
}

TEST_F(ConsolePollTest, BlacklistAddsTheEntryFirstAndIsRefusedInWhiteListRooms) {
  FakeConsole edge("127.0.13.1", [&](const json::Json& r) {
    const std::string type = json::str(r, "type"), natId = json::str(r, "nat_id");
    if (type == "get_console_info") return FakeConsole::ok(infoData(natId));
    if (type == "get_console_logs")
      return FakeConsole::ok({{"type", type}, {"nat_id", natId}, {"minute", "5"}, {"log", ""}, {"len", "0"}});
    if (type == "get_console_coninfo") return FakeConsole::ok(connData(natId, {{"7", "国外"}}));
    return FakeConsole::ok({{"type", type}, {"nat_id", natId}});
  });
  console().setPort(edge.port());
  console().setPost({});
  // The refused white list round comes first and sends no disconnect. The edge keeps its requests
  // over both rounds, so index 0 at the end is the one from the black list round.
  for (const std::string firewall : {"2", "1"}) {
    SCOPED_TRACE(firewall);
    rooms_->stores().updateRoom("7", [&](RoomRecord& r) { r.firewallMode = firewall; });
    console().open("7");
    console().switchPage(2);
    ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.rows.size() == 1 && v.roomId == "7"; }));
    ui_.clear();
    asked_.clear();
    // The saved entry holds the address of the row, while the disconnect that follows names the
    // connection id with a [BLACK] prefix.
    console().askBlacklist(0);
    if (firewall == "2") {
      ASSERT_EQ(ui_.boxes().size(), 1u);
      EXPECT_EQ(ui_.boxes()[0].text, "抱歉，房间防火墙模式是白名单，无法实现拉黑功能");
      EXPECT_TRUE(asked_.empty());
      EXPECT_TRUE(sentOf("save_fire_list").empty());
      EXPECT_EQ(view().disconnect, "");
      continue;
    }
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("确认拉黑并断开这个连接吗？连接详情信息如下：\r\n\r\n连接 ID：07\r\n"));
    const auto saved = sentOf("save_fire_list");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(json::write(saved[0].body),
              R"({"type":"save_fire_list","mode":"black","lid":"","remark":"控制台手动强制拉黑","info":"203.0.113.1","nat_id":"7"})");
    ASSERT_TRUE(waitView([&](const ConsoleView&) { return !edge.requestsOf("get_console_disc").empty(); }));
    EXPECT_EQ(json::str(edge.requestsOf("get_console_disc")[0], "conid"), "[BLACK]7");
  }
}

// The two rooms report different connection counts, 70 and 80, so the view shows whose reply it
// holds. Room 8 is opened with no close in between, so open itself has to end the polling for room
// 7.
TEST_F(ConsolePollTest, OpeningAnotherRoomEndsTheFirstRoomsPolling) {
  addRoom("8", "1");
  FakeConsole edge("127.0.13.1", [](const json::Json& r) {
    json::Json d = infoData(json::str(r, "nat_id"));
    d["con_num"] = json::str(r, "nat_id") == "8" ? "80" : "70";
    if (json::str(r, "type") == "get_console_logs")
      d = {{"type", "get_console_logs"}, {"nat_id", json::str(r, "nat_id")}, {"minute", "5"}, {"log", ""}, {"len", "0"}};
    return FakeConsole::ok(d);
  });
  console().setPort(edge.port());
  console().setPost({});
  console().open("7");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.connections == "70"; }));
  console().open("8");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.roomId == "8" && v.connections == "80"; }));
  auto ofRoom7 = [&] {
    std::size_t n = 0;
    for (const auto& r : edge.requests()) n += json::str(r, "nat_id") == "7";
    return n;
  };
  // The count is taken once room 8's figures are in. In the next 300 ms room 7 must add no
  // request.
  const std::size_t before = ofRoom7();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ofRoom7(), before);
  EXPECT_EQ(view().title, "高级控制台，房间8");
}

TEST_F(ConsolePollTest, HostileEdgeNeverHangsTheConsole) {
  // Both flags are atomic because the test thread sets them while the edge's handler reads them.
  std::atomic<int> mode{0};
  std::atomic<bool> release{false};
  FakeConsole edge("127.0.13.1", [&](const json::Json&) {
    switch (mode.load()) {
      case 0: return std::string("not json at all");
      // 9 << 20 is 9437184 bytes. A reply over the cap counts as a failed fetch, so its status
      // differs from that of a reply that arrived but could not be read.
      case 1: return std::string(9u << 20, 'x');  // over the reply cap
      default:
        // Holds the request for up to 6000 times 10 ms, one minute, so a close that waited for the
        // answer would break the 15 second limit below.
        for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
        return std::string();
    }
  });
  console().setPort(edge.port());
  console().setPost({});
  console().open("7");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.roomId.empty(); }));
  EXPECT_EQ(view().status, "数据获取失败，请尝试重新打开高级控制台");
  // The view is cleared by the polling thread itself, which may still be finishing, so it is
  // joined before the edge changes its behaviour.
  console().join();

  mode = 1;
  console().open("7");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.roomId.empty(); }));
  EXPECT_EQ(view().status, "信息获取失败，请尝试重新打开高级控制台");
  console().join();

  // A peer that never answers: closing ends the request in flight instead of waiting it out.
  mode = 2;
  console().open("7");
  ASSERT_TRUE(waitView([&](const ConsoleView&) { return !edge.requestsOf("get_console_info").empty(); }));
  // Gives the new request time to be in flight, so that the close has something to interrupt.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  console().close();
  console().join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(view().visible);
  // Lets the waiting handler return early instead of sleeping out its minute while the edge shuts
  // down.
  release = true;
}

// The fixture's post function blocks until it is stopped, so a failure status here shows that the
// fetch gave up for want of an address without calling it.
TEST_F(ConsoleTest, NoUsableAddressFailsTheFirstFetch) {
  rooms_->stores().storeServer({.id = "1", .address = ""});
  console().open("7");
  ASSERT_TRUE(waitView([](const ConsoleView& v) { return v.roomId.empty() && v.status != kConsoleInitialising; }));
  EXPECT_EQ(view().address, "连接地址异常");
  EXPECT_EQ(view().status, "信息获取失败，请尝试重新打开高级控制台");
}

// Page 3 asks the service, not the edge, for the list, so no polling is needed. Its requests carry
// 788 as roomid and not the nat id 7.
TEST_F(ConsoleTest, OnlineP2pListFillsClosesAndRefetches) {
  showRoom();
  console().switchPage(3);
  auto requests = sentOf("get_online_p2p_list");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::str(requests[0].body, "roomid"), "788");
  EXPECT_EQ(view().connStatus, "信息获取中");
  EXPECT_FALSE(console().closeP2p());  // nothing selected

  // Ninety seconds before the fixture's clock gives "00:00:01:30", one minute and thirty seconds.
  const std::string online = RoomLog::timeText(now_ - 90s);
  deliver([this](const Reply& r) { console().onP2pList(r); },
          {{"type", "get_online_p2p_list"}, {"result", "yes"},
           {"text", R"({"p2p_token":"PT1","name":"bob","net_info":"1.2.3.4 浙江","protocol":"TCP","flow":"1 MB","ping":"20","online_time":")" +
                        online + R"("})"}});
  ASSERT_EQ(view().p2p.size(), 1u);
  EXPECT_EQ(view().p2p[0].since, "00:00:01:30");
  EXPECT_FALSE(view().connStatusShown);
  console().selectP2p(0);
  // Clears the first list request, so the count of one after the close reply proves that the list
  // was fetched again.
  clearSent();
  EXPECT_TRUE(console().closeP2p());
  ASSERT_EQ(sentOf("close_online_p2p").size(), 1u);
  EXPECT_EQ(json::write(sentOf("close_online_p2p")[0].body), R"({"type":"close_online_p2p","roomid":"788","p2p_token":"PT1"})");
  deliver([this](const Reply& r) { console().onCloseP2p(r); }, {{"type", "close_online_p2p"}, {"result", "yes"}});
  EXPECT_EQ(sentOf("get_online_p2p_list").size(), 1u);

  // "yes" with an empty text means nobody is online and is not a failure. A refusal shows its own
  // text or, if that is empty, the general one; in all three cases the rows are emptied.
  for (auto [result, text, status] : {std::tuple{"yes", "", "目前没有在线连接"}, std::tuple{"no", "", "获取失败，请重新尝试"},
                                      std::tuple{"no", "房间不存在，或你不是该房间的房主", "房间不存在，或你不是该房间的房主"}}) {
    deliver([this](const Reply& r) { console().onP2pList(r); },
            {{"type", "get_online_p2p_list"}, {"result", result}, {"text", text}});
    EXPECT_TRUE(view().p2p.empty());
    EXPECT_EQ(view().connStatus, status);
    EXPECT_TRUE(view().connStatusShown);
  }
}

// The clipboard is replaced by a function that keeps the text, so the test sees the bare address
// of the row without touching the real clipboard.
TEST_F(ConsoleTest, CopyingAnAddressShowsTheNotice) {
  showRoom();
  console().applyReply(FakeConsole::ok(connData("7", {{"3", "国内"}})));
  std::string copied;
  console().setClipboard([&](const std::string& t) { copied = t; });
  console().copyAddress(0);
  EXPECT_EQ(copied, "203.0.113.1");
  ASSERT_FALSE(ui_.notices().empty());
  EXPECT_EQ(ui_.notices().back().text, "复制连接 IP 成功");
}

}  // namespace
}  // namespace kx::client::testing
