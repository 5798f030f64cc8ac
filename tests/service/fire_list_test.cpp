// The black and white lists of a room at the service: get_fire_list, save_fire_list and
// remove_fire_list with the reply shapes the list page reads, owner only, validation of every
// entry, and the cap per room and kind.
#include "harness.h"

#include <gtest/gtest.h>

namespace kx::service::test {
namespace {

using kx::json::str;

// The fixture starts a service with two accounts and one room of the owner's, and the tests then
// drive that room's lists through either account. The constructor stores the room's nat_id, which
// every later request names, so the second account always aims at a room it does not own. A call
// without an answer becomes an empty object and so fails whichever "yes" or "no" the test expects.
// Each test passes its own loopback address and starts with empty lists.
struct ListFixture {
  explicit ListFixture(const std::string& host, const char* firewallMode = "1") : svc(host) {
    svc.addAccount("owner");
    svc.addAccount("mallory");
    owner = svc.login("owner");
    mallory = svc.login("mallory");
    // The constructor throws because gtest's fatal assertions cannot be used in one, and no test
    // could go on without both logins and the room.
    if (!owner || !mallory) throw std::runtime_error("login");
    const Json room{{"type", "save_nat_info"}, {"nat_id", "0"},         {"nat_name", "名单测试"},
                    {"protocol", "TCP"},       {"n_ip", "127.0.0.1"},   {"n_port", "22"},
                    {"nat_mode", "1"},         {"nat_type", "1"},       {"nat_server_id", "1"},
                    {"nat_port", "0"},         {"nat_mbps", "1"},       {"is_open", "1"},
                    {"nat_password", ""},      {"proxy_protocol", "1"}, {"firewall_mode", firewallMode},
                    {"safe_cycle", "1234567"}, {"safe_encrypt", "1"},   {"safe_time", ""},
                    {"safe_compress", "1"},    {"sn", ""}};
    const auto reply = owner->call(room);
    if (!reply || str(*reply, "result") != "yes") throw std::runtime_error("room");
    natId = str(*reply, "nat_id");
  }

  // An empty lid adds an entry and a filled one edits the entry it names. The calling link is a
  // parameter so that both accounts can send the same request.
  Json save(ClientLink& who, const std::string& mode, const std::string& lid, const std::string& info,
            const std::string& remark = "备注") {
    return who.call(Json{{"type", "save_fire_list"}, {"mode", mode}, {"lid", lid}, {"remark", remark},
                         {"info", info}, {"nat_id", natId}})
        .value_or(Json::object());
  }
  Json remove(ClientLink& who, const std::string& mode, const std::string& lid) {
    return who.call(Json{{"type", "remove_fire_list"}, {"mode", mode}, {"lid", lid}, {"nat_id", natId}})
        .value_or(Json::object());
  }
  Json get(ClientLink& who, const std::string& mode) {
    return who.call(Json{{"type", "get_fire_list"}, {"nat_id", natId}, {"mode", mode}}).value_or(Json::object());
  }
  // Always reads as the owner, so it shows the true state even after the other account's attempts.
  std::vector<Json> entries(const std::string& mode) { return kx::json::splitRecords(str(get(*owner, mode), "text")); }

  // Declared before the links because members are destroyed in reverse order: the links stop first
  // and the server after them.
  RunningService svc;
  std::unique_ptr<ClientLink> owner, mallory;
  std::string natId;
};

TEST(FireLists, OwnerAddsEditsAndRemovesEntriesOfEachKind) {
  ListFixture f("127.0.0.201");
  const Json added = f.save(*f.owner, "black", "", "127.0.5.*", "扫描器");
  ASSERT_EQ(str(added, "result"), "yes") << str(added, "msg");
  // The page reloads the list named by the reply.
  EXPECT_EQ(str(added, "nat_id"), f.natId);
  EXPECT_EQ(str(added, "mode"), "black");
  // Besides addresses and patterns such as "127.0.5.*", an entry may be the name of a region.
  ASSERT_EQ(str(f.save(*f.owner, "white", "", "浙江"), "result"), "yes");

  const Json listed = f.get(*f.owner, "black");
  EXPECT_EQ(str(listed, "result"), "yes");
  EXPECT_EQ(str(listed, "mode"), "black");
  auto black = kx::json::splitRecords(str(listed, "text"));
  ASSERT_EQ(black.size(), 1u);
  const std::string lid = str(black[0], "lid");
  EXPECT_FALSE(lid.empty());
  EXPECT_EQ(str(black[0], "remark"), "扫描器");
  EXPECT_EQ(str(black[0], "info"), "127.0.5.*");
  // The time differs on each run, so only its width of 19 characters is checked.
  EXPECT_EQ(str(black[0], "time").size(), std::string("2026-01-01 00:00:00").size()) << str(black[0], "time");
  const auto white = f.entries("white");
  ASSERT_EQ(white.size(), 1u);
  EXPECT_EQ(str(white[0], "info"), "浙江");

  // An edit keeps the entry's lid; an edit under the other kind finds nothing.
  ASSERT_EQ(str(f.save(*f.owner, "black", lid, " 127.0.6.1 ", "改过"), "result"), "yes");
  black = f.entries("black");
  ASSERT_EQ(black.size(), 1u);
  EXPECT_EQ(str(black[0], "lid"), lid);
  // The blanks around the address in the edit are gone: entries are trimmed before they are
  // stored.
  EXPECT_EQ(str(black[0], "info"), "127.0.6.1");
  EXPECT_EQ(str(black[0], "remark"), "改过");
  // The lid exists but belongs to the black list, so the mode has to match as well as the number.
  EXPECT_EQ(str(f.save(*f.owner, "white", lid, "127.0.6.2"), "result"), "no");
  EXPECT_EQ(str(f.remove(*f.owner, "white", lid), "result"), "no");

  const Json removed = f.remove(*f.owner, "black", lid);
  EXPECT_EQ(str(removed, "result"), "yes");
  EXPECT_EQ(str(removed, "nat_id"), f.natId);
  EXPECT_EQ(str(removed, "mode"), "black");
  EXPECT_TRUE(f.entries("black").empty());
  EXPECT_EQ(str(f.get(*f.owner, "black"), "text"), "");
  EXPECT_EQ(str(f.remove(*f.owner, "black", lid), "result"), "no") << "already gone";
}

TEST(FireLists, OnlyTheRoomsOwnerReadsOrChangesItsLists) {
  ListFixture f("127.0.0.202");
  ASSERT_EQ(str(f.save(*f.owner, "black", "", "127.0.5.1"), "result"), "yes");
  // The owner looks up a real lid, so the refusals below come from who is asking and not from an
  // unknown entry.
  const std::string lid = str(f.entries("black").at(0), "lid");

  const Json read = f.get(*f.mallory, "black");
  EXPECT_EQ(str(read, "result"), "no");
  // A refused listing gives its reason in text, where the entries would otherwise be; refused
  // saves use msg.
  EXPECT_EQ(str(read, "text"), "房间不存在或已被删除");
  EXPECT_EQ(str(read, "text").find("127.0.5.1"), std::string::npos);
  EXPECT_EQ(str(f.save(*f.mallory, "black", "", "127.0.5.2"), "result"), "no");
  EXPECT_EQ(str(f.save(*f.mallory, "black", lid, "127.0.5.3"), "result"), "no");
  EXPECT_EQ(str(f.remove(*f.mallory, "black", lid), "result"), "no");
  const auto after = f.entries("black");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(str(after[0], "info"), "127.0.5.1");
}

TEST(FireLists, EveryRefusalSaysWhyAndChangesNothing) {
  ListFixture f("127.0.0.203");
  // This entry is what the duplicate case collides with, and it is the single one still counted at
  // the end.
  ASSERT_EQ(str(f.save(*f.owner, "black", "", "127.0.5.1"), "result"), "yes");
  struct Case {
    const char* what;
    std::string mode, lid, info, remark, msg;
  };
  // Each case is wrong in one field only, so the message can be tied to that field. The long
  // remark has 65 characters, one over the limit.
  const Case cases[] = {
      {"empty info", "black", "", "", "r", "信息不能为空"},
      {"bad address", "black", "", "127.0.0.300", "r", "IP 格式不正确"},
      {"two regions", "black", "", "浙江，上海", "r", "1 条记录只能写一个 IP 或地区名字"},
      {"same entry twice", "black", "", "127.0.5.1", "r", "127.0.5.1 已在黑名单中"},
      {"long remark", "black", "", "127.0.5.2", std::string(65, 'x'), "备注不能超过 64 个字符"},
      {"remark with a line break", "black", "", "127.0.5.2", "a\nb", "备注不能包含换行或控制字符"},
      {"unknown kind", "grey", "", "127.0.5.2", "r", "名单类型不正确"},
      {"unknown lid", "black", "999999", "127.0.5.2", "r", "记录不存在或已被删除"},
      {"lid not a number", "black", "1 OR 1=1", "127.0.5.2", "r", "记录不存在或已被删除"},
  };
  for (const Case& c : cases) {
    const Json reply = f.save(*f.owner, c.mode, c.lid, c.info, c.remark);
    EXPECT_EQ(str(reply, "result"), "no") << c.what;
    // Only part of the message is looked for, so the service may put other words around the
    // reason.
    EXPECT_NE(str(reply, "msg").find(c.msg), std::string::npos) << c.what << ": " << str(reply, "msg");
  }
  EXPECT_EQ(f.entries("black").size(), 1u);
  // A remark of 64 Chinese characters is within the limit: characters are counted, not bytes.
  std::string remark;
  // Each of these characters takes three bytes in UTF-8, so the remark is 64 characters but 192
  // bytes, and a limit on bytes would refuse it.
  for (int i = 0; i < 64; ++i) remark += "备";
  EXPECT_EQ(str(f.save(*f.owner, "black", "", "127.0.5.9", remark), "result"), "yes");
}

TEST(FireLists, TwoHundredEntriesPerRoomAndKind) {
  ListFixture f("127.0.0.204");
  std::string sql = "INSERT INTO fire_lists(nat_id, mode, remark, info, time) VALUES";
  for (int i = 0; i < 200; ++i)
    sql += std::string(i ? "," : "") + "(" + f.natId + ", 'black', '', '10.0." + std::to_string(i) + ".1', '')";
  f.svc.sql(sql);
  const Json full = f.save(*f.owner, "black", "", "127.0.5.1");
  EXPECT_EQ(str(full, "result"), "no");
  EXPECT_NE(str(full, "msg").find("最多 200 条"), std::string::npos) << str(full, "msg");
  // A full list can still be edited, and the other kind has its own 200.
  const std::string lid = str(f.entries("black").at(0), "lid");
  // The address that was just refused as a new entry is accepted as an edit, because the count
  // stays at 200.
  EXPECT_EQ(str(f.save(*f.owner, "black", lid, "127.0.5.1"), "result"), "yes");
  EXPECT_EQ(str(f.save(*f.owner, "white", "", "127.0.5.1"), "result"), "yes");
  EXPECT_EQ(f.entries("black").size(), 200u);
}

TEST(FireLists, RemovingTheLastWhiteEntryOfAWhiteListRoomWarnsThatNobodyGetsIn) {
  // The room is created with firewall_mode "2" instead of the fixture's usual "1", since the
  // warning concerns rooms that admit only listed visitors.
  ListFixture f("127.0.0.205", "2");
  ASSERT_EQ(str(f.save(*f.owner, "white", "", "127.0.5.1"), "result"), "yes");
  ASSERT_EQ(str(f.save(*f.owner, "white", "", "127.0.5.2"), "result"), "yes");
  const auto entries = f.entries("white");
  ASSERT_EQ(entries.size(), 2u);
  // The exact text shows that no warning is added while another white entry remains.
  EXPECT_EQ(str(f.remove(*f.owner, "white", str(entries[0], "lid")), "msg"), "删除成功");
  const Json last = f.remove(*f.owner, "white", str(entries[1], "lid"));
  EXPECT_EQ(str(last, "result"), "yes");
  EXPECT_NE(str(last, "msg").find("所有访问都会被拦截"), std::string::npos) << str(last, "msg");
}

TEST(FireLists, ARemovedRoomTakesItsListsWithIt) {
  ListFixture f("127.0.0.206");
  ASSERT_EQ(str(f.save(*f.owner, "black", "", "127.0.5.1"), "result"), "yes");
  ASSERT_EQ(str(f.owner->call(Json{{"type", "remove_nat"}, {"nat_id", f.natId}}).value_or(Json::object()), "result"), "yes");
  // The entry went with the room: its row no longer stands in the way of the room's number.
  f.svc.sql("INSERT INTO rooms(nat_id, account_id, sn, uid_rand) SELECT " + f.natId +
            ", id, 'x', '1' FROM accounts WHERE name = 'owner'");
  // The room was put back by hand under the same number, so any entry that had outlived the old
  // room would turn up in this listing.
  const Json listed = f.get(*f.owner, "black");
  EXPECT_EQ(str(listed, "result"), "yes");
  EXPECT_EQ(str(listed, "text"), "");
}

}  // namespace
}  // namespace kx::service::test
