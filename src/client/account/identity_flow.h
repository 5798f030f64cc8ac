#pragma once
// 实名认证: the identity form (login window page 5) and the face-check step (page 6): the
// requests with their busy captions, the verification number and code text of the run, and the
// replies that switch the pages.
#include "client/account/profile.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/login/login_flow.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kx::client {

inline constexpr std::string_view kIdentitySubmitIdle = "确认提交人脸认证", kIdentitySubmitBusy = "提交中";
inline constexpr std::string_view kIdentityRefreshIdle = "刷新二维码", kIdentityRefreshBusy = "刷新中";
inline constexpr std::string_view kIdentityDoneIdle = "我已认证成功，同意核验身份", kIdentityDoneBusy = "核验中";
inline constexpr std::string_view kIdentityGiveUpIdle = "我想取消认证，扣除实名认证次数", kIdentityGiveUpBusy = "取消中";
inline constexpr std::string_view kIdentityNamePlaceholder = "在此输入真实姓名";
inline constexpr std::string_view kIdentityNumberPlaceholder = "在此输入身份证号";

/// The six rows of the "选择身份证类型" popup; the first character is the type number sent.
inline constexpr std::array<std::string_view, 6> kDocumentTypes = {
    "1.大陆身份证",     "2.港澳居民来往内地通行证", "3.台湾居民来往内地通行证",
    "4.港澳居民居住证", "5.台湾居民居住证",         "6.外国人永久居留证"};

struct IdentityView {
  // Form (page 5); the boxes hold their placeholders until typed into.
  std::string name{kIdentityNamePlaceholder}, number{kIdentityNumberPlaceholder};
  std::string documentType{kDocumentTypes[0]};
  std::string attemptsLine;  ///< "剩余 N 次机会", from the profile
  std::string submitCaption{kIdentitySubmitIdle};
  // Face check (page 6).
  std::string numberLine, nameLine, idcardLine, expiryLine;
  std::string refreshCaption{kIdentityRefreshIdle}, doneCaption{kIdentityDoneIdle}, giveUpCaption{kIdentityGiveUpIdle};
  /// The text the QR picture shows; empty: the placeholder picture.
  std::string qrShown;
  // Kept for the run.
  std::string authId;  ///< the verification number; empty when none is pending
  std::string qrcode;  ///< the verification code text
  std::uint64_t replies = 0;
  bool operator==(const IdentityView&) const = default;
};

class IdentityFlow {
public:
  using Send = std::function<bool(const std::string& request, bool autoFlag)>;
  /// Installs the handlers of auth_face_id, new_auth_face_id, auth_face_id_yes and
  /// auth_face_id_no; follows the profile for the attempts line.
  IdentityFlow(Send send, Dispatcher& dispatcher, LoginFlow& login, StateCell<AccountView>& account);

  StateCell<IdentityView>& view() { return view_; }

  /// A typed box (an empty box shows its placeholder again).
  void setName(const std::string& name);
  void setNumber(const std::string& number);
  /// A row of the type popup (0-5).
  void chooseType(std::size_t row);

  /// "确认提交人脸认证": the boxes as they read, placeholders included.
  bool submit();
  /// "刷新二维码": the placeholder picture, then new_auth_face_id with the stored number.
  bool refresh();
  /// "我已认证成功，同意核验身份".
  bool confirm();
  /// "我想取消认证，扣除实名认证次数".
  bool giveUp();
  /// "前往认证" of the profile: the face-check page while a verification is pending, else the form.
  void goVerify();
  /// 其他程序集.断网恢复所有按钮状态 (the identity pages' part).
  void restoreButtons();

private:
  void onOpened(const Reply& r);
  void onNewCode(const Reply& r);
  void onDone(const Reply& r);
  void onGivenUp(const Reply& r);
  /// 其他程序集.生成支付宝人脸验证图片线程: the code text to the picture, the refresh button free.
  void showCode();
  static void resetForm(IdentityView& v);
  bool sendWhileIdle(std::string IdentityView::*caption, std::string_view idle, std::string_view busy,
                     const std::string& request);

  Send send_;
  LoginFlow& login_;
  StateCell<IdentityView> view_;
};

}  // namespace kx::client
