// kavrix-cli: the client core without windows, for servers, scripts and end-to-end tests.
#include "client/app/client_app.h"
#include "client/app/diagnosis.h"
#include "core/ini/run_dir.h"
#include "core/net/heap.h"
#include "account_commands.h"
#include "shop_commands.h"
#include "stored_session.h"
#include "cli_context.h"
#include "cli_ui.h"
#include "message_commands.h"
#include "update_commands.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::client::LoginView;

namespace {

using namespace kx::cli;  // Exit

// Connecting and waiting for a reply have separate limits, so a start that needs both an answer to
// the hello and an automatic login may take up to 30 seconds before it fails.
constexpr auto kConnectLimit = 15s;
constexpr auto kReplyLimit = 15s;

// Reads one line of standard input; on a terminal the typing is not echoed.
std::optional<std::string> readPassword(const char* prompt = "密码：") {
  // Decided once, so that echo is restored exactly when it was switched off. With piped input
  // there is no prompt and no terminal setting is touched.
  const bool tty = ::isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    // A copy is changed and old is kept as it was read, because old is what gets put back after
    // the line has been typed.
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
  // End of input with nothing read is nullopt, while an empty line is an empty string. Callers
  // rely on the difference: a room password may be left empty, but missing input ends the command.
  if (!got && line.empty()) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Timing of a join's relay path, set by join's hidden options (tests hold the direct attempt back).
std::chrono::milliseconds gRelayAfter{3000}, gDirectDelay{0};

// Called as a Session is constructed, which happens after parsing, so the values that join's
// hidden options put into the two globals are already in place.
kx::client::ClientAppOptions cliOptions() {
  // A command that exits leaves nothing running; it drives the room passes it needs itself.
  kx::client::ClientAppOptions o = kx::cli::commandAppOptions();
  o.join.relayAfter = gRelayAfter;
  o.join.directDelay = gDirectDelay;
  return o;
}

// One run's connection to the service. It owns the client app, starts it on construction and
// closes it on destruction, so an early return from a command also ends the session. The waits
// work on the login view or on reply counters and give up on time-out or when the context is
// closing.
class Session {
public:
  Session(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) : ctx_(ctx), ui_(ui), app_(ctx, cliOptions()) {
    app_.start();
  }
  // The tunnel program is left alone when a command ends; cmdLogout, which does want it stopped,
  // asks the platform for that itself.
  ~Session() { app_.close({.stopTunnel = false}); }

  kx::client::ClientApp& app() { return app_; }
  kx::client::StateCell<LoginView>& view() { return app_.login().view(); }

  /// Waits for the service's answer to the hello and for an automatic login it started.
  bool waitReady() {
    // Two stages: first any answer to the hello, then the end of an automatic login. Without the
    // first stage a login that has not begun yet could be taken for one that is finished.
    const bool ok = view().waitFor([](const LoginView& v) { return v.authReplies > 0; }, kConnectLimit, ctx_.closing());
    if (!ok) {
      // A run that is being closed by the user stays quiet; the message is for a connection that
      // really took too long.
      if (!ctx_.isClosing())
        ui_.line("无法连接终端服务器 " + app_.link().host() + "，请稍后再试或运行 kavrix-cli diagnose");
      return false;
    }
    // Settled does not mean logged in. True here says that no login is pending any more, and the
    // callers test loggedIn() themselves.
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
    // The chooser goes to standard error and the exit code NeedsDevice tells a script that the
    // same login has to be run again with a device named.
    ui_.line("选择登录绑定设备：");
    bool canCreate = false;
    for (const auto& row : kx::client::deviceChooserRows(v.deviceChoiceText)) {
      ui_.line("  " + row.sn + "\t" + row.name);
      // The row whose sn is "new" stands for creating a device, so --device new is suggested when
      // the service offered that row and left out otherwise.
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
    // The command to repeat, with the device option kept if one was given. The texts below append
    // --code to it or tell the user to leave that out.
    const std::string again = "kavrix-cli login " + user + (device ? " --device " + *device : "");
    if (!code) {
      ui_.line("待验证的邮箱：" + email);
      // Taken before the request, so that the reply to this very request is what moves the counter
      // past it.
      const std::uint64_t before = view().get().codeReplies;
      // Three things must hold: the request went out, a reply came in time, and the caption has
      // left its idle text. A reply that leaves the caption idle is treated as a code that was not
      // mailed.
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
    // Confirming sends the login a second time with the code, which is why a login reply is
    // awaited next and not a code reply.
    if (!flow.confirmVerify(*code)) return Failed;
    if (!waitLoginReply()) return Failed;
    // An address still set after the second login means the service asks for verification again,
    // so the code did not get through.
    if (!view().get().lastLoginEmail.empty()) {
      ui_.line("邮箱验证未通过，登录未完成。重新运行 " + again + "（不带 --code）可获取新的验证码");
      return NeedsVerification;
    }
    // Ok says that the e-mail step is done and no more. cmdLogin goes on to look at the login's
    // result, which may still ask for a device.
    return Ok;
  }

  /// Logs in with the stored account; false (with the reason printed) when that fails.
  bool loginStored() {
    // The stored account is checked before waiting, so a machine without one gets its answer at
    // once and not after the connection limits. The login itself is the automatic one that the app
    // starts; this method sends none.
    const auto stored = ctx_.accounts().read();
    if (stored.username.empty() || stored.password.empty()) {
      ui_.line("本机没有保存的账号，请先运行 kavrix-cli login 账号");
      return false;
    }
    if (!waitReady()) return false;
    if (!view().get().loggedIn()) {
      ui_.line("自动登录失败，请运行 kavrix-cli login " + stored.username);
      return false;
    }
    return true;
  }

  /// Polls until pred holds; false on time-out or close.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = kReplyLimit) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before closing and the deadline, so something that already holds
    // succeeds at once, even with a limit of zero or while the context is closing.
    while (!pred()) {
      if (ctx_.isClosing()) return false;
      if (std::chrono::steady_clock::now() >= end) {
        ui_.line("等待服务器回复超时");
        return false;
      }
      // Between two looks at the condition the thread sleeps 20 ms, which makes about 750 looks
      // within the usual 15 seconds.
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  /// Waits for the next reply of a type after `before` replies were seen.
  bool waitReply(const std::string& type, std::uint64_t before) {
    // The caller must read `before` ahead of sending. With a count of 2 before the request, the
    // wait ends when the count reaches 3 or more.
    return waitUntil([&] { return app_.rooms().lastReply(type).count > before; });
  }

private:
  kx::client::ClientContext& ctx_;
  kx::cli::CliUi& ui_;
  kx::client::ClientApp app_;
};

// Reads the password, fills the login view as the window's fields would be filled, presses login
// and then sorts the outcome: e-mail verification first, then success, then the choice of a
// device.
int cmdLogin(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& user,
             const std::optional<std::string>& device, const std::optional<std::string>& code) {
  // Asked for before the session is opened, so slow typing does not run against the connection
  // limit and an empty password costs no connection.
  const auto password = readPassword();
  if (!password || password->empty()) {
    ui.line("未输入密码");
    return Failed;
  }
  Session s(ctx, ui);
  if (!s.waitReady()) return Failed;
  auto& flow = s.app().login();
  flow.showWindow(true);
  // The fields are set in one update, before the press that sends them. The device label is left
  // as it is when no --device was given.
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
  // A fresh snapshot, taken after a possible second login; one taken before the verification would
  // show the result of the first login.
  const LoginView v = s.view().get();
  // The reply must say yes and the view must be logged in. If one of the two is missing, the
  // checks below decide which message and exit code apply.
  if (v.lastLoginResult == "yes" && v.loggedIn()) {
    ui.line("登录成功：账号 " + v.name + "，设备码 " + v.deviceCode);
    return Ok;
  }
  // The device is asked for after the e-mail step, so a run with --code may end here. The user is
  // then told that the next login needs no code.
  if (v.deviceRowShown && !v.deviceChoiceText.empty()) {
    if (code) ui.line("邮箱已验证，选择设备后登录时不必再加 --code");
    return s.deviceChoice(v, user);
  }
  return Failed;
}

// Follows the same path as loginStored but keeps the reasons apart, so that a missing device and
// an unverified e-mail get their own exit codes, 3 and 4, where loginStored has just a false.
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
    // The device choice is tested before the e-mail, and the general failure message comes last,
    // when neither of them explains the missing login.
    if (v.deviceRowShown && !v.deviceChoiceText.empty()) return s.deviceChoice(v, stored.username);
    if (!v.lastLoginEmail.empty()) {
      ui.line("该账号本次登录需要验证绑定的邮箱 " + v.emailAwaiting + "，请运行 kavrix-cli login " + stored.username);
      return NeedsVerification;
    }
    ui.line("自动登录失败，请运行 kavrix-cli login " + stored.username);
    return Failed;
  }
  // The profile is taken as it stands after the login; no extra request is sent for it here.
  const auto account = s.app().account().get();
  ui.data("账号：" + v.name);
  ui.data("套餐：" + kx::client::planLine(account.profile, std::time(nullptr)));
  ui.data("设备码：" + v.deviceCode);
  return Ok;
}

// Ends the session at the service where that is possible and then clears the stored account in
// every case, so a service that cannot be reached does not keep the user from logging out locally.
int cmdLogout(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) {
  const auto stored = ctx.accounts().read();
  if (!stored.username.empty() && !stored.password.empty()) {
    // Log in with the stored account first so that the service ends that session too.
    Session s(ctx, ui);
    if (s.waitReady() && s.view().get().loggedIn()) {
      // The tunnel program is stopped while the login is still valid, and the logout follows.
      ctx.platform().stopTunnelProgram(ctx.runDir());
      s.app().login().logout();
    } else {
      ui.line("未能通知服务器，仅清除本机保存的账号");
    }
  }
  // Outside the branch above, so it also runs when no account was stored or the service was not
  // told. A failed removal is the one thing that makes this command fail.
  if (!ctx.accounts().clear()) {
    ui.line("无法删除 " + ctx.accounts().file().string());
    return Failed;
  }
  ui.line("已退出账号");
  return Ok;
}

// Needs no stored account: a session is opened to learn the link's host and status, and the
// diagnosis runs whether or not the connection came up within three seconds.
int cmdDiagnose(kx::client::ClientContext& ctx, kx::cli::CliUi& ui) {
  Session s(ctx, ui);
  // Give the link a moment so that the status reflects a working connection.
  s.app().link().view().waitFor([](const kx::client::LinkView& v) { return v.connected; }, 3s, ctx.closing());
  const auto status = s.app().link().view().get().statusText;
  const auto result = kx::client::runNetworkDiagnosis(ctx.deploy().referenceHost, s.app().link().host(), status);
  ui.data("网络诊断结果");
  ui.data(result.report);
  // The exit code repeats the verdict of the report, so a script can test the network without
  // reading the text.
  return result.allWell ? Ok : Failed;
}

// Changes the letters A to Z alone, independent of the locale; bytes of multi-byte characters pass
// through unchanged.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What the user gave for a new room. The optional fields tell an absent option from an empty one,
// so that a setting nobody named keeps the editor's own value.
struct RoomOptions {
  std::optional<std::string> name, protocol, lan, mode, server, port, proxy;
  bool passwordStdin = false, httpPasswordStdin = false, encrypt = false, compress = false, noP2pRelay = false;
  bool any() const {
    return name || protocol || lan || mode || server || port || proxy || passwordStdin || httpPasswordStdin ||
           encrypt || compress || noP2pRelay;
  }
};

/// --json: one array of objects on one line, standard JSON (invalid UTF-8 replaced), for scripts.
void printJson(kx::cli::CliUi& ui, const kx::json::Json& rows) {
  // An indent of -1 keeps the array on one line, and the false leaves characters beyond ASCII as
  // UTF-8 and not as escapes. The replace handler matters: the default one throws on invalid
  // UTF-8, and a single odd room name would then end the command.
  ui.data(rows.dump(-1, ' ', false, kx::json::Json::error_handler_t::replace));
}

/// The rooms of the account, one line each.
int cmdRooms(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, bool json) {
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  // Both the room list and the server list must have arrived before the page's pass below works on
  // them.
  if (!s.waitUntil([&] { return rooms.roomReplies() > 0 && rooms.serverReplies() > 0; })) return Failed;
  if (!rooms.lastReply("get_nat_info").ok) {
    ui.line("获取房间列表失败");
    return Failed;
  }
  // The reply is kept as text until this pass stores its rooms. Without it the lookups in the loop
  // below would find no rooms to show.
  rooms.page().dataPass();
  const auto items = kx::json::splitRecords(rooms.stores().roomListText());
  if (items.empty()) ui.line("没有房间");
  auto rows = kx::json::Json::array();
  for (const auto& o : items) {
    // The list text gives the order and the ids, the store gives the fields. A record that has no
    // stored room is passed over.
    const auto r = rooms.stores().room(kx::json::str(o, "nat_id"));
    if (!r) continue;
    // For web rooms publicPort holds the bound domain, so the address is the scheme in lower case
    // followed by that domain. Other protocols have a ready public address.
    const std::string pub = r->protocol == "HTTP" || r->protocol == "HTTPS"
                                ? lowerAscii(r->protocol) + "://" + r->publicPort
                                : r->publicAddress;
    if (json) {
      // Scripts get a real boolean for running, true for the status 正常 alone; the text form below
      // words the same test as 已启动 or 已停止.
      rows.push_back({{"room_number", r->roomNumber}, {"nat_id", r->natId}, {"name", r->name},
                      {"protocol", r->protocol}, {"lan", r->lanIp + ":" + r->lanPort}, {"public", pub},
                      {"running", r->status == "正常"}});
      continue;
    }
    ui.data(r->roomNumber + "\t" + r->natId + "\t" + r->name + "\t" + r->protocol + "\t" + r->lanIp + ":" +
            r->lanPort + "\t" + pub + "\t" + (r->status == "正常" ? "已启动" : "已停止"));
  }
  // Printed for an empty account too: standard output then carries an empty array, still valid
  // JSON, while the notice went to standard error.
  if (json) printJson(ui, rows);
  return Ok;
}

int cmdServers(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, bool json) {
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  // The room list is not needed here, so the command goes on as soon as a server reply has been
  // counted.
  if (!s.waitUntil([&] { return rooms.serverReplies() > 0; })) return Failed;
  auto ids = rooms.stores().serverIds();
  // Shorter ids come first and equal lengths are compared as text, which puts plain decimal ids in
  // numeric order: 9 before 10, where a pure text comparison would put 10 first.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  if (ids.empty()) ui.line("没有公网服务器");
  auto rows = kx::json::Json::array();
  for (const auto& id : ids) {
    const auto srv = rooms.stores().server(id);
    if (!srv) continue;
    // The probe gives its result as text, with "-1" for a time-out. The text form and the JSON
    // form below both start from this string.
    std::string ms = rooms.env().probes.server(srv->address, std::atoi(srv->port.c_str()));
    const std::string latency = ms == "-1" ? "超时" : ms + " ms";
    if (json) {
      // latency_ms starts as null and gets a number just when the probe gave one, so a time-out
      // never looks like a measured value.
      kx::json::Json row = {{"id", srv->id}, {"name", srv->name}, {"address", srv->address}, {"port", srv->port},
                            {"latency_ms", nullptr}, {"protocols", srv->protocols}, {"cluster", srv->members}};
      // Digits alone are converted. The cut to nine characters keeps the value at 999999999 or
      // below, which fits even a 32-bit long, so std::stol cannot throw for its range.
      if (ms != "-1" && !ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos)
        row["latency_ms"] = std::stol(ms.substr(0, 9));
      rows.push_back(std::move(row));
      continue;
    }
    // The cluster column is added for servers that have members; a single server's line ends after
    // the protocols.
    ui.data(srv->id + "\t" + srv->name + "\t" + srv->address + "\t" + srv->port + "\t" + latency + "\t" +
            srv->protocols + (srv->members.empty() ? "" : "\t集群 " + srv->members));
  }
  if (json) printJson(ui, rows);
  return Ok;
}

int cmdDevices(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, bool json) {
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  // No request is sent here; the first replies that follow the login are awaited. The room list is
  // needed as well, because the device rows are built from it too.
  if (!s.waitUntil([&] { return rooms.lastReply("get_sn_info").count > 0 && rooms.roomReplies() > 0; }))
    return Failed;
  const auto reply = rooms.lastReply("get_sn_info");
  if (!reply.ok) {
    ui.line("获取失败，请重新获取");
    return Failed;
  }
  // The rows come from the reply's text, this device's own code, the room list and the current
  // time, by the function that also belongs to the client's devices page.
  const auto rows = kx::client::devicePageRows(reply.text, s.view().get().deviceCode, rooms.stores().roomListText(),
                                               std::chrono::system_clock::now());
  if (rows.empty()) ui.line("请先创建设备码");
  if (json) {
    auto list = kx::json::Json::array();
    for (const auto& r : rows)
      list.push_back({{"sn", r.sn}, {"name", r.name}, {"created", r.created}, {"last_login", r.lastLogin},
                      {"rooms", r.rooms}, {"status", r.status}});
    printJson(ui, list);
    return Ok;
  }
  for (const auto& r : rows)
    ui.data(r.sn + "\t" + r.name + "\t" + r.created + "\t" + r.lastLogin + "\t" + r.rooms + "\t" + r.status);
  return Ok;
}

// Checks the options, reads the password, logs in and then works the room editor in the order a
// user would: open, choose a server, fill the fields, save. Wrong options return Usage before a
// connection is made.
int cmdRoomCreate(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const RoomOptions& o) {
  const std::string protocol = *o.protocol;
  if (protocol != "TCP" && protocol != "UDP" && protocol != "HTTP" && protocol != "HTTPS") {
    ui.line("协议只能是 TCP、UDP、HTTP 或 HTTPS");
    return Usage;
  }
  // The last colon splits the address, so the port is what follows it. "host:80" splits at 4 into
  // host and 80, while ":80" and "host:" are refused for an empty half.
  const auto colon = o.lan->rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == o.lan->size()) {
    ui.line("--lan 的格式是 地址:端口");
    return Usage;
  }
  if (o.mode && *o.mode != "1" && *o.mode != "2") {
    ui.line("--mode 只能是 1（中转服务器）或 2（中转 + P2P）");
    return Usage;
  }
  // The words of the command line and the editor's codes for them. Checking here lets the at()
  // further down rely on the key being present.
  static const std::map<std::string, std::string> proxyCodes{{"off", "1"}, {"v1", "2"}, {"v2", "3"}};
  if (o.proxy && !proxyCodes.count(*o.proxy)) {
    ui.line("--proxy-protocol 只能是 off、v1 或 v2");
    return Usage;
  }
  if (o.passwordStdin && o.httpPasswordStdin) {
    ui.line("--password-stdin 与 --http-password-stdin 只能选一个（网页访问密码即房间密码）");
    return Usage;
  }
  if (o.httpPasswordStdin && protocol != "HTTP" && protocol != "HTTPS") {
    ui.line("--http-password-stdin 只适用于 HTTP 和 HTTPS 房间");
    return Usage;
  }
  std::string password;
  // Either option reads one line of input. They differ later, where --http-password-stdin also
  // switches the password question for web visitors on.
  if (o.passwordStdin || o.httpPasswordStdin) {
    const auto typed = readPassword();
    // Missing input is an error, but an empty line is accepted and leaves the room without a
    // password, since the field below is set for a non-empty one alone.
    if (!typed) {
      ui.line("未输入房间密码");
      return Failed;
    }
    password = *typed;
  }

  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  auto& editor = rooms.editor();
  // The editor asks for the server list when it opens; its reply chooses the best servers.
  const std::uint64_t serversBefore = rooms.serverReplies();
  // The id "0" opens the editor for a new room; cmdRoomP2pRelay passes a real id to edit an
  // existing one.
  editor.open("0");
  // The login may have brought a server list already, so the wait is for a reply beyond the
  // earlier count and not just for a first one.
  if (!s.waitUntil([&] { return rooms.serverReplies() > serversBefore; })) return Failed;

  std::string serverId = o.server.value_or("");
  if (serverId.empty()) {
    // UDP has a best server of its own; the other three protocols share the TCP one. The choice is
    // then checked, as it may be empty, unknown or without the wanted protocol.
    serverId = protocol == "UDP" ? rooms.stores().bestUdpServer() : rooms.stores().bestTcpServer();
    const auto srv = rooms.stores().server(serverId);
    if (serverId.empty() || !srv || srv->protocols.find(protocol) == std::string::npos) {
      ui.line("没有可用的 " + protocol + " 服务器，请用 --server 指定（kavrix-cli servers 可列出服务器）");
      return Failed;
    }
  }
  // Looked up again because a server named with --server did not pass through the branch above. It
  // may be unknown, and the lines below allow for that.
  const auto srv = rooms.stores().server(serverId);
  editor.showSettingsPage();
  editor.setField(kx::client::EditorField::Name, *o.name);
  editor.chooseProtocol(protocol);
  editor.setLan(o.lan->substr(0, colon), o.lan->substr(colon + 1));
  if (o.mode) editor.chooseMode(*o.mode);
  // The editor takes the picked server as one text, id first and then the name: id 12 with the
  // name Node gives "12 Node".
  editor.pickServer({serverId + " " + (srv ? srv->name : std::string()), "", ""});
  // The service takes a cluster only as an aggregated link and a single server only as a single one.
  if (srv) editor.chooseType(srv->members.empty() ? "1" : "2");
  if (o.port) editor.setField(kx::client::EditorField::PublicPort, *o.port);
  if (!password.empty()) editor.setField(kx::client::EditorField::Password, password);
  if (o.httpPasswordStdin) editor.chooseWebAuth("2");
  if (o.proxy) editor.chooseProxy(proxyCodes.at(*o.proxy));
  if (o.encrypt) editor.chooseEncryption("2");
  if (o.compress) editor.chooseCompression("2");
  if (o.noP2pRelay) editor.chooseP2pRelay("1");

  // Both counters are read before saving: the first finds the reply to the save, the second finds
  // a room list that was loaded after it.
  const std::uint64_t before = rooms.lastReply("save_nat_info").count;
  const std::uint64_t listsBefore = rooms.roomReplies();
  // When the editor does not send the save there is no reply to wait for, so the command ends here
  // and not after the time-out.
  if (!editor.save()) return Failed;
  if (!s.waitReply("save_nat_info", before)) return Failed;
  const auto reply = rooms.lastReply("save_nat_info");
  if (!reply.ok) return Failed;  // the service's msg was printed as it arrived
  std::string natId = reply.natId;
  if (natId.empty() || natId == "0") {
    // Without the id in the reply, the reloaded list names the new room.
    if (!s.waitUntil([&] { return rooms.roomReplies() > listsBefore; })) return Failed;
    // The room is found by its name. Where several rooms carry that name, the last record in the
    // list is the one that counts.
    for (const auto& item : kx::json::splitRecords(rooms.stores().roomListText()))
      if (kx::json::str(item, "nat_name") == *o.name) natId = kx::json::str(item, "nat_id");
  }
  ui.data(natId);
  return natId.empty() ? Failed : Ok;
}

/// Room IDs are numbers: anything else is refused before logging in.
bool roomIdOk(kx::cli::CliUi& ui, const std::string& natId) {
  // The empty text needs its own test: it contains no wrong character, so the search alone would
  // accept it.
  if (!natId.empty() && natId.find_first_not_of("0123456789") == std::string::npos) return true;
  ui.line("房间 ID 应为数字");
  return false;
}

/// A cli run is a session of its own. The room list it reads stamps each room as operated at that
/// moment (the desktop's 10-second rule starts so for the rooms it lists), which would refuse the
/// one change the run was started for; nothing this run did came before it.
void noEarlierOperation(kx::client::RoomStores& stores, const std::string& natId) {
  // The clock's epoch lies so far back that the 10-second rule cannot hold for it. This must come
  // after the list has been read, since reading it sets the stamp.
  stores.setLastOperation(natId, std::chrono::system_clock::time_point{});
}

/// kavrix-cli room p2p-relay: whether the edge may carry the room's P2P visits that cannot go
/// direct; saved through the room editor as the desktop does.
int cmdRoomP2pRelay(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& natId, const std::string& value) {
  if (!roomIdOk(ui, natId)) return Usage;
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  if (!s.waitUntil([&] { return rooms.roomReplies() > 0 && rooms.serverReplies() > 0; })) return Failed;
  rooms.page().dataPass();  // the list's records, as the rooms page keeps them
  // Tested before the editor is opened, so an unknown id gets a clear message and is not handed to
  // the editor.
  if (!rooms.stores().room(natId)) {
    ui.line("房间不存在");
    return Failed;
  }
  // Placed after the pass over the list; done earlier, the pass would stamp the room again and the
  // save could be refused.
  noEarlierOperation(rooms.stores(), natId);
  auto& editor = rooms.editor();
  const std::uint64_t serversBefore = rooms.serverReplies();
  editor.open(natId);
  if (!s.waitUntil([&] { return rooms.serverReplies() > serversBefore; })) return Failed;
  // "2" allows the relay and "1" restricts visits to direct ones, the same code that room create
  // uses for --no-p2p-relay. The parser admits on and off alone, so the other branch means off.
  editor.chooseP2pRelay(value == "on" ? "2" : "1");
  const std::uint64_t before = rooms.lastReply("save_nat_info").count;
  // Saving and waiting share one test: a save that was not sent skips the wait.
  if (!editor.save() || !s.waitReply("save_nat_info", before)) return Failed;
  if (!rooms.lastReply("save_nat_info").ok) return Failed;
  ui.line(value == "on" ? "已允许经服务器中转 P2P 访问：房间 " + natId : "已关闭 P2P 访问的服务器中转（仅限直连）：房间 " + natId);
  return Ok;
}

// Start, stop, restart and delete share one path: choose the reply type, note its count, send the
// action, then wait for the reply and check that it was ok.
int cmdRoomAction(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& action,
                  const std::string& natId) {
  if (!roomIdOk(ui, natId)) return Usage;
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  // Start and stop are both answered as change_nat; which of the two is meant is told by the flag
  // given to setRunning.
  const std::string type = action == "delete" ? "remove_nat" : action == "restart" ? "restart_nat" : "change_nat";
  noEarlierOperation(rooms.stores(), natId);
  const std::uint64_t before = rooms.lastReply(type).count;
  bool sent = false;
  if (action == "delete") {
    // Removal reports plainly whether it was sent, while the other two return a result of which
    // Sent alone counts as success.
    sent = rooms.actions().remove(natId);
  } else if (action == "restart") {
    sent = rooms.actions().restart(natId) == kx::client::ActionResult::Sent;
  } else {
    sent = rooms.actions().setRunning(natId, action == "start") == kx::client::ActionResult::Sent;
  }
  // An action that was not sent ends the command at once; waiting for its reply would just use up
  // the limit.
  if (!sent || !s.waitReply(type, before)) return Failed;
  if (!rooms.lastReply(type).ok) return Failed;
  const char* done = action == "delete" ? "已删除房间 " : action == "restart" ? "已重启房间 " :
                     action == "start" ? "已启动房间 " : "已停止房间 ";
  ui.line(done + natId);
  return Ok;
}

/// kavrix-cli list: shows a black or white list of a room, after adding, changing or removing an
/// entry when asked to.
int cmdList(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::vector<std::string>& rest,
            const std::optional<std::string>& remark) {
  // rest holds "list", the room id, black or white, and then possibly an action with its
  // arguments. For "edit 3 X" rest[3] is edit, rest[4] the record 3 and rest[5] the new text X.
  const std::string& natId = rest[1];
  if (!roomIdOk(ui, natId)) return Usage;
  const std::string mode = rest[2];
  const std::string action = rest.size() > 3 ? rest[3] : std::string();
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  // Sends a request and returns its reply. No value means that it was not sent or not answered in
  // time; a refusal by the service does return a note, with ok false.
  auto ask = [&](const kx::json::Json& request) -> std::optional<kx::client::HostedRooms::ReplyNote> {
    const std::string type = kx::json::str(request, "type");
    const std::uint64_t before = rooms.lastReply(type).count;
    if (!rooms.env().send(kx::json::write(request), false) || !s.waitReply(type, before)) return std::nullopt;
    return rooms.lastReply(type);
  };
  // The list as the desktop's list page shows it, once an answer noted after `before` filled it.
  auto filled = [&](std::uint64_t before) -> std::optional<std::vector<kx::client::AccessEntry>> {
    // Declared outside the condition, so the view that ended the wait is the one examined
    // afterwards and not a later one.
    kx::client::AccessListView v;
    // The counter alone is not enough: the page must also have left its loading text, or the
    // entries could still be the old ones.
    if (!s.waitUntil([&] {
          v = rooms.lists().view().get();
          return rooms.lastReply("get_fire_list").count > before && !(v.statusShown && v.status == kx::client::kListLoading);
        }))
      return std::nullopt;
    // A status that is still shown once loading is over stands in place of the entries, so it is
    // printed and no list is returned.
    if (v.statusShown) {
      ui.line(v.status);
      return std::nullopt;
    }
    return v.entries;
  };
  // Shown first, as the page is: a confirmed change then fetches the list again by itself, and
  // a second request of our own could repeat that one to the letter (refused as a replay).
  std::uint64_t before = rooms.lastReply("get_fire_list").count;
  if (!rooms.lists().fetch(natId, mode)) return Failed;
  auto entries = filled(before);
  if (!entries) return Failed;

  if (action == "add" || action == "edit" || action == "remove") {
    std::optional<kx::client::HostedRooms::ReplyNote> changed;
    if (action == "remove") {
      // Read again before the change is sent, because the list that follows a confirmed change may
      // arrive while the change's own reply is still being awaited.
      before = rooms.lastReply("get_fire_list").count;
      changed = ask(kx::json::Json{{"type", "remove_fire_list"}, {"mode", mode}, {"lid", rest[4]}, {"nat_id", natId}});
    } else {
      const bool edit = action == "edit";
      std::string note = remark.value_or("");
      if (edit && !remark) {
        // Without --remark an edit keeps the entry's note.
        const auto it = std::find_if(entries->begin(), entries->end(),
                                     [&](const kx::client::AccessEntry& e) { return e.lid == rest[4]; });
        // Without --remark the old note is needed, so an unknown record stops the command here.
        // With --remark the record is not looked up and the service decides.
        if (it == entries->end()) {
          ui.line("记录不存在或已被删除");
          return Failed;
        }
        note = it->remark;
      }
      before = rooms.lastReply("get_fire_list").count;
      // An empty lid adds a record and a given one changes that record. The info moves along: "add
      // X" has it in rest[4], "edit 3 X" in rest[5].
      changed = ask(kx::json::Json{{"type", "save_fire_list"}, {"mode", mode}, {"lid", edit ? rest[4] : ""},
                                   {"remark", note}, {"info", edit ? rest[5] : rest[4]}, {"nat_id", natId}});
    }
    if (!changed || !changed->ok) return Failed;  // the service's msg was printed as it arrived
    // Prints what the service holds after the change. No fetch is sent here; the page's own one,
    // started by the confirmed change, fills the list.
    entries = filled(before);
    if (!entries) return Failed;
  }
  for (const auto& e : *entries) ui.data(e.lid + "\t" + e.info + "\t" + e.remark + "\t" + e.time);
  if (entries->empty() && mode == "white")
    std::fprintf(stderr, "白名单为空：房间防火墙模式为白名单拦截时，所有访问都会被拦截\n");
  return Ok;
}

struct ConsoleOptions {
  bool connections = false;
  std::optional<std::string> logs, disconnect;
  bool black = false;
  bool any() const { return connections || logs || disconnect || black; }
};

/// What the console pages show for one of the account's rooms: the figures, with --logs the log
/// of a period, with --connections every page of live connections; --disconnect ends one
/// connection (with --black after adding its address to the black list, as the desktop does).
int cmdConsole(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& natId, ConsoleOptions o) {
  using kx::client::ConsoleView;
  // The listing pads ids below 10 ("01"); either form names the edge's connection id. Id 0 is
  // never a connection and the console would never send it.
  const std::string shownCid = o.disconnect.value_or("");
  // Strips leading zeros from this function's own copy of the options: "01" becomes "1". For "00"
  // no other digit is found, std::min limits the erase to the whole text, and the empty rest is
  // refused below as id 0.
  if (o.disconnect) o.disconnect->erase(0, std::min(o.disconnect->find_first_not_of('0'), o.disconnect->size()));
  // Both ids are checked before a login is tried. The disconnect id must be non-empty after the
  // stripping, the room id non-empty as given.
  if (natId.empty() || natId.find_first_not_of("0123456789") != std::string::npos ||
      (o.disconnect && (o.disconnect->empty() || o.disconnect->find_first_not_of("0123456789") != std::string::npos))) {
    ui.line("房间 ID 应为数字，连接 ID 应为正整数");
    return Usage;
  }
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& rooms = s.app().rooms();
  auto& console = rooms.console();
  if (!s.waitUntil([&] { return rooms.roomReplies() > 0 && rooms.serverReplies() > 0; })) return Failed;
  // The list reply only keeps its text; the rooms are stored by the page's pass.
  rooms.page().dataPass();
  if (!rooms.stores().room(natId)) {
    ui.line("没有找到房间 " + natId);
    return Failed;
  }
  // An edge request may take up to its time-outs (23 s) before the console gives up.
  constexpr auto kConsoleLimit = 40s;
  // While the console is being opened the room id may still be empty with the applying status
  // shown. That state has to be excluded, or the first wait would end as a failure before the edge
  // has answered.
  auto closed = [](const ConsoleView& v) { return v.roomId.empty() && v.status != kx::client::kConsoleApplying; };
  // Prints the console's own reason, or the time-out text when it left none, and hands back the
  // exit code so that callers can return it directly.
  auto failed = [&] {
    const ConsoleView v = console.view().get();
    ui.line(v.status.empty() ? std::string(kx::client::kConsoleTimeout) : v.status);
    return Failed;
  };

  console.open(natId);
  // The wait ends on either outcome, closed or all figures present, so the console is tested for
  // closed once more right after it. The waits on the logs and connections below are built the
  // same way.
  if (!s.waitUntil([&] {
        const ConsoleView v = console.view().get();
        return closed(v) || (v.roomId == natId && !v.anyFigurePending());
      }, kConsoleLimit))
    return Failed;
  if (closed(console.view().get())) return failed();

  ConsoleView v = console.view().get();
  ui.data(v.title);
  ui.data("控制台地址\t" + v.address);
  ui.data("在线连接数\t" + v.connections);
  ui.data("上传网速\t" + v.upSpeed);
  ui.data("下载网速\t" + v.downSpeed);
  ui.data("转发流量\t" + v.flow);
  ui.data("运行时长\t" + v.runTime);
  ui.data("启动时间\t" + v.startTime);

  if (o.logs) {
    // A period the edge does not offer is refused without a wait, and the ones it does offer are
    // listed from the view fetched above.
    if (!console.choosePeriod(*o.logs)) {
      std::string offered;
      for (const auto& m : v.logPeriods) offered += (offered.empty() ? "" : "、") + m;
      ui.line("边缘服务器不提供近 " + *o.logs + " 分钟的日志，可选：" + (offered.empty() ? "无" : offered));
      return Usage;
    }
    // The marker is the text the log shows while that period is being loaded; a log that differs
    // from it has arrived.
    const std::string marker = kx::client::consoleLogMarker(*o.logs);
    if (!s.waitUntil([&] {
          const ConsoleView now = console.view().get();
          return now.roomId.empty() || now.log != marker;
        }, kConsoleLimit))
      return Failed;
    if (console.view().get().roomId.empty()) return failed();
    // The view is fetched again, since v still holds the state from before the log was asked for.
    v = console.view().get();
    ui.data(v.period);
    ui.data(v.cost);
    // Each log line ends in "\r\n"; the last one needs no blank line after it.
    std::string log = v.log;
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    ui.data(log);
  }

  // The rows of every page, fetched one page at a time as the connections page does.
  std::vector<kx::client::ConsoleConnection> rows;
  // --disconnect with --black needs the pages as well, because the address to be listed is known
  // from the connection's row alone. In that case they are collected without being printed.
  if (o.connections || (o.disconnect && o.black)) {
    console.switchPage(2);
    for (;;) {
      if (!s.waitUntil([&] {
            const ConsoleView now = console.view().get();
            return now.roomId.empty() || !now.connStatusShown || now.connStatus != kx::client::kConsoleFetching;
          }, kConsoleLimit))
        return Failed;
      v = console.view().get();
      if (v.roomId.empty()) return failed();
      // A status left after fetching takes the place of rows, so there is nothing to collect and
      // the loop ends. It is printed when the connections were asked for.
      if (v.connStatusShown) {
        if (o.connections) ui.data(v.connStatus);
        break;
      }
      if (o.connections) {
        ui.data("第 " + v.pageIndicator + " 页");
        for (const auto& c : v.rows) {
          // The details span several lines, which would break the rule of one line for each
          // connection. "a" and "b" on two lines become "a | b".
          std::string details = c.details;
          for (std::size_t at; (at = details.find("\r\n")) != std::string::npos;) details.replace(at, 2, " | ");
          ui.data(c.id + "\t" + c.region + "\t" + c.ip + "\t" + (c.suspicious ? "可疑" : "观察") + "\t" + details);
        }
      }
      rows.insert(rows.end(), v.rows.begin(), v.rows.end());
      // The end is found by trying: when nextPage leaves the indicator as it was, there was no
      // further page.
      const std::string before = v.pageIndicator;
      console.nextPage();
      if (console.view().get().pageIndicator == before) break;  // the last page
    }
  }

  if (o.disconnect) {
    std::string request = *o.disconnect;
    if (o.black) {
      // "2" is the white list mode. A black list entry would not fit a room in that mode, so the
      // command stops before it changes or disconnects anything. The room was checked above and
      // can be used directly.
      if (rooms.stores().room(natId)->firewallMode == "2") {
        ui.line(std::string(kx::client::kWhiteListNoBlacklist));
        return Failed;
      }
      // Compares the connection's own id with the stripped number; the padded form in the listing
      // would not match.
      auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& c) { return c.cid == *o.disconnect; });
      if (row == rows.end()) {
        ui.line("没有找到在线连接 " + shownCid);
        return Failed;
      }
      const std::uint64_t before = rooms.lastReply("save_fire_list").count;
      // The address is listed first and the connection ended afterwards, so a failure to list it
      // leaves the connection alone.
      if (!rooms.lists().quickBlacklist(natId, std::string(kx::client::kConsoleBlacklistRemark), row->ip) ||
          !s.waitReply("save_fire_list", before))
        return Failed;
      if (!rooms.lastReply("save_fire_list").ok) return Failed;  // the service's msg was printed
      ui.line("已拉黑 " + row->ip);
      // The prefix on the request tells the console that the address has been put on the black
      // list beforehand.
      request = std::string(kx::client::kBlackPrefix) + request;
    }
    console.requestDisconnect(request);
    // The view carries the pending request until it is done, so an empty field means finished,
    // whether it worked or not. The next test tells the two apart.
    if (!s.waitUntil([&] { return console.view().get().disconnect.empty(); }, kConsoleLimit)) return Failed;
    v = console.view().get();
    if (v.roomId.empty() || (v.statusShown && v.status == kx::client::kConsoleDiscFailed)) return failed();
    // Shows the id as the user typed it, zeros included, and not the stripped one that was sent.
    ui.line("已断开连接 " + shownCid);
  }
  console.close();
  return Ok;
}

}  // namespace

/// Joins a room by P2P and keeps its local access address open until Ctrl+C / SIGTERM (exit 0)
/// or until the visit ends by itself (the reason printed, exit 1).
int cmdJoin(kx::client::ClientContext& ctx, kx::cli::CliUi& ui, const std::string& roomNumber, int mode, bool shareLan) {
  using kx::client::JoinView;
  Session s(ctx, ui);
  if (!s.loginStored()) return Failed;
  auto& app = s.app();
  auto& join = app.join();
  // The edge server's address comes from the server list.
  if (!s.waitUntil([&] { return app.rooms().serverReplies() > 0; })) return Failed;
  join.setMode(mode);
  if (shareLan) join.setShareLocalAccess(true);  // otherwise config.ini's setting holds
  // One round sends a join request and, if a password is wanted, reads and sends that too. A
  // password asked for once more starts the next round; any other outcome leaves the loop and is
  // judged below.
  for (;;) {
    const auto before = join.joinReplies();
    if (!join.join(roomNumber)) {
      ui.line("加入房间的请求未能发送");
      return Failed;
    }
    if (!s.waitUntil([&] { return join.joinReplies() > before; })) return Failed;
    // The visible form with the room password title is how the reply asks for a password. Another
    // form, or none, means that no password is wanted.
    const auto form = app.form().view().get();
    if (form.visible && form.title == kx::client::kRoomPasswordTitle) {
      const auto password = readPassword("房间密码：");
      // Ends the loop when the input runs out. Without it a script that supplies one wrong
      // password would be asked for ever.
      if (!password) {
        app.form().close();
        ui.line("没有读到房间密码");
        return Failed;
      }
      // Read before the form is submitted, as submitting sends the join once more, now with the
      // password.
      const auto again = join.joinReplies();
      app.form().submit(*password, "");
      // A submit that was sent sets the caption to its searching text; any other caption means
      // that no request is under way.
      if (join.view().get().joinCaption != kx::client::kJoinSearching) {
        ui.line("加入房间的请求未能发送");
        return Failed;
      }
      if (!s.waitUntil([&] { return join.joinReplies() > again; })) return Failed;
      // The reply may ask again (a wrong password): keep asking while there is input.
      const auto next = app.form().view().get();
      if (next.visible && next.title == kx::client::kRoomPasswordTitle && join.view().get().page != JoinView::Page::Room)
        continue;
    }
    break;
  }
  if (join.view().get().page != JoinView::Page::Room) return Failed;  // the reason was printed

  // The address is printed to standard output a single time, so a script can read one line and use
  // it.
  bool addressShown = false;
  // Starts as the view's own sign for a path not yet known, so the first path line appears once
  // there is a real path, and later ones when it changes.
  std::string pathShown = "-";
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    // Tested ahead of the page, so a visit ended by Ctrl+C returns Ok even if the room has been
    // left in the meantime.
    if (ctx.isClosing()) return Ok;  // Session's end leaves the room
    const auto v = join.view().get();
    if (v.page != JoinView::Page::Room) {
      // Left without being asked: timeout, refusal, close_p2p or a channel down.
      ui.line("已退出房间");
      return Failed;
    }
    if (v.path != pathShown) {
      pathShown = v.path;
      ui.line(std::string(kx::client::kPathHeading) + " " + v.path);
    }
    // The path first: whoever reads the address knows how it is reached.
    if (!addressShown && v.localAddress != "-" && v.path != "-") {
      addressShown = true;
      ui.data(v.localAddress);
    }
    // The loop may turn many times in a second, but the status line is held to one per second, the
    // first a second after the room was entered.
    if (std::chrono::steady_clock::now() - last >= 1s) {
      last = std::chrono::steady_clock::now();
      ui.line("房间号 " + v.roomNumber + " | 信号通道 " + v.signalStatus + " | 传输通道 " + v.transferStatus +
              " | " + std::string(kx::client::kPathHeading) + " " + v.path + " | " + std::string(v.localShared ? kx::client::kLocalAddressSharedCaption : kx::client::kLocalAddressCaption) +
              " " + v.localAddress + " | 本地连接数 " + v.localConnections + " | 在线时长 " +
              v.onlineTime + " | 网络延迟 " + v.latency + " | 速度 " + v.upSpeed + " " + v.downSpeed + " | 流量 " +
              v.traffic);
    }
    // Wakes on a change of the view, so a new path or address shows without delay. The 200 ms cap
    // keeps the loop turning when nothing changes, which the status line depends on.
    join.view().waitFor([&](const JoinView& now) { return now != v; }, 200ms, ctx.closing());
  }
}

namespace {

/// A password given on the command line is refused: other users of the machine can read it.
void refusePasswordOption(CLI::App* command) {
  // The option exists so that it can be refused with an explanation. The empty group keeps it out
  // of the help, and throwing from the option's callback ends the parse with the code Usage.
  command->add_option_function<std::string>("--password", [](const std::string&) {
    std::fprintf(stderr, "密码不能写在命令行上，请从标准输入提供（例如 printf '%%s\\n' \"$密码\" | kavrix-cli login 账号）\n");
    throw CLI::RuntimeError(Usage);
  })->group("");
}

/// An option whose absence matters (std::optional is not one of CLI11's value types).
CLI::Option* addOptional(CLI::App* command, const std::string& name, std::optional<std::string>& into,
                         const std::string& description) {
  // The option stores into a reference, so the target must live until parsing is done. The callers
  // pass fields of structures held by a shared pointer that the command's callback keeps.
  return command->add_option_function<std::string>(name, [&into](const std::string& v) { into = v; }, description);
}

/// The commands of this file: account, rooms, lists, console and join.
void addCoreCommands(CLI::App& app, CliContext& ctx) {
  using kx::args::addCommand;
  using kx::client::ClientContext;
  using kx::cli::CliUi;

  struct Login {
    std::string user;
    std::optional<std::string> device, code;
  };
  // Options write into this during the parse and the command reads it afterwards, both after this
  // function has returned; the callbacks' copies of the pointer keep it alive until then.
  auto login = std::make_shared<Login>();
  CLI::App* loginCmd = addCommand(app, "login", "登录（密码从标准输入读取）");
  loginCmd->footer("账号须验证邮箱时自动发送验证码，收到后加上 --code 重新运行。");
  loginCmd->add_option("ACCOUNT", login->user, "账号")->required();
  addOptional(loginCmd, "--device", login->device, "登录绑定的设备码，new 为新建设备")->type_name("CODE|new");
  addOptional(loginCmd, "--code", login->code, "邮箱收到的验证码")->type_name("CODE")->check(
      CLI::Validator([](std::string& v) { return v.empty() ? std::string("验证码不能为空") : std::string(); }, "", ""));
  refusePasswordOption(loginCmd);
  // The callback just records what to run. The context that the command needs is created after
  // parsing, so nothing may be started from here.
  loginCmd->callback([&ctx, login] {
    ctx.run = [login](ClientContext& c, CliUi& ui) { return cmdLogin(c, ui, login->user, login->device, login->code); };
  });

  // These three functions already have the signature of Command and take no options, so they are
  // assigned without a wrapper.
  addCommand(app, "logout", "退出账号并清除本机保存的账号")->callback([&ctx] { ctx.run = cmdLogout; });
  addCommand(app, "whoami", "用本机保存的账号自动登录，显示账号、套餐和设备码")->callback([&ctx] { ctx.run = cmdWhoami; });
  addCommand(app, "diagnose", "网络诊断")->callback([&ctx] { ctx.run = cmdDiagnose; });

  using Listing = int (*)(ClientContext&, CliUi&, bool);
  const struct {
    const char* name;
    const char* description;
    Listing run;
  } listings[] = {
      {"rooms", "列出账号的房间：房间号、房间 ID、名称、协议、内网地址、公网地址、状态", cmdRooms},
      {"servers", "列出公网服务器：ID、名称、地址、端口、延迟、协议", cmdServers},
      {"devices", "列出账号的设备", cmdDevices},
  };
  for (const auto& l : listings) {
    // A flag of its own for each listing, made anew in each turn of the loop; the function pointer
    // is copied because the table is local.
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = addCommand(app, l.name, l.description);
    cmd->add_flag("--json", *json, "以 JSON 数组输出，便于脚本处理");
    cmd->callback([&ctx, json, run = l.run] {
      ctx.run = [json, run](ClientContext& c, CliUi& ui) { return run(c, ui, *json); };
    });
  }

  CLI::App* room = addCommand(app, "room", "创建、启动、停止、重启或删除房间");
  room->require_subcommand(1);
  // cmdRoomCreate reads name, protocol and lan without testing them. That holds because these
  // three options are marked as required below.
  auto create = std::make_shared<RoomOptions>();
  CLI::App* createCmd = addCommand(*room, "create",
                                   "创建房间并显示新房间 ID；不指定 --server 时自动选择延迟最低的服务器");
  addOptional(createCmd, "--name", create->name, "房间名称（必填）")->type_name("NAME")->required();
  addOptional(createCmd, "--protocol", create->protocol, "协议（必填）")->type_name("TCP|UDP|HTTP|HTTPS")->required();
  addOptional(createCmd, "--lan", create->lan, "内网地址（必填）")->type_name("ADDR:PORT")->required();
  addOptional(createCmd, "--mode", create->mode, "1 中转服务器，2 中转 + P2P")->type_name("1|2");
  addOptional(createCmd, "--server", create->server, "服务器 ID（kavrix-cli servers 可列出）")->type_name("ID");
  addOptional(createCmd, "--port", create->port, "公网端口，HTTP/HTTPS 房间为绑定域名")->type_name("PORT|DOMAIN");
  createCmd->add_flag("--password-stdin", create->passwordStdin, "从标准输入读取房间密码");
  addOptional(createCmd, "--proxy-protocol", create->proxy, "向内网服务传递访客地址")->type_name("off|v1|v2");
  createCmd->add_flag("--encrypt", create->encrypt, "加密中转数据");
  createCmd->add_flag("--compress", create->compress, "压缩中转数据");
  createCmd->add_flag("--no-p2p-relay", create->noP2pRelay, "P2P 访客无法直连时不经服务器中转（仅限直连）");
  createCmd->add_flag("--http-password-stdin", create->httpPasswordStdin,
                      "同样读取密码，并要求网页访问时输入（仅 HTTP/HTTPS）");
  refusePasswordOption(createCmd);
  createCmd->callback([&ctx, create] {
    ctx.run = [create](ClientContext& c, CliUi& ui) { return cmdRoomCreate(c, ui, *create); };
  });
  for (const char* action : {"start", "stop", "restart", "delete"}) {
    static const std::map<std::string, std::string> words{
        {"start", "启动房间"}, {"stop", "停止房间"}, {"restart", "重启房间"}, {"delete", "删除房间"}};
    auto natId = std::make_shared<std::string>();
    CLI::App* cmd = addCommand(*room, action, words.at(action));
    cmd->add_option("NAT_ID", *natId, "房间 ID")->required();
    // The action is copied into a string of its own, and each turn has its own id, so the four
    // commands do not share state.
    cmd->callback([&ctx, natId, action = std::string(action)] {
      ctx.run = [natId, action](ClientContext& c, CliUi& ui) { return cmdRoomAction(c, ui, action, *natId); };
    });
  }

  auto relayArgs = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* relayCmd = addCommand(*room, "p2p-relay", "P2P 访客无法直连时是否经服务器中转（on 允许，off 仅限直连）");
  relayCmd->add_option("NAT_ID", relayArgs->first, "房间 ID")->required();
  relayCmd->add_option("SETTING", relayArgs->second, "on 或 off")->required()->check(CLI::IsMember({"on", "off"}));
  relayCmd->callback([&ctx, relayArgs] {
    ctx.run = [relayArgs](ClientContext& c, CliUi& ui) { return cmdRoomP2pRelay(c, ui, relayArgs->first, relayArgs->second); };
  });

  // add and edit share info, edit and remove share lid. They cannot disturb each other, because at
  // most one of the subcommands is accepted.
  struct ListArgs {
    std::string natId, kind, info, lid;
    std::optional<std::string> remark;
  };
  auto list = std::make_shared<ListArgs>();
  CLI::App* listCmd = addCommand(app, "list", "查看或修改房间的黑名单（black）或白名单（white）");
  listCmd->footer("信息是一个 IPv4 地址（可用 * 代替一段，如 127.0.*.*）或一个地区名字（如浙江、杭州、美国、国内、海外）；\n"
                  "每行一条：记录ID、信息、备注、最后修改时间。");
  listCmd->add_option("NAT_ID", list->natId, "房间 ID")->required();
  listCmd->add_option("LIST", list->kind, "black 黑名单，white 白名单")->required()->check(CLI::IsMember({"black", "white"}));
  addOptional(listCmd, "--remark", list->remark, "备注（与 add、edit 一起使用）")->type_name("TEXT");
  CLI::App* addCmd = addCommand(*listCmd, "add", "添加一条");
  addCmd->add_option("INFO", list->info, "IPv4 地址或地区名字")->required();
  CLI::App* editCmd = addCommand(*listCmd, "edit", "修改一条（不加 --remark 时保留原备注）");
  editCmd->add_option("LID", list->lid, "记录 ID")->required();
  editCmd->add_option("INFO", list->info, "IPv4 地址或地区名字")->required();
  CLI::App* removeCmd = addCommand(*listCmd, "remove", "删除一条");
  removeCmd->add_option("LID", list->lid, "记录 ID")->required();
  listCmd->require_subcommand(0, 1);
  // Set on the list command itself, so it serves the plain listing as well. A subcommand converts
  // to true when it was given, and its words are appended in the order cmdList expects.
  listCmd->callback([&ctx, list, addCmd, editCmd, removeCmd] {
    std::vector<std::string> rest = {"list", list->natId, list->kind};
    if (*addCmd) rest.insert(rest.end(), {"add", list->info});
    if (*editCmd) rest.insert(rest.end(), {"edit", list->lid, list->info});
    if (*removeCmd) rest.insert(rest.end(), {"remove", list->lid});
    // Refused during the parse, as the plain listing and remove would otherwise ignore the remark
    // without a word.
    if (list->remark && !*addCmd && !*editCmd) throw CLI::ValidationError("--remark", "只能与 add 或 edit 一起使用");
    ctx.run = [list, rest](ClientContext& c, CliUi& ui) { return cmdList(c, ui, rest, list->remark); };
  });

  struct ConsoleArgs {
    std::string natId;
    ConsoleOptions options;
  };
  auto console = std::make_shared<ConsoleArgs>();
  CLI::App* consoleCmd = addCommand(
      app, "console",
      "高级控制台：显示房间在边缘服务器上的连接数、网速、流量和运行时长");
  consoleCmd->add_option("NAT_ID", console->natId, "房间 ID")->required();
  consoleCmd->add_flag("--connections", console->options.connections, "列出在线连接");
  addOptional(consoleCmd, "--logs", console->options.logs, "显示近若干分钟的连接日志（第一个周期免费，其余按量计费）")
      ->type_name("MIN");
  CLI::Option* disconnect =
      addOptional(consoleCmd, "--disconnect", console->options.disconnect, "断开一个连接")->type_name("CID");
  // --black alone has no connection to work on, so the parser demands --disconnect with it.
  consoleCmd->add_flag("--black", console->options.black, "断开前先把连接的地址加入黑名单")->needs(disconnect);
  consoleCmd->callback([&ctx, console] {
    ctx.run = [console](ClientContext& c, CliUi& ui) { return cmdConsole(c, ui, console->natId, console->options); };
  });

  struct JoinArgs {
    std::string room, mode = "1";
    bool shareLan = false;
  };
  auto join = std::make_shared<JoinArgs>();
  CLI::App* joinCmd = addCommand(app, "join", "以 P2P 加入他人的房间（模式一 TCP，模式二 UDP）");
  joinCmd->footer("房间需要密码时从标准输入读取；本地访问地址就绪后在标准输出单独一行给出 127.0.0.1:端口，\n"
                  "之后每秒在标准错误给出房间状态；Ctrl+C 退出房间。");
  joinCmd->add_option("ROOM", join->room, "房间号")->required();
  joinCmd->add_option("--mode", join->mode, "1 模式一（默认），2 模式二")->type_name("1|2")->check(CLI::IsMember({"1", "2"}));
  joinCmd->add_flag("--share-lan", join->shareLan,
                    "让局域网内的其他设备也能使用本地访问地址（无需房间密码即可访问房间），此时输出本机局域网地址:端口");
  refusePasswordOption(joinCmd);
  // Hidden from the help. It is stored in a global and not in JoinArgs, because cliOptions reads
  // it when the session is constructed.
  joinCmd->add_option_function<unsigned>("--relay-after", [](unsigned ms) { gRelayAfter = std::chrono::milliseconds(ms); })
      ->group("");
  joinCmd->add_option_function<unsigned>("--direct-delay", [](unsigned ms) { gDirectDelay = std::chrono::milliseconds(ms); })
      ->group("");
  joinCmd->callback([&ctx, join] {
    // The check above leaves "1" and "2" as the possible texts, so everything but "2" is mode 1.
    ctx.run = [join](ClientContext& c, CliUi& ui) { return cmdJoin(c, ui, join->room, join->mode == "2" ? 2 : 1, join->shareLan); };
  });

  auto readId = std::make_shared<std::string>();
  CLI::App* messagesCmd = addCommand(app, "messages", "列出站内信（编号、发布时间、已读/未读、标题），或阅读一封");
  CLI::App* readCmd = addCommand(*messagesCmd, "read", "阅读一封站内信，并显示它的阅读人数");
  readCmd->add_option("ID", *readId, "站内信编号")->required();
  messagesCmd->require_subcommand(0, 1);
  messagesCmd->callback([&ctx, readCmd, readId] {
    std::vector<std::string> words;
    // Without read the words stay empty, and the same call then serves the listing.
    if (*readCmd) words = {"read", *readId};
    ctx.run = [words](ClientContext& c, CliUi& ui) {
      Session s(c, ui);
      // The cast gives both returns of this lambda the type int; returning the enum here and an
      // int below would not compile.
      if (!s.loginStored()) return int(Failed);
      return kx::cli::runMessages(s.app(), ui, words);
    };
  });
}

}  // namespace

// Parses first and builds the client context afterwards, so help and wrong arguments need no run
// directory. The chosen command's return value becomes the exit code of the process.
int main(int argc, char** argv) {
  // The default is filled in before the parse, and --workdir overwrites it if given.
  fs::path runDir = kx::ini::defaultRunDir();
  CliContext cli;
  CLI::App app("kavrix-cli：不带窗口的 Kavrix 端口映射客户端。数据写到标准输出，提示与进度写到标准错误。",
               "kavrix-cli");
  kx::args::prepare(app, kx::client::kClientVersion);
  app.add_option("--workdir", runDir, "运行目录（含 deploy.ini），默认 ~/.local/share/kavrix（$XDG_DATA_HOME/kavrix）")
      ->type_name("DIR");
  app.require_subcommand(1);
  // Options of the program (--workdir) and of a command (list's --remark) may follow a subcommand.
  app.fallthrough();
  addCoreCommands(app, cli);
  addUpdateCommands(app, cli);
  addAccountCommands(app, cli);
  addShopCommands(app, cli);
  // A value here means that the parse has already settled the run, and it is the exit code.
  // Without one, a callback should have set cli.run, which is tested below before it is called.
  if (const auto done = kx::args::parse(app, argc, argv)) return *done;
  kx::net::holdHeapWhileBusy();  // a visit's local access moves bulk data
  if (!cli.run) return Usage;

  // Ctrl+C and SIGTERM set the closing flag; a thread waits for them instead of a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Done before the context is created and the waiting thread started, because new threads inherit
  // the mask. A thread without it could take the signal with its default action and end the
  // process before the room is left.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  kx::cli::CliUi ui;
  std::string error;
  std::shared_ptr<kx::client::ClientContext> ctx = kx::client::ClientContext::create(
      runDir, ui, kx::platform::makePlatform([&ui](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }),
      error);
  // A context that could not be created leaves its reason in error, which is printed directly
  // before ending with Failed.
  if (!ctx) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return Failed;
  }
  // Set after the fact because the context needs the ui to be created and the hook needs the
  // context. A box with the kill mark then ends the waits in the same way as Ctrl+C does.
  ui.setOnKill([c = ctx.get()] { c->setClosing(); });
  // The thread holds its own share of the context, so the context stays valid for setClosing
  // however long the signal takes. It is detached because a run without a signal would never let
  // it finish.
  std::thread([ctx, signals] {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) ctx->setClosing();
  }).detach();
  return cli.run(*ctx, ui);
}
