// The room list of the main window: paging the cards, the data monitor's pass, and the live
// statuses of the latency monitor against real local listeners.
#include "rooms_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kx::client {
namespace {

using testing::joinRecords;
using testing::roomJson;

/// A TCP listener on a loopback address; the port is free once the object is gone.
class Listener {
public:
  explicit Listener(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // The zeroed port lets the system choose one. The system also completes connections from the
    // backlog, so a probe succeeds without an accept. EXPECT is used because the ASSERT macros
    // cannot stand in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

private:
  int fd_ = -1;
  int port_ = 0;
};

class RoomsPageTest : public testing::RoomsFixture {
protected:
  void SetUp() override {
    RoomsFixture::SetUp();
    rooms_ = makeRooms();
    // The address is the one the latency test listens on, so server 1 can be reached there at the
    // listener's port.
    rooms_->stores().storeServer({.id = "1", .name = "华东", .address = "127.0.4.90"});
    rooms_->page().setDeviceLabels(ownCode_, "本机电脑", "");
  }
  void setRooms(int count, const std::string& sn) {
    std::vector<json::Json> items;
    // Numbers count from 1 in list order, so with five cards a page nat_id 6 opens page 2 and 11
    // opens page 3.
    for (int i = 1; i <= count; ++i) items.push_back(roomJson(std::to_string(i), sn));
    rooms_->stores().setRoomListText(joinRecords(items));
  }
  // Page changes and new statuses reach the cards in a data pass, so the tests read the view after
  // one.
  RoomsPageView pass() {
    rooms_->page().dataPass();
    return rooms_->page().view().get();
  }
  std::unique_ptr<HostedRooms> rooms_;
};

TEST_F(RoomsPageTest, ElevenRoomsMakeThreePagesAndPageThreeShowsOneCard) {
  setRooms(11, ownCode_);
  auto v = pass();
  // 11 rooms at five cards a page give pages of 5, 5 and 1. The 10 is the account's room limit,
  // which the count may exceed.
  EXPECT_EQ(v.quickCreateCaption, "快速创建房间 ( 11 / 10 )");
  EXPECT_EQ(v.pageLabel, "1 / 3");
  EXPECT_FALSE(v.loadingShown);
  EXPECT_TRUE(v.cards[4].shown);
  EXPECT_EQ(v.cards[0].name, "房间1");
  EXPECT_EQ(v.cards[0].address, "127.0.0.1:8080 - 华东 - 20001");
  EXPECT_EQ(v.cards[0].status, "-");
  EXPECT_EQ(v.cards[0].nameLeft, 67);

  rooms_->page().nextPage();
  EXPECT_TRUE(rooms_->page().view().get().loadingShown);
  rooms_->page().nextPage();  // the label still reads page 1 until the next pass
  v = pass();
  // Two presses give page 2, not 3, as both started from the shown page 1.
  EXPECT_EQ(v.pageLabel, "2 / 3");
  rooms_->page().nextPage();
  v = pass();
  EXPECT_EQ(v.pageLabel, "3 / 3");
  EXPECT_TRUE(v.cards[0].shown);
  EXPECT_EQ(v.cards[0].natId, "11");
  for (int k = 1; k < 5; ++k) EXPECT_FALSE(v.cards[k].shown) << k;

  // Rooms removed: the page drops to the last one.
  setRooms(6, ownCode_);
  v = pass();
  EXPECT_EQ(v.pageLabel, "2 / 2");
  EXPECT_EQ(v.cards[0].natId, "6");
  rooms_->page().jumpPage(9);
  EXPECT_EQ(pass().pageLabel, "2 / 2");
  rooms_->page().jumpPage(1);  // a jump back only moves by the page buttons
  EXPECT_EQ(pass().pageLabel, "2 / 2");
  rooms_->page().prevPage();
  EXPECT_EQ(pass().pageLabel, "1 / 2");
  rooms_->page().jumpPage(0);  // not a number: stays
  EXPECT_EQ(pass().pageLabel, "1 / 2");
}

TEST_F(RoomsPageTest, OtherDevicesAndTheEmptyListShowNoCards) {
  rooms_->stores().setRoomListText(std::string(kRoomListPending));
  auto v = pass();
  EXPECT_TRUE(v.loadingShown);
  setRooms(3, "OTHER");
  v = pass();
  // The caption counts rooms whatever their device, the cards and pages those of the chosen
  // device, hence 3 rooms but no card.
  EXPECT_EQ(v.quickCreateCaption, "快速创建房间 ( 3 / 10 )");
  EXPECT_EQ(v.pageLabel, "1 / 1");
  for (const auto& c : v.cards) EXPECT_FALSE(c.shown);
  // Empty text is a loaded list with no rooms and counts 0, unlike the pending text above, which
  // keeps the loading sign on.
  rooms_->stores().setRoomListText("");
  v = pass();
  EXPECT_EQ(v.quickCreateCaption, "快速创建房间 ( 0 / 10 )");
  EXPECT_EQ(v.pageLabel, "1 / 1");
}

TEST_F(RoomsPageTest, CardAddressAndNamePlaceByProtocol) {
  // Server number -1 reads as a node taken down, while 404, which is not stored, reads as a server
  // fault; the rest of the address is built all the same.
  rooms_->stores().setRoomListText(joinRecords({roomJson("1", ownCode_, "HTTPS", "-1", "a.example.com"),
                                                roomJson("2", ownCode_, "HTTP", "404", "b.example.com")}));
  auto v = pass();
  // The name moves right by 8 for each further letter of the protocol: 67 for TCP, 75 for HTTP, 83
  // for HTTPS.
  EXPECT_EQ(v.cards[0].nameLeft, 83);
  EXPECT_EQ(v.cards[0].address, "127.0.0.1:8080 - 节点已下架 - https://a.example.com");
  EXPECT_EQ(v.cards[1].nameLeft, 75);
  EXPECT_EQ(v.cards[1].address, "127.0.0.1:8080 - 服务器异常 - http://b.example.com");
}

TEST_F(RoomsPageTest, JumpFormAsksWithTheCurrentPage) {
  setRooms(11, ownCode_);
  pass();
  FormModel::Hooks hooks;
  hooks.jumpRoomPage = [&](std::int64_t page) { rooms_->page().jumpPage(page); };
  form_.setHooks(hooks);
  rooms_->page().askJumpPage(5, 6);
  auto f = form_.view().get();
  EXPECT_EQ(f.title, "跳转映射页数");
  EXPECT_EQ(f.firstPrompt, "当前页数：1 / 3");
  form_.submit("3", "");
  EXPECT_EQ(pass().pageLabel, "3 / 3");
}

TEST_F(RoomsPageTest, LatencyStatusesAgainstLocalListeners) {
  Listener up("127.0.4.90");
  std::string closedPort;
  {
    // The listener is closed at the end of this block, which leaves a port number without a
    // listener, so a connection to it is refused.
    Listener gone("127.0.4.91");
    closedPort = gone.port();
  }
  rooms_->stores().storeServer({.id = "2", .name = "关", .address = "127.0.4.91"});
  rooms_->stores().storeServer({.id = "3", .name = "无地址"});
  rooms_->stores().storeServer({.id = "4", .name = "开", .address = "127.0.4.90"});
  // Of the members 4 answers, 2 refuses and 3 has no address: one of three is online, and just one
  // of the other two counts as abnormal.
  rooms_->stores().storeServer({.id = "9", .name = "集群", .address = "127.0.4.90", .members = "4|2|3"});
  auto stopped = roomJson("3", ownCode_, "TCP", "1", up.port());
  // Rooms 3 and 6 point at a port that does answer, so the texts expected for them can come from
  // their status alone, not from a connection.
  stopped["status"] = "已停止";
  auto held = roomJson("6", ownCode_, "TCP", "1", up.port());
  held["status"] = "流量已用尽";
  rooms_->stores().setRoomListText(joinRecords({roomJson("1", ownCode_, "TCP", "1", up.port()),
                                                roomJson("2", ownCode_, "TCP", "2", closedPort), stopped,
                                                roomJson("4", ownCode_, "TCP", "9", up.port()),
                                                roomJson("5", ownCode_, "TCP", "3", "1"), held}));
  pass();
  rooms_->page().setHomePage(false);
  rooms_->page().latencyPass();
  EXPECT_EQ(rooms_->stores().localStatus("1"), "-") << "no work off the home page";

  rooms_->page().setHomePage(true);
  rooms_->page().latencyPass();
  // The measured latency differs from run to run, so just the beginning of the text is compared.
  EXPECT_EQ(rooms_->stores().localStatus("1").rfind("在线，延迟 ", 0), 0u) << rooms_->stores().localStatus("1");
  EXPECT_EQ(rooms_->stores().localStatus("2"), "离线");
  EXPECT_EQ(rooms_->stores().localStatus("3"), "待启动");
  EXPECT_EQ(rooms_->stores().localStatus("4"), "在线 1 / 3 台，异常 1 台");
  EXPECT_EQ(rooms_->stores().localStatus("5"), "连接地址异常，无法监控");
  EXPECT_EQ(rooms_->stores().localStatus("6"), "流量已用尽") << "a room held for traffic is not one to start";
  EXPECT_EQ(pass().cards[1].status, "离线");
}

TEST_F(RoomsPageTest, LoginMarksTheListPendingAndAsksForEverything) {
  rooms_->loggedIn();
  // The list must not be empty text here, which would read as an account without rooms.
  EXPECT_EQ(rooms_->stores().roomListText(), "待获取");
  EXPECT_TRUE(rooms_->page().view().get().loadingShown);
  for (const char* type : {"get_nat_info", "get_server_info", "get_sn_info"}) {
    ASSERT_EQ(sentOf(type).size(), 1u) << type;
    EXPECT_TRUE(sentOf(type)[0].autoFlag) << type;
  }
  rooms_->loggedOut();
  EXPECT_EQ(rooms_->stores().roomListText(), "");
}

TEST_F(RoomsPageTest, FocusRuleOfTheInformationWindow) {
  setRooms(1, ownCode_);
  pass();
  auto& info = rooms_->info();
  info.open(1, "1");
  // At exactly 50 ms after opening, a loss of focus is still ignored. One millisecond later the
  // pin alone keeps the window open, so after unpinning it closes with the clock unmoved.
  steady_ += std::chrono::milliseconds(50);
  EXPECT_FALSE(info.focusLost());
  info.togglePin();
  steady_ += std::chrono::milliseconds(1);
  EXPECT_FALSE(info.focusLost());
  info.togglePin();
  EXPECT_TRUE(info.focusLost());
  EXPECT_FALSE(info.view().get().visible);
  EXPECT_FALSE(rooms_->page().view().get().cards[0].selected);
}

}  // namespace
}  // namespace kx::client
