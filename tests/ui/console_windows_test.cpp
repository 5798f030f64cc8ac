// The list page and the console page as the user drives them: the heading count, the edit
// buttons without a selection, the console's rows and tags, and "拉黑" in a white-list room.
#include "../client/fixtures.h"
#include "client/rooms/access_lists.h"
#include "client/rooms/console.h"
#include "ui/app/message_box.h"
#include "ui/app/notification_bar.h"
#include "ui/app/qt_ui_port.h"
#include "ui/common/flat_button.h"
#include "ui/common/tick_source.h"
#include "ui/common/style.h"
#include "ui/rooms/access_list_page.h"
#include "ui/rooms/console_page.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

using namespace kx;

// Several rounds are run because handling one event can post another, which a single pass may
// leave waiting.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

/// The list and console models over a context whose boxes are recorded and a send that records.
class ConsolePages : public ::testing::Test {
protected:
  // The order matters: the deploy files must exist before the context is created from that folder,
  // and env_ must be complete before the two models are built on it. The console also takes the
  // list model, so that one comes first.
  void SetUp() override {
    client::testing::writeTestDeploy(dir_.path(), "127.0.0.1");
    std::string error;
    ctx_ = client::ClientContext::create(dir_.path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    env_.ctx = ctx_.get();
    // Reports success for every request without any network, so the tests see exactly what would
    // have gone out, in order.
    env_.send = [this](const std::string& request, bool) {
      sent_.push_back(request);
      return true;
    };
    client::completeRoomsEnv(env_);
    lists_ = std::make_unique<client::AccessLists>(env_, popup_, form_);
    console_ = std::make_unique<client::Console>(env_, stores_, popup_, *lists_);
  }
  // Feeds the list model a reply with n rows, where row i has lid i and address 10.0.0.i. The rows
  // are JSON objects written one after another with no comma or brackets, all inside the single
  // string "text". The room 77 and the mode black match the fetch the tests make beforehand.
  void fillList(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i)
      text += R"({"lid":")" + std::to_string(i) + R"(","remark":"r","info":"10.0.0.)" + std::to_string(i) +
              R"(","time":"2026-12-01 10:00:00"})";
    const json::Json m = {{"type", "get_fire_list"}, {"result", "yes"}, {"nat_id", "77"}, {"mode", "black"}, {"text", text}};
    lists_->onList(client::Reply{m, "get_fire_list"});
  }

  // Members are destroyed from the bottom up, so the console goes before the list model it refers
  // to, and both go before the popup, the stores and the context. Keep that order when adding a
  // field.
  client::testing::TempDir dir_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  client::RoomsEnv env_;
  client::RoomStores stores_;
  client::ChoicePopupModel popup_;
  client::FormModel form_;
  std::vector<std::string> sent_;
  std::unique_ptr<client::AccessLists> lists_;
  std::unique_ptr<client::Console> console_;
};

TEST_F(ConsolePages, ListHeadingCountsTheRowsShown) {
  ui::AccessListPage page(*lists_);
  // After the fetch and before any reply the page has to show zero rows and a visible loading
  // text; the reply then hides that text.
  lists_->fetch("77", "black");
  settle();
  EXPECT_EQ(page.heading()->text(), QStringLiteral("编辑黑名单（0 条）"));
  EXPECT_EQ(page.status()->text(), QStringLiteral("获取中"));
  EXPECT_FALSE(page.status()->isHidden());
  fillList(3);
  settle();
  EXPECT_EQ(page.heading()->text(), QStringLiteral("编辑黑名单（3 条）"));
  EXPECT_EQ(page.list()->topLevelItemCount(), 3);
  EXPECT_TRUE(page.status()->isHidden());
  EXPECT_EQ(page.kindSelector()->text(), QStringLiteral("黑名单"));
}

TEST_F(ConsolePages, EditButtonsDoNothingWithoutASelectedRow) {
  ui::AccessListPage page(*lists_);
  int forms = 0;
  // Counts only requests for the edit form; a signal with edit false leaves the counter alone.
  QObject::connect(&page, &ui::AccessListPage::formWanted, [&forms](bool edit) { forms += edit ? 1 : 0; });
  lists_->fetch("77", "black");
  fillList(2);
  settle();
  // Forgets whatever the fetch sent, so anything recorded from here on comes from the buttons.
  sent_.clear();
  page.editButton()->click();
  page.removeButton()->click();
  settle();
  EXPECT_EQ(forms, 0);
  EXPECT_TRUE(sent_.empty());

  QTreeWidgetItem* item = page.list()->topLevelItem(1);
  // The click goes to the viewport because visualItemRect gives viewport coordinates. Item 1 is
  // the second row, which is why the removal below carries lid 2.
  QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, page.list()->visualItemRect(item).center());
  settle();
  // The selection must have reached the model, not just the tree widget, before the buttons are
  // tried again.
  ASSERT_TRUE(lists_->view().get().hasSelection());
  page.editButton()->click();
  page.removeButton()->click();
  settle();
  EXPECT_EQ(forms, 1);
  // Edit opened a form and sent nothing, so the single request belongs to the remove button.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], R"({"type":"remove_fire_list","mode":"black","lid":"2","nat_id":"77"})");

  page.tutorialButton()->click();
  // The boxes are not cleared in this test, so a count of one also proves that the clicks without
  // a selection raised no box.
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].title, "示例教程");
}

TEST_F(ConsolePages, ConnectionRowsShowIdsAndTagsAndBlacklistIsRefusedInWhiteListRooms) {
  client::RoomRecord room;
  room.natId = "7";
  // Mode "2" is the one in which blacklisting is refused; the confirmation test further down uses
  // "1" and gets through.
  room.firewallMode = "2";
  stores_.updateRoom("7", [&](client::RoomRecord& r) { r = room; });
  ui::ConsolePage page(*console_);
  // The view is put on room 7 and page 2 before the reply is applied, so the connection data
  // arrives for the room and page on display.
  console_->view().update([](client::ConsoleView& v) {
    v.roomId = "7";
    v.page = 2;
  });
  // Rows arrive as numbered keys: num is 2, so cid_1 to cip_1 make the first row and cid_2 to
  // cip_2 the second.
  const json::Json data = {{"type", "get_console_coninfo"}, {"nat_id", "7"}, {"page", "1"}, {"allpage", "1"}, {"num", "2"},
                           {"cid_1", "7"}, {"ccn_1", "国外"}, {"cip_1", "198.51.100.7"}, {"cid_2", "12"},
                           {"ccn_2", "浙江"}, {"cip_2", "203.0.113.9"}};
  // The inner data is written to a string first and then placed in the outer reply, so it is JSON
  // inside JSON.
  console_->applyReply(json::write(json::Json{{"result", "yes"}, {"data", json::write(data)}}));
  settle();
  EXPECT_EQ(page.shownPage(), 2);
  // Ids are padded to two digits: 7 is shown as 07, while 12 stays as it is.
  EXPECT_EQ(page.row(0).id->text(), QStringLiteral("07"));
  EXPECT_EQ(page.row(1).id->text(), QStringLiteral("12"));
  EXPECT_EQ(page.row(0).tag->text(), QStringLiteral("可疑"));
  EXPECT_EQ(page.row(0).tag->palette().color(QPalette::WindowText), ui::style::kDangerText);
  EXPECT_EQ(page.row(1).tag->text(), QStringLiteral("观察"));
  // With two connections in the reply, the third row has nothing to show and must be hidden.
  EXPECT_TRUE(page.row(2).box->isHidden());
  EXPECT_TRUE(page.connectionsStatus()->isHidden());

  bool asked = false;
  // Records that a question was asked and never answers it, so no disconnect can follow from the
  // test itself.
  console_->setConfirm([&asked](const std::string&, std::function<void(bool)>) { asked = true; });
  page.row(0).blacklist->click();
  settle();
  ASSERT_EQ(ui_.boxes().size(), 1u);
  EXPECT_EQ(ui_.boxes()[0].text, "抱歉，房间防火墙模式是白名单，无法实现拉黑功能");
  // The refusal has to come before the confirmation: no question, no request, and no disconnect
  // left in the view.
  EXPECT_FALSE(asked);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(console_->view().get().disconnect, "");

  // The mode blocks only the blacklist button. This click also shows that the confirm hook works,
  // which gives the earlier check for no question its meaning.
  page.row(1).disconnect->click();
  EXPECT_TRUE(asked);
}

TEST_F(ConsolePages, HealthPageShowsFiguresAndTheLogText) {
  ui::ConsolePage page(*console_);
  console_->view().update([](client::ConsoleView& v) {
    v.roomId = "7";
    v.page = 1;
    v.period = "近 5 分钟数据，免费获取";
  });
  // All figures travel as strings. The up_speed of 1024 is divided by 1024 to give the "1 KB/s"
  // expected below.
  const json::Json info = {{"type", "get_console_info"}, {"nat_id", "7"}, {"con_num", "4"}, {"up_speed", "1024"},
                           {"down_speed", "0"}, {"flow", "0"}, {"start_time", "2026-12-14 08:00:00"}, {"logtype", "5|30"}};
  console_->applyReply(json::write(json::Json{{"result", "yes"}, {"data", json::write(info)}}));
  settle();
  EXPECT_EQ(page.figure(0)->text(), QStringLiteral("4"));
  EXPECT_EQ(page.figure(1)->text(), QStringLiteral("1 KB/s"));
  EXPECT_EQ(page.periodChooser()->text(), QStringLiteral("近 5 分钟数据，免费获取"));
  EXPECT_TRUE(page.status()->isHidden());
  // An empty reply stands for a timeout, so the status text must come back even after good data
  // was shown.
  console_->applyReply("");
  settle();
  EXPECT_FALSE(page.status()->isHidden());
  EXPECT_EQ(page.status()->text(), QStringLiteral("获取控制台数据超时"));
}

TEST_F(ConsolePages, ConfirmationsLeftAloneForTenSecondsCountAsOk) {
  client::RoomRecord room;
  room.natId = "7";
  room.firewallMode = "1";
  stores_.updateRoom("7", [&](client::RoomRecord& r) { r = room; });
  const json::Json data = {{"type", "get_console_coninfo"}, {"nat_id", "7"}, {"page", "1"}, {"allpage", "1"}, {"num", "1"},
                           {"cid_1", "7"}, {"ccn_1", "国外"}, {"cip_1", "198.51.100.7"}, {"ctime_1", "2026-12-14 08:00:00"}};
  // Both ways to cut a connection end in the same view field: a plain disconnect stores the id
  // "7", a blacklisting stores "[BLACK]7".
  const struct {
    bool blacklist;
    std::string request;
  } cases[] = {{false, "7"}, {true, "[BLACK]7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    sent_.clear();
    // A borrowed pointer to the tick source that the port asks for and then owns; use it only
    // while that box is open. If it is still null below, no box ever requested a clock.
    ui::ManualTickSource* clock = nullptr;
    ui::NotificationBar bar;
    ui::QtUiPort port(bar, [&clock] {
      auto t = std::make_unique<ui::ManualTickSource>();
      clock = t.get();
      return t;
    });
    port.setStyledBoxes(true);
    // As the desktop wires it: the box on the UI thread, titled "信息：".
    console_->setConfirm([&port](const std::string& text, std::function<void(bool)> answer) {
      port.ask(QString::fromStdString(text), QStringLiteral("信息："), std::move(answer));
    });
    // The first round leaves "7" in disconnect, so it is cleared or the check before the timeout
    // would fail in the second.
    console_->view().update([](client::ConsoleView& v) {
      v.roomId = "7";
      v.page = 2;
      v.disconnect.clear();
    });
    console_->applyReply(json::write(json::Json{{"result", "yes"}, {"data", json::write(data)}}));
    c.blacklist ? console_->askBlacklist(0) : console_->askDisconnect(0);
    auto* box = qobject_cast<ui::MessageBoxWindow*>(port.currentBox());
    ASSERT_NE(box, nullptr);
    ASSERT_NE(clock, nullptr);
    EXPECT_TRUE(box->contentText().contains(QStringLiteral("连接 ID：07")));
    // Opening the box alone must not cut anything; the field is filled only once the ten seconds
    // have passed.
    EXPECT_EQ(console_->view().get().disconnect, "");
    // Moves the manual clock by 10000 ms in one step, so the timeout is tested without real
    // waiting.
    clock->advance(10000);
    EXPECT_EQ(console_->view().get().disconnect, c.request);
    // Blacklisting also sends one request to change the list, while a plain disconnect only sets
    // the view field.
    EXPECT_EQ(sent_.size(), c.blacklist ? 1u : 0u);
  }
}

}  // namespace
