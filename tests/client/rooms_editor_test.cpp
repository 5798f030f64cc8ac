// The room editor's rules and the actions on a room: what a save sends, the protocol swap of
// the public port, the rate limit, quick creation and the replies.
#include "rooms_fixture.h"

#include <gtest/gtest.h>

namespace kx::client {
namespace {

using testing::joinRecords;
using testing::roomJson;

class RoomEditorTest : public testing::RoomsFixture {
protected:
  void SetUp() override {
    RoomsFixture::SetUp();
    rooms_ = makeRooms();
    // The expectations further down are taken from these values: the port range and the free
    // domain appear in the hints of the public port field, the address in the CNAME hint and in
    // the shown addresses, and the night flow as a fixed bandwidth of 25 Mbps.
    rooms_->stores().storeServer({.id = "1", .name = "华东", .portRange = "10000-20000", .freeDomain = "free.test",
                                  .nightFlow = "25", .address = "edge.test", .port = "1123", .protocols = "TCP,UDP"});
  }
  RoomEditor& editor() { return rooms_->editor(); }
  json::Json lastSave() {
    auto saves = sentOf("save_nat_info");
    return saves.empty() ? json::Json{} : saves.back().body;
  }
  // Destroyed before the members of the base class when the test ends, which matters because it
  // was built on the fixture's environment, popup and form.
  std::unique_ptr<HostedRooms> rooms_;
};

// Two devices of one account may share a name; the chosen one is saved, not the last of that name.
TEST_F(RoomEditorTest, AChosenDeviceIsSavedByItsCodeEvenWhenNamesRepeat) {
  rooms_->stores().setDevice(ownCode_, "我的设备");
  rooms_->stores().setDevice("OTHER", "我的设备");
  rooms_->page().setDeviceLabels(ownCode_, "我的设备", "");
  // One full round: the clock moves past the ten-second wait, a new room is filled in and the
  // device chosen, and a refusal ends the saving state, without which the next round's save would
  // return false. The result is the device code that was sent.
  auto saveNew = [&](const std::function<void()>& choose) {
    now_ += std::chrono::seconds(11);
    editor().open("0");
    editor().showSettingsPage();
    editor().setField(EditorField::LanPort, "80");
    editor().pickServer({"1 华东", "", ""});
    choose();
    EXPECT_TRUE(editor().save());
    deliver([&](const Reply& r) { editor().onSaveReply(r); }, json::Json{{"type", "save_nat_info"}, {"result", "no"}});
    return json::str(lastSave(), "sn");
  };
  EXPECT_EQ(saveNew([] {}), ownCode_) << "the main window's device";
  EXPECT_EQ(saveNew([&] { editor().pickDevice({"OTHER", "我的设备", ""}); }), "OTHER");
  // Just the name is typed here, so the code has to come from a lookup, and with two devices of
  // that name it gives OTHER.
  EXPECT_EQ(saveNew([&] { editor().setField(EditorField::Device, "我的设备"); }), "OTHER") << "a typed name is looked up";

  // Storing the room also starts its ten-second wait, so the clock has to move on before the save.
  rooms_->stores().storeRoom(roomFromJson(roomJson("42", ownCode_)), now_);
  editor().open("42");
  EXPECT_EQ(editor().view().get().device, "我的设备");
  now_ += std::chrono::seconds(11);
  ASSERT_TRUE(editor().save());
  EXPECT_EQ(json::str(lastSave(), "sn"), ownCode_) << "an existing room keeps its device";
}

TEST_F(RoomEditorTest, NewRoomDefaultsAndWhatASaveSends) {
  editor().open("0");
  auto v = editor().view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_TRUE(v.templatePage);
  EXPECT_FALSE(v.roomIdShown);
  // The default name is the account name, a fixed middle part and eight more bytes; rfind at
  // position 0 tests for a prefix, and size counts bytes, not characters.
  EXPECT_EQ(v.name.rfind("alice 的房间 ", 0), 0u);
  EXPECT_EQ(v.name.size(), std::string("alice 的房间 ").size() + 8);
  EXPECT_EQ(v.publicPort, "0");
  EXPECT_EQ(v.bandwidthCaption1, "请选择公网服务器");
  EXPECT_EQ(sentOf("get_server_info").size(), 1u);
  EXPECT_TRUE(sentOf("get_server_info")[0].autoFlag);

  editor().showSettingsPage();
  editor().setField(EditorField::Name, "我的房间");
  editor().setField(EditorField::LanPort, "25565");
  // An emptied timeout does not go out empty: the save puts 30 into the marker before the time
  // ranges.
  editor().setField(EditorField::Timeout, "");
  editor().setField(EditorField::TimeRanges, "9:00-12:00");
  // The days start out as all seven, and toggling 2 to 6 switches them off, which leaves 17.
  editor().setDays("1234567");
  for (int d = 2; d <= 6; ++d) editor().toggleDay(d);
  editor().chooseMode("2");
  editor().pickServer({"1 华东", "", ""});
  ASSERT_TRUE(editor().save());
  EXPECT_EQ(editor().view().get().saveCaption, "保存中");
  EXPECT_FALSE(editor().save()) << "nothing happens while saving";

  const json::Json s = lastSave();
  EXPECT_EQ(json::str(s, "nat_id"), "0");
  EXPECT_EQ(json::str(s, "nat_name"), "我的房间");
  EXPECT_EQ(json::str(s, "n_port"), "25565");
  EXPECT_EQ(json::str(s, "safe_time"), "[超时=30]9:00-12:00");
  EXPECT_EQ(json::str(s, "safe_cycle"), "17");
  EXPECT_EQ(json::str(s, "nat_mode"), "2");
  EXPECT_EQ(json::str(s, "is_open"), "2");  // 中转 + P2P makes the room public
  EXPECT_EQ(json::str(s, "nat_server_id"), "1");
  EXPECT_EQ(json::str(s, "sn"), ownCode_);
  EXPECT_FALSE(sentOf("save_nat_info")[0].autoFlag);
  for (const char* key : {"nat_mbps", "proxy_protocol", "firewall_mode", "safe_encrypt", "safe_compress"})
    EXPECT_EQ(json::str(s, key), "1") << key;
}

// A port and a domain share one field, and the value not in use waits in a spare one. Here 25565
// is put aside on HTTP and comes back on TCP while the domain is put aside, and the domain returns
// on HTTP.
TEST_F(RoomEditorTest, ProtocolSwitchMovesThePortAndTheDomainThroughTheSpareField) {
  editor().open("0");
  editor().pickServer({"1 华东", "", ""});
  editor().setField(EditorField::PublicPort, "25565");
  editor().chooseProtocol("HTTP");
  auto v = editor().view().get();
  EXPECT_EQ(v.publicPort, "");
  EXPECT_EQ(v.publicPortLabel, "绑定域名");
  EXPECT_EQ(v.publicPortMaxLength, 255);
  EXPECT_EQ(v.publicPortHint, "免费域名：free.test");
  EXPECT_TRUE(v.customDomainHintShown);
  EXPECT_EQ(v.customDomainHint, "自有域名：CNAME 类型，记录值 edge.test");

  editor().setField(EditorField::PublicPort, "www.example.com");
  // Both protocols use a domain, so nothing is swapped; a swap here would put 25565 into the
  // domain field.
  editor().chooseProtocol("HTTPS");
  EXPECT_EQ(editor().view().get().publicPortHint, "免费域名：HTTPS 由于证书关系无法提供");
  EXPECT_EQ(editor().view().get().publicPort, "www.example.com");
  editor().chooseProtocol("TCP");
  v = editor().view().get();
  EXPECT_EQ(v.publicPort, "25565");
  EXPECT_EQ(v.publicPortLabel, "公网端口");
  EXPECT_EQ(v.publicPortHint, "默认 0 代表随机，端口范围 10000-20000");
  EXPECT_FALSE(v.customDomainHintShown);
  editor().chooseProtocol("HTTP");
  EXPECT_EQ(editor().view().get().publicPort, "www.example.com");

  // UDP turns web authentication off.
  editor().chooseWebAuth("2");
  editor().chooseProtocol("UDP");
  EXPECT_EQ(editor().view().get().webAuth, "1");
  EXPECT_EQ(editor().view().get().publicPort, "25565");
}

// The usual order for a web room: protocol first, then the server; the domain field stays empty.
TEST_F(RoomEditorTest, ChoosingAServerAfterAWebProtocolKeepsThePortOutOfTheDomainField) {
  editor().open("0");
  editor().chooseProtocol("HTTP");
  ASSERT_EQ(editor().view().get().publicPort, "");
  // The port 0 of a new room is put aside by now; picking the server must not write it back while
  // the field is meant for a domain.
  editor().pickServer({"1 华东", "", ""});
  EXPECT_EQ(editor().view().get().publicPort, "");
  editor().chooseProtocol("TCP");
  EXPECT_EQ(editor().view().get().publicPort, "0") << "the port comes back on TCP";

  // An emptied port field on TCP and back to HTTP: the domain returns.
  editor().chooseProtocol("HTTP");
  editor().setField(EditorField::PublicPort, "www.example.com");
  editor().chooseProtocol("TCP");
  // An empty port is put aside like another value; if the swap depended on the field having text,
  // the domain would not come back.
  editor().setField(EditorField::PublicPort, "");
  editor().chooseProtocol("HTTP");
  EXPECT_EQ(editor().view().get().publicPort, "www.example.com");
}

TEST_F(RoomEditorTest, EditingLoadsTheRoomAndTheRateLimitHoldsSavesForTenSeconds) {
  auto room = roomJson("42", ownCode_, "HTTP", "1", "a.cn");
  // Stored fields carry markers: the password splits into secret and web authentication 2, and the
  // time into a timeout of 60 and the ranges. Saving has to put both back together unchanged.
  room["nat_password"] = "[HTTP]secret";
  room["safe_time"] = "[超时=60]9:00-12:00";
  room["safe_cycle"] = "135";
  rooms_->stores().setDevice(ownCode_, "本机电脑");
  // The time given here counts as the last operation on room 42, so 3 seconds later 10 - 3 = 7
  // seconds are left.
  rooms_->stores().storeRoom(roomFromJson(room), now_);
  editor().open("42");
  auto v = editor().view().get();
  EXPECT_FALSE(v.templatePage);
  EXPECT_TRUE(v.roomIdShown);
  EXPECT_EQ(v.serverField, "#1 华东");
  EXPECT_EQ(v.publicPort, "a.cn");  // a short domain stays where it was stored
  EXPECT_EQ(v.password, "secret");
  EXPECT_EQ(v.webAuth, "2");
  EXPECT_EQ(v.timeout, "60");
  EXPECT_EQ(v.timeRanges, "9:00-12:00");
  EXPECT_EQ(v.dayDigits(), "135");
  EXPECT_EQ(v.device, "本机电脑");

  now_ += std::chrono::seconds(3);
  EXPECT_FALSE(editor().save());
  EXPECT_TRUE(sentOf("save_nat_info").empty());
  ASSERT_FALSE(ui_.boxes().empty());
  EXPECT_EQ(ui_.boxes().back().text,
            "操作这个映射太频繁了，请等待 7 秒后再操作\r\n保存、启动、停止、重启后，请耐心等待一会，不要频繁重复操作");

  // 3 + 7 makes exactly ten seconds, and at that point the save is let through.
  now_ += std::chrono::seconds(7);
  ASSERT_TRUE(editor().save());
  const json::Json s = lastSave();
  EXPECT_EQ(json::str(s, "nat_id"), "42");
  EXPECT_EQ(json::str(s, "nat_password"), "[HTTP]secret");
  EXPECT_EQ(json::str(s, "safe_time"), "[超时=60]9:00-12:00");
  EXPECT_EQ(json::str(s, "nat_port"), "a.cn");
}

TEST_F(RoomEditorTest, SaveReplyPageShowsTheSectionAndKeepsTheEditorOpen) {
  editor().open("0");
  ASSERT_TRUE(editor().save());
  json::Json reply;
  reply["type"] = "save_nat_info";
  reply["result"] = "no";
  // The page of a refusal is the section to show, so the editor leaves the template page it opened
  // on and goes to section 3.
  reply["page"] = "3";
  deliver([&](const Reply& r) { editor().onSaveReply(r); }, reply);
  auto v = editor().view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_FALSE(v.templatePage);
  EXPECT_EQ(v.section, 3);
  EXPECT_EQ(v.saveCaption, "确认保存");
  EXPECT_TRUE(sentOf("get_nat_info").empty());

  // No time passes between the two saves: the refusal gives the button back and leaves no wait for
  // the new room.
  ASSERT_TRUE(editor().save());
  reply["result"] = "yes";
  reply["nat_id"] = "77";
  // The object is used again, so the page of the refusal has to go before it is delivered as a
  // success.
  reply.erase("page");
  deliver([&](const Reply& r) { editor().onSaveReply(r); }, reply);
  EXPECT_FALSE(editor().view().get().visible);
  EXPECT_EQ(sentOf("get_nat_info").size(), 1u);
  EXPECT_TRUE(sentOf("get_nat_info")[0].autoFlag);
  // The wait starts under the number the reply assigned, 77, so the room just made cannot be
  // changed again at once.
  EXPECT_EQ(rooms_->stores().lastOperation("77"), now_);
}

TEST_F(RoomEditorTest, SaveThatCannotGoOutKeepsTheIdleCaption) {
  editor().open("0");
  // With the link down send returns false and records nothing; the caption must not stay at
  // saving, since no reply would come to reset it.
  setLinkUp(false);
  EXPECT_FALSE(editor().save());
  EXPECT_EQ(editor().view().get().saveCaption, "确认保存");
}

class QuickCreateTest : public RoomEditorTest {
protected:
  // Opens quick creation and then delivers a reply with one template. The template travels as text
  // inside the reply, and the reply is marked as sent automatically.
  void loadTemplates(const std::string& protocol) {
    json::Json t;
    t["template_id"] = "10001";
    t["template_name"] = "我的世界";
    t["template_img_url"] = "http://img.test/";
    t["template_protocol"] = protocol;
    t["template_n_ip"] = "127.0.0.1";
    t["template_n_port"] = "25565";
    t["template_nat_port"] = "0";
    json::Json reply;
    reply["type"] = "get_template_info";
    reply["result"] = "yes";
    reply["text"] = json::write(t);
    editor().openQuickCreate();
    deliver([&](const Reply& r) { editor().onTemplates(r); }, reply, true);
  }
};

TEST_F(QuickCreateTest, UdpTemplateTakesTheBestUdpServer) {
  rooms_->stores().setBestServers("11", "22");
  loadTemplates("UDP");
  editor().createFromTemplate();
  EXPECT_EQ(editor().view().get().templateCaption, "请选择一个模版，如果没有你想要的可以投稿给我们");
  editor().selectTemplate(1);
  editor().createFromTemplate();
  const json::Json s = lastSave();
  ASSERT_FALSE(s.is_null());
  // Of the two best servers the second is the one for UDP, so 22 is sent.
  EXPECT_EQ(json::str(s, "nat_server_id"), "22");
  EXPECT_EQ(json::str(s, "protocol"), "UDP");
  EXPECT_EQ(json::str(s, "n_port"), "25565");
  EXPECT_EQ(json::str(s, "nat_mode"), "2");
  EXPECT_EQ(json::str(s, "nat_mbps"), "3");
  EXPECT_EQ(json::str(s, "is_open"), "2");
  EXPECT_EQ(json::str(s, "safe_time"), "[超时=30]");
  // Password and name are generated: six characters, and the template's name with an underscore
  // and 14 more bytes.
  EXPECT_EQ(json::str(s, "nat_password").size(), 6u);
  EXPECT_EQ(json::str(s, "nat_name").rfind("我的世界_", 0), 0u);
  EXPECT_EQ(json::str(s, "nat_name").size(), std::string("我的世界_").size() + 14);
  auto v = editor().view().get();
  EXPECT_EQ(v.templateCaption, "正在为你创建中，请耐心等待一下");
  EXPECT_FALSE(v.quickSwitchShown);
}

TEST_F(QuickCreateTest, WithoutAServerTheCreationFails) {
  // The first of the two is set but does not serve a UDP template, so no server is found and
  // nothing is sent.
  rooms_->stores().setBestServers("11", "");
  loadTemplates("UDP");
  editor().selectTemplate(1);
  editor().cancel();  // closed while waiting: the wait ends at once
  editor().createFromTemplate();
  EXPECT_TRUE(sentOf("save_nat_info").empty());
  ASSERT_FALSE(ui_.boxes().empty());
  EXPECT_EQ(ui_.boxes().back().text, "模版创建失败，创建过程中请不要关闭界面");
  auto v = editor().view().get();
  EXPECT_EQ(v.templateCaption, "确认此模版创建，自动获取局域网端口，自动选择服务器");
  EXPECT_TRUE(v.quickSwitchShown);
}

TEST_F(RoomEditorTest, LanCheckMessages) {
  editor().open("0");
  editor().setField(EditorField::LanPort, "");
  editor().checkLan();
  EXPECT_EQ(ui_.boxes().back().text, "内网信息填写不完整，无法检查");
  editor().setField(EditorField::LanPort, "1");
  editor().chooseProtocol("UDP");
  editor().checkLan();
  EXPECT_EQ(ui_.boxes().back().text, "UDP 协议无需检查，属于无连接协议");
  editor().chooseProtocol("TCP");
  // The probe answers with milliseconds as text, or -1 for no connection; port 1 stands for a
  // reachable service and port 2 for an unreachable one.
  rooms_->env().probes.lan = [](const std::string&, int port) { return port == 1 ? std::string("3") : std::string("-1"); };
  editor().checkLan();
  EXPECT_EQ(ui_.boxes().back().text, "你的内网信息没问题，访问延迟：3 ms");
  editor().setField(EditorField::LanPort, "2");
  editor().checkLan();
  EXPECT_EQ(ui_.boxes().back().text, "内网信息访问失败，请检查地址和端口");
  EXPECT_EQ(editor().view().get().lanCheckCaption, "检查内网信息");
}

// The tunnel program looks for certificates under its run directory (ssl/<domain>/), which is
// this client's: the note names that folder, not the one the programs are installed in.
TEST_F(RoomEditorTest, CertificateNoteNamesTheRunDirectory) {
  editor().showCertificateNote();
  ASSERT_FALSE(ui_.boxes().empty());
  const std::string ssl = std::filesystem::absolute(ctx_->runDir() / "ssl").string();
  EXPECT_NE(ui_.boxes().back().text.find("（本机是 " + ssl + "）"), std::string::npos) << ui_.boxes().back().text;
  EXPECT_NE(ui_.boxes().back().text.find(ssl + "/www.example.com/www.example.com.key"), std::string::npos);
}

// --- room actions and the information window --------------------------------------------------

class RoomInfoTest : public RoomEditorTest {
protected:
  // Keeps the list text and the parsed rooms in step, and dates the room a minute back, so the
  // ten-second wait is over when a test acts on it.
  void storeRoom(json::Json room) {
    std::string text = rooms_->stores().roomListText() + json::write(room);
    rooms_->stores().setRoomListText(text);
    rooms_->stores().storeRoom(roomFromJson(room), now_ - std::chrono::minutes(1));
  }
};

TEST_F(RoomInfoTest, LabelsOfARoomWithoutPasswordAndATimeOutMarkerOnly) {
  auto room = roomJson("5", ownCode_);
  room["safe_time"] = "[超时=60]";
  room["safe_cycle"] = "17";
  room["nat_mbps"] = "2";
  room["status"] = "待启动";
  storeRoom(room);
  std::vector<std::string> clipboard;
  rooms_->info().setClipboard([&](const std::string& t) { clipboard.push_back(t); });
  // The first argument is the card number counted from 1, so card 2 is cards[1] in the page view.
  rooms_->info().open(2, "5");
  auto v = rooms_->info().view().get();
  EXPECT_EQ(v.passwordButton, "没有");
  EXPECT_EQ(v.timeout, "60 秒");
  EXPECT_EQ(v.accessTime, "全天可访问");
  EXPECT_EQ(v.bandwidthTitle, "固定带宽");
  EXPECT_EQ(v.bandwidthValue, "25 Mbps");
  EXPECT_EQ(v.days, (std::array<bool, 7>{true, false, false, false, false, false, true}));
  EXPECT_FALSE(v.switchOn);
  EXPECT_FALSE(v.restartShown);
  EXPECT_EQ(v.webAccess, "无需密码");
  EXPECT_EQ(v.accessListKind(), "black");
  EXPECT_TRUE(rooms_->page().view().get().cards[1].selected);

  EXPECT_EQ(rooms_->info().copyPassword(), "");
  EXPECT_TRUE(clipboard.empty());
  // The room number 588 is the nat_id 5 followed by the uid_rand 88 that roomJson sets.
  EXPECT_EQ(rooms_->info().copyRoomNumber(),
            "房间号：588\r\n房间密码：无\r\nKavrix 端口映射下载地址：http://127.0.0.1/");
  EXPECT_EQ(ui_.notices().back().text, "复制房间信息成功");
}

TEST_F(RoomInfoTest, ShownAndCopiedAddressesForSingleAggregatedAndWebRooms) {
  storeRoom(roomJson("5", ownCode_, "TCP", "1", "20001"));
  rooms_->stores().storeServer({.id = "2", .name = "甲", .address = "edge.test"});
  rooms_->stores().storeServer({.id = "3", .name = "乙", .address = "nowhere.test"});
  // Server 9 has an address of its own and two members; the window shows the members' addresses,
  // while the copied text begins with the cluster's own.
  rooms_->stores().storeServer({.id = "9", .name = "集群", .address = "edge.test", .members = "2|3"});
  auto cluster = roomJson("6", ownCode_, "UDP", "9", "30000");
  cluster["nat_type"] = "2";
  storeRoom(cluster);
  auto web = roomJson("7", ownCode_, "HTTPS", "1", "www.example.com");
  web["nat_password"] = "[HTTP]pw";
  storeRoom(web);

  rooms_->info().open(1, "5");
  EXPECT_EQ(rooms_->info().view().get().publicAddress, "edge.test:20001");
  EXPECT_EQ(rooms_->info().copyAccessAddress(), "edge.test:20001【备用地址：10.0.0.7:20001】");
  rooms_->info().open(2, "6");
  EXPECT_EQ(rooms_->info().view().get().publicAddress, "edge.test:30000 / nowhere.test:30000") << "every member";
  EXPECT_EQ(rooms_->info().copyAccessAddress(), "聚合地址：edge.test:30000\r\n甲：edge.test:30000【备用地址：10.0.0.7:30000】"
                                                "\r\n乙：nowhere.test:30000【备用地址：0.0.0.0:30000】");
  rooms_->info().open(3, "7");
  EXPECT_EQ(rooms_->info().view().get().publicAddress, "https://www.example.com") << "the domain, not the edge";
  EXPECT_EQ(rooms_->info().copyAccessAddress(), "https://www.example.com/");
  EXPECT_EQ(rooms_->info().view().get().webAccess, "需要密码");
  EXPECT_EQ(rooms_->info().copyPassword(), "pw");
  EXPECT_EQ(ui_.notices().back().text, "复制房间密码成功");
}

TEST_F(RoomInfoTest, SwitchRestartAndDelete) {
  storeRoom(roomJson("5", ownCode_));
  auto& info = rooms_->info();
  info.open(1, "5");
  EXPECT_TRUE(info.view().get().switchOn);
  // Parsed a minute ago: no wait.
  EXPECT_EQ(info.toggleSwitch(), ActionResult::Sent);
  EXPECT_EQ(json::str(sentOf("change_nat").back().body, "status"), "offline");
  EXPECT_FALSE(info.view().get().switchEnabled);
  EXPECT_EQ(info.toggleSwitch(), ActionResult::NotSent) << "disabled while on its way";

  json::Json reply;
  reply["type"] = "change_nat";
  reply["result"] = "yes";
  reply["nat_id"] = "5";
  reply["status"] = "offline";
  // One reply goes to both handlers, and the checks after it cover the window as well as the
  // stored status, which reads as stopping rather than stopped.
  deliver([&](const Reply& r) {
    rooms_->actions().onChangeNat(r);
    info.onChangeNat(r);
  }, reply);
  auto v = info.view().get();
  EXPECT_TRUE(v.switchEnabled);
  EXPECT_FALSE(v.switchOn);
  EXPECT_FALSE(v.restartShown);
  EXPECT_EQ(rooms_->stores().localStatus("5"), "停止中");

  // The change counted as an operation and the clock has stood still since, so after 4 seconds 10
  // - 4 = 6 are left.
  now_ += std::chrono::seconds(4);
  EXPECT_EQ(info.restart(), ActionResult::RateLimited);
  EXPECT_EQ(ui_.boxes().back().text.substr(0, std::string("操作这个映射太频繁了，请等待 6 秒").size()),
            "操作这个映射太频繁了，请等待 6 秒");
  EXPECT_TRUE(sentOf("restart_nat").empty());

  // Delete asks first; no rate limit.
  std::function<void(bool)> answer;
  // The callback is kept instead of called, so that the test can see that nothing is sent before
  // the answer.
  info.setConfirm([&](const std::string& text, std::function<void(bool)> a) {
    EXPECT_EQ(text, "确认删除房间吗？");
    answer = std::move(a);
  });
  info.askDelete();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(sentOf("remove_nat").empty());
  answer(true);
  EXPECT_EQ(json::str(sentOf("remove_nat").back().body, "nat_id"), "5");
  EXPECT_EQ(info.view().get().deleteCaption, "删除中");
}

}  // namespace
}  // namespace kx::client
