/*
 * Builds the rooms page and its cards from fixed pixel geometry, then keeps their widgets in step
 * with the values passed to the setters. The constructors create the child widgets and wire their
 * clicks to signals; a card's clicks leave the page with the card's number, 1 to 5. The empty line
 * is not set from outside but worked out from which cards and whether the loading label are
 * hidden, so code that shows or hides a card directly has to call setLoadingShown or
 * refreshEmptyLine afterwards.
 */
#include "ui/rooms/rooms_page.h"

#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QMouseEvent>
#include <QPainter>

namespace kx::ui {

using namespace style;

namespace {

// The page is 1015 px wide. The two columns end at 40 + 459 + 17 + 459 = 975, which leaves the
// same 40 px margin on the right as on the left.
constexpr int kPageWidth = 1215 - 200;
constexpr int kGridLeft = 40, kGridTop = 80, kColumnGap = 17, kRowGap = 14;
constexpr int kTagLeft = 16;

// The match is exact and case-sensitive: any other text, "https" included, gets 67.
int nameLeft(const QString& protocol) {
  if (protocol == QStringLiteral("HTTPS")) return 83;
  if (protocol == QStringLiteral("HTTP")) return 75;
  return 67;
}

// The online and address-error texts match by their beginning, so details may follow them without
// changing the colour; the offline text has to match whole.
QColor statusColour(const QString& status) {
  if (status.startsWith(QStringLiteral("在线"))) return kNoticeGreen;
  if (status == QStringLiteral("离线") || status.startsWith(QStringLiteral("连接地址异常"))) return kDangerText;
  return kTextSecondary;
}

FlatButton* pagerButton(QWidget* parent, icons::Icon icon, const QString& tip) {
  auto* b = new FlatButton({}, parent);
  b->setIcon(QIcon(icons::pixmap(icon, 18, kTextSecondary)));
  b->setIconSize(QSize(18, 18));
  b->setToolTip(tip);
  b->setFixedSize(36, 32);
  return b;
}

}  // namespace

RoomCard::RoomCard(QWidget* parent) : QWidget(parent), frame_(kFrame) {
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);

  tag_ = new QLabel(this);
  tag_->setAlignment(Qt::AlignCenter);
  tag_->setFont(uiFont(8.5, true));
  tag_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px;")
                          .arg(css(kAccent), css(kRaised))
                          .arg(kControlRadius));
  // Lets a click on the tag fall through to the card, which opens the details.
  tag_->setAttribute(Qt::WA_TransparentForMouseEvents);
  name_ = makeElided(this, uiFont(12, true), kTextPrimary);
  name_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  id_ = makeLabel(this, {}, uiFont(9), kTextSecondary);
  id_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  id_->setGeometry(kWidth - 16 - 120, 18, 120, 24);
  address_ = makeElided(this, uiFont(10), kTextSecondary);
  address_->setGeometry(16, 58, kWidth - 32, 24);
  status_ = makeElided(this, uiFont(10), kTextSecondary);
  status_->setGeometry(16, 88, kWidth - 32, 24);

  details_ = new FlatButton(QStringLiteral("房间详情"), this);
  details_->setObjectName(QStringLiteral("details"));
  details_->setGeometry(16, kHeight - 16 - 34, 120, 34);
  console_ = new FlatButton(QStringLiteral("高级控制台"), this);
  console_->setObjectName(QStringLiteral("console"));
  console_->setGeometry(16 + 120 + 10, kHeight - 16 - 34, 120, 34);
  connect(details_, &QAbstractButton::clicked, this, &RoomCard::detailsClicked);
  connect(console_, &QAbstractButton::clicked, this, &RoomCard::consoleClicked);
  // Only setProtocol places the tag and the name box, so this call gives both a geometry before
  // the first render.
  setProtocol(QStringLiteral("TCP"));
}

void RoomCard::setProtocol(const QString& protocol, int nameLeftPx) {
  setTextIfChanged(tag_, protocol);
  // A given position counts only above 16 + 24 = 40, so the tag keeps some width; -1 and other
  // small values fall back to the table. For 83 the tag is 83 - 16 - 8 = 59 px wide.
  const int left = nameLeftPx > kTagLeft + 24 ? nameLeftPx : nameLeft(protocol);
  tag_->setGeometry(kTagLeft, 18, left - kTagLeft - 8, 24);
  // The right edge stays at 459 - 16 - 124 = 319 whatever left is, 4 px short of the id label,
  // which starts at 323.
  const QRect nameRect(left, 14, kWidth - left - 16 - 124, 32);
  if (name_->geometry() != nameRect) name_->setGeometry(nameRect);
}

void RoomCard::setName(const QString& name) { setTextIfChanged(name_, name); }
void RoomCard::setAddress(const QString& address) { setTextIfChanged(address_, address); }

void RoomCard::setStatus(const QString& status) {
  setTextIfChanged(status_, status);
  setLabelColour(status_, statusColour(status));
}

// An empty id clears the label instead of leaving the bare prefix.
void RoomCard::setRoomId(const QString& id) { setTextIfChanged(id_, id.isEmpty() ? QString() : QStringLiteral("ID：") + id); }

// Renders call this for every card each time, so an unchanged colour returns before it costs a
// repaint.
void RoomCard::setFrameColour(const QColor& c) {
  if (frame_ == c) return;
  frame_ = c;
  update();
}

void RoomCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(frame_, 1));
  p.setBrush(kPanelBg);
  // A 1 px pen is centred on its path, so the half-pixel inset puts the line on whole pixels and
  // keeps it inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kControlRadius, kControlRadius);
}

// Qt sends the release to the widget that took the press even when the pointer has left it; the
// rect test lets the user drag out to cancel.
void RoomCard::mouseReleaseEvent(QMouseEvent* e) {
  // The whole card opens its details, as its button does.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit detailsClicked();
  QWidget::mouseReleaseEvent(e);
}

RoomsPage::RoomsPage(QWidget* parent) : QWidget(parent) {
  makeLabel(this, QStringLiteral("我的房间"), uiFont(14, true), kTextPrimary)->setGeometry(40, 24, 300, 36);

  device_ = new FlatButton({}, this);
  device_->setObjectName(QStringLiteral("deviceSelector"));
  device_->setIcon(QIcon(icons::pixmap(icons::Icon::Device, 16, kTextSecondary)));
  device_->setIconSize(QSize(16, 16));
  device_->setContentAlignment(Qt::AlignLeft);
  device_->setGeometry(kPageWidth - 40 - 265, 24, 265, 36);
  device_->setTrailingSpace(24);
  deviceArrow_ = new QLabel(QStringLiteral("▼"), device_);
  deviceArrow_->setFont(uiFont(8));
  deviceArrow_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  deviceArrow_->setGeometry(device_->width() - 28, 0, 20, device_->height());
  deviceArrow_->setAlignment(Qt::AlignCenter);
  // The arrow is a child lying over the button, so without this it could take clicks meant for the
  // selector.
  deviceArrow_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setDeviceName({});
  connect(device_, &QAbstractButton::clicked, this, &RoomsPage::deviceSelectorClicked);

  // Cells count left to right, then down: cell(3) is column 1, row 1, at (40 + 476, 80 + 186) =
  // (516, 266). Cell 0 holds the quick-create tile, so card k sits in cell k.
  auto cell = [](int index) {
    return QPoint(kGridLeft + (index % 2) * (RoomCard::kWidth + kColumnGap),
                  kGridTop + (index / 2) * (RoomCard::kHeight + kRowGap));
  };
  quickCreate_ = new FlatButton(QStringLiteral("快速创建房间 ( 1 / 5 )"), this);
  quickCreate_->setObjectName(QStringLiteral("quickCreate"));
  quickCreate_->setFillColour(kPanelBg);
  quickCreate_->setTextColour(kAccent);
  quickCreate_->setFont(uiFont(12, true));
  quickCreate_->setIcon(QIcon(icons::pixmap(icons::Icon::Plus, 22, kAccent)));
  quickCreate_->setIconSize(QSize(22, 22));
  quickCreate_->setGeometry(QRect(cell(0), QSize(RoomCard::kWidth, RoomCard::kHeight)));
  connect(quickCreate_, &QAbstractButton::clicked, this, &RoomsPage::quickCreateClicked);

  for (int k = 1; k <= kCards; ++k) {
    auto* c = new RoomCard(this);
    c->setObjectName(QStringLiteral("roomCard%1").arg(k));
    c->move(cell(k));
    // Cards start hidden while the loading label below does not, so the page opens in its loading
    // state until the first render.
    c->hide();
    // k is captured by value, as the loop variable is gone by the time of a click.
    connect(c, &RoomCard::detailsClicked, this, [this, k] { emit cardClicked(k); });
    connect(c, &RoomCard::consoleClicked, this, [this, k] { emit consoleClicked(k); });
    cards_[k - 1] = c;
  }

  const int gridBottom = kGridTop + 3 * RoomCard::kHeight + 2 * kRowGap;
  // Loading and empty lines sit in the five cards' area, right of the quick-create tile.
  const QRect cardsArea(cell(1).x(), kGridTop + RoomCard::kHeight / 2, RoomCard::kWidth, RoomCard::kHeight);
  loading_ = makeLabel(this, QStringLiteral("获取中"), uiFont(11), kTextSecondary);
  loading_->setObjectName(QStringLiteral("roomsLoading"));
  loading_->setAlignment(Qt::AlignCenter);
  loading_->setGeometry(cardsArea);
  empty_ = makeLabel(this, QStringLiteral("这台设备还没有房间，点击左侧快速创建"), uiFont(10), kTextSecondary);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setGeometry(cardsArea);
  empty_->hide();

  const int pagerY = gridBottom + 14;
  // With mid at 507 the label spans 447 to 567, and the two buttons sit 8 px away from it, at 403
  // and 575.
  const int mid = kPageWidth / 2;
  previous_ = pagerButton(this, icons::Icon::Previous, QStringLiteral("上一页"));
  previous_->setObjectName(QStringLiteral("roomsPrevious"));
  previous_->move(mid - 60 - 8 - 36, pagerY);
  page_ = new FlatButton(QStringLiteral("1 / 1"), this);
  page_->setObjectName(QStringLiteral("roomsPage"));
  page_->setVariant(FlatButton::Variant::Ghost);
  page_->setFont(figureFont(10));
  page_->setToolTip(QStringLiteral("跳转映射页数"));
  page_->setGeometry(mid - 60, pagerY, 120, 32);
  next_ = pagerButton(this, icons::Icon::Next, QStringLiteral("下一页"));
  next_->setObjectName(QStringLiteral("roomsNext"));
  next_->move(mid + 60 + 8, pagerY);
  connect(previous_, &QAbstractButton::clicked, this, &RoomsPage::previousClicked);
  connect(next_, &QAbstractButton::clicked, this, &RoomsPage::nextClicked);
  connect(page_, &QAbstractButton::clicked, this, &RoomsPage::pageLabelClicked);

  // Bottom right, level with the pager: the caption turns to "有新版本" with the sidebar's.
  version_ = new FlatButton(QStringLiteral("版本"), this);
  version_->setObjectName(QStringLiteral("homeVersion"));
  version_->setVariant(FlatButton::Variant::Ghost);
  version_->setTextColour(kTextSecondary);
  version_->setIcon(icons::icon(icons::Icon::Version, 16));
  version_->setIconSize(QSize(16, 16));
  version_->setFont(uiFont(9));
  version_->setGeometry(kPageWidth - 40 - 150, pagerY, 150, 32);
  connect(version_, &QAbstractButton::clicked, this, &RoomsPage::versionClicked);
}

void RoomsPage::setQuickCreateCaption(const QString& caption) { setTextIfChanged(quickCreate_, caption); }
void RoomsPage::setPageLabel(const QString& label) { setTextIfChanged(page_, label); }

void RoomsPage::setLoadingShown(bool shown) {
  // isHidden reads the label's own flag; isVisible would also be false whenever the page itself is
  // not on screen.
  if (loading_->isHidden() == shown) loading_->setVisible(shown);
  // Runs even when the label did not change, because the cards may have been shown or hidden since
  // the last call.
  refreshEmptyLine();
}

void RoomsPage::setDeviceName(const QString& name) {
  const QString caption = name.isEmpty() ? QStringLiteral("选择设备") : name;
  setTextIfChanged(device_, caption);
  device_->setToolTip(caption);
}

void RoomsPage::refreshEmptyLine() {
  bool anyCard = false;
  for (auto* c : cards_) anyCard = anyCard || !c->isHidden();
  const bool show = !anyCard && loading_->isHidden();
  if (empty_->isHidden() == show) empty_->setVisible(show);
}

}  // namespace kx::ui
