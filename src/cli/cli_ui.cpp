#include "cli_ui.h"

#include <cstdio>
#include <string>

namespace kx::cli {

namespace {

// Boxes carry "\r\n" line ends; a terminal wants "\n".
std::string unixLines(std::string s) {
  for (auto pos = s.find("\r\n"); pos != std::string::npos; pos = s.find("\r\n", pos)) s.erase(pos, 1);
  return s;
}

}  // namespace

void CliUi::messageBox(const std::string& text, const std::string& title, bool kill) {
  {
    std::lock_guard lock(mtx_);
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), unixLines(text).c_str());
  }
  if (kill && onKill_) onKill_();
}

void CliUi::notice(const std::string& text, client::NoticeColour colour, int) {
  const char* tag = colour == client::NoticeColour::Green ? "通知" : colour == client::NoticeColour::Red ? "错误" : "注意";
  std::lock_guard lock(mtx_);
  std::fprintf(stderr, "[%s] %s\n", tag, unixLines(text).c_str());
}

void CliUi::line(const std::string& text) {
  std::lock_guard lock(mtx_);
  std::fprintf(stderr, "%s\n", unixLines(text).c_str());
}

void CliUi::data(const std::string& text) {
  std::lock_guard lock(mtx_);
  std::printf("%s\n", unixLines(text).c_str());
  // A reader at the other end of a pipe (kavrix-cli join | …) sees each line as it comes.
  std::fflush(stdout);
}

}  // namespace kx::cli
