// Hosted rooms, edge servers and templates over the real wire: the room lifecycle, the checks
// of save_nat_info, public port assignment, plan limits, the server list and the template
// pictures served over HTTP.
#include "harness.h"

#include "core/codec/codec.h"
#include "service/db/store.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <set>

namespace kx::service::test {
namespace {

using kx::json::str;

/// A room that passes every check on server 1 of the harness (TCP, random public port).
Json validRoom() {
  // A nat_id of "0" asks for a new room; tests that edit put an existing number there instead.
  // Values are text throughout, numbers included.
  return Json{{"type", "save_nat_info"}, {"nat_id", "0"},          {"nat_name", "测试房间"},
              {"protocol", "TCP"},       {"n_ip", "127.0.0.1"},    {"n_port", "25565"},
              {"nat_mode", "1"},         {"nat_type", "1"},        {"nat_server_id", "1"},
              {"nat_port", "0"},         {"nat_mbps", "1"},        {"is_open", "1"},
              {"nat_password", ""},      {"proxy_protocol", "1"},  {"firewall_mode", "1"},
              {"safe_cycle", "1234567"}, {"safe_encrypt", "1"},    {"safe_time", "[超时=30]"},
              {"safe_compress", "1"},    {"sn", ""}};
}

// Works on its own copy of the room, so each caller starts from an unchanged base. A member that
// exists is replaced and one that does not is added.
Json with(Json room, std::initializer_list<std::pair<const char*, const char*>> changes) {
  for (const auto& [k, v] : changes) room[k] = v;
  return room;
}

// Returns an empty list for an account without rooms, and equally when the reply is missing or a
// refusal.
std::vector<Json> roomsOf(ClientLink& link) {
  const auto reply = link.call(Json{{"type", "get_nat_info"}});
  if (!reply || str(*reply, "result") != "yes") return {};
  return kx::json::splitRecords(str(*reply, "text"));
}

// Asks the service for a fresh listing on each call, so it shows the stored state and not what a
// save reply claimed. The listing carries nat_id as a number; str makes it comparable with the
// text.
std::optional<Json> roomById(ClientLink& link, const std::string& natId) {
  for (Json& r : roomsOf(link))
    if (str(r, "nat_id") == natId) return r;
  return std::nullopt;
}

// Folds the three outcomes into one string: the room number, "no reply", or the refusal with its
// message. Tests look for the "refused" prefix, and a failed lookup can print the string to show
// the reason.
std::string saved(ClientLink& link, const Json& room) {
  const auto reply = link.call(room);
  if (!reply) return "no reply";
  if (str(*reply, "result") != "yes") return "refused: " + str(*reply, "msg");
  return str(*reply, "nat_id");
}

// Takes one room through create, list, edit, stop, start and remove in that order. Each part uses
// the state left by the one before, and the second account tries its changes while the room is
// running.
TEST(Rooms, LifecycleOfOneRoomAndNoOneElseCanTouchIt) {
  RunningService svc("127.0.0.122");
  svc.addAccount("alice");
  svc.addAccount("mallory");
  auto alice = svc.login("alice");
  auto mallory = svc.login("mallory");
  ASSERT_TRUE(alice && mallory);

  const auto created = alice->call(validRoom());
  ASSERT_TRUE(created);
  ASSERT_EQ(str(*created, "result"), "yes") << str(*created, "msg");
  EXPECT_FALSE(str(*created, "msg").empty());
  const std::string id = str(*created, "nat_id");
  ASSERT_FALSE(id.empty());

  // The listed room: every member of the room object, nat_id a number, the rest text.
  const auto listed = alice->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(listed);
  const auto rooms = kx::json::splitRecords(str(*listed, "text"));
  // Exactly one record is required before rooms[0] is used.
  ASSERT_EQ(rooms.size(), 1u);
  const Json& room = rooms[0];
  EXPECT_TRUE(room.at("nat_id").is_number_integer());
  EXPECT_EQ(str(room, "nat_id"), id);
  // Walks the store's own field table, so a field added there is expected in the listing without a
  // change here.
  for (const auto& [name, field] : db::kRoomFields) EXPECT_TRUE(room.at(name).is_string()) << name;
  EXPECT_EQ(str(room, "uid_rand").size(), 4u);
  EXPECT_EQ(str(room, "uid_rand").find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(str(room, "status"), "正常");
  EXPECT_EQ(str(room, "sn"), alice->identity.deviceCode);  // empty sn = the device that saved it
  // The room was saved with port "0", so this is the number the service picked. It must lie in
  // 10000-60000, the range expected for this server.
  const int port = std::stoi(str(room, "nat_port"));
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 60000);

  // Edit keeps the room number and the chosen port when the port is sent back.
  Json edit = with(validRoom(), {{"nat_name", "改名后的房间"}});
  edit["nat_id"] = id;
  // validRoom carries "0", which asks for a random port, so the edit has to name the current port
  // in order to keep it.
  edit["nat_port"] = str(room, "nat_port");
  EXPECT_EQ(saved(*alice, edit), id);
  const auto edited = roomById(*alice, id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(str(*edited, "nat_name"), "改名后的房间");
  // The four digits are fixed when the room is created; an edit that drew new ones would fail
  // here.
  EXPECT_EQ(str(*edited, "uid_rand"), str(room, "uid_rand"));
  EXPECT_EQ(str(*edited, "nat_port"), str(room, "nat_port"));

  // Stop, restart refused while stopped, start, restart; replies echo what the client reads.
  struct Step {
    Json request;
    const char* result;
    const char* status;  // the room's status afterwards
  };
  // The order matters: the first restart is refused because the row before it stopped the room,
  // and the second succeeds because the row between them started it again. The last row sends an
  // unknown status, which must leave the room running.
  const Step steps[] = {
      {Json{{"type", "change_nat"}, {"nat_id", id}, {"status", "offline"}}, "yes", "已停止"},
      {Json{{"type", "restart_nat"}, {"nat_id", id}}, "no", "已停止"},
      {Json{{"type", "change_nat"}, {"nat_id", id}, {"status", "online"}}, "yes", "正常"},
      {Json{{"type", "restart_nat"}, {"nat_id", id}}, "yes", "正常"},
      {Json{{"type", "change_nat"}, {"nat_id", id}, {"status", "paused"}}, "no", "正常"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(kx::json::write(s.request));
    const auto reply = alice->call(s.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), s.result);
    EXPECT_FALSE(str(*reply, "msg").empty());
    EXPECT_EQ(str(*reply, "nat_id"), id);
    // Restart requests carry no status, so there is nothing to compare. For change_nat the
    // requested word comes back even on a refusal: "paused" is echoed while the room stays 正常.
    if (s.request.contains("status")) {
      EXPECT_EQ(str(*reply, "status"), str(s.request, "status"));
    }
    // Read from a new listing, so a reply that says yes without the change being stored does not
    // pass.
    EXPECT_EQ(str(*roomById(*alice, id), "status"), s.status);
  }

  // An automatic request gets its marker back.
  ASSERT_TRUE(alice->request(Json{{"type", "get_nat_info"}}, true));
  const auto autoReply = alice->next("get_nat_info");
  ASSERT_TRUE(autoReply);
  EXPECT_EQ(str(*autoReply, "type"), "[AutoSend]get_nat_info");

  // Another account sees nothing and can change nothing.
  EXPECT_TRUE(roomsOf(*mallory).empty());
  // Valid in every other member, so the refusal can only come from the room belonging to someone
  // else.
  Json hijack = validRoom();
  hijack["nat_id"] = id;
  const Json foreign[] = {
      hijack,
      Json{{"type", "change_nat"}, {"nat_id", id}, {"status", "offline"}},
      Json{{"type", "restart_nat"}, {"nat_id", id}},
      Json{{"type", "remove_nat"}, {"nat_id", id}},
  };
  for (const Json& request : foreign) {
    const auto reply = mallory->call(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no") << str(request, "type");
  }
  // The refusals alone do not show that nothing happened. The name would have changed through the
  // hijacking save and the status through the stop request.
  const auto untouched = roomById(*alice, id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(str(*untouched, "nat_name"), "改名后的房间");
  EXPECT_EQ(str(*untouched, "status"), "正常");

  // Without a login nothing is answered but the refusal.
  auto stranger = svc.link();
  ASSERT_TRUE(stranger);
  const auto anonymous = stranger->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(str(*anonymous, "result"), "no");
  // The refusal must not carry a room list, not even an empty one.
  EXPECT_FALSE(anonymous->contains("text"));

  const auto removed = alice->call(Json{{"type", "remove_nat"}, {"nat_id", id}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(str(*removed, "result"), "yes");
  EXPECT_EQ(str(*removed, "nat_id"), id);
  EXPECT_TRUE(roomsOf(*alice).empty());
  // Removing a room twice is a refusal, not a silent success.
  const auto again = alice->call(Json{{"type", "remove_nat"}, {"nat_id", id}});
  EXPECT_EQ(str(*again, "result"), "no");
}

// Each row changes a valid room just enough to break one rule, or to sit right at its limit, and
// expects the number of the editor section that should open. Rows share one account and one
// service, so rooms accepted early still exist for later rows.
TEST(Rooms, EveryCheckNamesTheEditorSectionToShow) {
  // Servers: 1 and 2 (edges), 3 their cluster; fixtures add 4 TCP only, 5 down, 6 for 标准版 only.
  RunningService svc("127.0.0.123", 30, {"127.0.0.1", "127.0.0.2"});
  // The numbers are given explicitly because the rows below refer to servers by id. Server 6
  // admits 标准版 while the account is 专业版, which is what its row needs to be refused.
  svc.sql("INSERT INTO servers(server_id, server_name, server_ip, protocol) VALUES(4, '只有 TCP', '127.0.0.4', 'TCP');"
          "INSERT INTO servers(server_id, server_name, server_ip, status) VALUES(5, '维护中', '127.0.0.5', 'false');"
          "INSERT INTO servers(server_id, server_name, server_ip, need_group) VALUES(6, '标准版专线', '127.0.0.6', '标准版');");
  svc.addAccount("ruth", "专业版");
  auto link = svc.login("ruth");
  ASSERT_TRUE(link);
  // These two rooms occupy TCP port 30001 and the domain taken.example.com for the "taken" rows
  // below, so they have to be saved before the loop.
  ASSERT_NE(saved(*link, with(validRoom(), {{"nat_port", "30001"}})), "");
  ASSERT_NE(saved(*link, with(validRoom(), {{"protocol", "HTTP"}, {"nat_port", "taken.example.com"}})), "");

  // 65 one-byte letters are refused, while the 64 Chinese characters below are accepted although
  // they take 192 bytes in UTF-8. The limit therefore counts characters, not bytes.
  const std::string longName(65, 'a');
  std::string chineseName;
  for (int i = 0; i < 64; ++i) chineseName += "房";
  // The [HTTP] marker takes 6 characters and 33 follow it, 39 in all.
  const std::string password33 = "[HTTP]" + std::string(33, 'p');
  struct Case {
    const char* what;
    Json room;
    const char* page;  // nullptr = accepted
  };
  // Eight rows are accepted. With the two rooms above and the three saved after the loop the
  // account ends up with 13, so its plan must allow that many, and further accepted rows add to
  // the count. Several rows work in pairs around a rule: port 30001 is refused for TCP yet free
  // for UDP, 3600 seconds pass and 3601 do not, and Taken.Example.com clashes with the lower-case
  // name already in use.
  const Case cases[] = {
      {"name empty", with(validRoom(), {{"nat_name", "  "}}), "1"},
      {"name too long", with(validRoom(), {{"nat_name", longName.c_str()}}), "1"},
      {"64 Chinese characters fit", with(validRoom(), {{"nat_name", chineseName.c_str()}}), nullptr},
      {"protocol unknown", with(validRoom(), {{"protocol", "FTP"}}), "1"},
      {"LAN address not IPv4", with(validRoom(), {{"n_ip", "300.1.1.1"}}), "1"},
      {"LAN address not a host name", with(validRoom(), {{"n_ip", "nas box"}}), "1"},
      {"LAN host name", with(validRoom(), {{"n_ip", "nas-01.lan"}}), nullptr},
      {"LAN port zero", with(validRoom(), {{"n_port", "0"}}), "1"},
      {"LAN port too high", with(validRoom(), {{"n_port", "65536"}}), "1"},
      {"LAN port not digits", with(validRoom(), {{"n_port", "80a"}}), "1"},
      {"public mode unknown", with(validRoom(), {{"nat_mode", "3"}}), "2"},
      {"public type unknown", with(validRoom(), {{"nat_type", "0"}}), "2"},
      {"no server", with(validRoom(), {{"nat_server_id", "0"}}), "2"},
      {"unknown server", with(validRoom(), {{"nat_server_id", "999"}}), "2"},
      {"server down", with(validRoom(), {{"nat_server_id", "5"}}), "2"},
      {"server without the protocol", with(validRoom(), {{"nat_server_id", "4"}, {"protocol", "UDP"}}), "2"},
      {"server with the protocol", with(validRoom(), {{"nat_server_id", "4"}}), nullptr},
      {"single link on a cluster", with(validRoom(), {{"nat_server_id", "3"}}), "2"},
      {"aggregated link on a single server", with(validRoom(), {{"nat_type", "2"}}), "2"},
      {"aggregated link on the cluster", with(validRoom(), {{"nat_type", "2"}, {"nat_server_id", "3"}}), nullptr},
      {"server of another plan", with(validRoom(), {{"nat_server_id", "6"}}), "2"},
      {"public port not digits", with(validRoom(), {{"nat_port", "http"}}), "2"},
      {"public port outside the range", with(validRoom(), {{"nat_port", "8080"}}), "2"},
      {"public port taken", with(validRoom(), {{"nat_port", "30001"}}), "2"},
      {"public port taken only for TCP", with(validRoom(), {{"protocol", "UDP"}, {"nat_port", "30001"}}), nullptr},
      {"domain not a domain", with(validRoom(), {{"protocol", "HTTP"}, {"nat_port", "not a domain"}}), "2"},
      {"domain taken", with(validRoom(), {{"protocol", "HTTP"}, {"nat_port", "Taken.Example.com"}}), "2"},
      {"HTTPS without a domain", with(validRoom(), {{"protocol", "HTTPS"}, {"nat_port", ""}}), "2"},
      {"bandwidth mode unknown", with(validRoom(), {{"nat_mbps", "4"}}), "3"},
      {"visibility unknown", with(validRoom(), {{"is_open", "0"}}), "4"},
      {"password too long", with(validRoom(), {{"nat_password", password33.c_str()}}), "4"},
      {"web password on UDP", with(validRoom(), {{"protocol", "UDP"}, {"nat_password", "[HTTP]secret"}}), "4"},
      {"time-out zero", with(validRoom(), {{"safe_time", "[超时=0]"}}), "4"},
      {"time-out too long", with(validRoom(), {{"safe_time", "[超时=3601]"}}), "4"},
      {"time-out at the limit", with(validRoom(), {{"safe_time", "[超时=3600]"}}), nullptr},
      {"firewall mode unknown", with(validRoom(), {{"firewall_mode", "3"}}), "5"},
      {"proxy protocol unknown", with(validRoom(), {{"proxy_protocol", "4"}}), "5"},
      {"encryption unknown", with(validRoom(), {{"safe_encrypt", "0"}}), "5"},
      {"days out of order", with(validRoom(), {{"safe_cycle", "321"}}), "5"},
      {"day twice", with(validRoom(), {{"safe_cycle", "117"}}), "5"},
      {"day eight", with(validRoom(), {{"safe_cycle", "8"}}), "5"},
      {"no days", with(validRoom(), {{"safe_cycle", ""}}), nullptr},
      {"ranges without spaces", with(validRoom(), {{"safe_time", "[超时=30]9:00-12:00/13:00-18:00"}}), "5"},
      {"four ranges",
       with(validRoom(), {{"safe_time", "[超时=30]1:00-2:00 / 3:00-4:00 / 5:00-6:00 / 7:00-8:00"}}), "5"},
      {"hour 25", with(validRoom(), {{"safe_time", "25:00-26:00"}}), "5"},
      {"three ranges", with(validRoom(), {{"safe_time", "[超时=60]9:00-12:00 / 13:00-18:00 / 19:00-23:00"}}),
       nullptr},
      {"device of nobody", with(validRoom(), {{"sn", "0123456789ABCDEF"}}), "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = link->call(c.room);
    ASSERT_TRUE(reply);
    // An accepted row has no section to check, only the result; the server's message is printed if
    // it was refused after all.
    if (!c.page) {
      EXPECT_EQ(str(*reply, "result"), "yes") << str(*reply, "msg");
      continue;
    }
    EXPECT_EQ(str(*reply, "result"), "no");
    // The section is compared as well as the refusal, so a row turned down by some other section's
    // check does not pass by accident.
    EXPECT_EQ(str(*reply, "page"), c.page) << str(*reply, "msg");
    EXPECT_FALSE(str(*reply, "msg").empty());
  }

  // What the service fills in: compression 1 when empty, the lower-case domain, the device.
  const std::string id = saved(*link, with(validRoom(), {{"safe_compress", ""}, {"n_port", "00080"}}));
  const auto room = roomById(*link, id);
  // If the save was refused, id holds the refusal text, no room matches it, and the text is
  // printed here.
  ASSERT_TRUE(room) << id;
  EXPECT_EQ(str(*room, "safe_compress"), "1");
  EXPECT_EQ(str(*room, "n_port"), "80");
  // The domain is changed to lower case when stored, which is also why the mixed-case row above
  // counted as taken.
  const std::string web = saved(*link, with(validRoom(), {{"protocol", "HTTP"}, {"nat_port", "Game.Example.COM"}}));
  EXPECT_EQ(str(*roomById(*link, web), "nat_port"), "game.example.com");
  // A free name under the server's domain when an HTTP room leaves it empty.
  const std::string free = saved(*link, with(validRoom(), {{"protocol", "HTTP"}, {"nat_port", ""}}));
  EXPECT_TRUE(str(*roomById(*link, free), "nat_port").ends_with(".kavrix.test")) << free;
}

// Shrinks the range of server 1 to three ports, so that running out, clashing and reusing a port
// can each be reached with a handful of rooms.
TEST(Rooms, PublicPortsAreChosenInsideTheRangeAndNeverTwice) {
  RunningService svc("127.0.0.124", 30, {"127.0.0.1", "127.0.0.2"});
  // Both ends belong to the range: 20000, 20001 and 20002 can all be given out. The change is made
  // before any room is saved.
  svc.sql("UPDATE servers SET port_range = '20000-20002' WHERE server_id = 1");
  svc.addAccount("pat", "专业版");
  auto link = svc.login("pat");
  ASSERT_TRUE(link);

  std::set<std::string> ports;
  // Each save asks for a random port. A set collapses duplicates, so the comparison after the loop
  // succeeds only if the three rooms received three different ports.
  for (int i = 0; i < 3; ++i) {
    const std::string id = saved(*link, validRoom());
    const auto room = roomById(*link, id);
    ASSERT_TRUE(room) << id;
    ports.insert(str(*room, "nat_port"));
  }
  EXPECT_EQ(ports, (std::set<std::string>{"20000", "20001", "20002"}));

  // With all three TCP ports in use a random choice has nothing left, and the request is refused
  // in the section where the port is set.
  const auto full = link->call(validRoom());
  ASSERT_TRUE(full);
  EXPECT_EQ(str(*full, "result"), "no");
  EXPECT_EQ(str(*full, "page"), "2");
  // UDP ports are a separate set.
  EXPECT_NE(saved(*link, with(validRoom(), {{"protocol", "UDP"}, {"nat_port", "20000"}})).find("refused"), 0u);
  // A cluster room occupies the port on every member, so it meets server 1's rooms.
  const auto clash = link->call(with(validRoom(), {{"nat_type", "2"}, {"nat_server_id", "3"}, {"nat_port", "20001"}}));
  ASSERT_TRUE(clash);
  EXPECT_EQ(str(*clash, "result"), "no");
  EXPECT_EQ(str(*clash, "page"), "2");
  EXPECT_NE(str(*clash, "msg").find("20001"), std::string::npos);
  // Freed by a removal, the port can be chosen again.
  const auto rooms = roomsOf(*link);
  // The first listed room has to be one of the TCP rooms on server 1. Removing the UDP room would
  // free no TCP port and the save below would be refused.
  ASSERT_FALSE(rooms.empty());
  const auto removed = link->call(Json{{"type", "remove_nat"}, {"nat_id", str(rooms[0], "nat_id")}});
  ASSERT_EQ(str(*removed, "result"), "yes");
  // Just one TCP port is free now, so the random choice has a single possible result: the one
  // given up.
  const std::string again = saved(*link, validRoom());
  EXPECT_EQ(str(*roomById(*link, again), "nat_port"), str(rooms[0], "nat_port"));
}

// Separates refusals caused by the plan from those caused by a wrong value, then checks that the
// room limit applies to new rooms and not to edits.
TEST(Rooms, PlanLimitsRoomCountP2PAndAggregatedLinks) {
  RunningService svc("127.0.0.125", 30, {"127.0.0.1", "127.0.0.2"});
  // Switched off here so that P2P is refused whatever the seeded plan allows, and done before the
  // account logs in.
  svc.sql("UPDATE plans SET p2p = 0 WHERE name = '体验版'");
  svc.addAccount("tina");  // 体验版: 2 rooms, no P2P (above), no aggregated links
  auto link = svc.login("tina");
  ASSERT_TRUE(link);

  struct Case {
    const char* what;
    Json room;
  };
  // Both rooms are otherwise valid. The aggregated link points at the cluster, server 3, so the
  // choice of server cannot be the cause of the refusal.
  const Case refusedByPlan[] = {
      {"P2P", with(validRoom(), {{"nat_mode", "2"}})},
      {"aggregated link", with(validRoom(), {{"nat_type", "2"}, {"nat_server_id", "3"}})},
  };
  for (const Case& c : refusedByPlan) {
    SCOPED_TRACE(c.what);
    const auto reply = link->call(c.room);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no");
    EXPECT_EQ(str(*reply, "page"), "2");
    // Section 2 also reports wrong servers and ports, so the message has to mention the plan (套餐)
    // to show that the plan was the reason.
    EXPECT_NE(str(*reply, "msg").find("套餐"), std::string::npos) << str(*reply, "msg");
  }

  // The number is kept for the edit at the end; the next save uses up the second and last room of
  // the plan.
  const std::string first = saved(*link, validRoom());
  ASSERT_EQ(saved(*link, validRoom()).find("refused"), std::string::npos);
  const auto third = link->call(validRoom());
  ASSERT_TRUE(third);
  EXPECT_EQ(str(*third, "result"), "no");
  EXPECT_NE(str(*third, "msg").find("上限"), std::string::npos);
  // No single field is at fault when the limit is reached, so the reply may name no section or the
  // first one.
  EXPECT_TRUE(str(*third, "page").empty() || str(*third, "page") == "1");
  // The refused third room must not have been stored.
  EXPECT_EQ(roomsOf(*link).size(), 2u);
  // Editing at the limit is still allowed.
  Json edit = with(validRoom(), {{"nat_name", "仍可编辑"}});
  // Naming an existing room makes this an edit. The count stays at two, so the limit does not
  // apply and the same number comes back.
  edit["nat_id"] = first;
  EXPECT_EQ(saved(*link, edit), first);
}

// Reads the server list as a client does and then checks that a restriction shown in it is also
// enforced when a room is saved.
TEST(Servers, ListCarriesEveryMemberTheClusterAndThePlanRestriction) {
  RunningService svc("127.0.0.126", 30, {"127.0.0.1", "127.0.0.2"});
  // Plans are separated by "|". The account below gets the default plan, which is not in this
  // list.
  svc.sql("UPDATE servers SET need_group = '标准版|专业版' WHERE server_id = 2");
  svc.addAccount("sam");
  auto link = svc.login("sam");
  ASSERT_TRUE(link);
  const auto reply = link->call(Json{{"type", "get_server_info"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(str(*reply, "result"), "yes");
  const auto servers = kx::json::splitRecords(str(*reply, "text"));
  // Two edge servers plus the cluster formed from them.
  ASSERT_EQ(servers.size(), 3u);
  const char* const members[] = {"server_id", "server_name", "server_ip", "server_port", "protocol",
                                 "multi_id", "status", "heartbeat_status", "need_group", "mbps",
                                 "port_range", "freedomain", "night_flow", "day_flow"};
  // Numeric members such as server_port and mbps must arrive as text too, unlike nat_id in the
  // room listing.
  for (const Json& s : servers)
    for (const char* m : members) EXPECT_TRUE(s.contains(m) && s.at(m).is_string()) << m;
  EXPECT_EQ(str(servers[0], "server_ip"), "127.0.0.1");
  // An empty multi_id marks a single server. The cluster's own entry lists its members, as "1|2"
  // does for servers 1 and 2.
  EXPECT_EQ(str(servers[0], "multi_id"), "");
  EXPECT_EQ(str(servers[0], "status"), "true");
  EXPECT_EQ(str(servers[0], "heartbeat_status"), "正常");
  EXPECT_EQ(str(servers[1], "need_group"), "标准版|专业版");
  EXPECT_EQ(str(servers[2], "multi_id"), str(servers[0], "server_id") + "|" + str(servers[1], "server_id"));

  // The 体验版 account may not put a room on server 2; the cluster is a different server.
  const auto refused = link->call(with(validRoom(), {{"nat_server_id", "2"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "result"), "no");
  EXPECT_EQ(str(*refused, "page"), "2");
}

// Builds a database in an earlier layout by hand, then opens it twice with the current store: the
// first run has to upgrade and fill it, the second must change nothing more.
TEST(Store, UpgradesAnOlderDatabaseAndSeedsOnlyOnce) {
  // The process id in the name keeps test runs at the same time from sharing a file; the removal
  // clears what an aborted run with the same id left behind.
  const auto file = std::filesystem::temp_directory_path() / ("kx-upgrade-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(file);
  {
    // The shape of a database written before rooms existed: seeded, no servers.
    db::Database old(file, true);
    // What is absent matters here: there is no table for rooms, servers has no heartbeat column
    // and devices none for the last login. The seeded mark is set although servers is empty, so
    // the nodes must be added without seeding everything again. The enclosing block closes this
    // connection before the store opens the file.
    old.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "INSERT INTO meta VALUES('seeded', '2026-01-01 00:00:00');"
             "CREATE TABLE devices(id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, "
             "sn TEXT NOT NULL UNIQUE, sn_name TEXT NOT NULL, created TEXT NOT NULL);"
             "INSERT INTO devices(account_id, sn, sn_name, created) VALUES(1, 'ABCDEF0123456789', '旧设备', 'x');"
             "CREATE TABLE servers(server_id INTEGER PRIMARY KEY AUTOINCREMENT, server_name TEXT NOT NULL, "
             "server_ip TEXT NOT NULL, server_port INTEGER NOT NULL DEFAULT 1124, protocol TEXT NOT NULL DEFAULT "
             "'TCP|UDP|HTTP|HTTPS', multi_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'true', "
             "need_group TEXT NOT NULL DEFAULT '', mbps INTEGER NOT NULL DEFAULT 1000, port_range TEXT NOT NULL "
             "DEFAULT '10000-60000', freedomain TEXT NOT NULL DEFAULT '', night_flow TEXT NOT NULL DEFAULT '100', "
             "day_flow TEXT NOT NULL DEFAULT '100');"
             "CREATE TABLE templates(template_id INTEGER PRIMARY KEY, template_name TEXT NOT NULL, "
             "template_img_url TEXT NOT NULL DEFAULT '', template_protocol TEXT NOT NULL, template_n_ip TEXT NOT "
             "NULL DEFAULT '127.0.0.1', template_n_port TEXT NOT NULL, template_nat_port TEXT NOT NULL DEFAULT '');"
             "INSERT INTO templates(template_id, template_name, template_protocol, template_n_port) "
             "VALUES(10001, '远程桌面', 'TCP', '3389');");
  }
  // The store is closed at the end of each pass. The second pass therefore opens the upgraded file
  // from disk and must find the same three servers, not six.
  for (int run = 0; run < 2; ++run) {
    db::Store store(file);
    // Two nodes yield three entries, because a cluster joining them is created as well; its
    // multi_id "1|2" is checked below.
    store.initialize({{"节点 1", "127.0.0.9", ""}, {"节点 2", "127.0.0.10", ""}});
    const auto servers = store.servers();
    ASSERT_EQ(servers.size(), 3u) << "run " << run;
    EXPECT_EQ(servers[0].heartbeatStatus, "正常");
    EXPECT_EQ(servers[2].multiId, "1|2");
    const auto device = store.deviceBySn("ABCDEF0123456789");
    ASSERT_TRUE(device);
    // A device from before the upgrade has no recorded login and reads as empty text.
    EXPECT_EQ(device->lastLogin, "");
    EXPECT_EQ(store.templates().size(), 1u);  // an old database keeps its own templates
    // The row was inserted without a public port and so got the column's empty default. Reading
    // "0" here shows that the upgrade turned it into the value for a random port.
    EXPECT_EQ(store.templates()[0].natPort, "0");
    // Succeeds only if the upgrade created storage for rooms, which the old file did not have.
    EXPECT_TRUE(store.rooms(1).empty());
  }
  std::filesystem::remove(file);
}

// Follows the client's path: read the list, build each picture's address from template_img_url and
// the name, then fetch it over HTTP.
TEST(Templates, ListedInOrderWithPicturesServedOverHttp) {
  RunningService svc("127.0.0.127");
  svc.addAccount("tom");
  auto link = svc.login("tom");
  ASSERT_TRUE(link);
  const auto reply = link->call(Json{{"type", "get_template_info"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(str(*reply, "result"), "yes");
  const auto templates = kx::json::splitRecords(str(*reply, "text"));
  ASSERT_GE(templates.size(), 7u);  // three pages in the editor
  // The listing gives the same folder address for each template, without a file name. The client
  // appends the template's name and .png itself.
  const std::string base = "http://127.0.0.127:" + std::to_string(svc.httpPort) + "/template/";
  std::set<std::string> protocols;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    // Numbers run from 10001 without gaps in list order, so the entry at index 3 must be 10004.
    EXPECT_EQ(str(templates[i], "template_id"), std::to_string(10001 + i));
    EXPECT_EQ(str(templates[i], "template_img_url"), base);
    protocols.insert(str(templates[i], "template_protocol"));
  }
  EXPECT_TRUE(protocols.count("TCP") && protocols.count("UDP") && protocols.count("HTTP"));

  httplib::Client http("127.0.0.127", svc.httpPort);
  http.set_connection_timeout(5);
  http.set_read_timeout(10);
  http.set_url_encode(false);  // the paths below go out exactly as written
  // The eight bytes each PNG file begins with. Comparing them shows that a real picture came back
  // and not an error page with the right content type.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const Json& t : templates) {
    const std::string name = str(t, "template_name");
    SCOPED_TRACE(name);
    // Encoded by hand because the client's own encoding is switched off above; otherwise the
    // Chinese names would go out as raw bytes.
    const auto res = http.Get("/template/" + codec::urlEncode(name) + ".png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // 51200 is 50 * 1024, and the picture has to be larger than that.
    EXPECT_GT(res->body.size(), 51200u);
    EXPECT_EQ(res->body.substr(0, 8), png);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  }
  // The client's second try sends the name as it is.
  const auto raw = http.Get("/template/远程桌面.png");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_GT(raw->body.size(), 51200u);

  // Covers plain and percent-encoded ways out of the picture folder, an unknown and an empty name,
  // and addresses outside /template/. The name 远程桌面 without .png is refused although its picture
  // was served just above.
  const char* const missing[] = {
      "/template/../service.json",
      "/template/..%2Fservice.json",
      "/template/%2e%2e%2fkavrix.db.png",
      "/template/../../etc/passwd.png",
      "/template/不存在的模版.png",
      "/template/.png",
      "/template/远程桌面",
      "/service.json",
      "/",
  };
  for (const char* path : missing) {
    const auto res = http.Get(path);
    // A reply must arrive for each path. The 404 has to be the server's answer, not a connection
    // that was cut off.
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

}  // namespace
}  // namespace kx::service::test
