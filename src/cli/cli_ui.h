#pragma once
// Message boxes and notices of the client core as lines on standard error; a command's data alone
// goes to standard output, so a pipe or a script sees only data.
#include "client/app/ui_port.h"

#include <functional>
#include <mutex>

namespace kx::cli {

class CliUi final : public client::UiPort {
public:
  /// onKill runs after a box that carried the kill marker was printed.
  explicit CliUi(std::function<void()> onKill = {}) : onKill_(std::move(onKill)) {}
  void setOnKill(std::function<void()> f) { onKill_ = std::move(f); }

  void messageBox(const std::string& text, const std::string& title, bool kill) override;
  void notice(const std::string& text, client::NoticeColour colour, int seconds) override;
  /// A notice, prompt or progress line of a command (standard error).
  void line(const std::string& text);
  /// A line of a command's data (standard output).
  void data(const std::string& text);

private:
  std::mutex mtx_;
  std::function<void()> onKill_;
};

}  // namespace kx::cli
