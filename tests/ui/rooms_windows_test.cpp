// The hosted-room windows as the user drives them: the editor's sections and choice cards, the
// protocol's public-port caption and hints, the room cards and their pages, the information
// window's labels and the process picker filling the editor.
#include "ui/rooms/client_rooms.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/rooms/more_info_window.h"
#include "ui/rooms/room_editor_window.h"
#include "ui/rooms/room_info_window.h"
#include "ui/rooms/room_widgets.h"
#include "ui/rooms/rooms_binding.h"
#include "ui/rooms/rooms_page.h"

#include <QApplication>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

using namespace kx;
using ui::ChoiceCard;

/// The room features over fake sends: every request is recorded and counts as sent.
struct Rooms {
  std::vector<std::string> sent;
  client::RoomsEnv env;
  client::RoomStores stores;
  client::ChoicePopupModel popup;
  client::FormModel form;

  // The send hook captures this, so the object must not be copied or moved. Every test declares it
  // first, so that it outlives the editor, page or window built on it.
  Rooms() {
    env.send = [this](const std::string& request, bool) {
      sent.push_back(request);
      return true;
    };
    env.accountName = [] { return std::string("demo"); };
    env.deviceCode = [] { return std::string("DEV-1"); };
    env.inlineJobs = true;
    client::completeRoomsEnv(env);
    // The fields come back in the editor's texts: the third as the port range, the fourth as the
    // free domain, the seventh as the CNAME target. Rooms refer to this server by its id, 101.
    stores.storeServer({"101", "华东-上海 BGP", "10000-60000", "sh.kavrix.net", "50", "100", "sh1.kavrix.net", "1124",
                        "", "TCP,UDP,HTTP,HTTPS"});
  }

  /// n rooms of device sn as one get_nat_info text.
  static std::string roomList(int n, const std::string& sn) {
    std::string text;
    // The objects follow each other with no brackets or commas between them. Room i gets nat_id
    // 100 + i, while its public port is the digit 3 with i appended as text: 31 for the first
    // room, 311 for the eleventh.
    for (int i = 1; i <= n; ++i)
      text += R"({"nat_id":)" + std::to_string(100 + i) + R"(,"uid_rand":"7","nat_name":"房间 )" + std::to_string(i) +
              R"(","protocol":"TCP","n_ip":"127.0.0.1","n_port":"80","nat_server_id":"101","nat_port":"3)" +
              std::to_string(i) + R"(","status":"正常","sn":")" + sn + R"("})";
    return text;
  }
};

// Three rounds, because an event handled in one round can post more work for the next.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// True needs both the checked state and the accent frame, so a card that is checked but not framed
// as selected counts as unticked and shows up as a mismatch.
std::vector<bool> ticks(const std::vector<ChoiceCard*>& cards) {
  std::vector<bool> out;
  for (auto* c : cards) out.push_back(c->isChecked() && c->frameColour() == ui::style::kAccent);
  return out;
}

TEST(RoomEditorWindow, SectionButtonsSwitchSectionsAndMoveTheUnderline) {
  Rooms r;
  client::RoomEditor editor(r.env, r.stores, r.popup);
  ui::RoomEditorWindow w(editor, r.popup);
  editor.open("0");
  w.quickSwitchButton()->click();
  settle();
  ASSERT_EQ(w.pages()->currentIndex(), 1) << "the quick-mode switch shows the settings page";

  // No step goes to a neighbouring section, so moving by one at a time could not pass.
  for (int section : {3, 6, 1, 5, 2, 4}) {
    w.sectionButton(section)->click();
    settle();
    // Sections count from 1 and stack pages from 0, so section 3 is page 2.
    EXPECT_EQ(w.sections()->currentIndex(), section - 1);
    EXPECT_EQ(w.sectionUnderline()->x(), w.sectionButton(section)->x() + 30) << "section " << section;
    for (int other = 1; other <= 6; ++other)
      EXPECT_EQ(w.sectionButton(other)->isChecked(), other == section) << "section " << section;
  }
}

TEST(RoomEditorWindow, ProtocolSetsThePublicPortCaptionAndHints) {
  Rooms r;
  client::RoomEditor editor(r.env, r.stores, r.popup);
  ui::RoomEditorWindow w(editor, r.popup);
  editor.open("0");
  editor.pickServer({"101 华东-上海 BGP", "华东-上海 BGP，延迟 12 ms，总带宽 100 Mbps", "12"});
  settle();
  EXPECT_EQ(w.serverField()->text(), QStringLiteral("#101 华东-上海 BGP"));

  // The card is a zero-based index. TCP, card 1, comes last: by then two domain protocols have
  // used the same field, and the checks after the loop depend on that return to TCP.
  struct Case {
    int card;
    QString label, hint;
    bool domainHint;
  } cases[] = {
      {2, QStringLiteral("绑定域名"), QStringLiteral("免费域名：sh.kavrix.net"), true},
      {3, QStringLiteral("绑定域名"), QStringLiteral("免费域名：HTTPS 由于证书关系无法提供"), true},
      {1, QStringLiteral("公网端口"), QStringLiteral("默认 0 代表随机，端口范围 10000-60000"), false},
  };
  for (const auto& c : cases) {
    w.protocolCards()[static_cast<std::size_t>(c.card)]->click();
    settle();
    EXPECT_EQ(w.publicPortLabel()->text(), c.label) << c.card;
    EXPECT_EQ(w.publicPortHint()->text(), c.hint) << c.card;
    EXPECT_EQ(!w.customDomainHint()->isHidden(), c.domainHint) << c.card;
    if (c.domainHint) {
      EXPECT_EQ(w.customDomainHint()->text(), QStringLiteral("自有域名：CNAME 类型，记录值 sh1.kavrix.net"));
    }
  }
  EXPECT_EQ(w.publicPortBox()->realText(), QStringLiteral("0")) << "back on TCP the port returns from the spare field";
  EXPECT_EQ(w.publicPortBox()->maxLength(), 5);
}

TEST(RoomEditorWindow, ChoiceCardClickTicksItAndUnticksTheOthers) {
  Rooms r;
  client::RoomEditor editor(r.env, r.stores, r.popup);
  ui::RoomEditorWindow w(editor, r.popup);
  editor.open("0");
  settle();
  struct Group {
    const char* name;
    const std::vector<ChoiceCard*>& cards;
  } groups[] = {{"protocol", w.protocolCards()}, {"mode", w.modeCards()},       {"type", w.typeCards()},
                {"bandwidth", w.bandwidthCards()}, {"firewall", w.firewallCards()}, {"encryption", w.encryptionCards()},
                {"proxy", w.proxyCards()}};
  for (const auto& g : groups) {
    // Counts down without the unsigned index wrapping inside the body: it is compared before it is
    // decremented, so three cards give 2, 1, 0 and an empty group gives no pass.
    for (std::size_t pick = g.cards.size(); pick-- > 0;) {
      g.cards[pick]->click();
      settle();
      std::vector<bool> want(g.cards.size(), false);
      want[pick] = true;
      EXPECT_EQ(ticks(g.cards), want) << g.name << " card " << pick;
    }
  }
  // Choosing 中转 + P2P also makes the room public.
  w.modeCards()[1]->click();
  settle();
  // No visibility card is clicked anywhere in this test; the tick on the second one comes from the
  // editor.
  EXPECT_EQ(ticks(w.visibilityCards()), (std::vector<bool>{false, true}));
}

TEST(RoomEditorWindow, TypingWritesThroughAndDaysToggle) {
  Rooms r;
  client::RoomEditor editor(r.env, r.stores, r.popup);
  ui::RoomEditorWindow w(editor, r.popup);
  editor.open("0");
  settle();
  w.lanPortBox()->setFocus();
  QTest::keyClicks(w.lanPortBox(), "25565");
  // Five clicks take days 2 to 6 out of a new room's full week, which leaves days 1 and 7, kept as
  // the string "17".
  for (int d : {2, 3, 4, 5, 6}) w.dayBox(d)->click();
  settle();
  EXPECT_EQ(editor.currentSettings().lanPort, "25565");
  EXPECT_EQ(editor.currentSettings().days, "17");
  EXPECT_EQ(w.lanPortBox()->realText(), QStringLiteral("25565")) << "a render never overwrites what was typed";
  EXPECT_TRUE(w.dayBox(1)->isChecked());
  EXPECT_FALSE(w.dayBox(2)->isChecked());
}

TEST(RoomsPageWidget, ElevenRoomsShowFiveCardsOnPageOneAndOneOnPageThree) {
  Rooms r;
  client::RoomsPage page(r.env, r.stores, r.popup, r.form);
  ui::RoomsPage w;
  ui::bindRoomsPage(w, page.view());
  QObject::connect(&w, &ui::RoomsPage::nextClicked, [&page] { page.nextPage(); });
  page.setDeviceLabels("DEV-1", "办公室电脑", "");
  // Thirteen rooms are listed but only the eleven of DEV-1 count: 5 + 5 + 1 cards. Thirteen would
  // also make three pages, so it is the single card on the last one that shows the other device's
  // rooms are left out.
  r.stores.setRoomListText(Rooms::roomList(11, "DEV-1") + Rooms::roomList(2, "OTHER"));
  page.dataPass();
  settle();

  auto shownCards = [&] {
    int n = 0;
    for (int k = 1; k <= ui::RoomsPage::kCards; ++k) n += w.card(k)->isHidden() ? 0 : 1;
    return n;
  };
  EXPECT_EQ(shownCards(), 5);
  EXPECT_EQ(w.pageLabel()->text(), QStringLiteral("1 / 3"));
  EXPECT_EQ(w.card(1)->nameBox()->text(), QStringLiteral("房间 1"));
  // LAN address and port, then the name of server 101 as held in the stores, then the public port.
  EXPECT_EQ(w.card(1)->addressLine()->text(), QStringLiteral("127.0.0.1:80 - 华东-上海 BGP - 31"));
  EXPECT_EQ(w.card(1)->nameBox()->x(), 67) << "a TCP tag leaves the name at 67 px";
  EXPECT_EQ(w.deviceSelector()->text(), QStringLiteral("办公室电脑"));
  EXPECT_TRUE(w.loadingLabel()->isHidden());

  for (int i = 0; i < 3; ++i) {  // the third click stays on the last page
    w.nextButton()->click();
    page.dataPass();
  }
  settle();
  EXPECT_EQ(shownCards(), 1);
  EXPECT_FALSE(w.card(1)->isHidden());
  EXPECT_EQ(w.pageLabel()->text(), QStringLiteral("3 / 3"));
  // Two full pages come before it, so the first card is room 2 * 5 + 1 = 11.
  EXPECT_EQ(w.card(1)->nameBox()->text(), QStringLiteral("房间 11"));

  page.setSelectedCard(1);
  settle();
  EXPECT_EQ(w.card(1)->frameColour(), ui::style::kAccent);
  EXPECT_EQ(w.card(2)->frameColour(), ui::style::kFrame);
}

TEST(RoomInfoWindowTest, RoomWithoutPasswordShowsNothingToCopyAndItsDaysLit) {
  Rooms r;
  client::RoomActions actions(r.env, r.stores);
  client::RoomInfo info(r.env, r.stores, actions);
  std::vector<std::string> copied;
  info.setClipboard([&](const std::string& t) { copied.push_back(t); });
  ui::RoomInfoWindow w(info);
  // safe_cycle lists the days as digits, so "135" lights days 1, 3 and 5. safe_time carries a
  // timeout and no hours, which is shown as 60 秒 and as open all day.
  const auto room = json::parse(
      R"({"nat_id":105,"uid_rand":"3318","nat_name":"语音服务器","protocol":"UDP","n_ip":"127.0.0.1","n_port":"9987",)"
      R"("nat_mode":"2","nat_type":"1","nat_server_id":"101","nat_port":"40987","nat_mbps":"3","is_open":"2",)"
      R"("nat_password":"","proxy_protocol":"1","firewall_mode":"2","safe_cycle":"135","safe_encrypt":"2",)"
      R"("safe_time":"[超时=60]","safe_compress":"1","status":"正常","sn":"DEV-1"})");
  ASSERT_TRUE(room);
  r.stores.storeRoom(client::roomFromJson(*room), std::chrono::system_clock::now());
  info.open(1, "105");
  settle();

  EXPECT_EQ(w.passwordButton()->text(), QStringLiteral("没有"));
  w.passwordButton()->click();
  EXPECT_TRUE(copied.empty()) << "no password, nothing copied";
  // nat_id and uid_rand written one after the other: 105 and 3318.
  EXPECT_EQ(w.roomNumberLabel()->text(), QStringLiteral("房间号：1053318"));
  EXPECT_EQ(w.bandwidthTitle()->text(), QStringLiteral("智能带宽"));
  EXPECT_EQ(w.value(QStringLiteral("连接超时"))->text(), QStringLiteral("60 秒"));
  EXPECT_EQ(w.value(QStringLiteral("允许访问时间"))->text(), QStringLiteral("全天可访问"));
  EXPECT_EQ(w.value(QStringLiteral("防火墙"))->text(), QStringLiteral("白名单"));
  for (int d = 1; d <= 7; ++d) {
    const bool lit = d == 1 || d == 3 || d == 5;
    EXPECT_EQ(w.dayBox(d)->isChecked(), lit) << "day " << d;
    EXPECT_EQ(w.dayBox(d)->frameColour(), lit ? ui::style::kAccent : ui::style::kFrame) << "day " << d;
  }
  EXPECT_TRUE(w.runSwitch()->isChecked());
  EXPECT_FALSE(w.restartButton()->isHidden());
}

// Plays the operating system with two listening sockets and the names of their processes. The rows
// come with port 8080 before 22, so the list can only be in port order if it is sorted after they
// are read.
class ListenerPlatform : public platform::Platform {
public:
  std::vector<int> stopTunnelProgram(const std::filesystem::path&) override { return {}; }
  std::string osName() override { return "test"; }
  long processId() override { return 1; }
  std::string processName(long pid) override { return pid == 10 ? "nginx" : pid == 11 ? "sshd" : ""; }
  std::vector<platform::SocketRow> tcpTable() override {
    return {{{0, 0, 0, 0}, 8080, platform::kTcpListen, 10}, {{192, 168, 1, 5}, 22, platform::kTcpListen, 11}};
  }
};

TEST(ProcessPickerPage, ListsListenersAndAClickFillsTheEditorsLanFields) {
  Rooms r;
  client::RoomEditor editor(r.env, r.stores, r.popup);
  ui::RoomEditorWindow editorWindow(editor, r.popup);
  ListenerPlatform platform;
  client::ProcessPicker picker(platform);
  // The link between picker and editor: the clicked row's address and port go to setLan(), and the
  // editor's window shows them after the next settle().
  picker.setOnChoose([&](const std::string& ip, const std::string& port) { editor.setLan(ip, port); });
  ui::MoreInfoWindow w(picker);
  editor.open("0");
  ASSERT_TRUE(picker.open("TCP"));
  // The picker has to be done first; settle() only runs what has been posted by then.
  picker.waitIdle();
  settle();

  QTreeWidget* list = w.processList();
  // An assertion that ends the test, as the rows are dereferenced right after and a missing one
  // would be null.
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("sshd")) << "sorted by port";
  EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("127.0.0.1")) << "0.0.0.0 is listed as 127.0.0.1";
  EXPECT_TRUE(w.pickerStatus()->isHidden());
  EXPECT_EQ(w.pickerTitle()->text(), QStringLiteral("选择本机进程，TCP 协议，2 个"));

  // By port 22 comes before 8080, by name nginx before sshd, so the order turns round and row 0 is
  // now the process on 8080.
  w.sortByNameButton()->click();
  settle();
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("nginx"));

  const QRect row = list->visualItemRect(list->topLevelItem(0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  settle();
  EXPECT_EQ(editorWindow.lanIpBox()->realText(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(editorWindow.lanPortBox()->realText(), QStringLiteral("8080"));
  EXPECT_FALSE(w.isVisible()) << "choosing hides the page";
}

}  // namespace
