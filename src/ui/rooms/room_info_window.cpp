/*
 * Lays out the sheet once in the constructor, at fixed coordinates, and afterwards rewrites just
 * texts and states in render(). Clicks go to info_; a change of its view comes back through
 * redrawOnChange and ends in render(), which also shows or hides the window by the view's visible
 * flag. Table values are found by their row caption, so the rows must exist before the first
 * render(). shownId_ and shownCard_ remember what is on screen, so that an update of the same room
 * does not take the focus again.
 */
#include "ui/rooms/room_info_window.h"

#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QEvent>
#include <QLabel>

namespace kx::ui {

using namespace style;

namespace {

// Captions start at 24, table values at 150, and both columns end at 430 - 24 = 406.
constexpr int kLeft = 24, kValueX = 150, kRight = RoomInfoWindow::kWidth - 24;
constexpr int kTableTop = 264, kRowHeight = 32;

FlatButton* smallButton(QWidget* parent, const QString& text, QRect r) {
  auto* b = new FlatButton(text, parent);
  b->setFont(uiFont(9));
  b->setGeometry(r);
  return b;
}

// The value starts at 24 + 80 = 104 and is 302 wide, so it ends at kRight like the table does.
// Only the value label is returned, as the caption does not change.
ElidedLabel* headingLine(QWidget* parent, const QString& caption, int y) {
  makeLabel(parent, caption, uiFont(9.5), kTextSecondary)->setGeometry(kLeft, y, 80, 22);
  auto* v = makeElided(parent, uiFont(9.5), kTextPrimary);
  v->setGeometry(kLeft + 80, y, kRight - kLeft - 80, 22);
  return v;
}

}  // namespace

RoomInfoWindow::RoomInfoWindow(client::RoomInfo& info, QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent), info_(info) {
  // Set before the window is first shown, because changing window flags hides a widget that is
  // already visible.
  setWindowFlag(Qt::Tool);
  const QString title = qs(client::kRoomInfoTitle);
  setWindowTitle(title);
  makeLabel(body(), title, uiFont(10), kTextSecondary)->setGeometry(16, 10, 200, 26);
  addCloseButton();
  // Closing goes through the model instead of hiding the widget here; render() hides it once the
  // view is no longer visible. Hiding it directly would leave the view saying that it is open.
  setCloseHandler([this] { info_.hide(); });
  pin_ = new FlatButton({}, body());
  pin_->setObjectName(QStringLiteral("pin"));
  pin_->setVariant(FlatButton::Variant::Ghost);
  pin_->setCheckable(true);
  QIcon pinIcon;
  // One icon carries both looks: Qt picks the On pixmap while the button is checked, so render()
  // has to set just the checked state.
  pinIcon.addPixmap(icons::pixmap(icons::Icon::Pin, 16, kTextSecondary), QIcon::Normal, QIcon::Off);
  pinIcon.addPixmap(icons::pixmap(icons::Icon::Pin, 16, kAccent), QIcon::Normal, QIcon::On);
  pin_->setIcon(pinIcon);
  pin_->setIconSize(QSize(16, 16));
  pin_->setToolTip(QStringLiteral("固定窗口"));
  // x is 352, which leaves 46 pixels on the right: a 6 pixel gap, a 32 pixel button and an 8 pixel
  // margin.
  pin_->setGeometry(kWidth - 8 - 32 - 6 - 32, 8, 32, 28);
  // A checkable button flips itself before clicked is sent. Rendering at once puts it back to the
  // pinned state the view holds, even if togglePin() changed nothing.
  connect(pin_, &QAbstractButton::clicked, this, [this] {
    info_.togglePin();
    render();
  });

  QWidget* b = body();
  // The body takes the focus when the window opens, so no button shows a focus frame at once.
  b->setFocusPolicy(Qt::ClickFocus);
  tag_ = new QLabel(b);
  tag_->setAlignment(Qt::AlignCenter);
  tag_->setFont(uiFont(8.5, true));
  // The first arg() call fills %1 and %2 together and the second fills %3 with the number, so
  // their order matters.
  tag_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px;")
                          .arg(css(kAccent), css(kRaised))
                          .arg(kControlRadius));
  tag_->setGeometry(kLeft, 54, 56, 24);
  name_ = makeElided(b, uiFont(14, true), kTextPrimary);
  name_->setObjectName(QStringLiteral("roomName"));
  name_->setGeometry(kLeft + 64, 48, kRight - kLeft - 64, 36);
  roomNumber_ = makeLabel(b, {}, figureFont(10), kAccent);
  roomNumber_->setObjectName(QStringLiteral("roomNumber"));
  roomNumber_->setGeometry(kLeft, 88, kRight - kLeft, 24);
  lanAddress_ = headingLine(b, QStringLiteral("内网地址"), 118);
  publicAddress_ = headingLine(b, QStringLiteral("公网地址"), 142);
  serverName_ = headingLine(b, QStringLiteral("服务器"), 166);
  deviceName_ = headingLine(b, QStringLiteral("运行设备"), 190);

  makeLabel(b, QStringLiteral("房间开关"), uiFont(10), kTextSecondary)->setGeometry(kLeft, 222, 80, 28);
  switch_ = new SwitchButton(b);
  switch_->setObjectName(QStringLiteral("runSwitch"));
  switch_->setGeometry(kLeft + 80, 224, 46, 24);
  connect(switch_, &QAbstractButton::clicked, this, [this] {
    info_.toggleSwitch();
    render();  // the switch shows the room's state, not the click
  });
  switchState_ = makeLabel(b, {}, uiFont(9.5), kTextSecondary);
  switchState_->setGeometry(kLeft + 136, 222, 120, 28);
  restart_ = smallButton(b, QStringLiteral("重启"), QRect(kRight - 90, 220, 90, 32));
  restart_->setObjectName(QStringLiteral("restart"));
  connect(restart_, &QAbstractButton::clicked, this, [this] { info_.restart(); });

  auto* rule = new QWidget(b);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(css(kFrame)));
  rule->setGeometry(kLeft, kTableTop - 8, kRight - kLeft, 1);

  int y = kTableTop;
  // Hands out the current row's y and moves on by one row: the first call gives 264, the next 296.
  // Twelve rows end at 264 + 12 * 32 = 648, just above the buttons at 654, so one more row would
  // run into them.
  auto next = [&] { return std::exchange(y, y + kRowHeight); };
  // Kept as a member because its text comes from the view. It uses y without calling next(), so it
  // shares the row with the value that addRow places on the following line.
  bandwidthTitle_ = makeLabel(b, QStringLiteral("峰值带宽"), uiFont(10), kTextSecondary);
  bandwidthTitle_->setGeometry(kLeft, y, kValueX - kLeft, kRowHeight);
  addRow(QStringLiteral("带宽"), next());
  for (const char* caption : {"公网类型", "公网模式", "房间隐私"}) addRow(QString::fromUtf8(caption), next());
  const int passwordY = next();
  makeLabel(b, QStringLiteral("房间密码"), uiFont(10), kTextSecondary)->setGeometry(kLeft, passwordY, 120, kRowHeight);
  password_ = smallButton(b, QStringLiteral("没有"), QRect(kValueX, passwordY + 3, 80, kRowHeight - 6));
  password_->setObjectName(QStringLiteral("passwordButton"));
  connect(password_, &QAbstractButton::clicked, this, [this] { info_.copyPassword(); });
  for (const char* caption : {"网页访问", "连接超时"}) addRow(QString::fromUtf8(caption), next());
  const int firewallY = next();
  addRow(QStringLiteral("防火墙"), firewallY);
  // Must be created after its row: the value label also reaches to kRight, and later siblings lie
  // on top and get the clicks.
  firewallButton_ = smallButton(b, QStringLiteral("设置防火墙"), QRect(kRight - 96, firewallY + 3, 96, kRowHeight - 6));
  firewallButton_->setObjectName(QStringLiteral("firewallButton"));
  connect(firewallButton_, &QAbstractButton::clicked, this, [this] {
    // Reads the view at the time of the click, so the signal names the room shown now and not the
    // one at construction.
    const auto v = info_.view().get();
    emit accessListClicked(QString::fromStdString(v.natId), QString::fromStdString(v.accessListKind()));
  });
  for (const char* caption : {"加密数据", "代理协议"}) addRow(QString::fromUtf8(caption), next());
  const int daysY = next();
  makeLabel(b, QStringLiteral("允许访问周期"), uiFont(10), kTextSecondary)->setGeometry(kLeft, daysY, 120, kRowHeight);
  for (int d = 1; d <= 7; ++d) {
    auto* box = new DayBox(qs(client::kDayCaptions[static_cast<std::size_t>(d - 1)]), b);
    box->setObjectName(QStringLiteral("day%1").arg(d));
    box->setFont(uiFont(9));
    // Boxes are 30 wide on a step of 36: day 1 starts at 150 and day 7 at 366, ending at 396,
    // inside the right edge.
    box->setGeometry(kValueX + (d - 1) * 36, daysY + 3, 30, kRowHeight - 6);
    // The box stays checkable so that render() can light it, but neither the mouse nor the Tab key
    // can flip it. This overrides the focus policy set by DayBox's constructor.
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->setFocusPolicy(Qt::NoFocus);
    days_[static_cast<std::size_t>(d - 1)] = box;
  }
  addRow(QStringLiteral("允许访问时间"), next());

  // (382 - 12) / 2 = 185, so the second column runs from 221 to 406.
  const int buttonWidth = (kRight - kLeft - 12) / 2;
  copyRoom_ = smallButton(b, QStringLiteral("复制房间号"), QRect(kLeft, 654, buttonWidth, 40));
  copyRoom_->setObjectName(QStringLiteral("copyRoom"));
  copyAddress_ = smallButton(b, QStringLiteral("复制访问地址"), QRect(kLeft + buttonWidth + 12, 654, buttonWidth, 40));
  copyAddress_->setObjectName(QStringLiteral("copyAddress"));
  edit_ = smallButton(b, qs(client::kEditRoomCaption), QRect(kLeft, 700, buttonWidth, 40));
  edit_->setObjectName(QStringLiteral("edit"));
  edit_->setVariant(FlatButton::Variant::Primary);
  delete_ = smallButton(b, qs(client::kDeleteIdle), QRect(kLeft + buttonWidth + 12, 700, buttonWidth, 40));
  delete_->setObjectName(QStringLiteral("delete"));
  delete_->setTextColour(kDangerText);
  for (auto* fb : {copyRoom_, copyAddress_, edit_, delete_}) fb->setFont(uiFont(10));
  connect(copyRoom_, &QAbstractButton::clicked, this, [this] { info_.copyRoomNumber(); });
  connect(copyAddress_, &QAbstractButton::clicked, this, [this] { info_.copyAccessAddress(); });
  connect(edit_, &QAbstractButton::clicked, this, [this] { info_.edit(); });
  // The click leaves the button as it is; any new caption arrives through deleteCaption in the
  // view.
  connect(delete_, &QAbstractButton::clicked, this, [this] { info_.askDelete(); });

  // The explicit render() replaces the starting texts without waiting for a change. If the view is
  // already visible, the window opens from here with a plain show(), as no placement has been set
  // yet.
  redrawOnChange(this, info_.view(), [this] { render(); });
  render();
}

// Stores the value label under its caption for value(). The bandwidth row gets no caption label
// here, because bandwidthTitle_ already stands in that place.
QLabel* RoomInfoWindow::addRow(const QString& caption, int y) {
  if (caption != QStringLiteral("带宽"))
    makeLabel(body(), caption, uiFont(10), kTextSecondary)->setGeometry(kLeft, y, kValueX - kLeft, kRowHeight);
  auto* v = makeElided(body(), uiFont(10), kTextPrimary);
  v->setGeometry(kValueX, y, kRight - kValueX, kRowHeight);
  values_.emplace_back(caption, v);
  return v;
}

// Matches the whole caption and gives null for an unknown one. The password and weekday rows are
// not made by addRow, so their captions give null too.
QLabel* RoomInfoWindow::value(const QString& row) const {
  for (const auto& [caption, label] : values_)
    if (caption == row) return label;
  return nullptr;
}

// Can be run at any time and repeatedly: it draws the view as it stands and keeps no text of its
// own. Texts are written even when the window is about to hide.
void RoomInfoWindow::render() {
  const client::RoomInfoView v = info_.view().get();
  setTextIfChanged(tag_, v.protocol);
  tag_->setVisible(!v.protocol.empty());
  setTextIfChanged(name_, v.name);
  // An empty number clears the line, so the prefix does not stand there alone.
  setTextIfChanged(roomNumber_, v.roomNumber.empty() ? std::string() : "房间号：" + v.roomNumber);
  setTextIfChanged(lanAddress_, v.lanAddress);
  setTextIfChanged(publicAddress_, v.publicAddress);
  setTextIfChanged(serverName_, v.serverName);
  setTextIfChanged(deviceName_, v.deviceName);

  setTextIfChanged(bandwidthTitle_, v.bandwidthTitle);
  // The pointers refer to the local copy v, which lives until render() returns. Each caption must
  // equal one given to addRow, since the loop below passes value()'s result on without a null
  // check.
  const std::pair<const char*, const std::string*> rows[] = {
      {"带宽", &v.bandwidthValue}, {"公网类型", &v.publicType}, {"公网模式", &v.publicMode},
      {"房间隐私", &v.privacy},     {"网页访问", &v.webAccess},  {"连接超时", &v.timeout},
      {"防火墙", &v.firewall},      {"加密数据", &v.encryption}, {"代理协议", &v.proxy},
      {"允许访问时间", &v.accessTime}};
  for (const auto& [caption, text] : rows) setTextIfChanged(value(QString::fromUtf8(caption)), *text);

  setTextIfChanged(password_, v.passwordButton);
  // The colour depends on the exact caption text, so a new wording in the model must be matched
  // here.
  password_->setTextColour(v.passwordButton == "复制" ? kTextPrimary : kTextSecondary);
  for (std::size_t d = 0; d < 7; ++d)
    if (days_[d]->isChecked() != v.days[d]) days_[d]->setChecked(v.days[d]);

  // setChecked() sends toggled but not clicked, and the handlers listen to clicked, so rendering
  // does not call back into the model.
  if (switch_->isChecked() != v.switchOn) switch_->setChecked(v.switchOn);
  switch_->setEnabled(v.switchEnabled);
  setTextIfChanged(switchState_, v.switchOn ? QStringLiteral("已启动") : QStringLiteral("已停止"));
  restart_->setVisible(v.restartShown);
  showCaption(edit_, v.editCaption, client::kEditRoomCaption);
  showCaption(delete_, v.deleteCaption, client::kDeleteIdle);
  if (pin_->isChecked() != v.pinned) pin_->setChecked(v.pinned);
  pin_->setToolTip(v.pinned ? QStringLiteral("取消固定") : QStringLiteral("固定窗口"));

  if (!v.visible) {
    // Forgets the room, so opening the same one later counts as a fresh opening.
    shownId_.clear();
    if (isVisible()) hide();
    return;
  }
  // True when the window was hidden or now shows another room or card. A text change in the room
  // on screen gives false, and render() then stops without raising the window or taking the focus.
  const bool reopened = !isVisible() || v.natId != shownId_ || v.card != shownCard_;
  // Stored before the window is shown, so a render() that runs meanwhile compares against the new
  // room.
  shownId_ = v.natId;
  shownCard_ = v.card;
  if (!reopened) return;
  // Opens at the main window's edge; an open window stays where the docking keeps it.
  if (!isVisible()) {
    // The placement is asked for at each opening, so it follows a main window that has moved;
    // without one, the window system chooses the place.
    if (placement_) showAt(true, placement_(), body());
    else show();
  }
  // Also reached by a window that is already open and switches to another room, which then comes
  // to the front without moving.
  raise();
  activateWindow();
}

// The && order matters: focusLost() is called for deactivation and no other event, and a true
// result asks for a redraw. The event goes on to the base class in either case.
bool RoomInfoWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate && info_.focusLost()) render();
  return FramelessWindow::event(e);
}

}  // namespace kx::ui
