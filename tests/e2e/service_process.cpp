/*
 * Runs the child processes of the end-to-end tests and speaks to a service under test over a
 * terminal link. Commands that end by themselves go through run(), which gathers their output and
 * exit code; a long-lived one goes through spawn() and is reaped with waitExit(). Service builds
 * on both: its constructor initialises a temporary directory and reads the demo account from the
 * printed text, then start() launches the server there and admin() works on the same directory.
 * ServiceLink's receive callback fills an inbox under a mutex, from which await() takes messages
 * out by type.
 */
#include "service_process.h"

#include "core/proto/envelope.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kx::e2e {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kRunLimit{120};

// The result points into the strings of argv, so argv must outlive it and stay unchanged while it
// is in use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = logFile.empty() ? std::string("/dev/null") : logFile.string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1: file actions run in order, and an earlier dup2 would tie
  // stderr to the parent's stdout instead of the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = cArgs(argv);
  // posix_spawn does no PATH search, so argv[0] has to be a path. It returns an error number and
  // may leave pid unspecified on failure, hence the reset to -1.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run(const std::vector<std::string>& argv, std::string& output, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // The child must not keep the write end of its own stdin, or it would never see end of file
  // after the parent closes its copy.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  auto args = cArgs(argv);
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // Output has not been cleared yet, so after a failed spawn it still holds whatever the caller
    // had in it.
    return -1;
  }
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  output.clear();
  // A command that hangs (or leaves a child holding its output open) fails the step, not the run.
  const auto end = std::chrono::steady_clock::now() + kRunLimit;
  char buf[4096];
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The sign is tested before poll() because a negative timeout would make poll() wait without
    // limit. With 0.4 ms left, the cast gives 0 and the run already counts as timed out.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    // A result of 0 means that every copy of the write end is closed, not merely that the command
    // exited: a grandchild that inherited the pipe keeps this loop going until the limit.
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(out[0]);
  if (timedOut) {
    ::kill(pid, SIGKILL);
    output += "\n（测试：命令 " + argv[0] + " 在 " + std::to_string(kRunLimit.count()) + " 秒内没有结束，已终止）\n";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal also gives -1, since it has no exit status to return.
  return !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (true) {
    // The status is asked for before the clock is looked at, so a limit of 0 ms still makes one
    // check and serves as a test of whether the child is running.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    // A negative result, for instance when the child was already reaped, gives false just as a
    // timeout does.
    if (r < 0 || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool accepts(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Service::Service(std::string host, const std::vector<std::string>& edges) : host_(std::move(host)) {
  std::string out;
  std::vector<std::string> init = {KX_SERVICE_BIN, "init", "--dir", dir().string(), "--host", host_};
  for (const auto& e : edges) init.insert(init.end(), {"--edge", e});
  // The checks here are EXPECT because the fatal ASSERT macros return from the function, which a
  // constructor does not allow. A test therefore goes on with an empty demoUser_ if init failed.
  const int rc = run(init, out);
  EXPECT_EQ(rc, 0) << out;
  // "演示账号：NAME  密码：PASSWORD（只显示这一次）"
  const std::string userTag = "演示账号：", passTag = "密码：", endTag = "（";
  const auto u = out.find(userTag);
  const auto p = out.find(passTag, u == std::string::npos ? 0 : u);
  if (u != std::string::npos && p != std::string::npos) {
    // Positions are in bytes. With the tag at 0 and 15 bytes long in UTF-8, the name "demo" is
    // followed by its two spaces at 19, and 19 - 0 - 15 gives the length 4.
    demoUser_ = out.substr(u + userTag.size(), out.find("  ", u) - u - userTag.size());
    const auto e = out.find(endTag, p);
    demoPassword_ = out.substr(p + passTag.size(), e - p - passTag.size());
  }
  EXPECT_FALSE(demoUser_.empty()) << out;
}

Service::~Service() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      waitExit(pid_, 10s);
    }
  }
}

void Service::start() {
  pid_ = spawn({KX_SERVICE_BIN, "run", "--dir", dir().string()}, dir() / "service.log");
  ASSERT_GT(pid_, 0);
  // Its own start line, not just an accepting port: a listener left behind by an earlier run on
  // this address would accept too, and the test would talk to the wrong service.
  const auto log = dir() / "service.log";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (readFile(log).find("终端服务已启动") == std::string::npos || !accepts(host_, 2333)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the service did not start on " << host_;
    // Checked on each round so that a service which dies early, say on a bad configuration, fails
    // the test at once with its log instead of after 20 seconds.
    ASSERT_FALSE(waitExit(pid_, 0ms)) << "the service ended at start: " << readFile(log);
    std::this_thread::sleep_for(20ms);
  }
}

void Service::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitExit(pid_, 10s);
  // Keeps the destructor from signalling a process number that is already reaped; start() can then
  // be called again on the same directory.
  pid_ = -1;
}

int Service::admin(const std::vector<std::string>& args, std::string& output, const std::string& input) const {
  std::vector<std::string> argv = {KX_SERVICE_BIN, "admin", "--dir", dir().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, output, input);
}

std::string Service::latestCode(const std::string& address, const std::string& purpose) const {
  std::string out;
  if (admin({"codes"}, out) != 0) return {};
  // created  address  purpose  code  used  mailed
  std::string code;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    for (size_t pos = 0;;) {
      const size_t next = line.find("  ", pos);
      // Columns are parted by two spaces, so a single space inside one survives. For "T  A  P  C"
      // the cuts fall at 1, 4 and 7, and the last column takes the rest of the line.
      cols.push_back(line.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 2;
    }
    // Later matches overwrite earlier ones, so the last matching line of the listing wins.
    if (cols.size() >= 4 && cols[1] == address && cols[2] == purpose) code = cols[3];
  }
  return code;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ServiceLink::ServiceLink(const std::string& host, const ini::DeploySettings& deploy, std::string osName)
    : key_(proto::drawClientKeyNumber()), linkKey_(proto::linkKeyFor(key_)) {
  net::TcpPackClient::Events ev;
  // The hello carries key_, while the messages after it are opened and sealed with linkKey_,
  // derived from that same number. Both stay fixed for the life of the object.
  ev.onConnect = [this, deploy, osName = std::move(osName)] {
    proto::HelloParams hello;
    hello.clientKeyNumber = key_;
    hello.serverPublicPem = deploy.serverPublicKey;
    hello.version = "1.0.7";
    hello.osName = osName;
    hello.pid = ::getpid();
    hello.defaultScramblerKey = deploy.scramblerKey;
    client_.send(proto::buildHello(hello));
  };
  ev.onReceive = [this](std::string_view body) {
    auto opened = proto::openFrame(body, linkKey_);
    std::lock_guard lock(mtx_);
    inbox_.push_back(std::move(opened.message));
    cv_.notify_all();
  };
  // The handlers are set before start(), so the first connect already finds the one that sends the
  // hello.
  client_.setEvents(std::move(ev));
  client_.start(host, 2333);
}

// The link is stopped while all members still exist. The mutex and inbox are declared after
// client_ and so are destroyed before it, yet the receive handler uses them.
ServiceLink::~ServiceLink() { client_.stop(); }

bool ServiceLink::login(const std::string& name, const std::string& password) {
  if (!await("auth")) return false;
  // Sent without identity, as there is no session yet; the reply supplies the members stored
  // below, with its "sn" kept under the name "online_sn".
  const auto reply =
      request(json::Json{{"type", "login"}, {"name", name}, {"password", password}, {"sn", "new"}}, false);
  if (!reply || json::str(*reply, "result") != "yes") return false;
  identity_ = json::Json{{"name", name},
                         {"online_token", json::str(*reply, "online_token")},
                         {"online_time", json::str(*reply, "online_time")},
                         {"online_sn", json::str(*reply, "sn")}};
  return true;
}

std::optional<json::Json> ServiceLink::await(const std::string& type, std::chrono::milliseconds limit) {
  std::unique_lock lock(mtx_);
  std::optional<json::Json> found;
  // wait_for tests the condition before sleeping, so a message that arrived before this call is
  // found too. Messages of other types stay in the inbox for a later await().
  cv_.wait_for(lock, limit, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (proto::stripAutoSend(json::str(*it, "type")).second != type) continue;
      found = std::move(*it);
      inbox_.erase(it);
      return true;
    }
    return false;
  });
  return found;
}

std::optional<json::Json> ServiceLink::request(const json::Json& req, bool withIdentity) {
  json::Json full = withIdentity ? identity_ : json::Json::object();
  // The request's own members are laid over the identity, so a name given in req replaces the one
  // from the session.
  for (const auto& [k, v] : req.items()) full[k] = v;
  const auto signedText = proto::signRequest(json::write(full), false, "1.0.7", proto::requestTimestamp(0));
  if (!signedText || !client_.send(proto::sealMessage(*signedText, linkKey_))) return std::nullopt;
  // The answer is matched by type alone. Two requests of one type running at the same time could
  // take each other's replies.
  return await(json::str(req, "type"));
}

}  // namespace kx::e2e
