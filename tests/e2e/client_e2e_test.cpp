// The client core against a real kavrix-service, each test on its own loopback address
// (127.0.4.x, apart from the addresses of the service's own tests).
#include "client/app/client_app.h"
#include "core/ini/settings.h"
#include "core/net/resolver.h"
#include "core/net/tcp_server.h"
#include "fixtures.h"
#include "service_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace kx::e2e {
namespace {

using namespace std::chrono_literals;
using client::LoginView;
namespace fs = std::filesystem;

constexpr auto kLimit = 20s;  // guard against a hang, never a measure of speed

/// One client run beside a service: its own run directory holding the service's deploy.ini.
class Client {
public:
  /// stored: an account already saved on this machine before the client starts.
  explicit Client(const fs::path& deployIni, client::ClientAppOptions options = {},
                  std::optional<ini::StoredAccount> stored = std::nullopt) {
    // Each Client works in its own copy of the run directory, so two clients of one service, as in
    // ClosingEndsTheSessionOnTheService, share no stored account and no device code.
    fs::copy_file(deployIni, run_.path() / "deploy.ini");
    if (stored) {
      // The account has to be on disk before start() below, because the hello sent from there is
      // what sets off the automatic login. The directory is made here since nothing has run in the
      // fresh run directory yet.
      fs::create_directories(run_.path() / "kavrix");
      const auto deploy = ini::loadDeploySettings(run_.path() / "deploy.ini");
      EXPECT_TRUE(deploy.settings) << deploy.error;
      // The key comes from the same deploy.ini that the client is about to load; an account saved
      // under another key would not read back.
      ini::AccountStore(run_.path() / "kavrix" / "user.dat", deploy.settings->accountFileKey)
          .save(stored->username, stored->password);
    }
    std::string error;
    // The constructor checks with EXPECT because the ASSERT macros return from the enclosing
    // function and do not compile in a constructor.
    ctx_ = client::ClientContext::create(run_.path(), ui_, platform::makePlatform(), error);
    EXPECT_TRUE(ctx_) << error;
    app_ = std::make_unique<client::ClientApp>(*ctx_, std::move(options));
    app_->start();
  }
  explicit Client(const Service& s, client::ClientAppOptions options = {})
      : Client(s.dir() / "deploy.ini", std::move(options)) {}
  // A test may already have closed the app itself, as ClosingEndsTheSessionOnTheService does, so
  // close() has to bear a second call. The tunnel is left alone here; the tunnel test ends its own
  // processes.
  ~Client() { app_->close({.stopTunnel = false}); }

  /// What the user saw, for failure messages.
  std::string seen() {
    std::string out;
    for (const auto& b : ui_.boxes()) out += "\n  box: " + b.text;
    for (const auto& n : ui_.notices()) out += "\n  notice: " + n.text;
    const LoginView v = view();
    // Login replies are shown over login requests: "login 1/2" means that the second request is
    // still unanswered, which tells a hung wait from a refused login.
    out += "\n  replies: auth " + std::to_string(v.authReplies) + ", login " + std::to_string(v.loginReplies) + "/" +
           std::to_string(v.loginRequests) + ", register " + std::to_string(v.registerReplies);
    return out;
  }

  client::ClientApp& app() { return *app_; }
  client::ClientContext& ctx() { return *ctx_; }
  client::testing::RecordingUi& ui() { return ui_; }
  const fs::path& runDir() const { return run_.path(); }
  // Returns a copy of the state at this moment. It does not follow later replies, so tests fetch
  // it again after every wait whose effect they check.
  LoginView view() { return app_->login().view().get(); }

  template <class Pred>
  bool waitFor(Pred pred) {
    // The predicate is tested against the login view only; waits on the link, join or account
    // views go to those views directly with the same limit.
    return app_->login().view().waitFor(pred, kLimit);
  }
  /// The hello was answered and an automatic login it started has come back.
  bool waitReady() {
    // Both halves are needed. A client without a stored account sends no login and still passes
    // this wait, so loginSettled() also holds when nothing was requested; without the authReplies
    // test the wait could end before the hello was answered.
    return waitFor([](const LoginView& v) { return v.authReplies > 0 && v.loginSettled(); });
  }
  /// An interactive login; returns once its reply was handled.
  bool login(const std::string& user, const std::string& password, const std::string* device = nullptr) {
    // The steps follow what a user does: open the window, fill the fields, press the button.
    // Several tests later check that a successful login hides this window again.
    app_->login().showWindow(true);
    app_->login().view().update([&](LoginView& v) {
      v.account = user;
      v.password = password;
      // A null device leaves the label as it is, so a choice made through pickDevice(), or by an
      // earlier login, still applies to this one.
      if (device) v.deviceLabel = *device;
    });
    // A refused press ends the attempt at once instead of waiting. The wait after it relies on
    // pressLogin() having counted its request before it returns; otherwise the settled state from
    // before the press would satisfy it.
    if (!app_->login().pressLogin()) return false;
    // True means that a reply was handled, not that the user is in. A wrong password or a demand
    // for a device also returns true, so callers check loggedIn() separately.
    return waitFor([](const LoginView& v) { return v.loginSettled(); });
  }
  bool loginNewDevice(const std::string& user, const std::string& password) {
    // "new" is the value of the chooser's first row and asks for a fresh device code. It is not
    // itself a code: after the login the view holds the one that was assigned.
    const std::string n = "new";
    return login(user, password, &n);
  }

private:
  // Declaration order matters: members are destroyed in reverse, so the app goes before the
  // context it was built on, and the context before the recording ui and the run directory it was
  // given.
  client::testing::TempDir run_;
  client::testing::RecordingUi ui_;
  std::unique_ptr<client::ClientContext> ctx_;
  std::unique_ptr<client::ClientApp> app_;
};

TEST(Login, RegisterWithTheCodeFromTheOutbox) {
  Service service("127.0.4.11");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  auto& flow = c.app().login();
  flow.showWindow(true, client::PageRegister);

  ASSERT_TRUE(flow.requestEmailCode("neo@kavrix.test", "register"));
  ASSERT_TRUE(c.waitFor([](const LoginView& v) { return v.codeReplies == 1; }));
  EXPECT_EQ(c.view().codeCaption, "59 秒后重试  ");
  EXPECT_FALSE(flow.requestEmailCode("neo@kavrix.test", "register")) << "a counting code button does nothing";
  // The test drives the countdown by hand, so no real minute passes. The reply left the caption at
  // 59; 59 ticks bring it to 0, still locked, and one more tick restores the idle caption.
  for (int i = 0; i < 59; ++i) flow.codeTick();
  EXPECT_EQ(c.view().codeCaption, "0 秒后重试  ");
  flow.codeTick();
  EXPECT_EQ(c.view().codeCaption, "发送验证码");
  const std::string code = service.latestCode("neo@kavrix.test", "register");
  ASSERT_FALSE(code.empty());

  ASSERT_TRUE(flow.registerAccount("neo2026", "matrix-2026", "neo@kavrix.test", code));
  // The register reply presses the login button with the new device code.
  ASSERT_TRUE(c.waitFor([](const LoginView& v) { return v.registerReplies == 1 && v.loginReplies == 1; })) << c.seen();
  const LoginView v = c.view();
  EXPECT_EQ(v.registerCaption, "安全注册");
  EXPECT_TRUE(v.loggedIn());
  EXPECT_EQ(v.name, "neo2026");
  EXPECT_FALSE(v.deviceCode.empty());
  // The code in the view and the one stored on this machine must agree, since a later automatic
  // login has only the stored one to send.
  EXPECT_EQ(c.ctx().deviceCodes().read(), v.deviceCode);
  EXPECT_EQ(c.ctx().accounts().read().username, "neo2026");
  EXPECT_TRUE(v.registerName.empty() && v.registerPassword.empty() && v.registerCode.empty());
}

TEST(Login, FirstLoginOnANewMachineOffersTheChooserThenNew) {
  Service service("127.0.4.12");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());

  // The password is right but no device is named, so this login settles without logging in and
  // leaves the chooser rows in the view.
  ASSERT_TRUE(c.login(service.demoUser(), service.demoPassword()));
  LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_EQ(v.loginCaption, "安全登录");
  EXPECT_TRUE(v.deviceRowShown);
  EXPECT_TRUE(v.windowVisible);
  const auto rows = client::deviceChooserRows(v.deviceChoiceText);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), (client::DeviceRow{"new", "创建一个新的设备码"}));

  // Picking the row sets the device for the next attempt, which is why the second login call
  // passes no device of its own.
  c.app().login().pickDevice(rows.front());
  ASSERT_TRUE(c.login(service.demoUser(), service.demoPassword()));
  v = c.view();
  ASSERT_TRUE(v.loggedIn());
  EXPECT_NE(v.deviceCode, "new");
  EXPECT_FALSE(v.deviceCode.empty());
  EXPECT_EQ(c.ctx().deviceCodes().read(), v.deviceCode);
  EXPECT_EQ(c.ctx().accounts().read().username, service.demoUser());
  // Our client and our service speak under a key agreed for this connection, not the key number's.
  EXPECT_EQ(c.ctx().linkKeys().mode(), kx::proto::ClientLinkKeys::Mode::Strong);
  EXPECT_FALSE(v.windowVisible);
  EXPECT_TRUE(v.account.empty() && v.password.empty());
  EXPECT_EQ(v.accountLabel, service.demoUser());
  EXPECT_FALSE(v.coverShown);
  EXPECT_FALSE(c.app().account().get().profile.groupName.empty()) << "the login reply carries the profile";
  const auto notices = c.ui().notices();
  ASSERT_FALSE(notices.empty());
  // Only the last notice is compared, because the first attempt may have left notices of its own.
  EXPECT_EQ(notices.back().text, "欢迎登录，亲爱的用户 " + service.demoUser() + "，祝你使用愉快~");
}

TEST(Login, AutomaticLoginThatNeedsADeviceAsksTheUser) {
  Service service("127.0.4.20");
  service.start();
  // A stored account but no device code yet: the automatic login cannot finish by itself.
  Client c(service.dir() / "deploy.ini", {}, ini::StoredAccount{service.demoUser(), service.demoPassword()});
  // waitReady() also covers the automatic login, so the checks below see the state after its reply
  // and not the one in between.
  ASSERT_TRUE(c.waitReady()) << c.seen();
  const LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_TRUE(v.windowVisible) << "the login window comes up";
  EXPECT_TRUE(v.deviceRowShown);
  EXPECT_EQ(v.page, client::PageLogin);
  EXPECT_EQ(v.account, service.demoUser()) << "the stored account stays in the fields";
  EXPECT_TRUE(c.ui().boxes().empty()) << "an automatic login shows no box" << c.seen();
  EXPECT_EQ(client::deviceChooserRows(v.deviceChoiceText).front().sn, "new");
}

TEST(Login, WrongPasswordShowsTheServicesMsg) {
  Service service("127.0.4.14");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  ASSERT_TRUE(c.loginNewDevice(service.demoUser(), "not-the-password"));
  const LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_EQ(v.loginCaption, "安全登录");
  const auto boxes = c.ui().boxes();
  // An interactive login that is refused shows exactly one box, in contrast to an automatic one,
  // which must stay silent.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "账号或密码错误");
  EXPECT_EQ(boxes[0].title, "提示");
  EXPECT_TRUE(c.ctx().accounts().read().username.empty()) << "a refused password is not stored";
}

/// A code of the same shape as the right one that is not it.
std::string wrongCodeFor(std::string code) {
  // Only the last character changes: "123456" becomes "123450" and "123450" becomes "123451", so
  // the result always differs from the input. The code must not be empty, as back() needs a
  // character; the callers assert that first.
  code.back() = code.back() == '0' ? '1' : '0';
  return code;
}

TEST(Login, EmailVerificationWithTheCodeFromTheOutbox) {
  Service service("127.0.4.22");
  service.start();
  std::string out;
  // The admin command makes the next login of this account ask for a code. Its output names the
  // address and is kept in out, to be compared with the one the client shows.
  ASSERT_EQ(service.admin({"require-email", service.demoUser()}, out), 0) << out;
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  auto& flow = c.app().login();
  EXPECT_FALSE(flow.requestLoginCode()) << "no login asked for verification yet";
  EXPECT_FALSE(flow.confirmVerify("123456"));

  ASSERT_TRUE(c.loginNewDevice(service.demoUser(), service.demoPassword())) << c.seen();
  LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_EQ(v.page, client::PageVerifyEmail);
  ASSERT_FALSE(v.emailAwaiting.empty());
  EXPECT_NE(out.find(v.emailAwaiting), std::string::npos) << "the account's own address: " << out;
  EXPECT_EQ(v.verifyEmail, v.emailAwaiting);
  // Copied because v is replaced by later snapshots and the successful login at the end empties
  // the awaited address.
  const std::string email = v.emailAwaiting;

  ASSERT_TRUE(flow.requestLoginCode());
  ASSERT_TRUE(c.waitFor([](const LoginView& s) { return s.codeReplies == 1; })) << c.seen();
  EXPECT_EQ(c.view().codeCaption, "59 秒后重试  ");
  const std::string code = service.latestCode(email, "login");
  ASSERT_FALSE(code.empty());

  // Clears what the earlier steps recorded, so that the count of one below stands for the wrong
  // code alone.
  c.ui().clear();
  ASSERT_TRUE(flow.confirmVerify(wrongCodeFor(code)));
  ASSERT_TRUE(c.waitFor([](const LoginView& s) { return s.loginSettled(); })) << c.seen();
  v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_EQ(v.page, client::PageVerifyEmail);
  EXPECT_EQ(v.verifyCaption, "确认验证登录");
  // A wrong code keeps the verification open: the page and the awaited address stay, and the right
  // code is accepted afterwards without asking for another mail.
  EXPECT_EQ(v.emailAwaiting, email);
  const auto notices = c.ui().notices();
  ASSERT_EQ(notices.size(), 1u) << c.seen();
  EXPECT_EQ(notices[0].text, "验证码错误或已过期");

  ASSERT_TRUE(flow.confirmVerify(code));
  ASSERT_TRUE(c.waitFor([](const LoginView& s) { return s.loginSettled(); })) << c.seen();
  v = c.view();
  ASSERT_TRUE(v.loggedIn()) << c.seen();
  EXPECT_EQ(v.name, service.demoUser());
  EXPECT_EQ(v.verifyCaption, "确认验证登录");
  EXPECT_FALSE(v.windowVisible);
  // What was held for the verification, the sent password included, must be gone once the login
  // has succeeded.
  EXPECT_TRUE(v.emailAwaiting.empty() && v.verifyCode.empty() && v.sentPassword.empty());
  EXPECT_EQ(c.ctx().accounts().read().username, service.demoUser()) << "the verified login stores the account";
}

// The automatic login logs out when asked for verification; the confirm still sends the stored
// account's password, so the code is taken and the next question is the device.
TEST(Login, AutomaticLoginThatNeedsVerificationConfirmsWithTheStoredAccount) {
  Service service("127.0.4.25");
  service.start();
  std::string out;
  ASSERT_EQ(service.admin({"require-email", service.demoUser()}, out), 0) << out;
  Client c(service.dir() / "deploy.ini", {}, ini::StoredAccount{service.demoUser(), service.demoPassword()});
  ASSERT_TRUE(c.waitReady()) << c.seen();
  LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_TRUE(v.windowVisible);
  EXPECT_EQ(v.page, client::PageVerifyEmail);
  EXPECT_TRUE(c.ui().boxes().empty()) << c.seen();

  auto& flow = c.app().login();
  ASSERT_TRUE(flow.requestLoginCode());
  ASSERT_TRUE(c.waitFor([](const LoginView& s) { return s.codeReplies == 1; })) << c.seen();
  const std::string code = service.latestCode(v.emailAwaiting, "login");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(flow.confirmVerify(code));
  ASSERT_TRUE(c.waitFor([](const LoginView& s) { return s.loginSettled(); })) << c.seen();
  v = c.view();
  // An address here would mean that the reply asked for verification again. Its absence, together
  // with the device row below, shows that the login moved on to the next question.
  EXPECT_TRUE(v.lastLoginEmail.empty()) << "the code was accepted" << c.seen();
  EXPECT_TRUE(v.deviceRowShown);
  EXPECT_EQ(v.page, client::PageLogin);
}

TEST(Login, LogoutPushReturnsToTheLoggedOutState) {
  Service service("127.0.4.15");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  ASSERT_TRUE(c.loginNewDevice(service.demoUser(), service.demoPassword()));
  ASSERT_TRUE(c.view().loggedIn());

  std::string out;
  ASSERT_EQ(service.admin({"kick", service.demoUser()}, out), 0) << out;
  // The push arrives by itself, with no request to wait for, so the test watches the counter of
  // logout messages.
  ASSERT_TRUE(c.waitFor([](const LoginView& v) { return v.logoutMessages > 0; }));
  const LoginView v = c.view();
  EXPECT_FALSE(v.loggedIn());
  EXPECT_EQ(v.accountLabel, "注册 / 登录");
  EXPECT_TRUE(v.coverShown);
  // The successful login had emptied these fields, so the name can only have come back from the
  // stored account.
  EXPECT_EQ(v.account, service.demoUser()) << "the stored account fills the login fields again";
}

// The logout sent while the client closes reaches the service: a request with the old identity
// is served before the close and refused after it.
TEST(Login, ClosingEndsTheSessionOnTheService) {
  Service service("127.0.4.21");
  service.start();
  Client first(service);
  ASSERT_TRUE(first.waitReady());
  ASSERT_TRUE(first.loginNewDevice(service.demoUser(), service.demoPassword())) << first.seen();
  // The identity is taken before the close, while the view still holds the token and the device
  // code of the live session.
  const LoginView old = first.view();
  ASSERT_TRUE(old.loggedIn());

  Client other(service);
  ASSERT_TRUE(other.waitReady());
  // The second client never logs in. It only carries the first one's identity over its own
  // connection, so the answer depends on whether the service still knows that session.
  const auto askWithOldIdentity = [&] {
    const proto::Identity id{old.name, old.onlineToken, old.onlineTime, old.deviceCode};
    return other.app().link().sendAuthenticated(id, R"({"type":"get_user_info"})", true);
  };
  ASSERT_TRUE(askWithOldIdentity());
  // First the counter-check: a filled lastRefresh shows that the request was served while the
  // session lived. Without it, the refusal at the end could be due to a malformed identity.
  ASSERT_TRUE(other.app().account().waitFor([](const client::AccountView& a) { return !a.lastRefresh.empty(); },
                                            kLimit))
      << other.seen();
  EXPECT_EQ(other.view().logoutMessages, 0u);

  // The next request travels on another connection and follows at once, so the test holds only if
  // close() gets the logout out before it returns.
  first.app().close({.stopTunnel = false});
  ASSERT_TRUE(askWithOldIdentity());
  EXPECT_TRUE(other.waitFor([](const LoginView& v) { return v.logoutMessages > 0; })) << other.seen();
}

TEST(Link, ReconnectsAfterARestartAndLogsInAgain) {
  Service service("127.0.4.13");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  ASSERT_TRUE(c.loginNewDevice(service.demoUser(), service.demoPassword()));
  ASSERT_TRUE(c.view().loggedIn());
  // The counters are compared with this snapshot later. Here both stand at 1, one hello and one
  // login, so the wait after the restart needs 2 of each.
  const LoginView before = c.view();
  // A join request on its way when the link goes: its reply can no longer come.
  c.app().join().view().update([](client::JoinView& v) { v.joinCaption = std::string(client::kJoinSearching); });

  service.kill();
  ASSERT_TRUE(c.app().link().view().waitFor([](const client::LinkView& v) { return !v.connected; }, kLimit));
  EXPECT_EQ(c.app().link().view().get().statusText, "请点击按钮开始网络诊断");
  // The status pass may see the link down a moment before the close event has run.
  EXPECT_TRUE(c.app().join().view().waitFor(
      [](const client::JoinView& v) { return v.joinCaption == client::kJoinIdle; }, kLimit));
  EXPECT_TRUE(c.view().loggedIn()) << "the login state survives the lost link";

  service.start();
  // The clock starts after start() has returned, so the time the service takes to come up is not
  // charged to the client.
  const auto up = std::chrono::steady_clock::now();
  // A new hello with the same key number: the replies still open under the run's link key, and
  // the stored account logs in by itself.
  ASSERT_TRUE(c.waitFor([&](const LoginView& v) {
    return v.authReplies > before.authReplies && v.loginReplies > before.loginReplies &&
           v.loginCaption == client::kLoginIdle;
  }));
  const auto took = std::chrono::steady_clock::now() - up;
  // The bound leaves one interval of the reconnect pass plus a second for the hello and the login.
  EXPECT_LE(took, 2s) << "the reconnect pass runs every second";
  const LoginView after = c.view();
  EXPECT_TRUE(after.loggedIn());
  EXPECT_EQ(after.lastLoginResult, "yes");
  EXPECT_EQ(after.deviceCode, before.deviceCode);
  // At least two: the first connection and the one after the restart. An exact count would also
  // depend on how the attempts in between went.
  EXPECT_GE(c.app().link().connectionCount(), 2u);
  EXPECT_TRUE(c.ui().boxes().empty()) << "an automatic login shows no box";
  // The latency at the end of the text varies, so only its beginning is compared; rfind with
  // position 0 matches at the start or not at all. The text comes from a later status pass and has
  // to be waited for.
  ASSERT_TRUE(c.app().link().view().waitFor(
      [](const client::LinkView& v) { return v.connected && v.statusText.rfind("服务器正常，延迟 ", 0) == 0; }, kLimit));
}

TEST(Link, WithoutResolvingAlternatesEveryAttemptGoesToThePrimary) {
  // Constructing the service already provides the deploy.ini the client copies, but nothing
  // listens on the address until start() further down.
  Service service("127.0.4.17");  // started only after a few failed attempts
  // The resolver below keeps references to the mutex and the list and may run on a thread of the
  // client. Both are declared before the client so that they outlive it.
  std::mutex m;
  std::vector<std::string> lookups;
  client::ClientAppOptions o;
  o.resolve = [&](const std::string& host) {
    std::lock_guard lock(m);
    lookups.push_back(host);
    return net::resolve(host);
  };
  Client c(service, std::move(o));
  // Two rounds over the ten alternates, none of which resolves ("kavrix.test").
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (true) {
    {
      std::lock_guard lock(m);
      if (lookups.size() >= 20) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    // Checked on every round of the wait: a failed lookup must not move the client away from the
    // primary address.
    EXPECT_EQ(c.app().link().host(), service.host());
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(m);
    // The names must come in order and wrap around: index 0 asks for s1, 9 for s10, and 10 for s1
    // again.
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(lookups[i], "s" + std::to_string(i % 10 + 1) + ".kavrix.test");
  }
  service.start();
  ASSERT_TRUE(c.waitReady());
  ASSERT_TRUE(c.app().link().remoteHost());
  EXPECT_EQ(c.app().link().remoteHost()->ip, service.host());
}

TEST(Tunnel, AChangedDeviceCodeStopsTheTunnelProgram) {
  Service service("127.0.4.16");
  service.start();
  Client c(service);
  ASSERT_TRUE(c.waitReady());
  // A stand-in tunnel program: a copy of sleep named q7tunnel beside the client.
  const fs::path tunnel = c.runDir() / "q7tunnel";
  fs::copy_file("/bin/sleep", tunnel);
  auto startTunnel = [&] {
    const pid_t pid = spawn({tunnel.string(), "600"});
    EXPECT_GT(pid, 0);
    // The client did not start this process and finds it through the pid file, so the file must be
    // complete before the login. The temporary stream closes at the end of the statement. It
    // creates no directory and relies on the running client having made kavrix.
    std::ofstream(c.runDir() / "kavrix" / "q7tunnel.pid") << pid;
    return pid;
  };

  const pid_t first = startTunnel();
  ASSERT_TRUE(c.loginNewDevice(service.demoUser(), service.demoPassword()));
  ASSERT_TRUE(c.view().loggedIn());
  int status = 0;
  ASSERT_TRUE(waitExit(first, kLimit, &status)) << "a new device code ends the tunnel program";
  // sleep does not catch SIGTERM, so the wait status shows the signal itself. This tells a polite
  // stop from SIGKILL or from the program ending by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Logging in again with the same code leaves it running.
  const pid_t second = startTunnel();
  // The logout makes the second login a real one, while the stored device code stays the same; the
  // login call therefore names no device.
  c.app().login().logout();
  ASSERT_TRUE(c.login(service.demoUser(), service.demoPassword()));
  ASSERT_TRUE(c.view().loggedIn());
  // With a limit of zero this only looks whether the process has ended by now. The login reply has
  // been handled at this point, which is when a changed code would have stopped it.
  EXPECT_FALSE(waitExit(second, 0ms));
  ::kill(second, SIGKILL);
  // Collects the killed child, so that no zombie is left behind by the test.
  waitExit(second, kLimit);
}

// A server that answers with garbage or cuts a pack short: the client drops it and reconnects.
TEST(Link, SurvivesAServerSendingGarbageOrClosingMidPack) {
  client::testing::TempDir deployDir;
  client::testing::writeTestDeploy(deployDir.path(), "127.0.4.19");
  // Counted in the server's callback and read by the test's own loop, hence atomic.
  std::atomic<int> accepted{0};
  net::TcpServer server;
  net::TcpEvents ev;
  ev.onConnect = [&](net::ConnId id) {
    const int n = ++accepted;
    // Odd connections get junk, even ones a pack that is cut short, so the client meets both kinds
    // in turn.
    if (n % 2) {
      // The first four bytes are the length, lowest byte first: 0x10 is 16, the size of the text,
      // which makes 20 in all. The explicit size is needed because the zero bytes would otherwise
      // end the string.
      server.send(id, std::string("\x10\x00\x00\x00garbage-garbage!", 20));  // a whole pack of junk
      const std::string plain = R"({"type":"login","result":"yes","msg":"x"})";  // unsealed, not auth
      // The text is 41 bytes long, so one length byte and three zeros are a correct header; this
      // form works up to 255. The pack is well framed, and the client has to reject it for its
      // content.
      server.send(id, std::string(1, static_cast<char>(plain.size())) + std::string("\x00\x00\x00", 3) + plain);
      server.disconnect(id, false);
    } else {
      server.send(id, std::string("\x40\x00\x00\x00only-part", 13));  // announces 64 bytes, sends 9
      server.disconnect(id, false);
    }
  };
  server.setEvents(ev);
  ASSERT_TRUE(server.start("127.0.4.19", 2333));
  Client c(deployDir.path() / "deploy.ini");
  const auto end = std::chrono::steady_clock::now() + kLimit;
  // A new connection comes only after the client gave up the one before. The fourth therefore
  // proves that it got over two rounds of junk and one cut pack.
  while (accepted < 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c.ui().boxes().empty());
  EXPECT_EQ(c.view().authReplies, 0u);
  server.stop();
}

// kavrix-cli as scripts use it: the device choice first, then "new", then whoami.
TEST(Cli, LoginAsksForTheDeviceThenWhoamiShowsTheAccount) {
  Service service("127.0.4.18");
  service.start();
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  std::string out;

  // The exit code tells a script what is missing: 3 stands for a device choice, 4 in the test
  // below for a mailed code, and 1 for a plain refusal. The password goes in through standard
  // input.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser()}, out, service.demoPassword() + "\n"), 3)
      << out;
  EXPECT_NE(out.find("创建一个新的设备码"), std::string::npos) << out;
  EXPECT_NE(out.find("--device new"), std::string::npos) << out;

  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out,
                service.demoPassword() + "\n"),
            0)
      << out;
  EXPECT_EQ(out.find(service.demoPassword()), std::string::npos) << "the password is never printed";

  // Each run is a separate process, so whoami can only know the account from what the login left
  // behind under the workdir.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "whoami"}, out), 0) << out;
  EXPECT_NE(out.find("账号：" + service.demoUser()), std::string::npos) << out;
  EXPECT_NE(out.find("套餐："), std::string::npos) << out;
  EXPECT_NE(out.find("设备码："), std::string::npos) << out;

  // The device is named here so that the run cannot end with the device question, and code 1 must
  // come from the password.
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"}, out, "wrong-pass\n"),
            1)
      << out;
  EXPECT_NE(out.find("账号或密码错误"), std::string::npos) << out;

  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "logout"}, out), 0) << out;
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "whoami"}, out), 1) << out;
}

// kavrix-cli for an account that must verify its e-mail: the first run mails a code, a wrong
// code is refused, the right one logs in.
TEST(Cli, LoginWithTheMailedCode) {
  Service service("127.0.4.23");
  service.start();
  std::string out;
  ASSERT_EQ(service.admin({"require-email", service.demoUser()}, out), 0) << out;
  // "NAME 下次登录须先验证邮箱 EMAIL"
  const std::string tag = "验证邮箱 ";
  ASSERT_NE(out.find(tag), std::string::npos) << out;
  // Takes the text between the tag and the end of its line, counted in bytes. With the tag at 30,
  // its 13 bytes and the newline at 60, that is 17 bytes from 43. Without a newline the count
  // becomes huge and substr stops at the end of the text.
  const std::string email = out.substr(out.find(tag) + tag.size(), out.find('\n', out.find(tag)) - out.find(tag) - tag.size());
  ASSERT_NE(email.find('@'), std::string::npos) << out;
  client::testing::TempDir runDir;
  fs::copy_file(service.dir() / "deploy.ini", runDir.path() / "deploy.ini");
  const std::string workdir = runDir.path().string();
  const std::vector<std::string> login = {KX_CLI_BIN, "--workdir", workdir, "login", service.demoUser(), "--device", "new"};
  const auto withCode = [&](const std::string& code) {
    // Works on a copy, so the base command stays without a code and each call adds only its own.
    auto argv = login;
    argv.insert(argv.end(), {"--code", code});
    return argv;
  };
  const std::string password = service.demoPassword() + "\n";

  EXPECT_EQ(run(login, out, password), 4) << out;
  EXPECT_NE(out.find(email), std::string::npos) << out;
  EXPECT_NE(out.find("--code"), std::string::npos) << out;
  const std::string code = service.latestCode(email, "login");
  ASSERT_FALSE(code.empty()) << "the first run requests the code";

  // A wrong code gives 4 again, like a missing one, so a script can simply ask once more. The
  // mailed code must outlive this attempt, because the next run uses it.
  EXPECT_EQ(run(withCode(wrongCodeFor(code)), out, password), 4) << out;
  EXPECT_NE(out.find("验证码错误或已过期"), std::string::npos) << out;
  EXPECT_EQ(out.find("登录成功"), std::string::npos) << out;

  EXPECT_EQ(run(withCode(code), out, password), 0) << out;
  EXPECT_NE(out.find("登录成功"), std::string::npos) << out;
  EXPECT_EQ(out.find(service.demoPassword()), std::string::npos) << "the password is never printed";
  EXPECT_EQ(run({KX_CLI_BIN, "--workdir", workdir, "whoami"}, out), 0) << out;
}

}  // namespace
}  // namespace kx::e2e
