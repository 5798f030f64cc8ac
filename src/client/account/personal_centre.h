#pragma once
// 个人信息窗口 (personal information, 1000 × 650): which page it shows, where, and what the
// navigation buttons of its profile and plan panels do; the lines of those two panels; the
// fitting of the main window's account button.
#include "client/account/profile.h"
#include "client/app/state.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace kx::client {

/// Pages of the window's tab control, by their index there.
enum class PersonalPage : int {
  Profile = 0,
  Shop = 1,
  Devices = 2,
  CardPack = 3,
  Plan = 4,
  Payment = 5,
  Consumption = 6,
};
inline constexpr int kPersonalPageCount = 7;

inline constexpr int kPersonalWidth = 1000, kPersonalPanelWidth = 450, kPersonalHeight = 650;
/// The daily-traffic bar's track.
inline constexpr int kDayFlowBarWidth = 156;

/// Every text of the profile and plan panels, as 其他程序集.解析个人信息数据 writes them.
struct ProfileLines {
  std::string planCaption;  ///< the main window's plan button
  bool trialPlan = false;   ///< "体验版": the plan button's text is light grey
  std::string planLine, expiryLine, roomLimitLine, visitorsLine, bandwidthLine, dayAllowanceLine, p2pLine,
      featuresLine;
  std::string greeting, dayFlowHeading, dayFlowCard;
  int dayFlowBar = 0;  ///< filled pixels of the 156-pixel bar
  std::string foreverFlow, uid, email;
  std::string verification;
  bool verifyButtonShown = true;
  std::string attemptsLine;  ///< the login window's verification page, while not verified
  std::string os, regIp, regLocation, regTime;
  bool operator==(const ProfileLines&) const = default;
};

/// os: the system version text of start-up.
ProfileLines profileLines(const Profile& p, std::time_t now, const std::string& os);

/// 其他程序集.合理调整账号标签宽带和左边.
struct AccountButtonFit {
  std::string caption;
  int width = 0, left = 0;
  bool operator==(const AccountButtonFit&) const = default;
};
AccountButtonFit fitAccountButton(const std::string& text, bool loggedOut);

/// The buttons of the two panels.
enum class PersonalButton {
  Devices,      ///< "我的设备管理"
  Consumption,  ///< "我的消费记录"
  CardPack,     ///< "我的个人卡包"
  TrafficLog,   ///< "我的流量日志"
  Plan,         ///< "我的套餐"
  Shop,         ///< "更换套餐 / 续费套餐 / 了解套餐", "购买"
  ChangeEmail,  ///< "换绑邮箱"
  Verify,       ///< "前往认证"
  Logout,       ///< "退出账号"
};

/// The main window's visible rectangle (shadow excluded).
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct PersonalView {
  bool visible = false;
  PersonalPage page = PersonalPage::Profile;
  int x = 0, y = 0, width = kPersonalPanelWidth, height = kPersonalHeight;
  std::int64_t openedAtMs = 0;  ///< when a panel was opened (the 50 ms deactivation grace)
  std::uint64_t openings = 0;   ///< counts the openings: a window already up comes forward again

  /// Profile and plan are the drop-down panel: no drag, hidden on deactivation.
  bool panel() const { return page == PersonalPage::Profile || page == PersonalPage::Plan; }
  bool operator==(const PersonalView&) const = default;
};

class PersonalCentre {
public:
  /// What the buttons reach outside the window; empty hooks do nothing (a page whose feature
  /// is not there yet only shows).
  struct Hooks {
    std::function<void()> requestProfile;  ///< 其他程序集.获取个人信息数据
    std::function<void()> requestDevices;  ///< 其他程序集.获取我的设备 with quiet 0
    std::function<void()> requestConsumption, requestCoupons, openShop;
    std::function<void()> openTrafficLog;  ///< the more-information window's traffic-log page
    std::function<void(const std::string& email)> changeEmail;
    std::function<void()> verifyIdentity;
    std::function<void()> stopTunnel;
    std::function<void()> logout;
    std::function<void()> clearStoredAccount;
    std::function<std::int64_t()> nowMs;  ///< default: the steady clock
  };

  explicit PersonalCentre(Hooks hooks);
  /// Set before the window is used (start-up); a window adds its own hooks to the core's.
  void setHooks(Hooks hooks);
  const Hooks& hooks() const { return hooks_; }

  StateCell<PersonalView>& view() { return view_; }

  /// The account button (profile) or the plan button (plan summary): the profile is requested
  /// and the panel drops down below the main window's top right.
  void openPanel(PersonalPage page, ScreenRect main);
  /// A button of the panels; email is the bound address the profile shows.
  void press(PersonalButton button, ScreenRect main, const std::string& email = {});
  /// Shows a full page centred on the main window (the seam other pages open through).
  void showPage(PersonalPage page, ScreenRect main);
  /// The close button.
  void close();
  /// The window lost activation: a panel hides once 50 ms have passed since it opened.
  void deactivated();

private:
  std::int64_t now() const;
  Hooks hooks_;
  StateCell<PersonalView> view_;
};

}  // namespace kx::client
