// The choice popup and the form window as the user sees and clicks them.
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/popup/choice_popup.h"
#include "ui/popup/form_window.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace kx::ui {
namespace {

using namespace std::chrono_literals;

// Drives the choice popup and the form window through Qt events and checks their geometry, their
// texts and what reaches the callbacks. A test opens the model, lets the event loop run so that
// the window catches up, then types or clicks with the helpers and reads the widgets back. Each
// fixture joins one model to one window: the popup's clock is moved by hand, the form's hooks
// record what they are given.
void settle() { QCoreApplication::processEvents(); }

// Focus arrives first, as from a mouse click. Each character is then a key press with key code 0,
// because QLineEdit inserts the event's text. It goes in at the cursor or replaces the selection.
void type(QLineEdit* box, const QString& text) {
  QFocusEvent in(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(box, &in);
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(box, &press);
  }
}

void clickRow(QTreeWidget* list, int row) {
  // visualItemRect answers in viewport coordinates, so the events below go to the viewport and not
  // to the tree itself.
  const QPoint at = list->visualItemRect(list->topLevelItem(row)).center();
  for (auto t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(t, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                  t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &e);
  }
}

std::vector<std::string> rowTexts(QTreeWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(1).toStdString());
  return out;
}

class ChoicePopupTest : public ::testing::Test {
protected:
  // Declared before the model, whose clock lambda reads it; time stands still until a test adds to
  // it.
  std::chrono::steady_clock::time_point now{};
  client::ChoicePopupModel model{[this] { return now; }};
  ChoicePopup popup{model};
};

TEST_F(ChoicePopupTest, FixedRowsSizeThePopupAndAClickReachesTheRequester) {
  std::vector<std::string> picked;
  model.setReceiver(client::ChoiceKind::MainOpacity, [&](const client::ChoiceRow& r) { picked.push_back(r.text); });
  model.open(client::ChoiceKind::MainOpacity, 300, 200);
  settle();
  ASSERT_TRUE(popup.isVisible());
  // The list keeps 13 px at each side and 8 px above and below: 13 + 239 + 13 = 265 and 8 + 212 +
  // 8 = 228.
  EXPECT_EQ(popup.bodySize(), QSize(265, 228));
  EXPECT_FALSE(popup.status()->isVisibleTo(&popup));
  EXPECT_EQ(popup.list()->geometry(), QRect(13, 8, 239, 212));
  EXPECT_EQ(rowTexts(popup.list()), (std::vector<std::string>{"100%", "95%", "90%", "85%", "自定义"}));

  clickRow(popup.list(), 1);
  settle();
  EXPECT_EQ(picked, std::vector<std::string>{"95%"});
  EXPECT_FALSE(popup.isVisible());
}

TEST_F(ChoicePopupTest, RowsArrivingLaterUseTheHeightTable) {
  model.open(client::ChoiceKind::Server, 0, 0);
  settle();
  EXPECT_EQ(popup.bodySize(), QSize(889, 150));
  EXPECT_EQ(popup.status()->text().toStdString(), "获取中");
  EXPECT_TRUE(popup.status()->isVisibleTo(&popup));

  // Not one fixed step per row: the six rows from 3 to 9 add 246 px, 41 each, while the tenth adds
  // 40.
  const std::pair<int, int> table[] = {{3, 140}, {9, 386}, {10, 426}};
  for (auto [rows, height] : table) {
    model.setRows(std::vector<client::ChoiceRow>(rows, {"k", "服务器", ""}));
    settle();
    EXPECT_EQ(popup.bodySize(), QSize(889, height)) << rows << " rows";
    EXPECT_EQ(popup.list()->topLevelItemCount(), rows);
  }
}

TEST_F(ChoicePopupTest, FocusLostRightAfterOpeningKeepsItOpen) {
  model.open(client::ChoiceKind::AccessList, 0, 0);
  settle();
  QEvent deactivate(QEvent::WindowDeactivate);
  // The grace period runs on the fixture's clock: 40 ms after opening, the loss of focus is
  // ignored; at 40 + 20 = 60 ms the same event closes the popup.
  now += 40ms;
  QApplication::sendEvent(&popup, &deactivate);
  EXPECT_TRUE(popup.isVisible());
  now += 20ms;
  QApplication::sendEvent(&popup, &deactivate);
  EXPECT_FALSE(popup.isVisible());
}

class FormWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    client::FormModel::Hooks hooks;
    hooks.sendAuthenticated = [this](const std::string& r) {
      sent.push_back(r);
      return true;
    };
    hooks.shownRoomId = [] { return std::string("1024"); };
    hooks.refuse = [this](const std::string& t) { refused.push_back(t); };
    hooks.applyOpacity = [this](bool main, int p) { applied.push_back(p); };
    model.setHooks(std::move(hooks));
  }
  std::vector<std::string> sent, refused;
  std::vector<int> applied;
  client::FormModel model;
  FormWindow window{model};
};

TEST_F(FormWindowTest, TwoFieldFormSendsTheAccessListEntry) {
  model.open("", "修改白名单记录", "备注", "1 条记录只能写一个 IP 或地区名字", 100, 100, "", true, "信息", true, "77");
  settle();
  ASSERT_TRUE(window.isVisible());
  // The button starts 60 px above the lower edge here and in the one-field form: 316 - 256 and 220
  // - 160.
  EXPECT_EQ(window.bodySize(), QSize(550, 316));
  EXPECT_EQ(window.submitButton()->y(), 256);
  EXPECT_EQ(window.hintLabel()->y(), 256);
  EXPECT_EQ(window.titleLabel()->text().toStdString(), "修改白名单记录");
  EXPECT_EQ(window.submitButton()->text().toStdString(), "确认提交");
  EXPECT_TRUE(window.secondBox()->isVisibleTo(&window));

  type(window.firstBox(), "公司");
  type(window.secondBox(), "10.0.0.8");
  window.submitButton()->click();
  settle();
  EXPECT_FALSE(window.isVisible());
  // The first box becomes remark and the second info; lid is the last argument of open(), and
  // nat_id comes from the shownRoomId hook. Key order counts too.
  EXPECT_EQ(sent, std::vector<std::string>{
                      R"({"type":"save_fire_list","mode":"white","lid":"77","remark":"公司","info":"10.0.0.8","nat_id":"1024"})"});
}

TEST_F(FormWindowTest, OpacityFormRefusesOutOfRangeAndSendsNothing) {
  const std::pair<const char*, bool> table[] = {{"69", false}, {"101", false}, {"70", true}, {"100", true}};
  for (auto [text, accepted] : table) {
    refused.clear();
    applied.clear();
    model.open("100", "主界面不透明度", "请输入 70 - 100 的整数", "", 0, 0, "", false, "", false, "");
    settle();
    EXPECT_EQ(window.bodySize(), QSize(550, 220));
    EXPECT_EQ(window.submitButton()->y(), 160);
    EXPECT_FALSE(window.secondBox()->isVisibleTo(&window));
    EXPECT_EQ(window.firstBox()->text().toStdString(), "100") << "pre-filled by the opener";
    // Without the selection the typed digits would join the pre-filled 100 instead of replacing
    // it.
    window.firstBox()->selectAll();
    type(window.firstBox(), text);
    window.submitButton()->click();
    settle();
    EXPECT_EQ(applied, accepted ? std::vector<int>{std::stoi(text)} : std::vector<int>{}) << text;
    EXPECT_EQ(refused, accepted ? std::vector<std::string>{}
                                : std::vector<std::string>{"不透明度范围 70 - 100，请填写整数"})
        << text;
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace kx::ui
