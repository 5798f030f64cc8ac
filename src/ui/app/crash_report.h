#pragma once
// The crash report: on a fatal signal the client writes run directory + "/kavrix/kavrix_crash.dmp"
// (gzip of the GBK text with the fault and the routine trace), then ends after 3 seconds.
#include <filesystem>
#include <functional>
#include <string>

namespace kx::ui {

/// The report text: "软件：kavrix.exe\r\n发生时间：yyyy-MM-dd hh:mm:ss\r\nExceptionText：…\r\n
/// DbgCallStack：…\r\nExceptCallStack：…".
std::string crashReportText(const std::string& time, const std::string& exception, const std::string& dbgStack,
                            const std::string& exceptStack);
/// gzip of the GBK bytes of text (characters GBK lacks become "?"), written over any earlier file.
bool writeCrashReport(const std::filesystem::path& file, const std::string& utf8Text);
/// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. After the report and
/// 3 seconds, beforeExit runs (ends the tunnel program unless it runs as a service) and the
/// process ends.
void installCrashHandler(const std::filesystem::path& workDir, std::function<void()> beforeExit = {});

}  // namespace kx::ui
