#pragma once
// The one way the client core tells the user something: modal message boxes and the
// notification bar. The desktop shows windows, kavrix-cli prints lines, tests record.
#include <string>

namespace kx::client {

/// Notification colours of msg2_color: 0 green, 1 red, anything else orange.
enum class NoticeColour { Green = 0, Red = 1, Orange = 2 };

class UiPort {
public:
  virtual ~UiPort() = default;
  /// 其他程序集.线程信息框: called from any thread, must return at once. The kill marker is
  /// already removed; kill = the client closes after the box is dismissed.
  virtual void messageBox(const std::string& text, const std::string& title, bool kill) = 0;
  /// 其他程序集.显示提示框: seconds is at least 1 (0 was turned into 3).
  virtual void notice(const std::string& text, NoticeColour colour, int seconds) = 0;
  /// Feedback (6666666, 6666666): a second instance asked to bring the main window forward.
  virtual void showMainWindow() {}
};

}  // namespace kx::client
