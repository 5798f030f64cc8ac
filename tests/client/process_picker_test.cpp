// The local process picker: the rows it builds from the system's endpoint tables, its sorting
// and choosing; once with a table double, once with listeners this test opens.
#include "client/rooms/process_picker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kx::client {
namespace {

using platform::SocketRow;

// Stands in for the system: a test fills tcp and udp before open, and the table calls hand out
// copies, so the order in which rows are put in is the order in which the picker finds them.
class TablePlatform : public platform::Platform {
public:
  std::vector<int> stopTunnelProgram(const std::filesystem::path&) override { return {}; }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
  std::string processName(long pid) override {
    switch (pid) {
      case 10: return "nginx";
      case 11: return "sshd";
      case 12: return "Apache";
      case 13: return "mysqld";
      default: return {};
    }
  }
  std::vector<SocketRow> tcpTable() override { return tcp; }
  std::vector<SocketRow> udpTable() override { return udp; }
  std::vector<SocketRow> tcp, udp;
};

SocketRow row(std::array<std::uint8_t, 4> a, std::uint16_t port, int state, long pid) { return {a, port, state, pid}; }

std::vector<std::string> ports(const ProcessPickerView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.rows) out.push_back(r.port);
  return out;
}

TEST(ProcessPicker, BuildsOneRowPerListeningPortSortedByPort) {
  TablePlatform p;
  // Seven rows go in and three come out: the second 8080, the established connection, the nameless
  // pid 99 and port 0 are dropped.
  p.tcp = {
      row({0, 0, 0, 0}, 8080, platform::kTcpListen, 10),
      row({127, 0, 0, 1}, 22, platform::kTcpListen, 11),
      row({192, 168, 1, 5}, 8080, platform::kTcpListen, 12),  // same port: the first found stays
      row({127, 0, 0, 1}, 3306, platform::kTcpEstablished, 13),  // not a listener
      row({127, 0, 0, 1}, 443, platform::kTcpListen, 99),       // no name: left out
      row({127, 0, 0, 1}, 0, platform::kTcpListen, 12),         // port 0: left out
      row({10, 0, 0, 2}, 10000, platform::kTcpListen, 12),
  };
  ProcessPicker picker(p);
  std::vector<std::string> captions;
  picker.setOnCaption([&](const std::string& c) { captions.push_back(c); });
  ASSERT_TRUE(picker.open("HTTPS"));
  picker.waitIdle();
  const auto v = picker.view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_FALSE(v.loading);
  // The protocol stands in the title as it was passed, though HTTPS lists the TCP table, and the
  // count is that of the rows kept, 3, not of the 7 in the table.
  EXPECT_EQ(v.title, "选择本机进程，HTTPS 协议，3 个");
  const std::vector<PickerRow> expected = {
      {"sshd", "127.0.0.1", "22", 'S' - 96},
      {"nginx", "127.0.0.1", "8080", 'N' - 96},
      {"Apache", "10.0.0.2", "10000", 'A' - 96},
  };
  EXPECT_EQ(v.rows, expected);
  EXPECT_EQ(captions, (std::vector<std::string>{"获取进程中...", "选择本机进程"}));
}

TEST(ProcessPicker, UdpTakesEveryEndpointAndSortsByNameOrPort) {
  TablePlatform p;
  // This listener must not show up: reading the TCP table for UDP would bring port 1 into the
  // list.
  p.tcp = {row({0, 0, 0, 0}, 1, platform::kTcpListen, 10)};
  p.udp = {row({0, 0, 0, 0}, 5353, 0, 13), row({0, 0, 0, 0}, 53, 0, 11), row({127, 0, 0, 1}, 900, 0, 12)};
  ProcessPicker picker(p);
  ASSERT_TRUE(picker.open("UDP"));
  picker.waitIdle();
  EXPECT_EQ(picker.view().get().title, "选择本机进程，UDP 协议，3 个");
  EXPECT_EQ(ports(picker.view().get()), (std::vector<std::string>{"53", "900", "5353"}));
  picker.sortByName();  // Apache, mysqld, sshd
  // The keys rise from A (65 - 96 = -31) over M (-19) to S (-13), which puts port 900 first.
  EXPECT_EQ(ports(picker.view().get()), (std::vector<std::string>{"900", "5353", "53"}));
  picker.sortByPort();  // numeric, not text order
  EXPECT_EQ(ports(picker.view().get()), (std::vector<std::string>{"53", "900", "5353"}));
}

TEST(ProcessPicker, ChoosingHandsOverAddressAndPortAndHides) {
  TablePlatform p;
  p.tcp = {row({0, 0, 0, 0}, 8080, platform::kTcpListen, 10)};
  ProcessPicker picker(p);
  std::vector<std::pair<std::string, std::string>> chosen;
  picker.setOnChoose([&](const std::string& ip, const std::string& port) { chosen.emplace_back(ip, port); });
  ASSERT_TRUE(picker.open("TCP"));
  picker.waitIdle();
  // Indexes count from 0, so with one row 1 is already past the end; neither call may reach the
  // handler or hide the picker.
  picker.choose(1);   // outside the rows: nothing
  picker.choose(-1);
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(picker.view().get().visible);
  picker.choose(0);
  EXPECT_EQ(chosen, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "8080"}}));
  EXPECT_FALSE(picker.view().get().visible);
}

TEST(ProcessPicker, EmptyTableCountsZero) {
  TablePlatform p;
  ProcessPicker picker(p);
  ASSERT_TRUE(picker.open("TCP"));
  picker.waitIdle();
  EXPECT_EQ(picker.view().get().title, "选择本机进程，TCP 协议，0 个");
  EXPECT_TRUE(picker.view().get().rows.empty());
}

TEST(ProcessPicker, NameKeyIsTheUpperCasedFirstCharacter) {
  EXPECT_EQ(pickerNameKey("nginx"), 'N' - 96);
  EXPECT_EQ(pickerNameKey("Nginx"), 'N' - 96);
  EXPECT_EQ(pickerNameKey("7zip"), '7' - 96);
  EXPECT_EQ(pickerNameKey(""), 0);
  // The byte counts as unsigned, giving 183 - 96 = 87. In UTF-8 the character begins with E6,
  // which would give 134, so the key needs the GBK form of the name.
  EXPECT_EQ(pickerNameKey("服务"), 0xB7 - 96);  // first GBK byte of 服 (B7 FE)
}

TEST(ProcessPicker, TcpStateNames) {
  // States 1 to 12 have names; a number on either side, such as 0, 13 or -1, comes back as its
  // digits.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "已关闭"}, {2, "正在监听"}, {3, "同步发送"}, {4, "同步接收"}, {5, "已建立"}, {6, "FIN_WAIT1"},
      {7, "FIN_WAIT2"}, {8, "关闭等待"}, {9, "正在关闭"}, {10, "最后确认"}, {11, "延时等待"}, {12, "删除"},
      {0, "0"}, {13, "13"}, {-1, "-1"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(tcpStateName(state), name) << state;
}

// Listeners of this process, found through the real tables.
int listenOn(int type, const char* address, std::uint16_t port, std::uint16_t* bound = nullptr) {
  // The caller owns the returned descriptor and closes it; -1 means that the socket, the bind or
  // the listen failed, and then nothing is left open.
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  // With port 0 the system picks the port during bind, and the local address still holds 0 until
  // getsockname fills in the real one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// The pointer leads into v.rows, so it has to be looked up again once v is assigned anew; nullptr
// means that no row has the port.
const PickerRow* findPort(const ProcessPickerView& v, std::uint16_t port) {
  auto it = std::find_if(v.rows.begin(), v.rows.end(), [&](const PickerRow& r) { return r.port == std::to_string(port); });
  return it == v.rows.end() ? nullptr : &*it;
}

TEST(ProcessPicker, ListsThisProcessesOwnListeners) {
  auto platform = platform::makePlatform();
  std::uint16_t anyPort = 0, sharedPort = 0, udpPort = 0;
  const int any = listenOn(SOCK_STREAM, "0.0.0.0", 0, &anyPort);
  const int first = listenOn(SOCK_STREAM, "127.0.0.2", 0, &sharedPort);
  // Takes the port of the socket before it on another loopback address, so both binds can succeed
  // and the table has two rows for one port, of which the list keeps one.
  const int second = listenOn(SOCK_STREAM, "127.0.0.3", sharedPort);
  const int udp = listenOn(SOCK_DGRAM, "0.0.0.0", 0, &udpPort);
  ASSERT_GE(any, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_GE(udp, 0);
  const std::string me = platform->processName(::getpid());

  ProcessPicker picker(*platform);
  ASSERT_TRUE(picker.open("TCP"));
  picker.waitIdle();
  auto v = picker.view().get();
  const PickerRow* r = findPort(v, anyPort);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ip, "127.0.0.1");
  EXPECT_EQ(r->name, me);
  EXPECT_EQ(std::count_if(v.rows.begin(), v.rows.end(), [&](const PickerRow& x) { return x.port == std::to_string(sharedPort); }), 1);
  // TCP and UDP number their ports separately, so the UDP socket may have got the number of the
  // wildcard TCP one, and a hit is then that listener's row.
  EXPECT_EQ(findPort(v, udpPort) == nullptr || udpPort == anyPort, true);
  EXPECT_TRUE(std::is_sorted(v.rows.begin(), v.rows.end(), [](const PickerRow& a, const PickerRow& b) {
    return std::stol(a.port) < std::stol(b.port);
  }));

  ASSERT_TRUE(picker.open("UDP"));
  picker.waitIdle();
  v = picker.view().get();
  r = findPort(v, udpPort);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ip, "127.0.0.1");
  EXPECT_EQ(r->name, me);
  for (int fd : {any, first, second, udp}) ::close(fd);
}

}  // namespace
}  // namespace kx::client
