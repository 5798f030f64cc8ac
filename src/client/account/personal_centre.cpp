/*
 * Turns a profile into the texts of the panels, fits the account button and keeps the personal
 * window's page and place in one PersonalView cell. openPanel() and showPage() compute the
 * geometry from the main window's rectangle; press() maps a button to a page, to hooks or to both.
 * close() and deactivated() only lower the visible flag, so page and position survive hiding.
 * Requests and other outside actions go through the hooks, and an empty one is skipped.
 */
#include "client/account/personal_centre.h"

#include "core/codec/codec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kx::client {

namespace {

// Only the exact text "true" counts; an empty or missing flag reads as not supported.
std::string supported(const std::string& flag) { return flag == "true" ? "支持" : "不支持"; }

// Rounds to the nearest day, halves upwards for positive spans: 35 hours give 1, 36 hours give 2.
long long roundedDays(double seconds) { return std::llround(seconds / 86400.0); }

}  // namespace

ProfileLines profileLines(const Profile& p, std::time_t now, const std::string& os) {
  ProfileLines l;
  l.planCaption = p.groupName;
  l.trialPlan = p.groupName == "体验版";
  l.planLine = planLine(p, now);
  l.dayFlowHeading = "每日流量（" + p.groupName + "）";
  l.expiryLine = "到期时间 " + p.groupTime;
  l.roomLimitLine = "最多 " + p.groupNatNum + " 个，超过 " + p.groupPortSave + " 天未使用自动删除";
  l.visitorsLine = "上限 " + p.groupConNum + " 人 / " + p.snNum + " 个";
  l.bandwidthLine = p.groupMbps + " Mbps";
  l.dayAllowanceLine = p.groupDayFlow + " GB，每日 00:00 刷新";
  l.p2pLine = supported(p.groupP2p);
  l.featuresLine = supported(p.groupMulitLink) + " / " + supported(p.groupConsole);

  long long joined = 0;
  // A registration time that cannot be parsed leaves the count at 0.
  if (const auto reg = parseLocalDateTime(p.regTime)) joined = roundedDays(std::difftime(now, *reg));
  l.greeting = "亲爱的用户，你已累计入网 " + std::to_string(joined) + " 天";

  l.dayFlowCard = p.dayFlow + " / " + p.dayFlowMax + " GB";
  // A share the service reports above 100 (or garbage) must not draw past the track.
  const double percent = std::strtod(p.dayFlowPercentage.c_str(), nullptr);
  // 1.56 pixels per percent fill the 156-pixel track at 100: 50 gives 78, while 120 gives 187 and
  // is clamped to 156. strtod also accepts "nan" and "inf", which must not reach the cast to int;
  // they draw an empty bar.
  const double filled = std::isfinite(percent) ? std::round(percent * 1.56) : 0.0;
  l.dayFlowBar = static_cast<int>(std::clamp(filled, 0.0, static_cast<double>(kDayFlowBarWidth)));

  l.foreverFlow = p.foreverFlow;
  l.uid = p.uid;
  l.email = p.email;
  // An 18-character number is the sign of a verified account. attemptsLine is filled only in the
  // other branch and stays empty here.
  if (p.idcard.size() == 18) {
    l.verification = p.realName + "，" + p.idcard;
    l.verifyButtonShown = false;
  } else {
    l.verification = "未实名，剩余 " + p.authNum + " 次机会";
    l.verifyButtonShown = true;
    l.attemptsLine = "剩余 " + p.authNum + " 次机会";
  }
  l.os = os;
  l.regIp = p.regIp;
  l.regLocation = p.regLocation;
  l.regTime = p.regTime;
  return l;
}

AccountButtonFit fitAccountButton(const std::string& text, bool loggedOut) {
  if (loggedOut) return {text, 112, 1040};
  // The name's length counts bytes of the local code page (GBK), as the original layout did.
  const auto bytes = static_cast<long long>(codec::utf8ToGbk(text).size());
  // Two spaces go in front for each byte short of 34: a name of four Chinese characters is 8 GBK
  // bytes and gets 26 pairs, 52 spaces. From 34 bytes on there is no padding.
  std::string caption;
  for (long long i = bytes; i < 34; ++i) caption += "  ";
  return {caption + text, 352, 720};
}

PersonalCentre::PersonalCentre(Hooks hooks) : hooks_(std::move(hooks)) {}

void PersonalCentre::setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

std::int64_t PersonalCentre::now() const {
  if (hooks_.nowMs) return hooks_.nowMs();
  // The steady clock does not jump when the system time is set; only differences of these values
  // are used.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PersonalCentre::openPanel(PersonalPage page, ScreenRect main) {
  if (hooks_.requestProfile) hooks_.requestProfile();
  // Read after the profile request, so time spent in that hook does not eat into the 50 ms grace
  // that deactivated() allows.
  const std::int64_t at = now();
  view_.update([&](PersonalView& v) {
    v.visible = true;
    v.page = page == PersonalPage::Plan ? PersonalPage::Plan : PersonalPage::Profile;
    v.width = kPersonalPanelWidth;
    v.height = kPersonalHeight;
    // Right-aligned with a 32-pixel margin: a main window at x 100, 1200 wide, puts the panel at
    // 100 + 1200 - 450 - 32 = 818.
    v.x = main.x + main.width - kPersonalPanelWidth - 32;
    v.y = main.y + 64;
    v.openedAtMs = at;
    ++v.openings;
  });
}

void PersonalCentre::showPage(PersonalPage page, ScreenRect main) {
  view_.update([&](PersonalView& v) {
    v.visible = true;
    v.page = page;
    v.width = kPersonalWidth;
    v.height = kPersonalHeight;
    // Centred: a main window at x 100, 1200 wide, gives 100 + 200 / 2 = 200. A main window smaller
    // than the page gives a negative offset, so the page overhangs it evenly on both sides.
    v.x = main.x + (main.width - kPersonalWidth) / 2;
    v.y = main.y + (main.height - kPersonalHeight) / 2;
    ++v.openings;
  });
}

void PersonalCentre::press(PersonalButton button, ScreenRect main, const std::string& email) {
  auto run = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (button) {
    case PersonalButton::Devices:
      // This and the next three cases show the page before running the hook, so the window is
      // already up when an answer comes in.
      showPage(PersonalPage::Devices, main);
      run(hooks_.requestDevices);
      return;
    case PersonalButton::Consumption:
      showPage(PersonalPage::Consumption, main);
      run(hooks_.requestConsumption);
      return;
    case PersonalButton::CardPack:
      showPage(PersonalPage::CardPack, main);
      run(hooks_.requestCoupons);
      return;
    case PersonalButton::Shop:
      showPage(PersonalPage::Shop, main);
      run(hooks_.openShop);
      return;
    case PersonalButton::Plan:
      // The panel stays where it is and only turns the page.
      view_.update([](PersonalView& v) { v.page = PersonalPage::Plan; });
      return;
    case PersonalButton::TrafficLog:
      close();
      run(hooks_.openTrafficLog);
      return;
    case PersonalButton::ChangeEmail:
      close();
      if (hooks_.changeEmail) hooks_.changeEmail(email);
      return;
    case PersonalButton::Verify:
      close();
      run(hooks_.verifyIdentity);
      return;
    case PersonalButton::Logout:
      close();
      // The order matters: the tunnel is stopped before the logout, and the stored account is
      // cleared last.
      run(hooks_.stopTunnel);
      run(hooks_.logout);
      run(hooks_.clearStoredAccount);
      return;
  }
}

void PersonalCentre::close() {
  view_.update([](PersonalView& v) { v.visible = false; });
}

void PersonalCentre::deactivated() {
  const std::int64_t at = now();
  view_.update([&](PersonalView& v) {
    // Full pages stay up. A panel opened at 1000 ms ignores a deactivation at 1050 and hides at
    // 1051, so a focus change caused by the opening itself does not close it.
    if (v.visible && v.panel() && at - v.openedAtMs > 50) v.visible = false;
  });
}

}  // namespace kx::client
