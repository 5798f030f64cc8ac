#pragma once
// The list page of the more-information window: a room's black or white list as the service
// keeps it, and the page actions that edit it through the form window.
#include "client/app/choice_popup_model.h"
#include "client/app/form_dispatch.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/rooms/rooms_env.h"

#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kListLoading = "获取中";
inline constexpr std::string_view kListFetchFailed = "获取失败，请重新尝试";
inline constexpr std::string_view kBlackList = "黑名单", kWhiteList = "白名单";
inline constexpr std::string_view kListTutorialTitle = "示例教程";
inline constexpr std::string_view kListTutorial =
    "备注：最好写自己能看懂的\r\n信息：只能写一个 IP 或地区名字\r\n\r\nIP 示例：127.0.0.1、127.*.*.*、127.1.*.*、"
    "127.2.3.*\r\n地区示例：浙江、杭州、美国、日本\r\n特殊示例：黑名单写海外、白名单写国内";
inline constexpr std::string_view kListFormHint = "1 条记录只能写一个 IP 或地区名字";
/// The remark of an entry added from the console.
inline constexpr std::string_view kConsoleBlacklistRemark = "控制台手动强制拉黑";

struct AccessEntry {
  std::string lid, remark, info, time;
  bool operator==(const AccessEntry&) const = default;
};

struct AccessListView {
  std::string natId;                      ///< the page's room id
  std::string kind{kBlackList};           ///< "黑名单" / "白名单", also the selector's text
  std::string heading{"编辑黑名单（0 条）"};
  std::string status{kListLoading};
  bool statusShown = false;
  std::vector<AccessEntry> entries;
  int selected = -1;                      ///< -1 without a selected row

  /// "black" / "white" for the kind shown.
  std::string mode() const { return kind == kWhiteList ? "white" : "black"; }
  bool hasSelection() const { return selected >= 0 && selected < static_cast<int>(entries.size()); }
  bool operator==(const AccessListView&) const = default;
};

/// "编辑黑名单（N 条）" / "编辑白名单（N 条）".
std::string accessListHeading(std::string_view mode, std::size_t count);

class AccessLists {
public:
  /// Receives a row of "选择名单".
  AccessLists(RoomsEnv& env, ChoicePopupModel& popup, FormModel& form);

  StateCell<AccessListView>& view() { return view_; }

  /// 其他程序集.获取黑白名单列表: sends get_fire_list and shows the empty list "获取中".
  bool fetch(const std::string& natId, const std::string& mode);
  /// The refresh button: the list of the kind shown.
  bool refresh();
  /// 其他程序集.解析黑白名单列表 and the failure text (get_fire_list).
  void onList(const Reply& r);
  /// save_fire_list / remove_fire_list: a confirmed change fetches the list again.
  void onChanged(const Reply& r);

  /// The kind selector: "选择名单" beside the selector.
  void openKindChooser(int x, int y);
  void pickKind(const ChoiceRow& row);

  /// "新增记录" / "修改记录" (only with a selected row): the form window at (left, top).
  void add(int left, int top);
  bool edit(int left, int top);
  /// "删除" (only with a selected row): remove_fire_list at once.
  bool remove();
  void select(int row);
  /// The list lost the focus: the selection is cleared.
  void clearSelection();

  /// "示例教程": the message box with the examples.
  void showTutorial();

  /// 其他程序集.快捷添加黑名单.
  bool quickBlacklist(const std::string& natId, const std::string& remark, const std::string& info);

private:
  void openForm(const std::string& verb, const AccessListView& v, const AccessEntry& e, int left, int top);

  RoomsEnv& env_;
  ChoicePopupModel& popup_;
  FormModel& form_;
  StateCell<AccessListView> view_;
};

}  // namespace kx::client
