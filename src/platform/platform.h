#pragma once
// The operating-system seam of the client: what the client asks of the machine beyond sockets
// and files. One interface; platform/linux implements it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx::platform {

/// Where the seam reports what it did (one line each); may be empty.
using LogSink = std::function<void(const std::string&)>;

/// One IPv4 endpoint of the system's TCP or UDP table (IP Helper's owner-pid rows).
struct SocketRow {
  std::array<std::uint8_t, 4> address{};  ///< local address, network byte order as dotted
  std::uint16_t port = 0;                  ///< local port, host order
  int state = 0;  ///< TCP: the MIB state number (1 closed, 2 listen, ... 12 delete-tcb); UDP: 0
  long pid = 0;   ///< owning process, 0 when it cannot be seen (another user's socket)

  /// "a.b.c.d".
  std::string addressText() const;
  bool operator==(const SocketRow&) const = default;
};

/// The MIB TCP state numbers the rows carry.
enum TcpState : int {
  kTcpClosed = 1, kTcpListen = 2, kTcpSynSent = 3, kTcpSynReceived = 4, kTcpEstablished = 5,
  kTcpFinWait1 = 6, kTcpFinWait2 = 7, kTcpCloseWait = 8, kTcpClosing = 9, kTcpLastAck = 10,
  kTcpTimeWait = 11, kTcpDeleteTcb = 12,
};

/// The marker a program embeds so that its version can be read without running it:
/// kVersionMarker + version, NUL-terminated, somewhere in the file.
inline constexpr char kVersionMarker[] = "KXVERSION:";

class Platform {
public:
  virtual ~Platform() = default;

  /// Ends the tunnel program of the run directory runDir ("end every q7tunnel process"): the
  /// process named by runDir/kavrix/q7tunnel.pid, every process holding runDir/kavrix/q7tunnel.lock
  /// and every process whose executable is runDir/q7tunnel, each only if its name is "q7tunnel"
  /// and it belongs to this user. Returns the
  /// ids signalled; logs each, and logs when none was found.
  virtual std::vector<int> stopTunnelProgram(const std::filesystem::path& runDir) = 0;

  /// 其他程序集.取系统版本_新2: the operating system's long product name, "未知版本" when unknown.
  virtual std::string osName() = 0;

  /// The id of this process.
  virtual long processId() = 0;

  // The members below have harmless defaults so a test double overrides only what it needs.

  /// Whether a process with this id exists (any user).
  virtual bool processExists(long pid) { (void)pid; return false; }
  /// 进程程序集.进程_ID取进程名: the process's name (its executable's file name as the system
  /// keeps it); empty when there is no such process.
  virtual std::string processName(long pid) { (void)pid; return {}; }
  /// Shell "open" of a program: starts exe with args detached from this process (own session,
  /// standard streams on /dev/null), without waiting. False when it could not be started.
  virtual bool spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    (void)exe; (void)args; return false;
  }
  /// The IPv4 TCP endpoints with their states and owners; empty when unreadable.
  virtual std::vector<SocketRow> tcpTable() { return {}; }
  /// The IPv4 UDP endpoints with their owners; empty when unreadable.
  virtual std::vector<SocketRow> udpTable() { return {}; }
  /// The version a program embeds (the text after kVersionMarker); empty when there is none.
  virtual std::string fileVersion(const std::filesystem::path& exe) { (void)exe; return {}; }
  /// Registers (on) or removes (off) a program that starts with the session (an XDG autostart
  /// entry). id is a fixed ASCII name for the entry's file, displayName what the desktop shows.
  /// machineWide: the system's autostart folder when writable, else the user's. Removal clears
  /// the entry from both places. args follow the program on its command line. False on failure.
  virtual bool setAutostart(const std::string& id, const std::string& displayName,
                            const std::filesystem::path& exe, bool on, bool machineWide = false,
                            const std::vector<std::string>& args = {}) {
    (void)id; (void)displayName; (void)exe; (void)on; (void)machineWide; (void)args; return false;
  }
};

/// The implementation for this machine.
std::unique_ptr<Platform> makePlatform(LogSink log = {});

}  // namespace kx::platform
