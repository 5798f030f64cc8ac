// q7tunnel as a program: one copy per run directory, its pid file, a clean end on SIGTERM, its
// embedded version, and its link to a real kavrix-service as the device of config.ini.
#ifdef KX_TUNNEL_BIN
#include "core/codec/codec.h"
#include "core/ini/deploy.h"
#include "core/ini/ini_file.h"
#include "core/ini/settings.h"
#include "core/json/json.h"
#include "core/net/tcp_client.h"
#include "core/proto/envelope.h"
#include "fixtures.h"
#include "hosting.h"
#include "platform/platform.h"
#include "service_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cmath>
#include <ctime>
#include <deque>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 20s;  // guard against a hang, never a measure of speed

/// "yyyy-MM-dd hh:mm:ss" local time within half a minute of now.
bool isRecent(const std::string& t) {
  std::tm tm{};
  std::istringstream in(t);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return false;
  tm.tm_isdst = -1;
  return std::abs(std::difftime(std::time(nullptr), std::mktime(&tm))) < 30;
}

/// A tunnel program started by a test, ended with it whatever happens.
struct Tunnel : Child {
  explicit Tunnel(const fs::path& runDir, const std::vector<std::string>& extra = {}) : Child(argv(runDir, extra)) {}
  static std::vector<std::string> argv(const fs::path& runDir, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {KX_TUNNEL_BIN, "--workdir", runDir.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST(TunnelProgram, OneCopyPerDirectoryAndItsPidFile) {
  client::testing::TempDir dir;
  const fs::path pidFile = dir.path() / "kavrix" / "q7tunnel.pid";
  Tunnel first(dir.path());
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(eventually([&] { return readFile(pidFile) == std::to_string(first.pid()); })) << readFile(pidFile);

  // A second start in the same directory is harmless: it ends at once and leaves the file.
  std::string out;
  EXPECT_EQ(run({KX_TUNNEL_BIN, "--workdir", dir.path().string()}, out), 0) << out;
  EXPECT_EQ(readFile(pidFile), std::to_string(first.pid()));

  // Another directory has its own copy.
  client::testing::TempDir other;
  Tunnel second(other.path());
  ASSERT_TRUE(eventually([&] { return fs::exists(other.path() / "kavrix" / "q7tunnel.pid"); }));

  const auto status = first.terminate();
  ASSERT_TRUE(status) << "q7tunnel did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(fs::exists(pidFile));
  // Without deploy.ini it waited for one, saying why.
  const std::string log = readFile(dir.path() / "kavrix" / "logs" / "q7tunnel.log");
  EXPECT_NE(log.find("deploy.ini"), std::string::npos) << log;
  ASSERT_TRUE(second.terminate());
}

TEST(TunnelProgram, VersionIsReadableWithoutRunningIt) {
  auto platform = platform::makePlatform();
  EXPECT_EQ(platform->fileVersion(KX_TUNNEL_BIN), "1.0.7");
  std::string out;
  EXPECT_EQ(run({KX_TUNNEL_BIN, "--version"}, out), 0);
  EXPECT_EQ(out, "1.0.7\n");
  EXPECT_EQ(run({KX_TUNNEL_BIN, "--port", "0"}, out), 2);
  EXPECT_EQ(run({KX_TUNNEL_BIN, "--bogus"}, out), 2);
}

// Logs the demo account in with kavrix-cli in dir, as a new device; the cli's exit code.
int loginNewDevice(Service& service, const fs::path& dir, std::string& out) {
  fs::copy_file(service.dir() / "deploy.ini", dir / "deploy.ini");
  return run({KX_CLI_BIN, "--workdir", dir.string(), "login", service.demoUser(), "--device", "new"}, out,
             service.demoPassword() + "\n");
}

TEST(TunnelProgram, TheDeviceIsOnlineWhileItRuns) {
  Service service("127.0.4.40");
  service.start();
  client::testing::TempDir dir;
  std::string out;
  ASSERT_EQ(loginNewDevice(service, dir.path(), out), 0) << out;
  const auto deploy = ini::loadDeploySettings(dir.path() / "deploy.ini");
  ASSERT_TRUE(deploy.settings) << deploy.error;
  ini::IniFile config(dir.path() / "kavrix" / "config.ini");
  const std::string code = ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey).read();
  ASSERT_FALSE(code.empty());
  // The tunnel secret sits enciphered beside the code: never in the file, the cli's words or
  // the log in the clear.
  const std::string secret =
      ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey, ini::kKeyTunnelSecret).read();
  ASSERT_EQ(secret.size(), 64u);
  const fs::path configFile = dir.path() / "kavrix" / "config.ini";
  EXPECT_EQ(readFile(configFile).find(secret), std::string::npos);
  EXPECT_EQ(out.find(secret), std::string::npos) << out;

  ServiceLink probe(service.host(), *deploy.settings, "probe");
  ASSERT_TRUE(probe.await("auth"));
  json::Json login = json::Json::object();
  login["type"] = "login";
  login["name"] = service.demoUser();
  login["password"] = service.demoPassword();
  login["sn"] = "new";  // the probe is another device of the account: it may send this one off
  const auto session = probe.request(login, false);
  ASSERT_TRUE(session);
  ASSERT_EQ(json::str(*session, "result"), "yes") << json::write(*session);
  auto ask = [&](const std::string& type) {
    json::Json r = json::Json::object();
    r["name"] = service.demoUser();
    r["online_token"] = json::str(*session, "online_token");
    r["online_time"] = json::str(*session, "online_time");
    r["online_sn"] = json::str(*session, "sn");
    r["type"] = type;
    return r;
  };
  auto statusTime = [&]() -> std::string {
    const auto reply = probe.request(ask("get_sn_info"));
    if (!reply) return "no reply";
    for (const auto& d : json::splitRecords(json::str(*reply, "text")))
      if (json::str(d, "sn") == code) return json::str(d, "status_time");
    return "not listed";
  };
  EXPECT_FALSE(isRecent(statusTime())) << "never seen before the tunnel program runs";

  Tunnel tunnel(dir.path());
  const fs::path log = dir.path() / "kavrix" / "logs" / "q7tunnel.log";
  ASSERT_TRUE(eventually([&] { return readFile(log).find("设备已上线") != std::string::npos; })) << readFile(log);
  EXPECT_TRUE(isRecent(statusTime()));
  // Still current a while later: the heartbeat keeps the link.
  std::this_thread::sleep_for(2s);
  const std::string later = statusTime();
  EXPECT_TRUE(isRecent(later)) << later;
  EXPECT_EQ(readFile(log).find(code), std::string::npos) << "the device code is never logged in the clear";
  EXPECT_EQ(readFile(log).find(secret), std::string::npos);

  // Sent off by another device: the link ends, the program waits a minute and keeps running.
  json::Json kick = ask("kick_sn");
  kick["sn"] = code;
  const auto kicked = probe.request(kick);
  ASSERT_TRUE(kicked);
  ASSERT_EQ(json::str(*kicked, "result"), "yes") << json::write(*kicked);
  ASSERT_TRUE(eventually([&] { return readFile(log).find("将在 60 秒后重新连接") != std::string::npos; })) << readFile(log);
  EXPECT_NE(readFile(log).find("设备已被强制下线"), std::string::npos) << readFile(log);
  // The moment the link closed stays as the device's last status time.
  std::string stored;
  ASSERT_TRUE(eventually([&] {
    stored = statusTime();
    std::this_thread::sleep_for(1100ms);
    return stored == statusTime();
  })) << stored;
  EXPECT_TRUE(isRecent(stored)) << stored;
  EXPECT_FALSE(waitExit(tunnel.pid(), 0ms));

  const auto status = tunnel.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(TunnelProgram, TheDisplayedDeviceCodeAloneDoesNotBringTheDeviceOnline) {
  Service service("127.0.4.43");
  service.start();
  client::testing::TempDir dir;
  std::string out;
  ASSERT_EQ(loginNewDevice(service, dir.path(), out), 0) << out;
  const auto deploy = ini::loadDeploySettings(dir.path() / "deploy.ini");
  ASSERT_TRUE(deploy.settings) << deploy.error;
  ini::IniFile config(dir.path() / "kavrix" / "config.ini");
  const std::string code = ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey).read();
  ASSERT_FALSE(code.empty());

  // Someone who saw the code on screen sets up a tunnel program of their own with it.
  client::testing::TempDir thief;
  fs::copy_file(service.dir() / "deploy.ini", thief.path() / "deploy.ini");
  fs::create_directories(thief.path() / "kavrix");
  ini::IniFile stolen(thief.path() / "kavrix" / "config.ini");
  ASSERT_TRUE(ini::DeviceCodeStore(stolen, deploy.settings->deviceCodeKey).write(code));
  ASSERT_TRUE(ini::DeviceCodeStore(stolen, deploy.settings->deviceCodeKey, ini::kKeyTunnelSecret)
                  .write(std::string(64, '0')));
  Tunnel impostor(thief.path());
  const fs::path log = thief.path() / "kavrix" / "logs" / "q7tunnel.log";
  ASSERT_TRUE(eventually([&] { return readFile(log).find("将在 30 秒后重新连接") != std::string::npos; })) << readFile(log);
  EXPECT_NE(readFile(log).find("设备认证失败，请在客户端重新登录绑定本机"), std::string::npos) << readFile(log);
  EXPECT_EQ(readFile(log).find("设备已上线"), std::string::npos) << readFile(log);
  ASSERT_TRUE(impostor.terminate());
}

TEST(TunnelProgram, ComesBackOnlineAfterTheServiceRestarts) {
  Service service("127.0.4.42");
  service.start();
  client::testing::TempDir dir;
  std::string out;
  ASSERT_EQ(loginNewDevice(service, dir.path(), out), 0) << out;
  Tunnel tunnel(dir.path());
  const fs::path log = dir.path() / "kavrix" / "logs" / "q7tunnel.log";
  ASSERT_TRUE(eventually([&] { return count(readFile(log), "设备已上线") == 1; })) << readFile(log);
  service.kill();
  ASSERT_TRUE(eventually([&] { return readFile(log).find("将在 5 秒后重新连接") != std::string::npos; })) << readFile(log);
  service.start();
  ASSERT_TRUE(eventually([&] { return count(readFile(log), "设备已上线") == 2; })) << readFile(log);
  ASSERT_TRUE(tunnel.terminate());
}

TEST(TunnelProgram, AnUnknownDeviceCodeIsRefusedAndRetriedLater) {
  Service service("127.0.4.41");
  service.start();
  client::testing::TempDir dir;
  fs::copy_file(service.dir() / "deploy.ini", dir.path() / "deploy.ini");
  const auto deploy = ini::loadDeploySettings(dir.path() / "deploy.ini");
  ASSERT_TRUE(deploy.settings) << deploy.error;
  fs::create_directories(dir.path() / "kavrix");
  ini::IniFile config(dir.path() / "kavrix" / "config.ini");
  ASSERT_TRUE(ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey).write("NOSUCHDEVICE0000NOSUCHDEVICE"));
  ASSERT_TRUE(ini::DeviceCodeStore(config, deploy.settings->deviceCodeKey, ini::kKeyTunnelSecret)
                  .write(std::string(64, 'a')));

  Tunnel tunnel(dir.path());
  const fs::path log = dir.path() / "kavrix" / "logs" / "q7tunnel.log";
  ASSERT_TRUE(eventually([&] { return readFile(log).find("将在 30 秒后重新连接") != std::string::npos; })) << readFile(log);
  EXPECT_NE(readFile(log).find("设备码不存在，请重新登录绑定"), std::string::npos) << readFile(log);
  EXPECT_EQ(readFile(log).find("NOSUCHDEVICE0000"), std::string::npos) << readFile(log);
  ASSERT_TRUE(tunnel.terminate());
}

}  // namespace
}  // namespace kx::e2e
#endif
