#pragma once
// The login state every request reads, and the login window's state (captions that are the
// request state, fields, page, the device chooser row) as the window and kavrix-cli show it.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::client {

inline constexpr std::string_view kLoginIdle = "安全登录", kLoginBusy = "登录中";
inline constexpr std::string_view kRegisterIdle = "安全注册", kRegisterBusy = "注册中";
inline constexpr std::string_view kChangePasswordIdle = "修改密码", kChangePasswordBusy = "改密中";
inline constexpr std::string_view kVerifyIdle = "确认验证登录", kVerifyBusy = "验证中";
inline constexpr std::string_view kChangeEmailIdle = "确认换绑邮箱", kChangeEmailBusy = "换绑中";
inline constexpr std::string_view kCodeIdle = "发送验证码", kCodeBusy = "发送中";
inline constexpr std::string_view kAccountLabelLoggedOut = "注册 / 登录";

/// Pages of the login window.
enum LoginPage : int {
  PageLogin = 0,
  PageRegister = 1,
  PageChangePassword = 2,
  PageVerifyEmail = 3,
  PageChangeEmail = 4,
  PageIdentity = 5,
  PageFaceCode = 6,
};
/// The window title of a page ("Kavrix 端口映射 - 登录" ...).
std::string loginWindowTitle(int page);

struct LoginView {
  // Login state (empty while logged out).
  std::string name, onlineToken, onlineTime;
  std::string deviceCode;        ///< sent as online_sn; at start-up the stored code
  std::string loginTime;         ///< local time of the last successful login
  std::string emailAwaiting;     ///< e-mail of a reply that asks for verification
  /// Account and password of the last login sent: the verify page sends them again with its code.
  std::string sentAccount, sentPassword;
  std::string deviceChoiceText;  ///< "[MAX=" + max + "]" + sn_text

  // Main window parts this feature writes.
  std::string accountLabel{kAccountLabelLoggedOut};
  bool coverShown = true;

  // Login window.
  bool windowVisible = false;
  int page = PageLogin;
  std::string loginCaption{kLoginIdle}, registerCaption{kRegisterIdle},
      changePasswordCaption{kChangePasswordIdle}, verifyCaption{kVerifyIdle},
      changeEmailCaption{kChangeEmailIdle}, codeCaption{kCodeIdle};
  // Fields; empty means the field shows its placeholder.
  std::string account, password;
  std::string registerName, registerPassword, registerEmail, registerCode;
  std::string resetName, resetPassword, resetCode;
  std::string verifyEmail, verifyCode;
  std::string oldCode, newEmail, newCode;
  std::string boundEmail;  ///< the change-e-mail page's current address, copied from the profile
  std::string deviceLabel;      ///< 标签28: sn of the next login (stored code, a picked one, "new" or empty)
  std::string deviceNameLabel;  ///< 标签79
  bool deviceRowShown = false;  ///< 其他程序集.登录窗口设备码状态

  // How many replies of each kind arrived (lets a waiting caller tell a new reply from an old one).
  std::string lastLoginResult;  ///< `result` of the last login reply
  std::string lastLoginEmail;   ///< `email` of the last refused login reply: non-empty when it asked for verification
  std::uint64_t loginRequests = 0;  ///< login requests sent (by hand or automatically)
  std::uint64_t loginReplies = 0, registerReplies = 0, codeReplies = 0, changePasswordReplies = 0,
                changeEmailReplies = 0, logoutMessages = 0, authReplies = 0;

  /// The condition every authenticated request tests.
  bool loggedIn() const { return !name.empty() && !onlineToken.empty() && !onlineTime.empty(); }
  /// Every login request sent has had its reply handled.
  bool loginSettled() const {
    return loginCaption == kLoginIdle && verifyCaption == kVerifyIdle && loginReplies >= loginRequests;
  }
  bool operator==(const LoginView&) const = default;
};

}  // namespace kx::client
