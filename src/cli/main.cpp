// kavrix-cli: the client core without windows, for servers, scripts and end-to-end tests.
#include "client/app/client_app.h"
#include "client/app/diagnosis.h"
#include "cli_ui.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::client::LoginView;

namespace {

enum Exit : int { Ok = 0, Failed = 1, Usage = 2, NeedsDevice = 3, NeedsVerification = 4 };

constexpr auto kConnectLimit = 15s;
constexpr auto kReplyLimit = 15s;

void usage() {
  std::fprintf(stderr,
               "用法: kavrix-cli [--workdir 目录] 命令\n"
               "  login 账号 [--device 设备码|new] [--code 验证码]\n"
               "                                      登录（密码从标准输入读取）；账号须验证邮箱时\n"
               "                                      自动发送验证码，收到后加上 --code 重新运行\n"
               "  logout                              退出账号并清除本机保存的账号\n"
               "  whoami                              用本机保存的账号自动登录，显示账号、套餐和设备码\n"
               "  diagnose                            网络诊断\n"
               "--workdir 是运行目录（含 deploy.ini），默认为程序所在目录。\n");
}

fs::path defaultRunDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Reads one line of standard input; on a terminal the typing is not echoed.
std::optional<std::string> readPassword() {
  const bool tty = ::isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "密码：");
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (!got && line.empty()) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

class Session {
public:
  Session(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) : ctx_(ctx), ui_(ui), app_(ctx) { app_.start(); }
  ~Session() { app_.close({.stopTunnel = false}); }

  kx::client::ClientApp& app() { return app_; }
  kx::client::StateCell<LoginView>& view() { return app_.login().view(); }

  /// Waits for the service's answer to the hello and for an automatic login it started.
  bool waitReady() {
    const bool ok = view().waitFor([](const LoginView& v) { return v.authReplies > 0; }, kConnectLimit, ctx_.closing());
    if (!ok) {
      if (!ctx_.isClosing())
        ui_.line("无法连接终端服务器 " + app_.link().host() + "，请稍后再试或运行 kavrix-cli diagnose");
      return false;
    }
    return view().waitFor([](const LoginView& v) { return v.loginSettled(); }, kReplyLimit, ctx_.closing());
  }

  /// Waits until the login just sent has its reply; false on time-out or close.
  bool waitLoginReply() {
    const bool ok = view().waitFor([](const LoginView& v) { return v.loginSettled(); }, kReplyLimit, ctx_.closing());
    if (!ok && !ctx_.isClosing()) ui_.line("等待登录结果超时");
    return ok;
  }

  /// Prints the device chooser and tells which option to add.
  int deviceChoice(const LoginView& v, const std::string& user) {
    ui_.line("选择登录绑定设备：");
    bool canCreate = false;
    for (const auto& row : kx::client::deviceChooserRows(v.deviceChoiceText)) {
      ui_.line("  " + row.sn + "\t" + row.name);
      canCreate = canCreate || row.sn == "new";
    }
    ui_.line("请加上 --device <设备码>" + std::string(canCreate ? " 或 --device new" : "") +
             " 重新运行：kavrix-cli login " + user + " --device …");
    return NeedsDevice;
  }

  /// The service wants the bound e-mail verified first. Without a code one is mailed; with a
  /// code the verify page's confirm sends the login again.
  int verifyEmail(const std::string& user, const std::optional<std::string>& device,
                  const std::optional<std::string>& code) {
    auto& flow = app_.login();
    const std::string email = view().get().emailAwaiting;
    const std::string again = "kavrix-cli login " + user + (device ? " --device " + *device : "");
    if (!code) {
      ui_.line("待验证的邮箱：" + email);
      const std::uint64_t before = view().get().codeReplies;
      if (flow.requestLoginCode() &&
          view().waitFor([&](const LoginView& v) { return v.codeReplies > before; }, kReplyLimit, ctx_.closing()) &&
          view().get().codeCaption != kx::client::kCodeIdle) {
        ui_.line("验证码已发送到 " + email + "，收到后运行：" + again + " --code 验证码");
      } else {
        ui_.line("验证码未能发送，请稍后重新运行 " + again + " 获取验证码；"
                 "若已收到 10 分钟内的验证码，可直接运行：" + again + " --code 验证码");
      }
      return NeedsVerification;
    }
    if (!flow.confirmVerify(*code)) return Failed;
    if (!waitLoginReply()) return Failed;
    if (!view().get().lastLoginEmail.empty()) {
      ui_.line("邮箱验证未通过，登录未完成。重新运行 " + again + "（不带 --code）可获取新的验证码");
      return NeedsVerification;
    }
    return Ok;
  }

private:
  kx::client::ClientContext& ctx_;
  kx::cli::CliUi& ui_;
  kx::client::ClientApp app_;
};

int cmdLogin(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& user,
             const std::optional<std::string>& device, const std::optional<std::string>& code) {
  const auto password = readPassword();
  if (!password || password->empty()) {
    ui.line("未输入密码");
    return Failed;
  }
  Session s(ctx, ui);
  if (!s.waitReady()) return Failed;
  auto& flow = s.app().login();
  flow.showWindow(true);
  s.view().update([&](LoginView& v) {
    v.account = user;
    v.password = *password;
    if (device) v.deviceLabel = *device;
  });
  if (!flow.pressLogin()) return Failed;
  if (!s.waitLoginReply()) return Failed;
  if (!s.view().get().lastLoginEmail.empty()) {
    // The code goes with a second login, as the verify page's confirm sends it.
    if (const int verdict = s.verifyEmail(user, device, code); verdict != Ok) return verdict;
  }
  const LoginView v = s.view().get();
  if (v.lastLoginResult == "yes" && v.loggedIn()) {
    ui.line("登录成功：账号 " + v.name + "，设备码 " + v.deviceCode);
    return Ok;
  }
  if (v.deviceRowShown && !v.deviceChoiceText.empty()) {
    if (code) ui.line("邮箱已验证，选择设备后登录时不必再加 --code");
    return s.deviceChoice(v, user);
  }
  return Failed;
}

int cmdWhoami(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) {
  const auto stored = ctx.accounts().read();
  if (stored.username.empty() || stored.password.empty()) {
    ui.line("本机没有保存的账号，请先运行 kavrix-cli login 账号");
    return Failed;
  }
  Session s(ctx, ui);
  if (!s.waitReady()) return Failed;
  const LoginView v = s.view().get();
  if (!v.loggedIn()) {
    if (v.deviceRowShown && !v.deviceChoiceText.empty()) return s.deviceChoice(v, stored.username);
    if (!v.lastLoginEmail.empty()) {
      ui.line("该账号本次登录需要验证绑定的邮箱 " + v.emailAwaiting + "，请运行 kavrix-cli login " + stored.username);
      return NeedsVerification;
    }
    ui.line("自动登录失败，请运行 kavrix-cli login " + stored.username);
    return Failed;
  }
  const auto account = s.app().account().get();
  ui.line("账号：" + v.name);
  ui.line("套餐：" + kx::client::planLine(account.profile, std::time(nullptr)));
  ui.line("设备码：" + v.deviceCode);
  return Ok;
}

int cmdLogout(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) {
  const auto stored = ctx.accounts().read();
  if (!stored.username.empty() && !stored.password.empty()) {
    // Log in with the stored account first so that the service ends that session too.
    Session s(ctx, ui);
    if (s.waitReady() && s.view().get().loggedIn()) {
      ctx.platform().stopTunnelProgram(ctx.runDir());
      s.app().login().logout();
    } else {
      ui.line("未能通知服务器，仅清除本机保存的账号");
    }
  }
  if (!ctx.accounts().clear()) {
    ui.line("无法删除 " + ctx.accounts().file().string());
    return Failed;
  }
  ui.line("已退出账号");
  return Ok;
}

int cmdDiagnose(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) {
  Session s(ctx, ui);
  // Give the link a moment so that the status reflects a working connection.
  s.app().link().view().waitFor([](const kx::client::LinkView& v) { return v.connected; }, 3s, ctx.closing());
  const auto status = s.app().link().view().get().statusText;
  const auto result = kx::client::runNetworkDiagnosis(ctx.deploy().referenceHost, s.app().link().host(), status);
  ui.line("网络诊断结果");
  ui.line(result.report);
  return result.allWell ? Ok : Failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path runDir = defaultRunDir();
  std::vector<std::string> rest;
  std::optional<std::string> device, code;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--workdir" && i + 1 < args.size()) {
      runDir = args[++i];
    } else if (args[i] == "--device" && i + 1 < args.size()) {
      device = args[++i];
    } else if (args[i] == "--code" && i + 1 < args.size()) {
      code = args[++i];
    } else if (args[i] == "-h" || args[i] == "--help") {
      usage();
      return Ok;
    } else if (args[i] == "--password" || args[i].rfind("--password=", 0) == 0) {
      // Other users of the machine can read a command line.
      std::fprintf(stderr, "密码不能写在命令行上，请从标准输入提供（例如 printf '%%s\\n' \"$密码\" | kavrix-cli login 账号）\n");
      return Usage;
    } else if (args[i].rfind("--", 0) == 0) {
      std::fprintf(stderr, "未知选项 %s\n", args[i].c_str());
      usage();
      return Usage;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) {
    usage();
    return Usage;
  }
  const std::string command = rest[0];
  const bool known = (command == "login" && rest.size() == 2) ||
                     ((command == "logout" || command == "whoami" || command == "diagnose") && rest.size() == 1);
  if (!known || ((device || code) && command != "login") || (code && code->empty())) {
    usage();
    return Usage;
  }

  // Ctrl+C and SIGTERM set the closing flag; a thread waits for them instead of a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  kx::cli::CliUi ui;
  std::string error;
  std::shared_ptr<kx::client::ClientContext> ctx = kx::client::ClientContext::create(
      runDir, ui, kx::platform::makePlatform([&ui](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }),
      error);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return Failed;
  }
  ui.setOnKill([c = ctx.get()] { c->setClosing(); });
  std::thread([ctx, signals] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) ctx->setClosing();
  }).detach();

  if (command == "login") return cmdLogin(*ctx, ui, rest[1], device, code);
  if (command == "whoami") return cmdWhoami(*ctx, ui);
  if (command == "logout") return cmdLogout(*ctx, ui);
  return cmdDiagnose(*ctx, ui);
}
