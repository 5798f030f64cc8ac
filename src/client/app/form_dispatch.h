#pragma once
// The form window (设备码窗口, also called 填表窗口): one or two lines of text whose submit
// button acts by the window's exact title. This is its state and its dispatch; the window only
// draws the state and hands the typed text to submit().
#include "client/app/state.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kx::client {

inline constexpr std::string_view kFormSubmit = "确认提交";
inline constexpr int kFormWidth = 550;
inline constexpr int kFormHeightOneField = 220;
inline constexpr int kFormHeightTwoFields = 316;

struct FormView {
  bool visible = false;
  std::string title, firstPrompt, first, secondPrompt, second, hint, carrier;
  bool twoFields = false;
  bool hintShown = false;
  int x = 0, y = 0;

  int height() const { return twoFields ? kFormHeightTwoFields : kFormHeightOneField; }
  /// The submit button and the hint line sit this far from the top.
  int submitY() const { return height() - 60; }
  bool operator==(const FormView&) const = default;
};

/// What a title makes the submit do.
enum class FormAction {
  None,          ///< a title nobody dispatches on: the window only hides
  Send,          ///< request holds the JSON for the authenticated send
  RoomPassword,  ///< text: the join form's room password; the join starts again
  MainOpacity,   ///< percent, or error when the text is not 70-100
  ChildOpacity,
  JumpRoomPage,  ///< jump: the page typed (0 when it is not a number)
};

enum class FormList { None, BuyLogs, FlowLogs };

struct FormOutcome {
  FormAction action = FormAction::None;
  std::string request;
  /// The page whose list shows "获取中" and is emptied before the request goes out.
  FormList clears = FormList::None;
  std::string text;
  int percent = 0;
  std::string error;
  std::int64_t jump = 0;
};

/// 窗口程序集_设备码窗口._超级按钮4_被单击, as a rule: the title decides by exact text.
/// shownRoomId is the room id the more-information window shows (access-list forms).
FormOutcome planFormSubmit(const FormView& form, std::string_view shownRoomId);

class FormModel {
public:
  /// Receivers of the outcomes. Requests go through the authenticated send as user requests;
  /// the rest belong to the windows that opened the form.
  struct Hooks {
    std::function<bool(const std::string& request)> sendAuthenticated;
    std::function<std::string()> shownRoomId;
    std::function<void(const std::string& text)> refuse;  ///< a message box
    std::function<void(bool mainWindow, int percent)> applyOpacity;
    std::function<void(const std::string& password)> retryJoin;
    std::function<void(std::int64_t page)> jumpRoomPage;
    std::function<void(FormList list)> clearList;
  };

  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  StateCell<FormView>& view() { return view_; }

  /// 其他程序集.弹出填表窗口, arguments in its order.
  void open(std::string first, std::string title, std::string firstPrompt, std::string hint, int left, int top,
            std::string second, bool twoFields, std::string secondPrompt, bool hintShown, std::string carrier);
  /// The submit button with what the boxes hold now: hides the window, then acts by title.
  FormOutcome submit(std::string first, std::string second);
  /// The close button only hides.
  void close();

private:
  Hooks hooks_;
  StateCell<FormView> view_;
};

}  // namespace kx::client
