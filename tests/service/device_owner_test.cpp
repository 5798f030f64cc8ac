// One account never sees or changes another's devices: renaming, removing, forcing offline and
// naming a stranger's device as the heir of the rooms are refused, with the answer an unknown
// code gets, and leave the owner's devices, rooms and logins as they were.
#include "harness.h"

#include <gtest/gtest.h>

namespace kx::service::test {
namespace {

using kx::json::str;

// Two accounts log in twice each, dora files a room on her second device, and otto then aims
// device requests at her codes. Both accounts are read back only after the last attempt, so the
// closing checks cover what all the refused requests together left behind. Otto's second device
// serves as one he could rightly remove, which leaves the foreign heir as the only thing wrong
// with that request.
TEST(Devices, AnotherAccountsDevicesAreOutOfReach) {
  RunningService svc("127.0.0.135");
  svc.addAccount("dora", "标准版");
  svc.addAccount("otto", "标准版");
  auto doraA = svc.login("dora");
  auto doraB = svc.login("dora");
  auto otto = svc.login("otto");
  auto ottoB = svc.login("otto");
  ASSERT_TRUE(doraA && doraB && otto && ottoB);
  const std::string a = doraA->identity.deviceCode, b = doraB->identity.deviceCode;
  const std::string mine = otto->identity.deviceCode, mineToo = ottoB->identity.deviceCode;
  const Json room{{"type", "save_nat_info"}, {"nat_id", "0"},       {"nat_name", "书房的房间"}, {"protocol", "TCP"},
                  {"n_ip", "127.0.0.1"},     {"n_port", "22"},      {"nat_mode", "1"},        {"nat_type", "1"},
                  {"nat_server_id", "1"},    {"nat_port", "0"},     {"nat_mbps", "1"},        {"is_open", "1"},
                  {"nat_password", ""},      {"proxy_protocol", "1"}, {"firewall_mode", "1"}, {"safe_cycle", "1234567"},
                  {"safe_encrypt", "1"},     {"safe_time", ""},     {"safe_compress", "1"},   {"sn", b}};
  // The room goes on b, the device most of the attempts aim at, so a removal or kick that got
  // through would show in its sn or its status.
  const auto saved = doraA->call(room);
  ASSERT_TRUE(saved);
  ASSERT_EQ(str(*saved, "result"), "yes") << str(*saved, "msg");

  // The answer for a code nobody holds is taken from the service itself and compared word for word
  // in the loop. A different text would tell otto that a code exists in some other account.
  const auto unknown = otto->call(Json{{"type", "kick_sn"}, {"sn", "NOSUCHDEVICE"}});
  ASSERT_TRUE(unknown);
  const std::string unknownMsg = str(*unknown, "msg");
  const Json attempts[] = {
      Json{{"type", "save_sn"}, {"sn", b}, {"sn_name", "归我了"}},
      Json{{"type", "remove_sn"}, {"sn", b}, {"new_sn", mine}},
      Json{{"type", "kick_sn"}, {"sn", b}},
      Json{{"type", "kick_sn"}, {"sn", a}},
  };
  for (const Json& r : attempts) {
    SCOPED_TRACE(kx::json::write(r));
    const auto reply = otto->call(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no");
    EXPECT_EQ(str(*reply, "msg"), unknownMsg) << "a stranger's code reads as no code at all";
  }
  // Nor may a stranger's device inherit one's own rooms.
  const auto heir = otto->call(Json{{"type", "remove_sn"}, {"sn", mineToo}, {"new_sn", a}});
  ASSERT_TRUE(heir);
  EXPECT_EQ(str(*heir, "result"), "no");

  const auto devices = doraA->call(Json{{"type", "get_sn_info"}});
  ASSERT_TRUE(devices);
  const auto list = kx::json::splitRecords(str(*devices, "text"));
  ASSERT_EQ(list.size(), 2u);
  for (const Json& d : list) EXPECT_NE(str(d, "sn_name"), "归我了");
  // Asking through doraB also tests its login: had a kick or removal worked, this call would come
  // back "no".
  const auto rooms = doraB->call(Json{{"type", "get_nat_info"}});
  ASSERT_TRUE(rooms);
  ASSERT_EQ(str(*rooms, "result"), "yes") << "dora's second device is still logged in";
  const auto roomList = kx::json::splitRecords(str(*rooms, "text"));
  ASSERT_EQ(roomList.size(), 1u);
  EXPECT_EQ(str(roomList[0], "sn"), b);
  // A kick that worked would have turned this status into "已停止".
  EXPECT_EQ(str(roomList[0], "status"), "正常");
  const auto ottoDevices = otto->call(Json{{"type", "get_sn_info"}});
  ASSERT_TRUE(ottoDevices);
  EXPECT_EQ(str(*ottoDevices, "text").find(a), std::string::npos);
  EXPECT_EQ(str(*ottoDevices, "text").find(b), std::string::npos);
}

}  // namespace
}  // namespace kx::service::test
