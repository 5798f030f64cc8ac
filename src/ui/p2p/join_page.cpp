/*
 * Builds an input page and a room page once, with fixed geometry, and stacks them; later updates
 * change texts, colours, the mode selection and the current page. State comes in through render as
 * a whole JoinView, and clicks go out as signals. Both builders have to run before showMode or
 * render, because they fill the widget pointers those two use. shownMode_ keeps the mode last
 * drawn, which a click on a selector is put back to.
 */
#include "ui/p2p/join_page.h"

#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/common/toggle_indicator.h"
#include "ui/rooms/room_widgets.h"

#include <QLabel>
#include <QStackedWidget>

namespace kx::ui {

using namespace style;

namespace {

constexpr int kPageWidth = 1015, kCardLeft = 40, kCardWidth = kPageWidth - 80;

QWidget* card(QWidget* parent, QRect r) {
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_StyledBackground);
  // With no selector, the style sheet also reaches child widgets, so a control on the card is
  // affected unless its own style overrides it.
  w->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(kPanelBg)).arg(kWindowRadius));
  w->setGeometry(r);
  return w;
}

QWidget* rule(QWidget* parent, QRect r) {
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("background: %1;").arg(css(kFrame)));
  w->setGeometry(r);
  return w;
}

FlatButton* copyButton(QWidget* parent, const QString& name, QRect r) {
  auto* b = new FlatButton(QStringLiteral("复制"), parent);
  b->setObjectName(name);
  b->setFont(uiFont(9));
  b->setGeometry(r);
  return b;
}

}  // namespace

JoinPage::JoinPage(QWidget* parent) : QWidget(parent) {
  makeLabel(this, QStringLiteral("加入房间"), uiFont(14, true), kTextPrimary)->setGeometry(40, 24, 300, 36);
  pages_ = new QStackedWidget(this);
  // The stack starts at y = 0 and so covers the heading's area; created after the label, it would
  // lie on top without the lower() below.
  pages_->setGeometry(0, 0, kPageWidth, 686);
  pages_->addWidget(buildInputPage());
  pages_->addWidget(buildRoomPage());
  // The heading sits above both pages.
  pages_->lower();
  // shownMode_ already starts at 1, but the selector pictures and button colours still have to be
  // brought in line with it.
  showMode(1);
}

// The page has no parent here; addWidget in the constructor takes ownership. The same holds for
// buildRoomPage.
QWidget* JoinPage::buildInputPage() {
  auto* page = new QWidget;
  auto* c = card(page, QRect(kCardLeft, 80, kCardWidth, 250));
  makeLabel(c, qs(client::kRoomNumberHeading), uiFont(11), kTextSecondary)->setGeometry(32, 24, 300, 28);
  roomNumber_ = new EditBox(qs(client::kRoomNumberPlaceholder), c);
  roomNumber_->setObjectName(QStringLiteral("roomNumber"));
  roomNumber_->setGeometry(32, 62, 420, 40);
  join_ = new FlatButton(qs(client::kJoinIdle), c);
  join_->setObjectName(QStringLiteral("join"));
  join_->setVariant(FlatButton::Variant::Primary);
  join_->setGeometry(468, 62, 160, 40);
  // The rule of the caption (a second click while searching sends nothing) is the flow's.
  connect(join_, &QAbstractButton::clicked, this, [this] { emit joinClicked(roomNumber_->text()); });
  // Enter goes through the button, so both routes read the field in one place and a disabled
  // button blocks both.
  connect(roomNumber_, &QLineEdit::returnPressed, join_, &QAbstractButton::click);

  const QString captions[2] = {qs(client::kModeOne), qs(client::kModeTwo)};
  for (int i = 0; i < 2; ++i) {
    const int x = 32 + i * 132;
    auto* picture = new ToggleIndicator({}, c);
    picture->setObjectName(QStringLiteral("modePicture%1").arg(i + 1));
    // The picture and the button beside it make the same choice, so only the button takes keyboard
    // focus.
    picture->setFocusPolicy(Qt::NoFocus);
    picture->setGeometry(x, 126, 22, 36);
    auto* button = new FlatButton(captions[i], c);
    button->setObjectName(QStringLiteral("mode%1").arg(i + 1));
    button->setVariant(FlatButton::Variant::Ghost);
    button->setContentAlignment(Qt::AlignLeft);
    button->setGeometry(x + 22, 126, 96, 36);
    // Modes count from 1, the arrays from 0. The lambda copies this constant, so each pair keeps
    // its own number after the loop moves on.
    const int mode = i + 1;
    // With mode 1 showing, a click on picture 2 checks it; showMode(1) unchecks it again, then
    // modeClicked(2) goes out. Picture 2 stays checked only once render brings mode 2. Restoring
    // comes before the signal, so it cannot overwrite a render made during the emit.
    auto choose = [this, mode] {
      // The picture toggles itself on a click; what shows is the flow's mode until it answers.
      showMode(shownMode_);
      emit modeClicked(mode);
    };
    connect(picture, &QAbstractButton::clicked, this, choose);
    connect(button, &QAbstractButton::clicked, this, choose);
    modePictures_[i] = picture;
    modeButtons_[i] = button;
  }
  difference_ = new FlatButton(qs(client::kModeDifferenceButton), c);
  difference_->setObjectName(QStringLiteral("modeDifference"));
  difference_->setFont(uiFont(9.5));
  difference_->setGeometry(32 + 2 * 132 + 8, 129, 96, 30);
  connect(difference_, &QAbstractButton::clicked, this, &JoinPage::differenceClicked);

  rule(c, QRect(32, 184, kCardWidth - 64, 1));
  auto* tip = makeLabel(c, qs(client::kJoinTip), uiFont(9.5), kNoticeOrange);
  tip->setObjectName(QStringLiteral("joinTip"));
  tip->setGeometry(32, 198, kCardWidth - 64, 28);
  return page;
}

QWidget* JoinPage::buildRoomPage() {
  auto* page = new QWidget;
  roomLog_ = new FlatButton(QStringLiteral("房间日志"), page);
  roomLog_->setObjectName(QStringLiteral("roomLog"));
  // Laid out from the card's right edge at 975: the leave button starts at 835, this one 12
  // further left at 683.
  roomLog_->setGeometry(kCardLeft + kCardWidth - 140 - 12 - 140, 24, 140, 36);
  connect(roomLog_, &QAbstractButton::clicked, this, &JoinPage::roomLogClicked);
  leave_ = new FlatButton(qs(client::kLeaveIdle), page);
  leave_->setObjectName(QStringLiteral("leave"));
  leave_->setTextColour(kDangerText);
  leave_->setGeometry(kCardLeft + kCardWidth - 140, 24, 140, 36);
  connect(leave_, &QAbstractButton::clicked, this, &JoinPage::leaveClicked);

  // Room, host, edge server; the two channels and the local access address.
  auto* info = card(page, QRect(kCardLeft, 80, kCardWidth, 196));
  constexpr int kColumn = 300, kRow = 86;
  // Places a heading with its value 28 below it in a grid of three columns and two rows; column 1,
  // row 1 starts at x = 332, y = 108. The value's width is passed in because some cells share
  // their column with a copy button or the path text. headingOut hands back the heading for a
  // caption that changes later.
  auto cell = [info](int col, int row, const QString& heading, int valueWidth, QLabel** headingOut = nullptr) {
    const int x = 32 + col * kColumn, y = 22 + row * kRow;
    QLabel* h = makeLabel(info, heading, uiFont(10), kTextSecondary);
    h->setGeometry(x, y, kColumn - 20, 22);
    if (headingOut) *headingOut = h;
    auto* v = makeElided(info, uiFont(12.5), kTextPrimary);
    v->setGeometry(x, y + 28, valueWidth, 32);
    return v;
  };
  roomNumberValue_ = cell(0, 0, QStringLiteral("房间号"), 180);
  roomNumberValue_->setFont(figureFont(14));
  setLabelColour(roomNumberValue_, kAccent);
  // The value ends at 212 and the button spans 220 to 284, clear of the next column at 332.
  copyRoomNumber_ = copyButton(info, QStringLiteral("copyRoomNumber"), QRect(32 + 188, 22 + 29, 64, 30));
  connect(copyRoomNumber_, &QAbstractButton::clicked, this, &JoinPage::copyRoomNumberClicked);
  hostLocation_ = cell(1, 0, QStringLiteral("房主所在地"), kColumn - 20);
  edge_ = cell(2, 0, QStringLiteral("边缘服务器："), kCardWidth - 32 - 2 * kColumn - 24);
  signal_ = cell(0, 1, QStringLiteral("信号通道"), kColumn - 20);
  transfer_ = cell(1, 1, QStringLiteral("传输通道"), 90);
  // Beside the channel: whether the visit goes straight to the host or through the edge.
  path_ = makeElided(info, uiFont(12.5), kTextSecondary);
  // Spans 432 to 612, between the end of the 90-wide transfer value at 422 and the third column at
  // 632.
  path_->setGeometry(32 + kColumn + 100, 22 + kRow + 28, kColumn - 120, 32);
  path_->setObjectName(QStringLiteral("visitPath"));
  localAddress_ = cell(2, 1, qs(client::kLocalAddressCaption), 190,
                       &localAddressCaption_);
  localAddressCaption_->setObjectName(QStringLiteral("localAddressCaption"));
  localAddress_->setFont(figureFont(12.5));
  copyAddress_ = copyButton(info, QStringLiteral("copyLocalAddress"), QRect(32 + 2 * kColumn + 198, 22 + kRow + 29, 64, 30));
  connect(copyAddress_, &QAbstractButton::clicked, this, &JoinPage::copyLocalAddressClicked);
  roomNumberValue_->setObjectName(QStringLiteral("roomNumberValue"));
  hostLocation_->setObjectName(QStringLiteral("hostLocation"));
  edge_->setObjectName(QStringLiteral("edgeServer"));
  signal_->setObjectName(QStringLiteral("signalStatus"));
  transfer_->setObjectName(QStringLiteral("transferStatus"));
  localAddress_->setObjectName(QStringLiteral("localAddress"));

  // The live figures, one tile each; the speed tile holds both directions.
  auto* figures = card(page, QRect(kCardLeft, 296, kCardWidth, 150));
  constexpr int kTiles = 5;
  const int tile = kCardWidth / kTiles;
  // Each tile is 935 / 5 = 187 wide. The value starts as "-" until the first render; dividers
  // stand only left of tiles 1 to 4, so none falls on the card's edge.
  auto figure = [&](int i, const QString& heading, const QString& name) {
    const int x = i * tile;
    if (i > 0) rule(figures, QRect(x, 28, 1, 150 - 56));
    makeLabel(figures, heading, uiFont(10), kTextSecondary)->setGeometry(x + 28, 26, tile - 40, 22);
    auto* v = makeLabel(figures, QStringLiteral("-"), figureFont(15), kTextPrimary);
    v->setObjectName(name);
    v->setGeometry(x + 28, 62, tile - 40, 40);
    return v;
  };
  connections_ = figure(0, QStringLiteral("本地连接数"), QStringLiteral("localConnections"));
  onlineTime_ = figure(1, QStringLiteral("在线时长"), QStringLiteral("onlineTime"));
  latency_ = figure(2, QStringLiteral("网络延迟"), QStringLiteral("latency"));
  upSpeed_ = figure(3, QStringLiteral("速度"), QStringLiteral("upSpeed"));
  upSpeed_->setFont(figureFont(11.5));
  // Moves the upload figure up to 56–84, leaving room for the download figure at 86–114 in the
  // same tile.
  upSpeed_->setGeometry(3 * tile + 28, 56, tile - 36, 28);
  downSpeed_ = makeLabel(figures, QStringLiteral("-"), figureFont(11.5), kTextPrimary);
  downSpeed_->setObjectName(QStringLiteral("downSpeed"));
  downSpeed_->setGeometry(3 * tile + 28, 86, tile - 36, 28);
  traffic_ = figure(4, QStringLiteral("流量"), QStringLiteral("traffic"));
  return page;
}

// Checks the picture whose number equals mode and unchecks the other; a value other than 1 or 2
// leaves both unchecked. setChecked does not emit clicked, so drawing a mode sends no modeClicked
// back to the flow.
void JoinPage::showMode(int mode) {
  shownMode_ = mode;
  for (int i = 0; i < 2; ++i) {
    const bool on = mode == i + 1;
    if (modePictures_[i]->isChecked() != on) modePictures_[i]->setChecked(on);
    modeButtons_[i]->setTextColour(on ? kTextPrimary : kTextSecondary);
  }
}

void JoinPage::render(const client::JoinView& v) {
  // Picture 1 is compared as well as the stored number, so a picture that has drifted from
  // shownMode_ is redrawn even when the mode is unchanged.
  if (v.mode != shownMode_ || modePictures_[0]->isChecked() != (v.mode == 1)) showMode(v.mode);
  showCaption(join_, v.joinCaption, client::kJoinIdle);
  showCaption(leave_, v.leaveCaption, client::kLeaveIdle);
  // The indexes follow the addWidget order in the constructor: input page 0, room page 1.
  const int index = v.page == client::JoinView::Page::Room ? 1 : 0;
  if (pages_->currentIndex() != index) pages_->setCurrentIndex(index);

  // The room values are written whichever page is current, so the hidden room page stays up to
  // date.
  setTextIfChanged(roomNumberValue_, v.roomNumber);
  setTextIfChanged(hostLocation_, v.hostLocation);
  setTextIfChanged(edge_, v.edgeLine);
  setTextIfChanged(signal_, v.signalStatus);
  setTextIfChanged(transfer_, v.transferStatus);
  // A path of "-" becomes empty text, leaving nothing beside the transfer value.
  setTextIfChanged(path_, v.path == "-" ? std::string() : v.path);
  setTextIfChanged(localAddress_, v.localAddress);
  setTextIfChanged(localAddressCaption_, qs(v.localShared ? client::kLocalAddressSharedCaption : client::kLocalAddressCaption));
  setTextIfChanged(connections_, v.localConnections);
  setTextIfChanged(onlineTime_, v.onlineTime);
  setTextIfChanged(latency_, v.latency);
  setTextIfChanged(upSpeed_, v.upSpeed);
  setTextIfChanged(downSpeed_, v.downSpeed);
  setTextIfChanged(traffic_, v.traffic);
  // A channel that is up reads green; a countdown stays plain.
  setLabelColour(signal_, v.signalStatus == client::kStatusSignalUp ? kNoticeGreen : kTextPrimary);
  // The condition groups as (TCP or UDP) ? green : plain. The match is exact, so any other text
  // gets the plain colour.
  setLabelColour(transfer_, v.transferStatus == "TCP" || v.transferStatus == "UDP" ? kNoticeGreen : kTextPrimary);
}

}  // namespace kx::ui
