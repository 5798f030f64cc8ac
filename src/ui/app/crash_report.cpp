/*
 * Turns a fatal signal into a compressed report file and then ends the process.
 * installCrashHandler stores the target path and the exit callback in globals and registers
 * onFatal, which collects the stack, has crashReportText build the text and writeCrashReport store
 * it, waits, runs the callback and exits.
 */
#include "ui/app/crash_report.h"

#include "core/codec/codec.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fstream>
#include <iconv.h>
#include <unistd.h>

namespace kx::ui {

namespace {

std::string toGbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  // GBK needs at most two bytes per character, so twice the input length plus a little slack is
  // enough.
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    // Success means the rest of the input was converted. After a rejected byte the loop resumes
    // behind it, so "a", a stray 0xFF and "b" give "a?b".
    if (::iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || outLeft == 0) break;
    // A byte that is not valid UTF-8 or has no GBK form: write "?" and go on.
    ++in, --inLeft;
    *o++ = '?', --outLeft;
  }
  ::iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// A signal handler receives only the signal number, so its other inputs have to be globals.
std::filesystem::path g_reportFile;
std::function<void()> g_beforeExit;

void onFatal(int sig) {
  // Best effort after a fault: the handler allocates, which a corrupted heap may refuse.
  std::signal(sig, SIG_DFL);
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string stack;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) stack += std::string(names[i]) + "\r\n";
  }
  char when[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  const char* what = ::strsignal(sig);
  // The one trace fills both stack fields.
  writeCrashReport(g_reportFile, crashReportText(when, what ? what : "signal", stack, stack));
  ::sleep(3);
  if (g_beforeExit) g_beforeExit();
  ::_exit(128 + sig);
}

}  // namespace

std::string crashReportText(const std::string& time, const std::string& exception, const std::string& dbgStack,
                            const std::string& exceptStack) {
  return "软件：kavrix.exe\r\n发生时间：" + time + "\r\nExceptionText：" + exception + "\r\nDbgCallStack：" + dbgStack +
         "\r\nExceptCallStack：" + exceptStack;
}

// The directory must already exist; if the file cannot be opened, the result is false.
bool writeCrashReport(const std::filesystem::path& file, const std::string& utf8Text) {
  const std::string packed = codec::gzipCompress(toGbk(utf8Text));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  return static_cast<bool>(out);
}

// The globals are set before any handler is registered, so onFatal never sees them half prepared.
void installCrashHandler(const std::filesystem::path& workDir, std::function<void()> beforeExit) {
  g_reportFile = workDir / "kavrix_crash.dmp";
  g_beforeExit = std::move(beforeExit);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onFatal);
}

}  // namespace kx::ui
