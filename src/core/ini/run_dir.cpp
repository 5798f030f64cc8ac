/*
 * Chooses the per-user folder for the program's files and the deploy.ini that goes with it. The
 * two-argument defaultRunDir judges only the strings it is given; the other overload feeds it the
 * environment first, then the account's home directory. findDeployIni takes both folders from its
 * caller and touches the disk only to test for the files.
 */
#include "core/ini/run_dir.h"

#include "core/ini/deploy.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace kx::ini {

namespace fs = std::filesystem;

fs::path programDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

fs::path defaultRunDir(const char* xdgDataHome, const char* home) {
  if (xdgDataHome && xdgDataHome[0] == '/') return fs::path(xdgDataHome) / "kavrix";
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / "kavrix";
  return {};
}

fs::path defaultRunDir() {
  fs::path dir = defaultRunDir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!dir.empty()) return dir;
  // Services and cron jobs may run without HOME; the account still has one.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user id without an entry also returns 0 but leaves found null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    dir = defaultRunDir(nullptr, found->pw_dir);
  if (!dir.empty()) return dir;
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path findDeployIni(const fs::path& runDir, const fs::path& programDir) {
  const fs::path own = deployIniPath(runDir);
  std::error_code ec;
  if (fs::exists(own, ec) || programDir.empty()) return own;
  // With programDir /opt/k/bin this looks in /opt/k/share/kavrix.
  const fs::path installed = programDir.parent_path() / "share" / "kavrix" / kDeployFileName;
  return fs::is_regular_file(installed, ec) ? installed : own;
}

}  // namespace kx::ini
