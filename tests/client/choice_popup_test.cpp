// The choice popup's sizing, kinds and closing rule, without a window.
#include "client/app/choice_popup_model.h"

#include <gtest/gtest.h>

namespace kx::client {
namespace {

// Checks the popup's sizes, its fixed rows and how a picked row reaches its receiver, all on the
// model alone. Opening a kind either shows rows at once or shows a waiting status until setRows()
// delivers them; a valid pick hides the popup and calls the receiver set for that kind.
TEST(ChoicePopupHeight, FollowsTheTableAndFallsBackTo426) {
  // The steps between rows are uneven (40, 42, 40, 48, 36), so this is a lookup and not a formula.
  // No rows and more than ten both give the height of ten.
  const std::pair<std::size_t, int> table[] = {{0, 426}, {1, 58},  {2, 98},  {3, 140}, {4, 180}, {5, 228},
                                               {6, 264}, {7, 304}, {8, 344}, {9, 386}, {10, 426}, {500, 426}};
  for (auto [rows, height] : table) EXPECT_EQ(choicePopupHeight(rows), height) << rows << " rows";
}

struct KindCase {
  const char* name;
  int width;
  std::vector<std::string> fixedTexts;  // empty: rows arrive with a reply
};

TEST(ChoicePopupKinds, WidthsAndFixedRows) {
  const KindCase table[] = {
      {"服务器", 889, {}},
      {"选择设备", 265, {}},
      {"迁移设备", 890, {}},
      {"选择名单", 265, {"黑名单", "白名单"}},
      {"选择日志周期", 265, {}},
      {"选择控制台地址", 265, {}},
      {"选择身份证类型", 315,
       {"1.大陆身份证", "2.港澳居民来往内地通行证", "3.台湾居民来往内地通行证", "4.港澳居民居住证", "5.台湾居民居住证",
        "6.外国人永久居留证"}},
      {"主界面不透明度", 265, {"100%", "95%", "90%", "85%", "自定义"}},
      {"子界面不透明度", 265, {"100%", "95%", "90%", "85%", "自定义"}},
      {"优惠券", 406, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto kind = choiceKindByName(c.name);
    ASSERT_TRUE(kind);
    EXPECT_EQ(choiceKindName(*kind), c.name);
    EXPECT_EQ(choicePopupWidth(*kind), c.width);
    const auto rows = fixedChoiceRows(*kind);
    if (c.fixedTexts.empty()) {
      // A kind that waits for a reply has no row list at all, as opposed to an empty one.
      EXPECT_FALSE(rows);
      continue;
    }
    ASSERT_TRUE(rows);
    std::vector<std::string> texts;
    for (const auto& r : *rows) texts.push_back(r.text);
    EXPECT_EQ(texts, c.fixedTexts);
  }
  // Names must match exactly; one trailing space is enough to fail.
  EXPECT_FALSE(choiceKindByName("服务器 "));
}

class PopupModel : public ::testing::Test {
protected:
  // Declared before the model, whose clock callback reads it through this.
  std::chrono::steady_clock::time_point now{};
  ChoicePopupModel model{[this] { return now; }};
};

TEST_F(PopupModel, LoginDeviceChooserSizesByItsRowsAndHandsThePickedRowOn) {
  std::vector<ChoiceRow> picked;
  model.setReceiver(ChoiceKind::LoginDevice, [&](const ChoiceRow& r) { picked.push_back(r); });
  ChoicePopupModel::OpenOptions options;
  // The text names one device, but the popup gets the height of two rows and the device sits at
  // index 1.
  options.deviceChoiceText = R"([MAX=0]{"sn":"A1","sn_name":"家里"})";
  model.open(ChoiceKind::LoginDevice, 100, 200, options);
  auto v = model.view().get();
  EXPECT_TRUE(v.visible);
  EXPECT_FALSE(v.statusShown);
  EXPECT_EQ(v.width, 315);
  EXPECT_EQ(v.height, 98);
  // The list keeps 13 at each side and 8 above and below: 315 less 26 is 289, and 98 less 16 is
  // 82.
  EXPECT_EQ(v.listRect(), (Rect{13, 8, 289, 82}));
  EXPECT_EQ(v.textColumnWidth(), 264);

  model.pick(1);
  EXPECT_FALSE(model.view().get().visible);
  EXPECT_EQ(picked, (std::vector<ChoiceRow>{{"A1", "家里", ""}}));
  model.pick(0);  // hidden: no second delivery
  EXPECT_EQ(picked.size(), 1u);
}

TEST_F(PopupModel, KindsWithoutFixedRowsWaitForTheirReply) {
  model.open(ChoiceKind::Server, 0, 0);
  auto v = model.view().get();
  // While waiting, the height is 150 unless the options give one.
  EXPECT_EQ(v.height, 150);
  EXPECT_TRUE(v.statusShown);
  EXPECT_EQ(v.status, "获取中");
  ChoicePopupModel::OpenOptions sized;
  sized.height = 200;
  model.open(ChoiceKind::Coupon, 0, 0, sized);
  EXPECT_EQ(model.view().get().height, 200);

  std::vector<ChoiceRow> ten(10, ChoiceRow{"k", "t", ""});
  model.setRows(ten);
  v = model.view().get();
  // Arriving rows replace the requested 200 with the table's height for ten.
  EXPECT_EQ(v.height, 426);
  EXPECT_FALSE(v.statusShown);
  ChoicePopupModel::OpenOptions keep;
  // keepRows lets the popup reopen with the rows it already has instead of waiting again.
  keep.keepRows = true;
  model.open(ChoiceKind::Coupon, 0, 0, keep);
  EXPECT_EQ(model.view().get().rows.size(), 10u);
}

TEST_F(PopupModel, ClicksOutsideTheRowsAreIgnored) {
  int calls = 0;
  model.setReceiver(ChoiceKind::AccessList, [&](const ChoiceRow&) { ++calls; });
  model.open(ChoiceKind::AccessList, 0, 0);
  // This kind has two fixed rows, at 0 and 1, so 2 is the first index outside; the popup must stay
  // open.
  model.pick(2);
  EXPECT_TRUE(model.view().get().visible);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kx::client
