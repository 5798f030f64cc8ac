// The machine seam on this system: endpoint tables, processes, detached starts, embedded
// versions and autostart entries. Everything here runs against the real /proc and a private
// XDG configuration.
#include "platform/platform.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kx::platform {
namespace {

namespace fs = std::filesystem;
using client::testing::TempDir;

// Closes its descriptor on scope exit, so a failed ASSERT that leaves the test early does not leak
// it.
struct Socket {
  int fd = -1;
  std::uint16_t port = 0;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname() reads it
// back. The result goes through a reference because ASSERT needs a void function.
void bindTo(Socket& s, int type, const char* address) {
  s.fd = ::socket(AF_INET, type, 0);
  ASSERT_GE(s.fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
}

// Returns a copy of the first matching row, so it may be called on a temporary table.
std::optional<SocketRow> find(const std::vector<SocketRow>& rows, const std::string& address, std::uint16_t port) {
  for (const auto& r : rows)
    if (r.port == port && r.addressText() == address) return r;
  return std::nullopt;
}

TEST(PlatformTables, FindOurSocketsWithStateAndOwner) {
  auto p = makePlatform();
  Socket listener, client, udp;
  bindTo(listener, SOCK_STREAM, "127.0.0.5");
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  // The client is bound to its own loopback address before connecting, so its row can be looked up
  // by a known address and port.
  bindTo(client, SOCK_STREAM, "127.0.0.6");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  ::inet_pton(AF_INET, "127.0.0.5", &to.sin_addr);
  // Nobody calls accept(): the kernel finishes the handshake from the listen backlog, so the
  // client is established as soon as this returns.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  bindTo(udp, SOCK_DGRAM, "127.0.0.7");

  const auto tcp = p->tcpTable();
  // The server end of the connection has the same local address and port as the listener, so this
  // relies on the listening row coming first in the table.
  const auto l = find(tcp, "127.0.0.5", listener.port);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->state, kTcpListen);
  EXPECT_EQ(l->pid, ::getpid());
  const auto c = find(tcp, "127.0.0.6", client.port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, kTcpEstablished);
  EXPECT_EQ(c->pid, ::getpid());

  const auto u = find(p->udpTable(), "127.0.0.7", udp.port);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pid, ::getpid());
  EXPECT_EQ(u->state, 0);
}

TEST(PlatformProcesses, ExistenceAndNames) {
  auto p = makePlatform();
  EXPECT_TRUE(p->processExists(::getpid()));
  // Neither value names a process. kill() would take 0 and negative numbers as process groups, so
  // a bare signal probe could wrongly succeed.
  EXPECT_FALSE(p->processExists(0));
  EXPECT_FALSE(p->processExists(-5));
  EXPECT_EQ(p->processName(::getpid()), fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(p->processName(0), "");

  // An ended child that nobody reaped yet is a zombie: it does not run any more.
  const pid_t child = ::fork();
  // _exit() keeps the forked copy from running the test program's exit handlers or flushing its
  // buffered output a second time.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Waits up to 2 s for the child to end. It is reaped only further down, so the check that
  // follows sees a zombie.
  for (int i = 0; i < 200 && p->processExists(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(p->processExists(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(p->processExists(child));
  EXPECT_EQ(p->processName(child), "");
}

TEST(PlatformSpawn, StartsDetachedInItsOwnSessionAndLeavesNoZombie) {
  TempDir dir;
  // The shell writes a .tmp file and renames it, so the polling reader never sees half a line. The
  // final exec keeps the shell's pid, so the reported pid is also that of the sleep.
  const fs::path out = dir.path() / "pid";
  auto p = makePlatform();
  // The child reports its pid and whether its standard input is /dev/null, then waits.
  ASSERT_TRUE(p->spawnDetached("/bin/sh", {"-c", "echo $$ $(readlink /proc/$$/fd/0) > '" + out.string() +
                                                     ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() +
                                                     "' && exec sleep 30"}));
  std::string line;
  // A file that is not there yet leaves the line empty, so the loop goes on, for up to 5 s.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::getline(in, line);
  }
  ASSERT_FALSE(line.empty());
  std::istringstream ls(line);
  pid_t pid = 0;
  std::string stdinTarget;
  ls >> pid >> stdinTarget;
  // Must hold before the kill below, since pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  // A session leader's session id equals its pid.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(stdinTarget, "/dev/null");
  ::kill(pid, SIGKILL);
  // Reaped by the seam: /proc/<pid> goes away entirely.
  bool gone = false;
  // A zombie keeps its /proc entry, so the directory is checked here instead of processExists(),
  // which is also false for a zombie.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = !fs::exists("/proc/" + std::to_string(pid));
  }
  EXPECT_TRUE(gone);
  // A program that cannot be started has to be reported to the caller.
  EXPECT_FALSE(p->spawnDetached(dir.path() / "missing", {}));
}

TEST(PlatformFileVersion, ReadsTheEmbeddedMarker) {
  TempDir dir;
  auto p = makePlatform();
  // The temporary stream closes at the end of its statement, so the file is complete before its
  // path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  using namespace std::string_literals;
  const std::string pad(1 << 20, 'x');
  // The s suffix keeps the embedded NUL bytes, which separate a terminated version from an
  // unterminated one. In the chunk case 1,048,563 filler bytes and the 10-byte marker put 9.8
  // before the 1 MiB mark and .7-rc1 after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\x7f" "ELF junk KXVERSION:1.0.7\0 more"s},
      {"bare marker first", "KXVERSION:\0 junk KXVERSION:2.3.4\0"s},
      {"across the read chunk", pad.substr(0, (1 << 20) - 13) + "KXVERSION:9.8.7-rc1\0"s},
      {"no terminator", "KXVERSION:1.0.7"s},
      {"none", "nothing here"s},
      {"not a version", "KXVERSION:abc def\0"s},
  };
  // Matched to the cases by index. A marker with nothing after it does not end the search, while a
  // version without a closing NUL is not accepted.
  const std::vector<std::string> expected = {"1.0.7", "2.3.4", "9.8.7-rc1", "", "", ""};
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(p->fileVersion(write("f" + std::to_string(i), cases[i].second)), expected[i]) << cases[i].first;
  EXPECT_EQ(p->fileVersion(dir.path() / "missing"), "");
}

// XDG locations of one test, restored afterwards.
class AutostartTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      const char* v = std::getenv(name);
      // The value is copied before setenv() can invalidate the pointer. An empty optional means
      // the variable was unset, so TearDown() removes it instead of setting it to an empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "user").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", ((dir.path() / "system").string() + ":/etc/xdg").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A missing file reads as empty text, so a comparison fails with a message.
  std::string read(const fs::path& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartTest, WritesAndRemovesDesktopEntries) {
  auto p = makePlatform();
  const fs::path user = dir.path() / "user" / "autostart" / "kavrix.desktop";
  const fs::path system = dir.path() / "system" / "autostart" / "kavrix-q7tunnel.desktop";

  ASSERT_TRUE(p->setAutostart("kavrix", "Kavrix 端口映射", "/opt/kavrix/kavrix", true));
  EXPECT_EQ(read(user),
            "[Desktop Entry]\nType=Application\nName=Kavrix 端口映射\nExec=/opt/kavrix/kavrix\nTerminal=false\n"
            "NoDisplay=false\nX-GNOME-Autostart-enabled=true\n");
  // The fifth argument selects the system location, the first entry of XDG_CONFIG_DIRS. Only the
  // argument containing a space gets quotes.
  ASSERT_TRUE(p->setAutostart("kavrix-q7tunnel", "Kavrix 隧道程序", "/opt/kavrix/q7tunnel", true, true,
                              {"--workdir", "/home/u/my data"}));
  EXPECT_NE(read(system).find("\nExec=/opt/kavrix/q7tunnel --workdir \"/home/u/my data\"\n"), std::string::npos)
      << read(system);
  EXPECT_FALSE(fs::exists(dir.path() / "user" / "autostart" / "kavrix-q7tunnel.desktop"));

  ASSERT_TRUE(p->setAutostart("kavrix", "", "", false));
  // Removal names no location, yet the system entry must go too.
  ASSERT_TRUE(p->setAutostart("kavrix-q7tunnel", "", "", false));
  EXPECT_FALSE(fs::exists(user));
  EXPECT_FALSE(fs::exists(system));
  EXPECT_TRUE(p->setAutostart("kavrix", "", "", false));  // nothing left to remove
}

TEST_F(AutostartTest, QuotesExecAndRefusesUnsafeNames) {
  auto p = makePlatform();
  const fs::path entry = dir.path() / "user" / "autostart" / "kx.desktop";
  // Two escapes stack up: quoting puts a backslash before $ or a double quote, then the desktop
  // file's string rule doubles that backslash, so a$b is stored as a\\$b. A percent sign would
  // start a field code and is doubled, without needing quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/my apps/kavrix", "Exec=\"/opt/my apps/kavrix\"\n"},
      {"/opt/a$b/kavrix", "Exec=\"/opt/a\\\\$b/kavrix\"\n"},
      {"/opt/100%/kavrix", "Exec=/opt/100%%/kavrix\n"},
      {"/opt/q\"uote/kavrix", "Exec=\"/opt/q\\\\\"uote/kavrix\"\n"},
  };
  for (const auto& [exe, line] : cases) {
    ASSERT_TRUE(p->setAutostart("kx", "Kavrix", exe, true));
    EXPECT_NE(read(entry).find(line), std::string::npos) << read(entry);
  }
  // A line break in the display name becomes a space, so the text cannot begin a second Exec line.
  ASSERT_TRUE(p->setAutostart("kx", "evil\nExec=/bin/rm", "/opt/kavrix", true));
  EXPECT_NE(read(entry).find("Name=evil Exec=/bin/rm\n"), std::string::npos);
  // The name becomes a file name, so path parts, spaces and non-ASCII letters are refused.
  EXPECT_FALSE(p->setAutostart("../kx", "Kavrix", "/opt/kavrix", true));
  EXPECT_FALSE(p->setAutostart("Kavrix 端口映射", "Kavrix", "/opt/kavrix", true));
  // A line break in the program path or an argument is refused, not replaced, since a changed path
  // would name something else.
  EXPECT_FALSE(p->setAutostart("kx", "Kavrix", "/opt/line\nbreak", true));
  EXPECT_FALSE(p->setAutostart("kx", "Kavrix", "/opt/kavrix", true, false, {"--workdir", "/a\nExec=/bin/rm"}));
}

}  // namespace
}  // namespace kx::platform
