/*
 * Lays out the two identity pages and connects them to the shared IdentityFlow. User input goes
 * one way, from the widgets into the flow's methods; what is shown comes back through the flow's
 * view, which render() copies into the widgets. Each page subscribes through redrawOnChange and
 * draws itself once in its constructor. To avoid needless work, the form remembers the last view
 * it showed and the face check page the last code it drew.
 */
#include "ui/login/identity_pages.h"

#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/qr_code.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QLabel>
#include <QPainter>

namespace kx::ui {

using namespace style;
using client::IdentityView;

namespace {

// The pages are laid out by fixed coordinates, so changing a height here means checking the y
// values below: fields at 120, 180 and 240 leave gaps of 16 px.
constexpr int kLeft = 40, kFieldWidth = 350, kFieldHeight = 44, kButtonHeight = 48;

QLabel* heading(QWidget* page, const QString& text) {
  auto* l = makeLabel(page, text, uiFont(16, true), kTextPrimary);
  l->setGeometry(kLeft, 58, kFieldWidth, 40);
  return l;
}

FlatButton* button(QWidget* page, std::string_view caption, int y, bool primary) {
  auto* b = new FlatButton(qs(caption), page);
  if (primary) b->setVariant(FlatButton::Variant::Primary);
  b->setFont(uiFont(primary ? 11 : 10, primary));
  b->setGeometry(kLeft, y, kFieldWidth, kButtonHeight);
  return b;
}

/// What the picture shows until a code arrives: a dashed frame with a word in it.
QPixmap placeholderPicture(int size) {
  QPixmap pm(size, size);
  pm.fill(kPanelBg);
  QPainter p(&pm);
  p.setPen(QPen(kFrame, 1, Qt::DashLine));
  // The half-pixel inset centres the 1 px pen on the outermost pixels; on the edge itself half of
  // the line would be cut off.
  p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), kControlRadius, kControlRadius);
  p.setPen(kTextSecondary);
  p.setFont(uiFont(10));
  p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("二维码生成中"));
  return pm;
}

}  // namespace

IdentityFormPage::IdentityFormPage(client::IdentityFlow& identity, client::ChoicePopupModel& popup, QWidget* parent)
    : QWidget(parent), identity_(identity) {
  heading(this, QStringLiteral("实名认证"));
  name_ = new EditBox(qs(client::kIdentityNamePlaceholder), this);
  name_->setObjectName(QStringLiteral("identityName"));
  name_->setGeometry(kLeft, 120, kFieldWidth, kFieldHeight);
  number_ = new EditBox(qs(client::kIdentityNumberPlaceholder), this);
  number_->setObjectName(QStringLiteral("identityNumber"));
  number_->setGeometry(kLeft, 180, kFieldWidth, kFieldHeight);
  number_->setMaxLength(32);
  // The first document type stands here just until the render() at the end of the constructor puts
  // in the one from the view.
  type_ = new FlatButton(qs(client::kDocumentTypes[0]), this);
  type_->setObjectName(QStringLiteral("identityType"));
  type_->setContentAlignment(Qt::AlignLeft);
  type_->setGeometry(kLeft, 240, kFieldWidth, kFieldHeight);
  arrow_ = addDropArrow(type_);
  attempts_ = makeLabel(this, {}, uiFont(10), kTextSecondary);
  attempts_->setObjectName(QStringLiteral("identityAttempts"));
  attempts_->setGeometry(kLeft, 300, kFieldWidth, 28);
  auto* note = makeLabel(this, QStringLiteral("提交后请使用支付宝扫描二维码完成人脸认证"), uiFont(9), kPlaceholder);
  note->setGeometry(kLeft, 328, kFieldWidth, 24);
  submit_ = button(this, client::kIdentitySubmitIdle, 372, true);
  submit_->setObjectName(QStringLiteral("identitySubmit"));

  // QLineEdit emits textEdited for the user's edits and not for setText, so text set by the
  // program does not come back through this signal as input.
  connect(name_, &QLineEdit::textEdited, this, [this] { identity_.setName(name_->realText().toStdString()); });
  connect(number_, &QLineEdit::textEdited, this, [this] { identity_.setNumber(number_->realText().toStdString()); });
  connect(type_, &QAbstractButton::clicked, this, [this, &popup] {
    // Screen coordinates of a point 4 px under the button: with a height of 44 this is 48 below
    // its top edge.
    const QPoint below = type_->mapToGlobal(QPoint(0, type_->height() + 4));
    popup.open(client::ChoiceKind::IdType, below.x(), below.y());
  });
  connect(submit_, &QAbstractButton::clicked, this, [this] { identity_.submit(); });
  // The popup returns the chosen row as text, which is matched against the document types to find
  // its index; a text that matches none changes nothing. The lambda holds the flow and not the
  // page, so it does not depend on the page's lifetime, but the flow must live as long as the
  // receiver can be called.
  popup.setReceiver(client::ChoiceKind::IdType, [&identity](const client::ChoiceRow& r) {
    for (std::size_t i = 0; i < client::kDocumentTypes.size(); ++i)
      if (r.text == client::kDocumentTypes[i]) identity.chooseType(i);
  });

  // Passing the page as owner is what makes capturing this workable: a queued redraw is dropped
  // once the page is gone.
  redrawOnChange(this, identity_.view(), [this] { render(); });
  // Shows the present state without waiting for a change. Coming after the subscription, it leaves
  // no gap in which a change could be missed.
  render();
}

void IdentityFormPage::render() {
  // A copy, so the whole pass draws one consistent state even if a reply changes the view
  // meanwhile.
  const IdentityView v = identity_.view().get();
  // A box follows the state only when the state changed it, so typing is never overwritten.
  auto follow = [&](EditBox* box, std::string IdentityView::*member, std::string_view placeholder) {
    // Compares with the last view drawn, not with the box: a redraw caused by a new attemptsLine
    // leaves both boxes and their cursors alone. The first pass has no earlier view and fills them
    // regardless.
    if (!first_ && v.*member == shown_.*member) return;
    // A state value equal to the placeholder means nothing was entered, so it must not go in as
    // real text.
    if (v.*member == placeholder) box->resetToPlaceholder();
    else box->setRealText(QString::fromStdString(v.*member));
  };
  follow(name_, &IdentityView::name, client::kIdentityNamePlaceholder);
  follow(number_, &IdentityView::number, client::kIdentityNumberPlaceholder);
  setTextIfChanged(type_, v.documentType);
  setTextIfChanged(attempts_, v.attemptsLine);
  showCaption(submit_, v.submitCaption, client::kIdentitySubmitIdle);
  // Has to follow the two follow() calls, which still need the previous view to compare with.
  shown_ = v;
  first_ = false;
}

FaceCheckPage::FaceCheckPage(client::IdentityFlow& identity, QWidget* parent) : QWidget(parent), identity_(identity) {
  heading(this, QStringLiteral("扫码核验"));
  qr_ = new QLabel(this);
  qr_->setObjectName(QStringLiteral("faceQr"));
  qr_->setGeometry(kLeft, 112, kQrSize, kQrSize);
  // The label scales its pixmap to kQrSize, so the code can be rendered much larger than it is
  // shown.
  qr_->setScaledContents(true);
  qr_->setPixmap(placeholderPicture(kQrSize));
  refresh_ = new FlatButton(qs(client::kIdentityRefreshIdle), this);
  refresh_->setObjectName(QStringLiteral("faceRefresh"));
  // Sits to the right of the picture, with its lower edge level with the picture's; picture, 14 px
  // gap and button together fill kFieldWidth.
  refresh_->setGeometry(kLeft + kQrSize + 14, 112 + kQrSize - 40, kFieldWidth - kQrSize - 14, 40);
  auto* hint = makeLabel(this, QStringLiteral("请使用支付宝\n扫描左侧二维码\n完成人脸认证"), uiFont(9), kTextSecondary);
  hint->setWordWrap(true);
  hint->setGeometry(kLeft + kQrSize + 14, 112, kFieldWidth - kQrSize - 14, 80);
  for (int i = 0; i < 4; ++i) {
    lines_[i] = makeLabel(this, {}, uiFont(10), i == 0 ? kTextSecondary : kTextPrimary);
    lines_[i]->setObjectName(QStringLiteral("faceLine%1").arg(i + 1));
    // Rows at 340, 370, 400 and 430; the last ends at 458, 14 px above the done button.
    lines_[i]->setGeometry(kLeft, 340 + i * 30, kFieldWidth, 28);
  }
  done_ = button(this, client::kIdentityDoneIdle, 472, true);
  done_->setObjectName(QStringLiteral("faceDone"));
  giveUp_ = button(this, client::kIdentityGiveUpIdle, 532, false);
  giveUp_->setObjectName(QStringLiteral("faceGiveUp"));
  giveUp_->setTextColour(kDangerText);

  connect(refresh_, &QAbstractButton::clicked, this, [this] { identity_.refresh(); });
  connect(done_, &QAbstractButton::clicked, this, [this] { identity_.confirm(); });
  connect(giveUp_, &QAbstractButton::clicked, this, [this] { identity_.giveUp(); });
  redrawOnChange(this, identity_.view(), [this] { render(); });
  render();
}

void FaceCheckPage::render() {
  const IdentityView v = identity_.view().get();
  // Encoding and painting a code is costly next to setting a label, so it happens when the code
  // differs from the one on display. A code that is withdrawn differs too and brings the
  // placeholder back.
  if (v.qrShown != qrText_) {
    const QImage image = qrImage(v.qrShown, 1200);
    // An empty or unencodable code keeps the placeholder.
    qr_->setPixmap(image.isNull() ? placeholderPicture(kQrSize) : QPixmap::fromImage(image));
    // A code that could not be drawn is remembered as empty, so the next render() tries it again
    // instead of taking it as shown.
    qrText_ = image.isNull() ? std::string() : v.qrShown;
  }
  showCaption(refresh_, v.refreshCaption, client::kIdentityRefreshIdle);
  setTextIfChanged(lines_[0], v.numberLine);
  setTextIfChanged(lines_[1], v.nameLine);
  setTextIfChanged(lines_[2], v.idcardLine);
  setTextIfChanged(lines_[3], v.expiryLine);
  showCaption(done_, v.doneCaption, client::kIdentityDoneIdle);
  showCaption(giveUp_, v.giveUpCaption, client::kIdentityGiveUpIdle);
}

}  // namespace kx::ui
