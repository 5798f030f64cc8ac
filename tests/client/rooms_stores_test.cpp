// The room, server, template and device stores and what fills them: the server list, the
// templates with their cached pictures, and the device list.
#include "client/rooms/devices.h"
#include "client/rooms/server_list.h"
#include "client/rooms/templates.h"
#include "core/codec/codec.h"
#include "rooms_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kx::client {
namespace {

using testing::joinRecords;
using testing::roomJson;

// A lookup that finds no server never returns an empty name. The id "-1" has a text of its own,
// while an unknown id and an empty id share the general one.
TEST(RoomStores, ServerNamesForRemovedAndUnknownServers) {
  RoomStores s;
  s.storeServer({.id = "3", .name = "华东一号"});
  EXPECT_EQ(s.serverName("3"), "华东一号");
  EXPECT_EQ(s.serverName("-1"), "节点已下架");
  EXPECT_EQ(s.serverName("42"), "服务器异常");
  EXPECT_EQ(s.serverName(""), "服务器异常");
}

// Stores the same room twice to tell the fields that follow the service's record from those the
// client keeps itself. The server goes in first, so that its address edge.test is at hand when the
// room's public address is built.
TEST(RoomStores, ParseKeepsLocalFieldsAndDerivesThePublicAddress) {
  RoomStores s;
  s.storeServer({.id = "1", .name = "edge", .address = "edge.test"});
  // A fixed time point makes the later comparisons of lastOperation exact.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  s.storeRoom(roomFromJson(roomJson("7", "SN")), t0);
  auto r = s.room("7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->roomNumber, "788");
  EXPECT_EQ(r->publicAddress, "edge.test:20001");
  EXPECT_EQ(r->localStatus, "-");
  EXPECT_EQ(r->lastOperation, t0);

  // Set between the two stores, so the second one has a local value it could wrongly overwrite.
  s.setLocalStatus("7", "启动中");
  auto changed = roomJson("7", "SN");
  changed["nat_name"] = "新名字";
  s.storeRoom(roomFromJson(changed), t0 + std::chrono::seconds(50));
  r = s.room("7");
  EXPECT_EQ(r->name, "新名字");
  EXPECT_EQ(r->localStatus, "启动中");
  // The second store was given t0 plus 50 seconds, yet the time from the first one stands: storing
  // a known room again does not count as an operation on it.
  EXPECT_EQ(r->lastOperation, t0);

  s.removeRoom("7");
  EXPECT_FALSE(s.room("7"));
  // Removing the room drops its local status too, so a room that later returns under the same id
  // does not inherit "启动中".
  EXPECT_EQ(s.localStatus("7"), "");
}

// Rooms 1 and 3 belong to device A and room 2 to B. The filter must keep the order of the list
// text and compare the device field itself.
TEST(RoomStores, RoomsOfDeviceInListOrder) {
  RoomStores s;
  s.setRoomListText(joinRecords({roomJson("1", "A"), roomJson("2", "B"), roomJson("3", "A")}));
  const auto mine = s.roomObjectsOfDevice("A");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(json::str(mine[0], "nat_id"), "1");
  EXPECT_EQ(json::str(mine[1], "nat_id"), "3");
  // The text form has to stay readable by splitRecords, with a comma between the objects, because
  // it has the same shape as the list it was cut from.
  const std::string joined = s.roomsOfDevice("A");
  EXPECT_EQ(json::splitRecords(joined).size(), 2u);
  EXPECT_NE(joined.find("},{"), std::string::npos);
  EXPECT_EQ(s.roomsOfDevice("C"), "");
  // A code that only occurs inside another field is no match.
  EXPECT_EQ(s.roomsOfDevice("房间1"), "");
}

// Names are found by code and codes by name. Storing a known code again replaces its name, but the
// reverse direction gains an entry instead of changing one.
TEST(RoomStores, DevicesBothWaysAndRemoval) {
  RoomStores s;
  s.setDevice("SN1", "书房");
  s.setDevice("SN1", "客厅");
  EXPECT_EQ(s.deviceName("SN1"), "客厅");
  EXPECT_EQ(s.deviceCode("客厅"), "SN1");
  EXPECT_EQ(s.deviceCode("书房"), "SN1");  // a renamed device keeps its old name's entry
  s.removeDevice("SN1");
  EXPECT_EQ(s.deviceName("SN1"), "");
}

// --- server list ---------------------------------------------------------------------------

json::Json serverJson(const std::string& id, const std::string& protocols, const std::string& multi = "",
                      const std::string& needGroup = "", bool up = true) {
  json::Json j;
  j["server_id"] = id;
  j["server_name"] = "节点" + id;
  j["server_ip"] = "10.0.0." + id;
  j["server_port"] = "1123";
  j["protocol"] = protocols;
  j["multi_id"] = multi;
  j["status"] = up ? "true" : "false";
  j["heartbeat_status"] = "正常";
  // Empty means that no particular plan is needed. A plan name here is compared with the user's
  // planName when the rows are built.
  j["need_group"] = needGroup;
  j["mbps"] = "200";
  j["port_range"] = "20000-30000";
  j["freedomain"] = "free.test";
  j["night_flow"] = "50";
  j["day_flow"] = "100";
  return j;
}

/// Latency by address: 10.0.0.<id> answers in latencies[id].
ServerProber fakeProber(std::map<std::string, std::string> latencies) {
  // The map is captured by copy because the returned prober outlives the argument. The port is
  // ignored, and a host without an entry answers "-1", which stands for unreachable.
  return [latencies](const std::string& host, int) {
    auto it = latencies.find(host);
    return it == latencies.end() ? std::string("-1") : it->second;
  };
}

// Of the five servers, 4 lacks TCP and 5 is down, which leaves three rows. Servers 2 and 1 are
// ordered by latency, and 3 comes last because it asks for another plan.
TEST(ServerList, RowsSortedWithPlanAndClusterTexts) {
  RoomStores s;
  const std::string text = joinRecords({serverJson("1", "TCP,UDP", "", "", true), serverJson("2", "TCP"),
                                        serverJson("3", "TCP", "", "旗舰版"), serverJson("4", "UDP"),
                                        serverJson("5", "TCP", "", "", false)});
  ServerListInput in{.addRows = true, .editorOnPublicSettings = true, .protocol = "TCP", .publicType = "1",
                     .planName = "专业版"};
  auto r = parseServerList(s, text, in, fakeProber({{"10.0.0.1", "30"}, {"10.0.0.2", "8"}, {"10.0.0.3", "1"}}));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].key, "2 节点2");
  EXPECT_EQ(r.rows[0].text, "节点2，延迟 8 ms，总带宽 200 Mbps");
  // 8 ms sorts before 30 ms, so the latencies are compared as numbers; as text, "30" would come
  // first.
  EXPECT_EQ(r.rows[1].key, "1 节点1");
  EXPECT_EQ(r.rows[2].text, "节点3，开通其他套餐才能使用");
  // A server outside the user's plan gets 9999 as its sort value instead of its real 1 ms, which
  // keeps it below the servers that can be used.
  EXPECT_EQ(r.rows[2].sort, "9999");
  EXPECT_EQ(r.height, 140);
  EXPECT_EQ(r.bestTcp, "2");  // 节点3 is faster but not in this plan
  // The best UDP server is worked out even though the rows are for TCP. Server 1 offers both
  // protocols, and its 30 ms beats server 4, which does not answer.
  EXPECT_EQ(r.bestUdp, "1");
  // The choice is returned and also written to the store, where later readers find it without the
  // parse result.
  EXPECT_EQ(s.bestTcpServer(), "2");
  // A server that is down is stored for the room cards but listed nowhere.
  ASSERT_TRUE(s.server("5"));
  EXPECT_EQ(s.server("5")->portRange, "20000-30000");

  // With publicType "2" only servers that have a multi_id are listed, so server 1 drops out. The
  // cluster size of 3 is the number of ids in "1|2|3".
  ServerListInput cluster = in;
  cluster.publicType = "2";
  auto c = parseServerList(s, joinRecords({serverJson("1", "TCP"), serverJson("9", "TCP", "1|2|3")}), cluster,
                           fakeProber({{"10.0.0.9", "12"}}));
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0].text, "节点9，延迟 12 ms，集群 3 台");
  EXPECT_EQ(s.server("9")->memberIds(), (std::vector<std::string>{"1", "2", "3"}));
}

// The default input asks for no rows, but the best servers are still chosen. Servers 1 and 2 both
// answer in 20 ms, so the first in the list wins.
TEST(ServerList, BestServersTiesKeepTheEarlierAndUnreachableIsLast) {
  RoomStores s;
  const std::string text = joinRecords({serverJson("1", "TCP"), serverJson("2", "TCP"), serverJson("3", "UDP")});
  auto r = parseServerList(s, text, {}, fakeProber({{"10.0.0.1", "20"}, {"10.0.0.2", "20"}}));
  EXPECT_TRUE(r.rows.empty());
  EXPECT_FALSE(r.showRows);
  EXPECT_EQ(r.bestTcp, "1");
  EXPECT_EQ(r.bestUdp, "3");  // "-1" became 9999, still below 99999

  // Old choices are planted first to show that a list with no usable server clears both, rather
  // than leaving ids that no longer apply.
  s.setBestServers("x", "y");
  parseServerList(s, joinRecords({serverJson("4", "TCP", "", "", false)}), {}, fakeProber({}));
  EXPECT_EQ(s.bestTcpServer(), "");
  EXPECT_EQ(s.bestUdpServer(), "");
}

TEST(ServerList, PopupHeightTable) {
  // An empty list takes 150 pixels, which leaves room for the status text. One to four rows have
  // their own heights, and from five rows on the height stays at 228.
  const std::pair<std::size_t, int> cases[] = {{0, 150}, {1, 58}, {2, 98}, {3, 140}, {4, 180}, {5, 228}, {12, 228}};
  for (auto [rows, height] : cases) EXPECT_EQ(serverPopupHeight(rows), height) << rows;
}

class ServerPopupTest : public testing::RoomsFixture {};

// Delivers one reply in different editor states, because the rows depend on the open section and
// the chosen protocol and not on the reply alone.
TEST_F(ServerPopupTest, RowsOnlyOnPublicSettingsAndNoDuplicatesOnASecondReply) {
  auto rooms = makeRooms();
  auto& editor = rooms->editor();
  const std::string text = joinRecords({serverJson("1", "TCP"), serverJson("2", "TCP")});
  json::Json reply;
  reply["type"] = "get_server_info";
  reply["result"] = "yes";
  reply["text"] = text;

  editor.open("0");
  editor.openServerChooser(10, 20);
  deliver([&](const Reply& r) { editor.onServerList(r); }, reply, true);
  EXPECT_TRUE(popup_.view().get().rows.empty()) << "editor on section 1";
  // The store is filled even when the popup gets no rows, since server names are needed outside
  // the chooser.
  EXPECT_EQ(rooms->stores().server("2")->name, "节点2");

  editor.selectSection(2);
  deliver([&](const Reply& r) { editor.onServerList(r); }, reply, true);
  // The second delivery must replace the rows of the first; appending would give four rows and
  // another height.
  deliver([&](const Reply& r) { editor.onServerList(r); }, reply, true);
  auto v = popup_.view().get();
  EXPECT_EQ(v.rows.size(), 2u);
  EXPECT_EQ(v.height, 98);
  EXPECT_FALSE(v.statusShown);

  // Rows are picked by an index from 0, so this takes server 2. The editor then fills its port
  // hint and bandwidth captions from that server's stored record.
  popup_.pick(1);
  auto e = editor.view().get();
  EXPECT_EQ(e.serverField, "#2 节点2");
  EXPECT_EQ(e.serverId, "2");
  EXPECT_EQ(e.publicPortHint, "默认 0 代表随机，端口范围 20000-30000");
  // The 100 is the server's day_flow and the 50 in the next caption its night_flow; the mbps value
  // of 200 appears in neither.
  EXPECT_EQ(e.bandwidthCaption1, "按流量计费，峰值带宽 100 Mbps");
  EXPECT_EQ(e.bandwidthCaption2, "不限流量，固定带宽 50 Mbps");

  // No server qualifies: the label says so at 150 pixels.
  editor.chooseProtocol("UDP");
  editor.openServerChooser(10, 20);
  deliver([&](const Reply& r) { editor.onServerList(r); }, reply, true);
  v = popup_.view().get();
  EXPECT_TRUE(v.rows.empty());
  EXPECT_EQ(v.status, "没有可用节点");
  EXPECT_EQ(v.height, 150);

  // A refusal shows its text (or the default) and keeps the popup.
  json::Json refused;
  refused["type"] = "get_server_info";
  refused["result"] = "no";
  refused["text"] = "";
  deliver([&](const Reply& r) { editor.onServerList(r); }, refused, true);
  v = popup_.view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.status, "获取失败，请重新尝试");
}

// --- templates ------------------------------------------------------------------------------

json::Json templateJson(int n) {
  // Template 7 is the only UDP one, yet it is counted and shown with the others, so the protocol
  // does not filter the list.
  json::Json j;
  j["template_id"] = std::to_string(10000 + n);
  j["template_name"] = "模版" + std::to_string(n);
  j["template_img_url"] = "http://img.test/";
  j["template_protocol"] = n == 7 ? "UDP" : "TCP";
  j["template_n_ip"] = "127.0.0.1";
  j["template_n_port"] = std::to_string(25564 + n);
  j["template_nat_port"] = "0";
  return j;
}

class TemplateTest : public testing::RoomsFixture {};

TEST_F(TemplateTest, SevenTemplatesMakeThreePagesAndTheLastShowsOne) {
  // One byte over the limit is the smallest picture that passes, since a body of exactly the limit
  // is refused.
  const std::string big(kMinTemplateImageBytes + 1, 'p');
  std::vector<std::string> urls;
  env_.probes.fetch = [&](const std::string& url) {
    urls.push_back(url);
    return big;
  };
  auto rooms = makeRooms();
  auto& editor = rooms->editor();
  std::vector<json::Json> items;
  // Seven templates at three to a page need three pages, and the last one holds just template 7.
  for (int i = 1; i <= 7; ++i) items.push_back(templateJson(i));
  json::Json reply;
  reply["type"] = "get_template_info";
  reply["result"] = "yes";
  reply["text"] = joinRecords(items);

  editor.openQuickCreate();
  EXPECT_EQ(sentOf("get_template_info").size(), 1u);
  // The status text stands until the reply arrives, and the reply then hides it.
  EXPECT_EQ(editor.view().get().templateStatus, "获取中");
  deliver([&](const Reply& r) { editor.onTemplates(r); }, reply, true);
  auto v = editor.view().get();
  EXPECT_EQ(v.templateHeading, "可选择模版（7 个）");
  EXPECT_EQ(v.templatePageLabel, "1 / 3");
  EXPECT_FALSE(v.templateStatusShown);
  EXPECT_TRUE(v.templateSlots[2].shown);
  EXPECT_EQ(v.templateSlots[0].caption, "");
  EXPECT_TRUE(std::filesystem::exists(v.templateSlots[0].image));
  // The address is the template's base URL, the percent-encoded name and ".png". The encoded form
  // is tried first.
  EXPECT_EQ(urls[0], "http://img.test/" + codec::urlEncode("模版1") + ".png");

  editor.nextTemplatePage();
  editor.nextTemplatePage();
  editor.nextTemplatePage();  // stays on the last page
  v = editor.view().get();
  EXPECT_EQ(v.templatePageLabel, "3 / 3");
  EXPECT_TRUE(v.templateSlots[0].shown);
  EXPECT_EQ(v.templateSlots[0].name, "模版7");
  EXPECT_FALSE(v.templateSlots[1].shown);
  EXPECT_FALSE(v.templateSlots[2].shown);

  // The cache answers the second time.
  urls.clear();
  editor.prevTemplatePage();
  editor.prevTemplatePage();
  // Two steps lead from page 3 to page 1, and the third must stay there. Going back draws the
  // pictures again, but from files already in the cache, so nothing is fetched.
  editor.prevTemplatePage();
  EXPECT_EQ(editor.view().get().templatePageLabel, "1 / 3");
  EXPECT_TRUE(urls.empty());
}

TEST(TemplateImage, SmallAnswersFailAndTheUnencodedNameIsTried) {
  testing::TempDir dir;
  // Exactly the limit still counts as too small. Both address forms are therefore tried, and
  // neither body reaches the disk.
  const std::string exact(kMinTemplateImageBytes, 'x');
  std::vector<std::string> urls;
  auto p = templateImage(dir.path(), "我的世界", "http://img.test/", [&](const std::string& url) {
    urls.push_back(url);
    return exact;
  });
  EXPECT_TRUE(p.empty());
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1], "http://img.test/我的世界.png");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "我的世界.png"));

  const std::string big(kMinTemplateImageBytes + 1, 'x');
  // Answers only an address without "%", so the encoded attempt gets an empty body and the plain
  // name succeeds.
  p = templateImage(dir.path(), "我的世界", "http://img.test/",
                    [&](const std::string& url) { return url.find('%') == std::string::npos ? big : std::string(); });
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(std::filesystem::file_size(p), big.size());

  // A name that would leave the cache folder is never written.
  EXPECT_TRUE(templateImage(dir.path(), "../evil", "http://img.test/", [&](const std::string&) { return big; }).empty());
  // From the cache folder, "../evil" plus ".png" would land in its parent. The fetcher offers a
  // picture of valid size, so only the name can be the reason for refusing it.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil.png"));
}

// This test sets no fetcher of its own, so the picture cannot be had and the slot shows a caption
// made from the template's name.
TEST_F(TemplateTest, BrokenPictureAndEmptyList) {
  auto rooms = makeRooms();
  auto& editor = rooms->editor();
  json::Json reply;
  reply["type"] = "get_template_info";
  reply["result"] = "yes";
  reply["text"] = joinRecords({templateJson(1)});
  editor.openQuickCreate();
  deliver([&](const Reply& r) { editor.onTemplates(r); }, reply, true);
  EXPECT_EQ(editor.view().get().templateSlots[0].caption, "模版1模版，图片异常");

  // Success with an empty text means an empty list, and its message differs from that of a
  // refusal.
  reply["text"] = "";
  deliver([&](const Reply& r) { editor.onTemplates(r); }, reply, true);
  EXPECT_EQ(editor.view().get().templateStatus, "没有可用模版");
  reply["result"] = "no";
  deliver([&](const Reply& r) { editor.onTemplates(r); }, reply, true);
  EXPECT_EQ(editor.view().get().templateStatus, "获取失败，请重新尝试");
}

// --- devices --------------------------------------------------------------------------------

class DeviceTest : public testing::RoomsFixture {};

json::Json deviceJson(const std::string& sn, const std::string& name, const std::string& statusTime = "") {
  // The status time is empty by default because only the online check needs it.
  json::Json j;
  j["sn"] = sn;
  j["sn_name"] = name;
  j["create_time"] = "2024-01-01 00:00:00";
  j["last_login"] = "2024-01-02 00:00:00";
  j["status_time"] = statusTime;
  return j;
}

TEST_F(DeviceTest, ListFillsTheStoreAndTheMainWindowLabels) {
  auto rooms = makeRooms();
  json::Json reply;
  reply["type"] = "get_sn_info";
  reply["result"] = "yes";
  reply["text"] = joinRecords({deviceJson("OTHER", "书房"), deviceJson(ownCode_, "本机电脑")});
  // Selects the other device beforehand; without this the reset to this device could not be seen.
  rooms->page().pickDevice({"OTHER", "书房", ""});
  deliver([&](const Reply& r) { rooms->devices().onReply(r); }, reply, true);
  EXPECT_EQ(rooms->stores().deviceCode("书房"), "OTHER");
  const auto v = rooms->page().view().get();
  EXPECT_EQ(v.selectedDevice, ownCode_);  // every list resets the room page to this device
  EXPECT_EQ(v.deviceSelectorText, "本机电脑");
  EXPECT_EQ(v.settingsDeviceText, "本机电脑，SN000001****************12345678");

  // A failed list touches nothing.
  rooms->page().pickDevice({"OTHER", "书房", ""});
  reply["result"] = "no";
  deliver([&](const Reply& r) { rooms->devices().onReply(r); }, reply, true);
  EXPECT_EQ(rooms->page().view().get().selectedDevice, "OTHER");
}

// The mark "（本机）" belongs to the row's text only. Picking the row must put the plain name in the
// selector, so the name cannot simply be taken from what the popup shows.
TEST_F(DeviceTest, PopupRowsMarkThisDeviceAndPickingDropsTheMark) {
  auto rooms = makeRooms();
  rooms->page().openDeviceChooser(0, 0);
  EXPECT_EQ(sentOf("get_sn_info").size(), 1u);
  json::Json reply;
  reply["type"] = "get_sn_info";
  reply["result"] = "yes";
  reply["text"] = joinRecords({deviceJson(ownCode_, "本机电脑"), deviceJson("OTHER", "书房")});
  deliver([&](const Reply& r) { rooms->devices().onReply(r); }, reply, true);
  auto p = popup_.view().get();
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(p.rows[0].text, "本机电脑（本机）");
  EXPECT_EQ(p.height, 98);
  popup_.pick(0);
  EXPECT_EQ(rooms->page().view().get().deviceSelectorText, "本机电脑");
  EXPECT_EQ(rooms->page().view().get().selectedDevice, ownCode_);
}

TEST(DevicePage, RoomCountsAndOnlineWithinAMinute) {
  const auto now = std::chrono::system_clock::now();
  // Writes the time in the local zone, so devicePageRows has to read status_time as local time as
  // well; mixing zones would shift every age by hours.
  auto localText = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // The ages lie on both sides of the 60-second limit. The text drops fractions of a second, which
  // can add almost a second to an age, so 59 is still below the limit while 61 is surely above it.
  const std::string text = joinRecords({deviceJson("AB", "甲", localText(now - std::chrono::seconds(59))),
                                        deviceJson("CD", "乙", localText(now - std::chrono::seconds(61)))});
  // Only one room here belongs to AB, but its code also stands in that room's name, which gives
  // the count of 2. The second argument is this device's code and puts the mark on the CD row.
  const auto rows = devicePageRows(text, "CD", R"({"sn":"AB","nat_name":"AB 的房间"}{"sn":"CD"})", now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "在线");
  EXPECT_EQ(rows[0].rooms, "房间 2 个");  // counted wherever the code occurs
  EXPECT_EQ(rows[1].status, "-");
  EXPECT_EQ(rows[1].name, "乙（本机）");
}

}  // namespace
}  // namespace kx::client
