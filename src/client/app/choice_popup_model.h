#pragma once
// The choice popup shared by several windows: its kinds (width, fixed rows, who receives a
// click), the height table, the inner geometry and the rule that closes it when it loses focus.
// The window only draws this state and forwards focus changes and clicks.
#include "client/app/state.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

/// 窗口程序集_选择窗口 kinds. The name is the text the openers pass.
enum class ChoiceKind {
  Server,          ///< "服务器"
  PickDevice,      ///< "选择设备"
  MoveDevice,      ///< "迁移设备"
  LoginDevice,     ///< "选择登录绑定设备"
  AccessList,      ///< "选择名单"
  LogPeriod,       ///< "选择日志周期"
  ConsoleAddress,  ///< "选择控制台地址"
  IdType,          ///< "选择身份证类型"
  MainOpacity,     ///< "主界面不透明度"
  ChildOpacity,    ///< "子界面不透明度"
  Coupon,          ///< "优惠券"
};

std::string_view choiceKindName(ChoiceKind kind);
std::optional<ChoiceKind> choiceKindByName(std::string_view name);
int choicePopupWidth(ChoiceKind kind);

/// 根据列表数量计算高度: 58 … 386 for 1 to 9 rows, 426 for none or more than nine.
int choicePopupHeight(std::size_t rows);

/// One list row: key (column 0), text (column 1), sort value (column 2, where a kind uses one).
struct ChoiceRow {
  std::string key, text, sort;
  bool operator==(const ChoiceRow&) const = default;
};

/// The rows a kind brings with it; nullopt for kinds whose rows arrive with a reply (server,
/// devices, coupons, log periods, console addresses). The login device chooser reads the
/// device choice text of the last login reply.
std::optional<std::vector<ChoiceRow>> fixedChoiceRows(ChoiceKind kind, std::string_view deviceChoiceText = {});

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct ChoicePopupView {
  bool visible = false;
  std::optional<ChoiceKind> kind;
  int x = 0, y = 0;
  int width = 265, height = 150;
  std::string status{"获取中"};
  bool statusShown = true;
  std::vector<ChoiceRow> rows;

  Rect listRect() const { return {13, 8, width - 26, height - 16}; }
  Rect statusRect() const { return {8, 8, width - 16, height - 16}; }
  /// Width of the text column; the key column is left narrow and the sort column hidden.
  int textColumnWidth() const { return listRect().width - 25; }
  bool operator==(const ChoicePopupView&) const = default;
};

class ChoicePopupModel {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Receiver = std::function<void(const ChoiceRow&)>;

  /// The focus rule compares times of this clock (tests inject their own).
  explicit ChoicePopupModel(Clock clock = {});

  StateCell<ChoicePopupView>& view() { return view_; }

  /// Who receives a click on a row of this kind.
  void setReceiver(ChoiceKind kind, Receiver receiver);

  struct OpenOptions {
    std::optional<int> height;  ///< caller's height for kinds without fixed rows
    bool keepRows = false;
    std::string deviceChoiceText;  ///< for the login device chooser
  };
  /// 改变选择窗口状态: fills and sizes the popup for a kind and shows it at (x, y).
  void open(ChoiceKind kind, int x, int y, const OpenOptions& options);
  void open(ChoiceKind kind, int x, int y) { open(kind, x, y, OpenOptions{}); }

  /// Rows that arrive later (a list reply); sized by the same height table. Any thread.
  void setRows(std::vector<ChoiceRow> rows);
  /// A reply that brings no rows shows its text instead.
  void setStatus(std::string text);

  /// 选择窗口_被取消激活: hides the popup unless it was shown 50 ms ago or less, so a click
  /// back into the opening window right after opening does not close it. True when hidden.
  bool focusLost();
  /// 超级列表框1_左键单击表项: hides the popup and hands the row to the kind's receiver.
  void pick(std::size_t index);
  void hide();

private:
  Clock clock_;
  StateCell<ChoicePopupView> view_;
  std::chrono::steady_clock::time_point shownAt_{};
  std::map<ChoiceKind, Receiver> receivers_;
};

}  // namespace kx::client
