/*
 * Runs the identity check from form to result, with its state in one IdentityView cell. submit()
 * sends the form; the reply stores authId and the code text and turns the login window to the
 * face-check page, where refresh(), confirm() and giveUp() act on the pending verification. A
 * button's caption doubles as its lock: it reads busy from the send until the reply handler or
 * restoreButtons() sets it idle. Each handler raises replies last, so whoever waits on that
 * counter finds the other changes already made.
 */
#include "client/account/identity_flow.h"

#include "core/json/json.h"

namespace kx::client {

IdentityFlow::IdentityFlow(Send send, Dispatcher& dispatcher, LoginFlow& login, StateCell<AccountView>& account)
    : send_(std::move(send)), login_(login) {
  // The handlers and the subscription below capture this, so the flow must stay in place as long
  // as the dispatcher or the account cell can call it.
  dispatcher.on("auth_face_id", [this](const Reply& r) { onOpened(r); });
  dispatcher.on("new_auth_face_id", [this](const Reply& r) { onNewCode(r); });
  dispatcher.on("auth_face_id_yes", [this](const Reply& r) { onDone(r); });
  dispatcher.on("auth_face_id_no", [this](const Reply& r) { onGivenUp(r); });
  auto attempts = [this](const AccountView& a) {
    // A verified profile leaves the line as it was: the form is not offered then.
    if (a.profile.idcard.size() == 18 || a.profile.authNum.empty()) return;
    view_.update([&](IdentityView& v) { v.attemptsLine = "剩余 " + a.profile.authNum + " 次机会"; });
  };
  // Subscribed before the direct call, which covers a profile that was already there, so no change
  // slips in between the two.
  account.subscribe(attempts);
  attempts(account.get());
}

void IdentityFlow::setName(const std::string& name) {
  view_.update([&](IdentityView& v) { v.name = name.empty() ? std::string(kIdentityNamePlaceholder) : name; });
}

void IdentityFlow::setNumber(const std::string& number) {
  view_.update([&](IdentityView& v) { v.number = number.empty() ? std::string(kIdentityNumberPlaceholder) : number; });
}

void IdentityFlow::chooseType(std::size_t row) {
  // Rows past the table are ignored and the earlier choice stays, so documentType always holds one
  // of the table's texts.
  if (row >= kDocumentTypes.size()) return;
  view_.update([&](IdentityView& v) { v.documentType = std::string(kDocumentTypes[row]); });
}

// The caption pointer picks which button's text is tested and set. A caption that is not idle
// refuses the request without sending it; a failed send puts the idle text back, since no reply
// would come to do so.
bool IdentityFlow::sendWhileIdle(std::string IdentityView::*caption, std::string_view idle, std::string_view busy,
                                 const std::string& request) {
  if (view_.get().*caption != idle) return false;
  // Busy before the send: the reply may be handled on the link's thread before send returns.
  view_.update([&](IdentityView& v) { v.*caption = std::string(busy); });
  if (send_(request, false)) return true;
  view_.update([&](IdentityView& v) { v.*caption = std::string(idle); });
  return false;
}

bool IdentityFlow::submit() {
  const IdentityView v = view_.get();
  // The type goes out as the row's first character: "3.台湾居民来往内地通行证" sends "3". That character is a
  // single byte, so substr cannot split a Chinese one.
  return sendWhileIdle(&IdentityView::submitCaption, kIdentitySubmitIdle, kIdentitySubmitBusy,
                       json::write(json::Json{{"type", "auth_face_id"},
                                              {"real_name", v.name},
                                              {"idcard", v.number},
                                              {"idcard_type", v.documentType.substr(0, 1)}}));
}

bool IdentityFlow::refresh() {
  const IdentityView v = view_.get();
  // Tested here as well as in sendWhileIdle, because a press during a running refresh must not
  // blank the picture.
  if (v.refreshCaption != kIdentityRefreshIdle) return false;
  view_.update([](IdentityView& s) { s.qrShown.clear(); });
  return sendWhileIdle(&IdentityView::refreshCaption, kIdentityRefreshIdle, kIdentityRefreshBusy,
                       json::write(json::Json{{"type", "new_auth_face_id"}, {"auth_id", v.authId}}));
}

bool IdentityFlow::confirm() {
  return sendWhileIdle(&IdentityView::doneCaption, kIdentityDoneIdle, kIdentityDoneBusy,
                       json::write(json::Json{{"type", "auth_face_id_yes"}}));
}

bool IdentityFlow::giveUp() {
  return sendWhileIdle(&IdentityView::giveUpCaption, kIdentityGiveUpIdle, kIdentityGiveUpBusy,
                       json::write(json::Json{{"type", "auth_face_id_no"}}));
}

void IdentityFlow::goVerify() { login_.showWindow(true, view_.get().authId.empty() ? PageIdentity : PageFaceCode); }

// Frees the buttons whose replies will not arrive; with a busy caption left standing,
// sendWhileIdle would refuse every later press.
void IdentityFlow::restoreButtons() {
  view_.update([](IdentityView& v) {
    v.submitCaption = std::string(kIdentitySubmitIdle);
    v.doneCaption = std::string(kIdentityDoneIdle);
    v.refreshCaption = std::string(kIdentityRefreshIdle);
    v.giveUpCaption = std::string(kIdentityGiveUpIdle);
  });
}

// Clearing authId is what makes goVerify() lead to the form again. The document type and the
// attempts line are kept. It works on the view passed in, so callers can run it inside their own
// update.
void IdentityFlow::resetForm(IdentityView& v) {
  v.name = std::string(kIdentityNamePlaceholder);
  v.number = std::string(kIdentityNumberPlaceholder);
  v.authId.clear();
  v.qrcode.clear();
}

void IdentityFlow::showCode() {
  // The picture itself is drawn by whoever shows the view (libqrencode in the desktop).
  view_.update([](IdentityView& v) {
    // An empty code text leaves the picture as it is, but the refresh button is freed either way.
    if (!v.qrcode.empty()) v.qrShown = v.qrcode;
    v.refreshCaption = std::string(kIdentityRefreshIdle);
  });
}

void IdentityFlow::onOpened(const Reply& r) {
  view_.update([](IdentityView& v) { v.submitCaption = std::string(kIdentitySubmitIdle); });
  if (r.ok()) {
    view_.update([&](IdentityView& v) {
      v.authId = r.get("auth_id");
      v.qrcode = r.get("qrcode");
      v.numberLine = "编号：" + v.authId;
      v.nameLine = "真实姓名：" + r.get("real_name");
      v.idcardLine = "身份证号：" + r.get("idcard");
      v.expiryLine = "过期时间：" + r.get("timeout");
      v.qrShown.clear();
      // Refresh stays locked until showCode() below has put the new code in place.
      v.refreshCaption = std::string(kIdentityRefreshBusy);
    });
    showCode();
    login_.showWindow(true, PageFaceCode);
  }
  // Independent of ok: a refused submission can also wipe the form. When both hold, this runs
  // last, so the form page wins. The current visibility is passed on, so a hidden window is not
  // raised.
  if (r.get("clear") == "true") {
    view_.update(resetForm);
    login_.showWindow(login_.view().get().windowVisible, PageIdentity);
  }
  view_.update([](IdentityView& v) { ++v.replies; });
}

void IdentityFlow::onNewCode(const Reply& r) {
  // A failed reply keeps the old code text, and showCode() then brings back the picture that
  // refresh() blanked.
  if (r.ok()) view_.update([&](IdentityView& v) { v.qrcode = r.get("qrcode"); });
  showCode();
  view_.update([](IdentityView& v) { ++v.replies; });
}

void IdentityFlow::onDone(const Reply& r) {
  view_.update([&](IdentityView& v) {
    v.doneCaption = std::string(kIdentityDoneIdle);
    // On failure authId stays, so the same verification can be confirmed again.
    if (r.ok()) resetForm(v);
  });
  if (r.ok()) login_.showWindow(false, login_.view().get().page);
  view_.update([](IdentityView& v) { ++v.replies; });
}

void IdentityFlow::onGivenUp(const Reply& r) {
  view_.update([&](IdentityView& v) {
    v.giveUpCaption = std::string(kIdentityGiveUpIdle);
    if (r.ok()) resetForm(v);
  });
  // Back to the form for a new attempt, without showing a window the user has closed.
  if (r.ok()) login_.showWindow(login_.view().get().windowVisible, PageIdentity);
  view_.update([](IdentityView& v) { ++v.replies; });
}

}  // namespace kx::client
