/*
 * Runs the one popup that all choice kinds share. Opening it either fills in the kind's fixed rows
 * at once or shows a loading text until setRows or setStatus delivers the outcome. A pick closes
 * the popup and passes the row to the receiver registered for the current kind; a kind without a
 * receiver just closes.
 */
#include "client/app/choice_popup_model.h"

#include "client/login/login_flow.h"

#include <array>

namespace kx::client {

namespace {

struct KindInfo {
  ChoiceKind kind;
  std::string_view name;
  int width;
};

// The first entry is also the fallback of info, so its position matters. Keep the array size equal
// to the number of entries: a spare slot would have an empty name that choiceKindByName could
// match.
constexpr std::array<KindInfo, 11> kKinds{{
    {ChoiceKind::Server, "服务器", 889},
    {ChoiceKind::PickDevice, "选择设备", 265},
    {ChoiceKind::MoveDevice, "迁移设备", 890},
    {ChoiceKind::LoginDevice, "选择登录绑定设备", 315},
    {ChoiceKind::AccessList, "选择名单", 265},
    {ChoiceKind::LogPeriod, "选择日志周期", 265},
    {ChoiceKind::ConsoleAddress, "选择控制台地址", 265},
    {ChoiceKind::IdType, "选择身份证类型", 315},
    {ChoiceKind::MainOpacity, "主界面不透明度", 265},
    {ChoiceKind::ChildOpacity, "子界面不透明度", 265},
    {ChoiceKind::Coupon, "优惠券", 406},
}};

const KindInfo& info(ChoiceKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

std::vector<ChoiceRow> plainRows(std::initializer_list<std::string_view> texts) {
  std::vector<ChoiceRow> rows;
  // The one text fills both leading fields, where a login device row carries its sn and its name.
  for (auto t : texts) rows.push_back({std::string(t), std::string(t), {}});
  return rows;
}

}  // namespace

std::string_view choiceKindName(ChoiceKind kind) { return info(kind).name; }

std::optional<ChoiceKind> choiceKindByName(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

int choicePopupWidth(ChoiceKind kind) { return info(kind).width; }

int choicePopupHeight(std::size_t rows) {
  static constexpr int heights[] = {58, 98, 140, 180, 228, 264, 304, 344, 386};
  // One row gives 58 and nine give 386; ten or more, and also none, give 426.
  return rows >= 1 && rows <= 9 ? heights[rows - 1] : 426;
}

// No value means that the rows arrive later through setRows; an empty vector is a final answer,
// and open then hides the loading text.
std::optional<std::vector<ChoiceRow>> fixedChoiceRows(ChoiceKind kind, std::string_view deviceChoiceText) {
  switch (kind) {
    case ChoiceKind::LoginDevice: {
      std::vector<ChoiceRow> rows;
      for (auto& d : deviceChooserRows(deviceChoiceText)) rows.push_back({std::move(d.sn), std::move(d.name), {}});
      return rows;
    }
    case ChoiceKind::AccessList:
      return plainRows({"黑名单", "白名单"});
    case ChoiceKind::IdType:
      return plainRows({"1.大陆身份证", "2.港澳居民来往内地通行证", "3.台湾居民来往内地通行证", "4.港澳居民居住证",
                        "5.台湾居民居住证", "6.外国人永久居留证"});
    case ChoiceKind::MainOpacity:
    case ChoiceKind::ChildOpacity:
      return plainRows({"100%", "95%", "90%", "85%", "自定义"});
    default:
      return std::nullopt;
  }
}

ChoicePopupModel::ChoicePopupModel(Clock clock) : clock_(std::move(clock)) {
  // The steady clock does not jump with the system time, so the 50 ms test in focusLost stays
  // reliable.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ChoicePopupModel::setReceiver(ChoiceKind kind, Receiver receiver) { receivers_[kind] = std::move(receiver); }

void ChoicePopupModel::open(ChoiceKind kind, int x, int y, const OpenOptions& options) {
  auto fixed = fixedChoiceRows(kind, options.deviceChoiceText);
  shownAt_ = clock_();
  view_.update([&](ChoicePopupView& v) {
    v.kind = kind;
    v.width = choicePopupWidth(kind);
    // With keepRows the earlier rows and status stay until a reply replaces them, though fixed
    // rows still take precedence below.
    if (!options.keepRows) {
      v.status = "获取中";
      v.statusShown = true;
      v.rows.clear();
    }
    if (fixed) {
      v.rows = std::move(*fixed);
      v.statusShown = false;
      v.height = choicePopupHeight(v.rows.size());
    } else if (options.height) {
      v.height = *options.height;
    }
    v.x = x;
    v.y = y;
    v.visible = true;
  });
}

void ChoicePopupModel::setRows(std::vector<ChoiceRow> rows) {
  view_.update([&](ChoicePopupView& v) {
    // The height is taken before the rows are moved away.
    v.height = choicePopupHeight(rows.size());
    v.rows = std::move(rows);
    // An empty result brings back the status text last set, so a message for that case has to come
    // from setStatus.
    v.statusShown = v.rows.empty();
  });
}

void ChoicePopupModel::setStatus(std::string text) {
  view_.update([&](ChoicePopupView& v) {
    v.status = std::move(text);
    v.statusShown = true;
  });
}

bool ChoicePopupModel::focusLost() {
  if (!view_.get().visible) return false;
  // Ignores a focus loss that comes with the opening itself: up to and including 50 ms the popup
  // stays.
  if (clock_() - shownAt_ <= std::chrono::milliseconds(50)) return false;
  hide();
  return true;
}

void ChoicePopupModel::pick(std::size_t index) {
  const ChoicePopupView v = view_.get();
  if (!v.visible || index >= v.rows.size() || !v.kind) return;
  // Hidden before the receiver runs, so a receiver may open the popup again without having it
  // closed afterwards. The row comes from the snapshot and stays valid even then.
  hide();
  if (auto it = receivers_.find(*v.kind); it != receivers_.end() && it->second) it->second(v.rows[index]);
}

void ChoicePopupModel::hide() {
  view_.update([](ChoicePopupView& v) { v.visible = false; });
}

}  // namespace kx::client
