/*
 * Builds the login window's seven stacked pages and keeps them in step with LoginFlow's view. A
 * click reads the boxes it needs and calls the flow; the flow changes its LoginView, and
 * redrawOnChange brings that back to render(), which sets captions, positions, box texts, the
 * current page and the window's visibility. The stack index is the page number in the view, so the
 * order in which pages are added matters. The make functions fill the member pointers that
 * render() uses without checks, so they all run before the first render() at the end of the
 * constructor. bindIdentity() later swaps the two placeholder identity pages for the real ones.
 */
#include "ui/common/redraw.h"
#include "ui/login/login_window.h"

#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/login/identity_pages.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>

namespace kx::ui {

using namespace style;
using client::LoginView;

namespace {

constexpr int kLeft = 40, kFieldWidth = 350, kFieldHeight = 44, kButtonHeight = 48;
// The login button and the two links move down by the device row while it shows.
constexpr int kLoginButtonY = 248, kLoginButtonYWithDevice = 352;
// Both link rows keep the same 32 px gap under the login button: 248 + 48 + 32 = 328 and 352 + 48
// + 32 = 432. Change a button position and its link row together.
constexpr int kLinksY = 328, kLinksYWithDevice = 432;

// Passes the length explicitly, because a string_view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* heading(QWidget* page, const QString& text) {
  auto* l = new QLabel(text, page);
  l->setFont(uiFont(16, true));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextPrimary)));
  l->setGeometry(kLeft, 58, kFieldWidth, 40);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// The page owns the box through Qt's parent link. Rows with a code button pass a width of 226 to
// leave room for it.
EditBox* field(QWidget* page, const QString& placeholder, int y, int width = kFieldWidth) {
  auto* e = new EditBox(placeholder, page);
  e->setGeometry(kLeft, y, width, kFieldHeight);
  return e;
}

// The caption given here has to be the same idle constant that render() passes to showCaption(),
// which treats that text as "nothing to override".
FlatButton* primary(QWidget* page, std::string_view caption, int y) {
  auto* b = new FlatButton(qs(caption), page);
  b->setVariant(FlatButton::Variant::Primary);
  b->setFont(uiFont(11, true));
  b->setGeometry(kLeft, y, kFieldWidth, kButtonHeight);
  return b;
}

/// A busy caption or countdown replaces the idle text; the idle caption clears it.
void showCaption(FlatButton* b, const std::string& caption, std::string_view idle) {
  b->setBusyCaption(caption == idle ? QString() : QString::fromStdString(caption));
}

}  // namespace

// Checked means the password is readable. It starts unchecked, matching the masked box that
// makePasswordBox() pairs it with.
EyeToggle::EyeToggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setToolTip(QStringLiteral("显示密码"));
  connect(this, &QAbstractButton::toggled, this,
          [this](bool on) { setToolTip(on ? QStringLiteral("隐藏密码") : QStringLiteral("显示密码")); });
}

void EyeToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(isChecked() ? kAccent : kTextSecondary, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The centre is taken in floating point: a 38 by 40 widget gives (19, 20), where the integer
  // QRect centre would give (18, 19).
  const QPointF c = QRectF(rect()).center();
  QPainterPath eye;
  // Each lid is a quadratic curve whose control point lies 9 px from the centre line, so the lid
  // itself peaks at half of that, 4.5 px.
  eye.moveTo(c.x() - 9, c.y());
  eye.quadTo(c.x(), c.y() - 9, c.x() + 9, c.y());
  eye.quadTo(c.x(), c.y() + 9, c.x() - 9, c.y());
  p.drawPath(eye);
  p.drawEllipse(c, 2.5, 2.5);
  // The slash marks the hidden state, so it is drawn while the toggle is unchecked.
  if (!isChecked()) p.drawLine(QPointF(c.x() - 8, c.y() + 7), QPointF(c.x() + 8, c.y() - 7));
}

LoginWindow::LoginWindow(client::LoginFlow& flow, client::ChoicePopupModel& popup, QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent), flow_(flow), popup_(popup) {
  pages_ = new QStackedWidget(body());
  pages_->setGeometry(0, 0, kWidth, kHeight);
  // The background takes the focus, so an opening window shows every placeholder and a click
  // beside a box gives its placeholder back.
  pages_->setFocusPolicy(Qt::ClickFocus);
  // Insertion order gives each page its index, which must match the LoginPage value that render()
  // hands to setCurrentIndex().
  pages_->addWidget(makeLoginPage());
  pages_->addWidget(makeRegisterPage());
  pages_->addWidget(makeChangePasswordPage());
  pages_->addWidget(makeVerifyPage());
  pages_->addWidget(makeChangeEmailPage());
  // The first of these two calls also creates the document type field, because idType_ is still
  // null; the second makes only the note and the link.
  pages_->addWidget(makeIdentityPage(QStringLiteral("实名认证"), QStringLiteral("实名认证暂未开放")));
  pages_->addWidget(makeIdentityPage(QStringLiteral("扫码核验"), QStringLiteral("扫码核验暂未开放")));

  title_ = new QLabel(body());
  title_->setFont(uiFont(10));
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  title_->setGeometry(16, 10, 340, 26);
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  addCloseButton();
  // Closing goes through the flow and keeps the current page; the actual hide happens in render()
  // once windowVisible is false.
  setCloseHandler([this] { flow_.showWindow(false, flow_.view().get().page); });

  // Created before the first render(), which may already start it if the view holds a running
  // countdown.
  codeTimer_ = new QTimer(this);
  codeTimer_->setInterval(1000);
  connect(codeTimer_, &QTimer::timeout, this, &LoginWindow::codeTimerTick);

  popup_.setReceiver(client::ChoiceKind::LoginDevice,
                     [&flow](const client::ChoiceRow& r) { flow.pickDevice({r.key, r.text}); });
  // The popup model is not owned by the window and can call this after the window is gone, hence
  // the QPointer. idType_ is read at call time, so the receiver also works with the field that
  // bindIdentity() puts in later.
  popup_.setReceiver(client::ChoiceKind::IdType, [self = QPointer<LoginWindow>(this)](const client::ChoiceRow& r) {
    if (self && self->idType_) self->idType_->setText(QString::fromStdString(r.text));
  });

  // The opener's arrow points up while its popup is open.
  popup_.view().subscribe([self = QPointer<LoginWindow>(this)](const client::ChoicePopupView&) {
    // The work is posted to the application object, not to the window, and the QPointer is checked
    // only when it runs on the UI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (!self) return;
          // The view is read again here instead of using the observer's argument, so queued calls
          // that run late still draw the latest state.
          const auto pv = self->popup_.view().get();
          auto open = [&](client::ChoiceKind k) { return pv.visible && pv.kind == k; };
          self->deviceArrow_->setText(open(client::ChoiceKind::LoginDevice) ? QStringLiteral("▲") : QStringLiteral("▼"));
          self->idTypeArrow_->setText(open(client::ChoiceKind::IdType) ? QStringLiteral("▲") : QStringLiteral("▼"));
        },
        Qt::QueuedConnection);
  });

  redrawOnChange(this, flow_.view(), [this] { render(); });
  render();
}

QWidget* LoginWindow::makeLoginPage() {
  auto* page = new QWidget;
  heading(page, QStringLiteral("账号登录"));
  account_ = field(page, QStringLiteral("在此输入账号 或 绑定的邮箱"), 120);
  password_ = makePasswordBox(page, QStringLiteral("在此输入密码"), 180);

  deviceRow_ = new QWidget(page);
  // The row starts where the login button sits without it and is 352 - 248 - 12 = 92 px high,
  // which leaves 12 px above the moved button. The chooser inside ends at 32 + 44 = 76.
  deviceRow_->setGeometry(kLeft, kLoginButtonY, kFieldWidth, kLoginButtonYWithDevice - kLoginButtonY - 12);
  auto* rowLabel = new QLabel(QStringLiteral("本机登录绑定设备"), deviceRow_);
  rowLabel->setFont(uiFont(10));
  rowLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  rowLabel->setGeometry(0, 0, kFieldWidth, 24);
  deviceChooser_ = new FlatButton(QString(), deviceRow_);
  deviceChooser_->setGeometry(0, 32, kFieldWidth, kFieldHeight);
  deviceArrow_ = addDropArrow(deviceChooser_);
  connect(deviceChooser_, &QAbstractButton::clicked, this, [this] {
    // The popup opens in screen coordinates, 4 px under the chooser's left edge.
    const QPoint below = deviceChooser_->mapToGlobal(QPoint(0, deviceChooser_->height() + 4));
    client::ChoicePopupModel::OpenOptions options;
    options.deviceChoiceText = flow_.view().get().deviceChoiceText;
    popup_.open(client::ChoiceKind::LoginDevice, below.x(), below.y(), options);
  });

  loginButton_ = primary(page, client::kLoginIdle, kLoginButtonY);
  connect(loginButton_, &QAbstractButton::clicked, this, [this] {
    // pressLogin() takes no arguments, so the typed account and password reach the flow only
    // through the view. This has to come first.
    syncFields();
    flow_.pressLogin();
  });
  forgotLink_ = makeLink(page, QStringLiteral("忘记或遗失密码？"), client::PageChangePassword);
  forgotLink_->move(kLeft, kLinksY);
  registerLink_ = makeLink(page, QStringLiteral("立即注册"), client::PageRegister);
  // Right-aligned with the fields, using the width makeLink() has already fixed. render() later
  // changes only y and keeps this x.
  registerLink_->move(kLeft + kFieldWidth - registerLink_->width(), kLinksY);
  return page;
}

QWidget* LoginWindow::makeRegisterPage() {
  auto* page = new QWidget;
  heading(page, QStringLiteral("注册账号"));
  registerBoxes_[0] = field(page, QStringLiteral("在此输入注册账号"), 120);
  registerBoxes_[1] = makePasswordBox(page, QStringLiteral("在此输入注册密码"), 180);
  registerBoxes_[2] = field(page, QStringLiteral("在此输入绑定的邮箱"), 240);
  registerBoxes_[3] = field(page, QStringLiteral("在此输入验证码"), 300, 226);
  // Index 0 makes pressCode() read the e-mail from registerBoxes_[2], so the order of the boxes in
  // the array matters.
  makeCodeButton(page, 0, 300);
  registerButton_ = primary(page, client::kRegisterIdle, 368);
  connect(registerButton_, &QAbstractButton::clicked, this, [this] {
    flow_.registerAccount(registerBoxes_[0]->realText().toStdString(), registerBoxes_[1]->realText().toStdString(),
                          registerBoxes_[2]->realText().toStdString(), registerBoxes_[3]->realText().toStdString());
  });
  makeLink(page, QStringLiteral("返回登录"), client::PageLogin)->move(kLeft, 436);
  return page;
}

QWidget* LoginWindow::makeChangePasswordPage() {
  auto* page = new QWidget;
  heading(page, QStringLiteral("修改密码"));
  resetName_ = field(page, QStringLiteral("在此输入账号 或 绑定的邮箱"), 120);
  resetPassword_ = makePasswordBox(page, QStringLiteral("在此输入新密码"), 180);
  resetCode_ = field(page, QStringLiteral("在此输入验证码"), 240, 226);
  makeCodeButton(page, 1, 240);
  changePasswordButton_ = primary(page, client::kChangePasswordIdle, 308);
  connect(changePasswordButton_, &QAbstractButton::clicked, this, [this] {
    flow_.changePassword(resetName_->realText().toStdString(), resetPassword_->realText().toStdString(),
                         resetCode_->realText().toStdString());
  });
  makeLink(page, QStringLiteral("返回登录"), client::PageLogin)->move(kLeft, 376);
  return page;
}

QWidget* LoginWindow::makeVerifyPage() {
  auto* page = new QWidget;
  heading(page, QStringLiteral("校验邮箱"));
  verifyEmail_ = field(page, QString(), 120);
  // The user cannot edit this address; render() fills it from the view's verifyEmail.
  verifyEmail_->setReadOnly(true);
  verifyCode_ = field(page, QStringLiteral("在此输入验证码"), 180, 226);
  makeCodeButton(page, 2, 180);
  verifyButton_ = primary(page, client::kVerifyIdle, 248);
  connect(verifyButton_, &QAbstractButton::clicked, this,
          [this] { flow_.confirmVerify(verifyCode_->realText().toStdString()); });
  makeLink(page, QStringLiteral("返回登录"), client::PageLogin)->move(kLeft, 316);
  return page;
}

QWidget* LoginWindow::makeChangeEmailPage() {
  auto* page = new QWidget;
  heading(page, QStringLiteral("换绑邮箱"));
  // The address bound now, as the profile showed it: the old code goes there.
  boundEmail_ = field(page, QString(), 120);
  boundEmail_->setReadOnly(true);
  oldCode_ = field(page, QStringLiteral("在此输入旧验证码"), 180, 226);
  makeCodeButton(page, 3, 180);
  newEmail_ = field(page, QStringLiteral("在此输入绑定的新邮箱"), 240);
  newCode_ = field(page, QStringLiteral("在此输入新验证码"), 300, 226);
  makeCodeButton(page, 4, 300);
  changeEmailButton_ = primary(page, client::kChangeEmailIdle, 368);
  connect(changeEmailButton_, &QAbstractButton::clicked, this, [this] {
    // The arguments are new address, old code, new code, which is not the order on the page. All
    // three are plain strings, so a swap would still compile.
    flow_.changeEmail(newEmail_->realText().toStdString(), oldCode_->realText().toStdString(),
                      newCode_->realText().toStdString());
  });
  return page;
}

// Expects the placeholders to be at the two identity indices already, so it can only follow the
// constructor's page setup. The stack takes ownership of the new pages.
void LoginWindow::bindIdentity(client::IdentityFlow& identity) {
  identityForm_ = new IdentityFormPage(identity, popup_);
  faceCheck_ = new FaceCheckPage(identity);
  // Inserting and removing pages can move the current index, so it is saved here and restored at
  // the end. If a placeholder was showing, its replacement then shows in its place.
  const int shown = pages_->currentIndex();
  for (auto [index, page] : {std::pair<int, QWidget*>{client::PageIdentity, identityForm_}, {client::PageFaceCode, faceCheck_}}) {
    QWidget* old = pages_->widget(index);
    // The new page pushes the old one up by one, and removing the old one brings the later pages
    // back to their numbers. With index 5, the old page goes to 6 and page 6 to 7, then page 6
    // returns to 6.
    pages_->insertWidget(index, page);
    pages_->removeWidget(old);
    // Deleting the first placeholder also destroys the type field and arrow inside it. idType_ and
    // idTypeArrow_ dangle until they are reassigned below, so the event loop must not run in
    // between.
    delete old;
  }
  // The popup's arrow follows the real type field from now on.
  idType_ = identityForm_->typeField();
  idTypeArrow_ = identityForm_->typeArrow();
  pages_->setCurrentIndex(shown);
}

// Makes a placeholder page. With the type field, the note sits at 120 + 68 = 188 and the cancel
// link at 236; without it they sit at 120 and 168.
QWidget* LoginWindow::makeIdentityPage(const QString& headingText, const QString& note) {
  auto* page = new QWidget;
  heading(page, headingText);
  int y = 120;
  if (!idType_) {
    idType_ = new FlatButton(QStringLiteral("1.大陆身份证"), page);
    idType_->setGeometry(kLeft, y, kFieldWidth, kFieldHeight);
    idTypeArrow_ = addDropArrow(idType_);
    connect(idType_, &QAbstractButton::clicked, this, [this] {
      const QPoint below = idType_->mapToGlobal(QPoint(0, idType_->height() + 4));
      popup_.open(client::ChoiceKind::IdType, below.x(), below.y());
    });
    y += 68;
  }
  auto* l = new QLabel(note, page);
  l->setFont(uiFont(10));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  l->setGeometry(kLeft, y, kFieldWidth, 30);
  makeLink(page, QStringLiteral("取消验证"), client::PageLogin)->move(kLeft, y + 48);
  return page;
}

EditBox* LoginWindow::makePasswordBox(QWidget* page, const QString& placeholder, int y) {
  auto* box = field(page, placeholder, y);
  // Keeps long text from running under the eye, which overlaps the right end of the box.
  box->setTextMargins(0, 0, 34, 0);
  box->setMasked(true);
  // Created after the box so that it stacks above its sibling. It spans x 350 to 388, and the box
  // ends at 390.
  auto* eye = new EyeToggle(page);
  eye->setObjectName(QStringLiteral("showPassword"));
  eye->setGeometry(kLeft + kFieldWidth - 40, y + 2, 38, kFieldHeight - 4);
  connect(eye, &QAbstractButton::toggled, box, [box](bool shown) { box->setMasked(!shown); });
  return box;
}

// The index, 0 to 4, selects both the slot in codeButtons_ and the case in pressCode(). render()
// walks all five slots without a null check, so each must be filled before the first draw. The
// button starts 10 px after a 226 px field and is 350 - 236 = 114 px wide.
FlatButton* LoginWindow::makeCodeButton(QWidget* page, int index, int y) {
  auto* b = new FlatButton(qs(client::kCodeIdle), page);
  b->setGeometry(kLeft + 236, y, kFieldWidth - 236, kFieldHeight);
  connect(b, &QAbstractButton::clicked, this, [this, index] { pressCode(index); });
  codeButtons_[index] = b;
  return b;
}

FlatButton* LoginWindow::makeLink(QWidget* page, const QString& text, int target) {
  auto* b = new FlatButton(text, page);
  b->setVariant(FlatButton::Variant::Ghost);
  b->setTextColour(kAccent);
  b->setFont(uiFont(10));
  // Measures the text with the font set just above, so the font has to be set first; the 16 px are
  // padding.
  b->setFixedSize(QFontMetrics(b->font()).horizontalAdvance(text) + 16, 30);
  connect(b, &QAbstractButton::clicked, this, [this, target] { changeMode(target); });
  return b;
}

// Picks the address and purpose for each code button. The login check passes neither, and the
// old-address code passes the view's name instead of a box's text. Any other index does nothing.
void LoginWindow::pressCode(int index) {
  const std::string name = flow_.view().get().name;
  switch (index) {
    case 0: flow_.requestEmailCode(registerBoxes_[2]->realText().toStdString(), "register"); break;
    case 1: flow_.requestEmailCode(resetName_->realText().toStdString(), "changepassword"); break;
    case 2: flow_.requestLoginCode(); break;
    case 3: flow_.requestEmailCode(name, "changeemail"); break;
    case 4: flow_.requestEmailCode(newEmail_->realText().toStdString(), "bindemail"); break;
  }
}

// Does not touch the stack itself: the page turns when the flow's view changes and render() runs.
void LoginWindow::changeMode(int page) { flow_.showWindow(true, page); }

void LoginWindow::syncFields() {
  const std::string account = account_->realText().toStdString();
  const std::string password = password_->realText().toStdString();
  flow_.view().update([&](LoginView& v) {
    v.account = account;
    v.password = password;
  });
}

// The flow advances first, so the tick that brings the caption back to idle also stops the timer,
// and the redraw does not start it again. This is the one place that stops it.
void LoginWindow::codeTimerTick() {
  flow_.codeTick();
  if (flow_.view().get().codeCaption == client::kCodeIdle) codeTimer_->stop();
  render();
}

bool LoginWindow::codeTimerActive() const { return codeTimer_->isActive(); }

void LoginWindow::render() {
  // One copy serves the whole draw, so the parts cannot come from different states.
  const LoginView v = flow_.view().get();

  const QString title = QString::fromStdString(client::loginWindowTitle(v.page));
  title_->setText(title);
  setWindowTitle(title);
  // A page number outside the stack falls back to the login page: with seven pages, both -1 and 7
  // give 0.
  pages_->setCurrentIndex(v.page >= 0 && v.page < pages_->count() ? v.page : 0);

  showCaption(loginButton_, v.loginCaption, client::kLoginIdle);
  showCaption(registerButton_, v.registerCaption, client::kRegisterIdle);
  showCaption(changePasswordButton_, v.changePasswordCaption, client::kChangePasswordIdle);
  showCaption(verifyButton_, v.verifyCaption, client::kVerifyIdle);
  showCaption(changeEmailButton_, v.changeEmailCaption, client::kChangeEmailIdle);
  // All code buttons share one caption, so a countdown started on one page shows on the others
  // too.
  for (auto* b : codeButtons_) showCaption(b, v.codeCaption, client::kCodeIdle);
  // Anything that is neither the idle nor the busy caption counts as a running countdown.
  const bool counting = v.codeCaption != client::kCodeIdle && v.codeCaption != client::kCodeBusy;
  // Starting a running QTimer restarts its interval, so without the check frequent redraws would
  // keep putting off the next tick.
  if (counting && !codeTimer_->isActive()) codeTimer_->start();

  deviceRow_->setVisible(v.deviceRowShown);
  loginButton_->move(kLeft, v.deviceRowShown ? kLoginButtonYWithDevice : kLoginButtonY);
  const int linksY = v.deviceRowShown ? kLinksYWithDevice : kLinksY;
  forgotLink_->move(forgotLink_->x(), linksY);
  registerLink_->move(registerLink_->x(), linksY);
  QString device = QString::fromStdString(v.deviceLabel);
  // A label "A" with a name "B" shows as "A  B". The prompt appears only when both are empty.
  if (!v.deviceNameLabel.empty()) device += QStringLiteral("  ") + QString::fromStdString(v.deviceNameLabel);
  deviceChooser_->setText(device.isEmpty() ? QStringLiteral("选择登录绑定设备") : device);
  deviceChooser_->setToolTip(deviceChooser_->text());

  // A field follows the state only when the state changed it, so typing is never overwritten.
  auto follow = [&](EditBox* box, std::string LoginView::*member) {
    // Compares with the last drawn view, not with the box. If the view holds "bob" and the user
    // has typed "bobby", a redraw for a new caption finds "bob" unchanged and leaves the box
    // alone. The first draw writes every box, since nothing has been drawn yet.
    if (firstRender_ || v.*member != shown_.*member) box->setRealText(QString::fromStdString(v.*member));
  };
  follow(account_, &LoginView::account);
  follow(password_, &LoginView::password);
  follow(registerBoxes_[0], &LoginView::registerName);
  follow(registerBoxes_[1], &LoginView::registerPassword);
  follow(registerBoxes_[2], &LoginView::registerEmail);
  follow(registerBoxes_[3], &LoginView::registerCode);
  follow(resetName_, &LoginView::resetName);
  follow(resetPassword_, &LoginView::resetPassword);
  follow(resetCode_, &LoginView::resetCode);
  follow(verifyEmail_, &LoginView::verifyEmail);
  follow(verifyCode_, &LoginView::verifyCode);
  follow(boundEmail_, &LoginView::boundEmail);
  follow(oldCode_, &LoginView::oldCode);
  follow(newEmail_, &LoginView::newEmail);
  follow(newCode_, &LoginView::newCode);
  // Stored after the last follow() call; earlier, the comparisons would find no change and the
  // boxes would miss updates.
  shown_ = v;
  firstRender_ = false;

  // Acts only when visibility changes, so redraws of an open window neither raise it again nor
  // take the focus from the box being typed in.
  if (v.windowVisible && !isVisible()) {
    show();
    raise();
    activateWindow();
    pages_->setFocus();
  } else if (!v.windowVisible && isVisible()) {
    hide();
  }
}

}  // namespace kx::ui
