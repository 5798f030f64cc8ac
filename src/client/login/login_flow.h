#pragma once
// Login, registration, password and e-mail changes, the device binding and logging out: the
// requests, their reply handlers and the automatic login after the hello.
#include "client/account/profile.h"
#include "client/app/context.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/link/terminal_client.h"
#include "client/login/login_state.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

/// One row of the device chooser ("选择登录绑定设备"): sn and its name.
struct DeviceRow {
  std::string sn, name;
  bool operator==(const DeviceRow&) const = default;
};
/// Rows of a device choice text: "new" / "创建一个新的设备码" first when it starts "[MAX=0]",
/// then each record of the text after the first 7 characters with its sn and sn_name.
std::vector<DeviceRow> deviceChooserRows(std::string_view choiceText);

/// What the code buttons show during the countdown: N + " 秒后重试  ".
std::string countdownCaption(int seconds);

class LoginFlow {
public:
  /// Installs the handlers of auth, login, register, get_email_code, changepassword,
  /// change_email, logout and get_user_info.
  LoginFlow(ClientContext& ctx, TerminalClient& link, Dispatcher& dispatcher, StateCell<AccountView>& account);

  StateCell<LoginView>& view() { return view_; }
  proto::Identity identity() const;

  /// Start-up: the stored device code goes to the device code and the device label.
  void loadDeviceCode();

  /// 其他程序集.发送登录请求: only while the login button is idle; sn = the device label.
  bool sendLogin(const std::string& account, const std::string& password, bool autoFlag);
  /// The login button: the login fields, by hand.
  bool pressLogin();
  /// The register button with the four register fields.
  bool registerAccount(const std::string& name, const std::string& password, const std::string& email,
                       const std::string& code);
  /// A code button: using = register | changepassword | login | changeemail | bindemail.
  bool requestEmailCode(const std::string& email, const std::string& purpose);
  /// The verify page's code button (超级按钮11): a "login" code for the e-mail awaiting
  /// verification; false when no login asked for one.
  bool requestLoginCode();
  /// 确认验证登录 (超级按钮10): the refused login again, with the same account, password and
  /// device label, plus the code mailed for "login".
  bool confirmVerify(const std::string& code);
  /// The change-password button.
  bool changePassword(const std::string& nameOrEmail, const std::string& newPassword, const std::string& code);
  /// The change-e-mail button (needs a login).
  bool changeEmail(const std::string& newEmail, const std::string& oldCode, const std::string& newCode);
  /// A chooser row picked: its sn and name go to the device labels.
  void pickDevice(const DeviceRow& row);
  /// The login window's 1000 ms timer while a code countdown runs.
  void codeTick();
  int countdown() const { return countdown_; }

  /// 其他程序集.注销账号: logout (auto) while logged in, then the logged-out state.
  void logout();
  /// 其他程序集.已注销账号.
  void loggedOut();
  /// 其他程序集.已登录账号.
  void loggedIn();
  /// 其他程序集.断网恢复所有按钮状态 (the login window's part).
  void restoreButtons();
  /// Shows or hides the login window (the account button, the tray's "切换账号").
  void showWindow(bool visible, int page = PageLogin);

private:
  void onAuth(const Reply& r);
  void onLogin(const Reply& r);
  void onRegister(const Reply& r);
  void onEmailCode(const Reply& r);
  void onChangePassword(const Reply& r);
  void onChangeEmail(const Reply& r);
  void onUserInfo(const Reply& r);
  void keepProfile(const json::Json& message);

  ClientContext& ctx_;
  TerminalClient& link_;
  StateCell<AccountView>& account_;
  StateCell<LoginView> view_;
  std::atomic<int> countdown_{0};
};

}  // namespace kx::client
