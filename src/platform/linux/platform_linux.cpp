/*
 * Answers questions about the machine from /proc, starts and signals processes, and writes or
 * removes desktop autostart entries. The helpers in the anonymous namespace parse text and handle
 * files, and LinuxPlatform combines them behind the Platform interface. The object keeps no state
 * but its log sink, so its methods can be called in any order, and process and socket data are
 * read afresh on each call. A /proc entry that cannot be read is treated as absent, because
 * processes may end while they are being examined. Callers get the class through makePlatform.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace kx::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTunnelName = "q7tunnel";

// Does a single read of at most 4096 bytes and takes the length from gcount, since /proc files
// report a size of 0. Longer files are cut without notice, and a missing file looks the same as an
// empty one.
std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s;
  s.resize(4096);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

std::string trim(std::string s) {
  // NUL counts as blank too. The parameter is unsigned so that bytes above 0x7F are not negative.
  auto blank = [](unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Relies on /proc/PID being owned by the effective user of the process. A process that has just
// ended makes stat fail, which counts as not ours.
bool ownedByUs(int pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

// The kernel ends comm with a newline, hence the trim. The comparison can be exact because the
// name has 8 characters, well under the 15 that comm can hold.
bool isTunnel(int pid) { return trim(readSmallFile("/proc/" + std::to_string(pid) + "/comm")) == kTunnelName; }

// Empty text is refused, so a string that passes can go to stoi or stoul without invalid_argument.
// Overflow is not covered: callers must bound the length themselves.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Linux's tcp_states.h numbering to the MIB numbers the rows carry.
int mibTcpState(int linuxState) {
  switch (linuxState) {
    case 1: return kTcpEstablished;
    case 2: return kTcpSynSent;
    case 3: return kTcpSynReceived;
    case 4: return kTcpFinWait1;
    case 5: return kTcpFinWait2;
    case 6: return kTcpTimeWait;
    case 7: return kTcpClosed;
    case 8: return kTcpCloseWait;
    case 9: return kTcpLastAck;
    case 10: return kTcpListen;
    case 11: return kTcpClosing;
    case 12: return kTcpSynReceived;  // NEW_SYN_RECV: a request socket, not yet a connection
    // Unknown states become 0, which is outside the MIB range and is also what UDP rows carry.
    default: return 0;
  }
}

// Socket inode -> owning process, from the fd links we are allowed to read. A socket shared by
// several processes (inherited) keeps the lowest pid, the parent as a rule.
std::map<unsigned long, long> socketOwners() {
  std::map<unsigned long, long> owners;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // Skips entries such as "self" and "net". Nine digits fit even a 32-bit long, so stol cannot
    // throw out_of_range.
    if (!allDigits(name) || name.size() > 9) continue;
    const long pid = std::stol(name);
    // Another user's fd directory usually cannot be opened. The error then ends the inner loop at
    // once and the walk goes on with the next process.
    std::error_code e2;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", e2)) {
      char buf[64];
      // readlink writes no terminating NUL, so the view below is built from n. A target longer
      // than the buffer is cut, loses its closing bracket and is dropped by the next test.
      const ssize_t n = ::readlink(fd.path().c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      const std::string_view link(buf, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) != 0 || link.back() != ']') continue;
      // Cuts 8 characters of prefix and the closing bracket: "socket:[12345]" has 14 characters,
      // so substr(8, 5) yields "12345".
      const std::string digits(link.substr(8, link.size() - 9));
      // Any 19-digit number is below 2^64, so stoul cannot overflow where unsigned long has 64
      // bits.
      if (!allDigits(digits) || digits.size() > 19) continue;
      const unsigned long inode = std::stoul(digits);
      auto [it, added] = owners.emplace(inode, pid);
      // Directory order is not guaranteed, so the pids are compared instead of keeping the first
      // one seen.
      if (!added && pid < it->second) it->second = pid;
    }
  }
  return owners;
}

// /proc/net/tcp or /proc/net/udp: "sl local rem st tx:rx tr:when retr uid timeout inode ...",
// addresses as the kernel's raw 32-bit value in hex, ports in hex.
std::vector<SocketRow> readSocketTable(const char* file, bool tcp) {
  std::vector<SocketRow> rows;
  std::ifstream in(file);
  if (!in) return rows;
  // Built once per table, because it walks the descriptors of all readable processes. A socket
  // opened after this walk can still appear in the rows, with pid 0.
  const auto owners = socketOwners();
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // The inode is the tenth field, so all ten must be extracted; a shorter line is skipped. Any
    // fields after it are ignored.
    if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const size_t colon = local.find(':');
    // An IPv4 endpoint such as "0100007F:1F90" is 8 hex digits, a colon and 4 more, 13 characters
    // in all. Other shapes are skipped.
    if (colon != 8 || local.size() != 13) continue;
    char* end = nullptr;
    const unsigned long addr = std::strtoul(local.substr(0, 8).c_str(), &end, 16);
    if (*end) continue;
    const unsigned long port = std::strtoul(local.substr(9).c_str(), &end, 16);
    if (*end || port > 0xFFFF) continue;
    const unsigned long state = std::strtoul(st.c_str(), &end, 16);
    if (*end) continue;
    SocketRow row;
    // The kernel prints the address word as it lies in memory, so its bytes are in network order.
    const std::uint32_t word = static_cast<std::uint32_t>(addr);
    // The bytes are copied without swapping. On a little-endian machine "0100007F" is the word
    // 0x0100007F, stored as 7F 00 00 01, which reads 127.0.0.1. The port needs no such step, as it
    // is printed as a plain number: 1F90 is 8080.
    std::memcpy(row.address.data(), &word, 4);
    row.port = static_cast<std::uint16_t>(port);
    row.state = tcp ? mibTcpState(static_cast<int>(state)) : 0;
    // A socket without a matching descriptor link keeps pid 0, for instance one in TIME_WAIT,
    // which no process holds any more.
    if (allDigits(inode) && inode.size() <= 19) {
      const auto it = owners.find(std::stoul(inode));
      if (it != owners.end()) row.pid = it->second;
    }
    rows.push_back(row);
  }
  return rows;
}

// Exec= of a desktop entry: each argument quoted when it needs it (Desktop Entry spec,
// "The Exec key"), then the value escaped as a string value. '%' would start a field code.
std::string desktopExecArg(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument needs the quotes as well, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // Doubling applies inside and outside quotes: 50% becomes 50%% and, as '%' is not in the
    // reserved set, stays unquoted.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  std::string escaped;  // string-value escaping applies on top of the quoting
  for (char c : out) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

// The id becomes a file name. With '/' excluded and a leading dot refused, it can neither leave
// the autostart directory nor produce "..", nor a hidden file.
bool validAutostartId(const std::string& id) {
  return !id.empty() && id.size() <= 64 && id.front() != '.' &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
         });
}

// A relative XDG_CONFIG_HOME is ignored in favour of HOME. The empty path means that there is no
// user directory, and callers must test for it before appending a file name.
std::filesystem::path userAutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return {};
}

std::filesystem::path systemAutostartDir() {
  // The first of XDG_CONFIG_DIRS is where the desktop looks first; /etc/xdg by default.
  std::string dirs = std::getenv("XDG_CONFIG_DIRS") ? std::getenv("XDG_CONFIG_DIRS") : "";
  // Without a colon, find gives npos and substr takes the whole value. A leading colon gives an
  // empty first entry, which falls back to the default below, as a relative one does.
  std::string first = dirs.substr(0, dirs.find(':'));
  if (first.empty() || first.front() != '/') first = "/etc/xdg";
  return std::filesystem::path(first) / "autostart";
}

// Writes a temporary file beside the target and renames it over it, so a reader sees the old entry
// or the complete new one. Being in the same directory keeps the rename within one file system,
// and the pid in the name keeps two processes off each other's temporary file.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    // Buffered bytes must reach the system before the stream is tested, or a full disk would go
    // unnoticed here. Leaving the block closes the file ahead of the rename.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // Makes the entry readable to everyone whatever the umask is. An error here is not fatal, since
  // rename overwrites ec.
  std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

// Where a child's wait status goes: nobody needs it, but it must be collected.
void reapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class LinuxPlatform final : public Platform {
public:
  explicit LinuxPlatform(LogSink log) : log_(std::move(log)) {}

  // Works in two phases: it collects candidates from the pid file, the executable links and the
  // lock holders, then checks each again just before signalling. The set keeps a process found in
  // several ways from being signalled twice. It sends SIGTERM and returns without waiting for the
  // processes to end.
  std::vector<int> stopTunnelProgram(const fs::path& runDir) override {
    std::set<int> candidates;
    const fs::path pidFile = runDir / "kavrix" / "q7tunnel.pid";
    const std::string pidText = trim(readSmallFile(pidFile));
    // At most nine digits, so the largest value, 999999999, fits an int.
    if (!pidText.empty() && std::all_of(pidText.begin(), pidText.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        pidText.size() < 10)
      candidates.insert(std::stoi(pidText));

    std::error_code ec;
    // The links in /proc hold resolved paths, so symlinks in runDir must be resolved before
    // comparing. The weak form also accepts a path whose last parts do not exist. On an error the
    // result is empty, which the loop tests for so that it matches nothing.
    const fs::path exe = fs::weakly_canonical(runDir / kTunnelName, ec);
    // The installed copy serves many run directories; the one serving this run directory holds
    // its lock file for as long as it runs, even when its pid file is gone.
    const fs::path lock = fs::weakly_canonical(runDir / "kavrix" / "q7tunnel.lock", ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::error_code e2;
      const fs::path target = fs::read_symlink(entry.path() / "exe", e2);
      if (!e2 && !exe.empty() && target == exe) {
        candidates.insert(std::stoi(name));
        continue;
      }
      const int pid = std::stoi(name);
      // The name and owner checks come before the descriptor walk because they cost far less, and
      // they rule out nearly all processes.
      if (lock.empty() || !isTunnel(pid) || !ownedByUs(pid)) continue;
      for (const auto& fd : fs::directory_iterator(entry.path() / "fd", e2)) {
        std::error_code e3;
        if (fs::read_symlink(fd.path(), e3) == lock && !e3) {
          candidates.insert(pid);
          break;
        }
      }
    }

    std::vector<int> signalled;
    for (int pid : candidates) {
      // A stale pid file may name a process that is no longer ours or no longer the tunnel.
      if (pid <= 1 || pid == ::getpid() || !isTunnel(pid) || !ownedByUs(pid)) {
        log("隧道程序: 进程 " + std::to_string(pid) + " 不是本机隧道程序，未结束");
        continue;
      }
      if (::kill(pid, SIGTERM) == 0) {
        signalled.push_back(pid);
        log("隧道程序: 已结束进程 " + std::to_string(pid) + " (SIGTERM)");
      } else {
        log("隧道程序: 结束进程 " + std::to_string(pid) + " 失败: " + std::strerror(errno));
      }
    }
    if (signalled.empty() && candidates.empty()) log("隧道程序: 未在运行，无需结束");
    return signalled;
  }

  // The prefix has 12 characters, so PRETTY_NAME="My Linux" leaves "My Linux" in quotes, and one
  // matching pair of either kind is stripped. An empty value does not end the search.
  std::string osName() override {
    std::istringstream in(readSmallFile("/etc/os-release"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = trim(line.substr(12));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
    return "未知版本";
  }

  long processId() override { return static_cast<long>(::getpid()); }

  bool processExists(long pid) override {
    if (pid <= 0 || pid > 0x3FFFFFFF) return false;
    // A zombie has ended; only its exit status is waiting to be collected.
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain spaces and parentheses, so the last ')' is the
    // reliable mark: in "42 (a) b) S 1" the state letter stands two places after it. A missing
    // process gives empty text and hence npos.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
  }

  std::string processName(long pid) override {
    if (pid <= 0 || pid > 0x3FFFFFFF) return {};
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string name = trim(readSmallFile(dir + "/comm"));
    // comm keeps 15 characters; the executable's file name is the whole one when we may see it.
    if (name.size() == 15) {
      std::error_code ec;
      const std::string exe = fs::read_symlink(dir + "/exe", ec).filename().string();
      // The executable must begin with the 15 characters of comm. Otherwise the process has
      // renamed itself or runs under an interpreter, and comm is the better name.
      if (!ec && exe.rfind(name, 0) == 0) name = exe;
    }
    return name;
  }

  bool spawnDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    std::vector<std::string> argvText;
    argvText.push_back(exe.string());
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in argvText, which must not grow or be changed until
    // posix_spawn has returned.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Our sockets and lock files must not live on in the child (the single-instance lock would
    // outlast the client).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // Ignored signals and the signal mask survive exec. Without this reset a child would inherit,
    // for example, an ignored SIGPIPE or a blocked SIGTERM.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and default set above take effect only with their flags. SETSID gives the child its
    // own session, so a hangup of our terminal does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Returns the error number instead of setting errno, hence strerror(rc) below. There is no
    // PATH search, so exe must be a usable path.
    const int rc = ::posix_spawn(&pid, argvText[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      log("启动 " + exe.string() + " 失败: " + std::strerror(rc));
      return false;
    }
    reapInBackground(pid);
    log("已启动 " + exe.string() + "，进程 " + std::to_string(pid));
    return true;
  }

  std::vector<SocketRow> tcpTable() override { return readSocketTable("/proc/net/tcp", true); }
  std::vector<SocketRow> udpTable() override { return readSocketTable("/proc/net/udp", false); }

  // Scans the file in 1 MiB chunks for the marker followed by letters, digits, dots or hyphens and
  // a NUL: "KXVERSION:1.2.3" plus NUL gives "1.2.3". The first acceptable match wins, and a
  // version that runs to the end of the file without a NUL is not reported.
  std::string fileVersion(const fs::path& exe) override {
    std::ifstream in(exe, std::ios::binary);
    if (!in) return {};
    const std::string_view marker(kVersionMarker);
    constexpr size_t kChunk = 1 << 20;
    std::string window;  // the tail of the previous chunk carries a marker cut in two
    std::string chunk(kChunk, '\0');
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      window.append(chunk.data(), static_cast<size_t>(in.gcount()));
      size_t at = 0;
      while ((at = window.find(marker, at)) != std::string::npos) {
        size_t end = at + marker.size();
        // The length test lets the version grow to 33 characters; anything longer then fails the
        // NUL test.
        while (end < window.size() && end - at - marker.size() <= 32 &&
               (std::isalnum(static_cast<unsigned char>(window[end])) || window[end] == '.' || window[end] == '-'))
          ++end;
        if (end >= window.size()) break;  // may continue in the next chunk
        // The marker alone (the seam's own constant) is not a version.
        if (window[end] == '\0' && end > at + marker.size()) return window.substr(at + marker.size(), end - at - marker.size());
        at += marker.size();
      }
      if (!in) break;
      // The tail must hold a whole candidate: 10 characters of marker, up to 33 of version and the
      // NUL make 44, within the 50 kept. If either limit is raised, this one must follow.
      const size_t keep = std::min(window.size(), marker.size() + 40);
      window.erase(0, window.size() - keep);
    }
    return {};
  }

  bool setAutostart(const std::string& id, const std::string& displayName, const fs::path& exe, bool on,
                    bool machineWide, const std::vector<std::string>& args) override {
    if (!validAutostartId(id)) {
      log("自启动项名称无效: " + id);
      return false;
    }
    const std::string file = id + ".desktop";
    const fs::path user = userAutostartDir();
    const fs::path system = systemAutostartDir();
    std::error_code ec;
    if (!on) {
      bool ok = true;
      // Both places are cleared even if the first fails. Removing a file that does not exist sets
      // no error, so switching off twice succeeds.
      for (const fs::path& dir : {system, user}) {
        if (dir.empty()) continue;
        fs::remove(dir / file, ec);
        if (ec) {
          ok = false;
          log("删除自启动项 " + (dir / file).string() + " 失败: " + ec.message());
        }
      }
      return ok;
    }
    const std::string exeText = exe.string();
    auto hasControl = [](const std::string& t) {
      return std::any_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    };
    // A line break in the command would start a new key in the entry, so control characters are
    // refused here. In the display name they are merely replaced by spaces.
    if (exeText.empty() || hasControl(exeText) || std::any_of(args.begin(), args.end(), hasControl)) {
      log("自启动项的程序路径无效");
      return false;
    }
    std::string command = desktopExecArg(exeText);
    for (const auto& a : args) command += " " + desktopExecArg(a);
    std::string name = displayName;
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + command +
                              "\nTerminal=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\n";
    // A failed machine-wide write, typically for lack of rights, falls through to the user's
    // directory and can still succeed.
    if (machineWide && writeFileAtomically(system / file, entry)) {
      // One entry only: a user entry of the same id would shadow the machine-wide one.
      if (!user.empty()) fs::remove(user / file, ec);
      log("已写入自启动项 " + (system / file).string());
      return true;
    }
    if (user.empty() || !writeFileAtomically(user / file, entry)) {
      log("写入自启动项 " + file + " 失败");
      return false;
    }
    log("已写入自启动项 " + (user / file).string());
    return true;
  }

private:
  void log(const std::string& line) {
    // Calling an empty std::function throws, and the sink may be empty.
    if (log_) log_(line);
  }
  LogSink log_;
};

}  // namespace

std::string SocketRow::addressText() const {
  // to_string promotes each octet to int, so it prints as a number and not as a character.
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

std::unique_ptr<Platform> makePlatform(LogSink log) { return std::make_unique<LinuxPlatform>(std::move(log)); }

}  // namespace kx::platform
