/*
 * Turns the login window's actions into JSON requests and applies their replies to one shared
 * view. The button captions double as request state: a request goes out only from the idle
 * caption, sets the busy one before sending, and gets the idle one back from the reply handler or
 * from a failed send. A login reply either fills the identity that authenticated requests read, or
 * leads to the verify page or the device chooser. Reply counters rise at the end of a handler, so
 * a caller that waits on one finds the outcome already in the view.
 */
#include "client/login/login_flow.h"

#include "core/json/json.h"
#include "core/text/text.h"

#include <charconv>

namespace kx::client {

namespace {

using json::Json;

// Builds a flat object whose values are all strings; going through the JSON writer means quotes in
// a password or name cannot break the request.
std::string compact(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return json::write(j);
}

}  // namespace

std::string loginWindowTitle(int page) {
  static const char* const titles[] = {"登录", "注册", "改密", "校验", "换绑", "实名", "扫码"};
  // The seven titles have indexes 0 to 6; any other page gets the login title instead of reading
  // past the array.
  if (page < 0 || page > 6) page = 0;
  return std::string("Kavrix 端口映射 - ") + titles[page];
}

std::vector<DeviceRow> deviceChooserRows(std::string_view choiceText) {
  std::vector<DeviceRow> rows;
  if (choiceText.substr(0, 7) == "[MAX=0]") rows.push_back({"new", "创建一个新的设备码"});
  // Nothing follows the prefix, and substr(7) on a shorter text would throw. "[MAX=3]" is exactly
  // 7 characters, so what comes after it starts at index 7.
  if (choiceText.size() <= 7) return rows;
  for (const auto& record : json::splitRecords(choiceText.substr(7)))
    rows.push_back({json::str(record, "sn"), json::str(record, "sn_name")});
  return rows;
}

std::string countdownCaption(int seconds) { return std::to_string(seconds) + " 秒后重试  "; }

// The handlers keep a pointer to this object, so no reply may be dispatched once it is destroyed.
LoginFlow::LoginFlow(ClientContext& ctx, TerminalClient& link, Dispatcher& dispatcher,
                     StateCell<AccountView>& account)
    : ctx_(ctx), link_(link), account_(account) {
  dispatcher.on("auth", [this](const Reply& r) { onAuth(r); });
  dispatcher.on("login", [this](const Reply& r) { onLogin(r); });
  dispatcher.on("register", [this](const Reply& r) { onRegister(r); });
  dispatcher.on("get_email_code", [this](const Reply& r) { onEmailCode(r); });
  dispatcher.on("changepassword", [this](const Reply& r) { onChangePassword(r); });
  dispatcher.on("change_email", [this](const Reply& r) { onChangeEmail(r); });
  // The server's logout message changes local state only; sending a logout back from here would
  // answer it with another request.
  dispatcher.on("logout", [this](const Reply&) {
    loggedOut();
    view_.update([](LoginView& v) { ++v.logoutMessages; });
  });
  dispatcher.on("get_user_info", [this](const Reply& r) { onUserInfo(r); });
}

proto::Identity LoginFlow::identity() const {
  // One snapshot, so the name, token, time and code belong to the same moment even if a reply
  // changes the view meanwhile.
  const LoginView v = view_.get();
  return {v.name, v.onlineToken, v.onlineTime, v.deviceCode};
}

// Sets both copies of the code: deviceCode goes into the identity, while deviceLabel is what the
// next login sends as its sn and what a chooser pick may replace.
void LoginFlow::loadDeviceCode() {
  const std::string code = ctx_.deviceCodes().read();
  view_.update([&](LoginView& v) {
    v.deviceCode = code;
    v.deviceLabel = code;
  });
}

// Shared by the login button, the automatic login after the hello and the login after registering.
// Returns false without sending while another login is under way.
bool LoginFlow::sendLogin(const std::string& account, const std::string& password, bool autoFlag) {
  const LoginView v = view_.get();
  if (v.loginCaption != kLoginIdle) return false;
  const std::string request =
      compact({{"type", "login"}, {"name", account}, {"password", password}, {"sn", v.deviceLabel}});
  // Busy before the send: the reply may be handled on the link's thread before send returns, and
  // reads what was sent.
  view_.update([&](LoginView& s) {
    s.loginCaption = std::string(kLoginBusy);
    s.sentAccount = account;
    s.sentPassword = password;
    ++s.loginRequests;
  });
  if (link_.send(request, autoFlag)) return true;
  // Takes the count back along with the caption: no reply will come for this request, and
  // loginSettled() would otherwise wait for one.
  view_.update([](LoginView& s) {
    s.loginCaption = std::string(kLoginIdle);
    --s.loginRequests;
  });
  return false;
}

bool LoginFlow::requestLoginCode() {
  const std::string email = view_.get().emailAwaiting;
  return !email.empty() && requestEmailCode(email, "login");
}

// Repeats the refused login with the mailed code. The code is stored before the checks, so it
// stays in its field even when the click is turned down.
bool LoginFlow::confirmVerify(const std::string& code) {
  view_.update([&](LoginView& v) { v.verifyCode = code; });
  const LoginView v = view_.get();
  // One login in flight at a time: both buttons send `login` and share its reply.
  if (v.verifyCaption != kVerifyIdle || v.loginCaption != kLoginIdle) return false;
  if (v.emailAwaiting.empty() || code.empty()) return false;
  // Uses the account and password of the login that was refused, not the login fields, which may
  // have been edited or refilled since.
  const std::string request = compact({{"type", "login"},
                                       {"name", v.sentAccount},
                                       {"password", v.sentPassword},
                                       {"sn", v.deviceLabel},
                                       {"code", code}});
  view_.update([](LoginView& s) {
    s.verifyCaption = std::string(kVerifyBusy);
    ++s.loginRequests;
  });
  if (link_.send(request, false)) return true;
  view_.update([](LoginView& s) {
    s.verifyCaption = std::string(kVerifyIdle);
    --s.loginRequests;
  });
  return false;
}

bool LoginFlow::pressLogin() {
  const LoginView v = view_.get();
  return sendLogin(v.account, v.password, false);
}

// Stores the fields before testing the caption. onRegister() later reads the name and password
// from the view to log in with them, as the reply is not asked for them.
bool LoginFlow::registerAccount(const std::string& name, const std::string& password, const std::string& email,
                                const std::string& code) {
  view_.update([&](LoginView& v) {
    v.registerName = name;
    v.registerPassword = password;
    v.registerEmail = email;
    v.registerCode = code;
  });
  if (view_.get().registerCaption != kRegisterIdle) return false;
  const std::string request =
      compact({{"type", "register"}, {"name", name}, {"password", password}, {"email", email}, {"code", code}});
  view_.update([](LoginView& v) { v.registerCaption = std::string(kRegisterBusy); });
  if (link_.send(request, false)) return true;
  view_.update([](LoginView& v) { v.registerCaption = std::string(kRegisterIdle); });
  return false;
}

// The verify page and the other code buttons share one caption, so a code requested for one
// purpose also blocks requests for the others until the countdown ends.
bool LoginFlow::requestEmailCode(const std::string& email, const std::string& purpose) {
  if (view_.get().codeCaption != kCodeIdle) return false;  // busy or counting down
  // Busy before the send: the reply may be handled on the link's thread before send returns.
  view_.update([](LoginView& v) { v.codeCaption = std::string(kCodeBusy); });
  if (link_.send(compact({{"type", "get_email_code"}, {"email", email}, {"using", purpose}}), false)) return true;
  view_.update([](LoginView& v) { v.codeCaption = std::string(kCodeIdle); });
  return false;
}

bool LoginFlow::changePassword(const std::string& nameOrEmail, const std::string& newPassword,
                               const std::string& code) {
  view_.update([&](LoginView& v) {
    v.resetName = nameOrEmail;
    v.resetPassword = newPassword;
    v.resetCode = code;
  });
  if (view_.get().changePasswordCaption != kChangePasswordIdle) return false;
  const std::string request =
      compact({{"type", "changepassword"}, {"name", nameOrEmail}, {"password", newPassword}, {"code", code}});
  view_.update([](LoginView& v) { v.changePasswordCaption = std::string(kChangePasswordBusy); });
  if (link_.send(request, false)) return true;
  view_.update([](LoginView& v) { v.changePasswordCaption = std::string(kChangePasswordIdle); });
  return false;
}

// Unlike changePassword(), which identifies the user by name or address, this request goes out
// with the identity of the current login.
bool LoginFlow::changeEmail(const std::string& newEmail, const std::string& oldCode, const std::string& newCode) {
  view_.update([&](LoginView& v) {
    v.newEmail = newEmail;
    v.oldCode = oldCode;
    v.newCode = newCode;
  });
  if (view_.get().changeEmailCaption != kChangeEmailIdle) return false;
  const std::string request =
      compact({{"type", "change_email"}, {"new_email", newEmail}, {"old_code", oldCode}, {"new_code", newCode}});
  view_.update([](LoginView& v) { v.changeEmailCaption = std::string(kChangeEmailBusy); });
  if (link_.sendAuthenticated(identity(), request, false)) return true;
  view_.update([](LoginView& v) { v.changeEmailCaption = std::string(kChangeEmailIdle); });
  return false;
}

// Sends nothing; the row's sn goes out with the next login. Picking the "new" row makes that login
// carry "new" as its sn.
void LoginFlow::pickDevice(const DeviceRow& row) {
  view_.update([&](LoginView& v) {
    v.deviceLabel = row.sn;
    v.deviceNameLabel = row.name;
  });
}

// One step of the countdown that onEmailCode() starts at 59. The first tick shows 58, the 59th
// shows 0, and the 60th finds 0 and puts the idle caption back, which allows the next code
// request.
void LoginFlow::codeTick() {
  int n = countdown_.load();
  if (n <= 0) {
    view_.update([](LoginView& v) { v.codeCaption = std::string(kCodeIdle); });
    return;
  }
  n = --countdown_;
  view_.update([&](LoginView& v) { v.codeCaption = countdownCaption(n); });
}

void LoginFlow::showWindow(bool visible, int page) {
  view_.update([&](LoginView& v) {
    v.windowVisible = visible;
    v.page = page;
    if (page == PageLogin) v.deviceRowShown = false;  // the login mode hides the chooser row
  });
}

// The captions gate the requests, so putting them back also unlocks every button whose reply is no
// longer expected.
void LoginFlow::restoreButtons() {
  view_.update([](LoginView& v) {
    v.loginCaption = std::string(kLoginIdle);
    v.registerCaption = std::string(kRegisterIdle);
    v.changePasswordCaption = std::string(kChangePasswordIdle);
    v.verifyCaption = std::string(kVerifyIdle);
    v.changeEmailCaption = std::string(kChangeEmailIdle);
    v.codeCaption = std::string(kCodeIdle);
  });
}

// The request must go first, because loggedOut() clears the identity it is sent with. Its result
// is ignored: the local state becomes logged out either way.
void LoginFlow::logout() {
  if (view_.get().loggedIn()) link_.sendAuthenticated(identity(), R"({"type":"logout"})", true);
  loggedOut();
}

// Clearing name, token and time makes LoginView::loggedIn() false. The device code stays, as it
// belongs to the machine's stored state and not to the session.
void LoginFlow::loggedOut() {
  restoreButtons();
  const auto stored = ctx_.accounts().read();
  view_.update([&](LoginView& v) {
    v.name.clear();
    v.onlineToken.clear();
    v.onlineTime.clear();
    v.windowVisible = false;
    v.accountLabel = std::string(kAccountLabelLoggedOut);
    // The login fields are refilled only from a complete stored pair; otherwise they keep what
    // they hold.
    if (!stored.username.empty() && !stored.password.empty()) {
      v.account = stored.username;
      v.password = stored.password;
    }
    v.coverShown = true;
  });
}

// Needs the name already written to the view. It is copied out inside the update so that the
// notice is shown after the view has been released.
void LoginFlow::loggedIn() {
  std::string name;
  view_.update([&](LoginView& v) {
    v.accountLabel = v.name;
    v.coverShown = false;
    name = v.name;
  });
  ctx_.showNotice("欢迎登录，亲爱的用户 " + name + "，祝你使用愉快~", 0, 3);
}

void LoginFlow::onAuth(const Reply& r) {
  if (r.ok()) {
    const std::string ts = r.get("timestamp");
    std::int64_t server = 0;
    // from_chars stops at the first character that is not a digit, so p must reach the end of the
    // text. A server time 5000 ms ahead of the local clock gives an offset of 5000.
    auto [p, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), server);
    // An offset is only taken from a real 13-digit clock; anything else would skew every sign.
    if (ec == std::errc() && p == ts.data() + ts.size() && ts.size() == 13)
      link_.setServerOffset(server - text::localEpochMillis());
    const auto stored = ctx_.accounts().read();
    if (!stored.username.empty() && !stored.password.empty()) {
      // The fields are filled as well as sent, because onLogin() saves the account from the fields
      // once the login is accepted.
      view_.update([&](LoginView& v) {
        v.account = stored.username;
        v.password = stored.password;
      });
      sendLogin(stored.username, stored.password, true);
    }
  }
  // Counted after the automatic login has raised loginRequests, so a caller that sees this rise
  // does not take that login for settled.
  view_.update([](LoginView& v) { ++v.authReplies; });
}

// Handles the reply to both sendLogin() and confirmVerify(), so both captions are restored. The
// outcome may be a verification page, a device choice or an accepted login.
void LoginFlow::onLogin(const Reply& r) {
  // An accepted login carries the profile, and with it the bound address as `email`; only a
  // refused one names an address that awaits verification.
  const std::string email = r.ok() ? std::string() : r.get("email");
  const bool wantsDevice = r.message.contains("sn_text");
  bool hiddenBefore = false;
  view_.update([&](LoginView& v) {
    v.loginCaption = std::string(kLoginIdle);
    v.verifyCaption = std::string(kVerifyIdle);
    hiddenBefore = !v.windowVisible;
    if (!email.empty()) {
      v.emailAwaiting = email;
      v.verifyEmail = email;
      v.page = PageVerifyEmail;
    }
    // Comes after the e-mail case, so the login page with its chooser wins if a reply asks for
    // both. The labels are emptied so the next login does not repeat the old sn unless one is
    // picked.
    if (wantsDevice) {
      v.deviceLabel.clear();
      v.deviceNameLabel.clear();
      v.deviceChoiceText = "[MAX=" + r.get("max") + "]" + r.get("sn_text");
      v.deviceRowShown = true;
      v.page = PageLogin;
    }
  });
  // logout() hides the window, so it is shown again afterwards. The sent account, the sent
  // password and the awaited e-mail survive the logout, which lets confirmVerify() carry on from
  // here.
  if ((!email.empty() || wantsDevice) && hiddenBefore) {
    // An automatic login that needs the user: leave the half-open session and ask.
    logout();
    view_.update([](LoginView& v) { v.windowVisible = true; });
  }

  if (r.ok()) {
    const std::string sn = r.get("sn");
    view_.update([&](LoginView& v) {
      v.name = r.get("name");
      v.onlineToken = r.get("online_token");
      v.onlineTime = r.get("online_time");
    });
    // The comparison has to come before the write below, after which the stored code would equal
    // the new one and the program would go on with the old code.
    if (sn != ctx_.deviceCodes().read()) {
      // The tunnel program serves the code it read at its start; it restarts with the new one.
      ctx_.platform().stopTunnelProgram(ctx_.runDir());
    }
    ctx_.deviceCodes().write(sn);
    // Only the tunnel program uses it: straight to the file, never into the view.
    ctx_.tunnelSecrets().write(r.get("tunnel_secret"));
    // Read before the fields are cleared further down; an empty account or password never
    // overwrites the stored pair.
    const LoginView v = view_.get();
    if (!v.account.empty() && !v.password.empty()) ctx_.accounts().save(v.account, v.password);
    const std::string now = text::currentTimeA();
    view_.update([&](LoginView& s) {
      s.deviceCode = sn;
      s.deviceLabel = sn;
      s.loginTime = now;
    });
    keepProfile(r.message);
    loggedIn();
    // Drops both copies of the password once the login has succeeded. With emailAwaiting empty,
    // confirmVerify() and requestLoginCode() refuse again.
    view_.update([](LoginView& s) {
      s.windowVisible = false;
      s.account.clear();
      s.password.clear();
      s.sentAccount.clear();
      s.sentPassword.clear();
      s.emailAwaiting.clear();
      s.verifyEmail.clear();
      s.verifyCode.clear();
    });
  }
  // The captions turned idle at the top, but loginSettled() stays false until this count rises,
  // when the identity and profile are in place.
  view_.update([&](LoginView& v) {
    v.lastLoginResult = r.get("result");
    v.lastLoginEmail = email;
    ++v.loginReplies;
  });
}

void LoginFlow::onRegister(const Reply& r) {
  view_.update([](LoginView& v) { v.registerCaption = std::string(kRegisterIdle); });
  if (r.ok()) {
    view_.update([&](LoginView& v) {
      v.deviceLabel = r.get("new_sn");
      v.account = v.registerName;
      v.password = v.registerPassword;
      v.page = PageLogin;
    });
    // Reads the login fields and the device label just filled, so the first login goes out with
    // the new sn. The register fields are cleared only after they have been copied.
    pressLogin();
    view_.update([](LoginView& v) {
      v.registerName.clear();
      v.registerPassword.clear();
      v.registerEmail.clear();
      v.registerCode.clear();
    });
  }
  view_.update([](LoginView& v) { ++v.registerReplies; });
}

void LoginFlow::onEmailCode(const Reply& r) {
  if (r.ok()) {
    countdown_ = 59;
    view_.update([](LoginView& v) { v.codeCaption = countdownCaption(59); });
  } else {
    view_.update([](LoginView& v) { v.codeCaption = std::string(kCodeIdle); });
  }
  view_.update([](LoginView& v) { ++v.codeReplies; });
}

// A refusal leaves the three fields as they are, so the user can correct one and press again.
void LoginFlow::onChangePassword(const Reply& r) {
  view_.update([&](LoginView& v) {
    v.changePasswordCaption = std::string(kChangePasswordIdle);
    if (r.ok()) {
      v.resetName.clear();
      v.resetPassword.clear();
      v.resetCode.clear();
    }
    ++v.changePasswordReplies;
  });
}

// Success clears the codes and the new address and closes the window; a refusal keeps them for
// another try.
void LoginFlow::onChangeEmail(const Reply& r) {
  view_.update([&](LoginView& v) {
    v.changeEmailCaption = std::string(kChangeEmailIdle);
    if (r.ok()) {
      v.oldCode.clear();
      v.newEmail.clear();
      v.newCode.clear();
      v.windowVisible = false;
    }
    ++v.changeEmailReplies;
  });
}

void LoginFlow::onUserInfo(const Reply& r) {
  if (r.ok()) keepProfile(r.message);
}

// Common end of a login reply and a get_user_info reply. The limits are copied before p is moved
// into the view, and all of it lands in one update, so readers never see limits from one profile
// beside another.
void LoginFlow::keepProfile(const json::Json& message) {
  Profile p = parseProfile(message);
  const std::string now = text::currentTimeA();
  account_.update([&](AccountView& a) {
    a.roomLimit = p.groupNatNum;
    a.bandwidth = p.groupMbps;
    a.profile = std::move(p);
    a.lastRefresh = now;
    ++a.profileReplies;
  });
}

}  // namespace kx::client
