/*
 * Shows the account window: a stack of pages whose choice, size and place follow the state held by
 * the personal centre. Clicks become calls on the centre or the device list, and changed state
 * comes back through render(), renderProfile() and renderDevices(), which copy it into the
 * widgets. The builders file labels and buttons in lines_ and buttons_ under a text key, mostly
 * the caption, and the renderers look them up by the same text, so a key must be changed in both
 * places. Pages not built here start as placeholders until setPage() replaces them.
 */
#include "ui/account/personal_window.h"

#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/rooms/room_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTreeWidget>

#include <algorithm>
#include <ctime>
#include <iterator>

namespace kx::ui {

using namespace style;
using client::PersonalButton;
using client::PersonalPage;

namespace {

constexpr int kPanel = client::kPersonalPanelWidth, kFull = client::kPersonalWidth, kHeight = client::kPersonalHeight;

// The card is a sibling of the labels laid over it, not their parent, so it must be created before
// them to lie underneath. Mouse events pass through it to the page.
QWidget* card(QWidget* parent, QRect r) {
  auto* w = new QWidget(parent);
  w->setAttribute(Qt::WA_StyledBackground);
  w->setAttribute(Qt::WA_TransparentForMouseEvents);
  w->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(kPanelBg)).arg(kControlRadius));
  w->setGeometry(r);
  return w;
}

// The number is the index in both pages_ and stack_, so the two must stay in the same order.
int index(PersonalPage p) { return static_cast<int>(p); }

/// The devices page's buttons that act on the selected row.
constexpr const char* kRowButtons[] = {"复制设备码", "编辑", "删除", "强制下线"};

}  // namespace

PersonalWindow::PersonalWindow(client::PersonalCentre& centre, client::StateCell<client::AccountView>& account,
                               client::DeviceList& devices, std::string os, QWidget* parent)
    : FramelessWindow(QSize(kPanel, kHeight), parent),
      centre_(centre),
      account_(account),
      devices_(devices),
      os_(std::move(os)) {
  setWindowTitle(QStringLiteral("个人信息"));
  stack_ = new QStackedWidget(body());
  stack_->setGeometry(0, 0, kPanel, kHeight);
  // Each page goes into the slot of its enum number and the loop below adds the slots in turn,
  // which makes stack index and enum number equal. Every slot needs a page by then.
  pages_[index(PersonalPage::Profile)] = buildProfilePage();
  pages_[index(PersonalPage::Shop)] = placeholder(QStringLiteral("套餐商店"));
  pages_[index(PersonalPage::Devices)] = buildDevicesPage();
  pages_[index(PersonalPage::CardPack)] = placeholder(QStringLiteral("我的个人卡包"));
  pages_[index(PersonalPage::Plan)] = buildPlanPage();
  pages_[index(PersonalPage::Payment)] = placeholder(QStringLiteral("订单支付"));
  pages_[index(PersonalPage::Consumption)] = placeholder(QStringLiteral("我的消费记录"));
  for (QWidget* p : pages_) stack_->addWidget(p);

  addCloseButton();
  // The window does not hide itself here; render() does that once the centre's view is no longer
  // visible.
  setCloseHandler([this] { centre_.close(); });
  // Texts from the service are shown as they are, never as markup.
  for (QLabel* l : findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);

  redrawOnChange(this, centre_.view(), [this] { render(); });
  redrawOnChange(this, account_, [this] { renderProfile(); });
  redrawOnChange(this, devices_.page(), [this] { renderDevices(); });
  // The first drawing. The pages are filled before render(), which may show the window at once.
  renderProfile();
  renderDevices();
  render();
}

// Swaps the page in one slot and leaves the others at their index. The stack becomes the new
// page's parent; a null page, an unknown id or the page already there changes nothing.
void PersonalWindow::setPage(PersonalPage id, QWidget* page) {
  const int i = index(id);
  if (i < 0 || i >= client::kPersonalPageCount || !page || pages_[i] == page) return;
  QWidget* old = pages_[i];
  // Noted before the removal, because taking a page out makes the stack move on to another one.
  const bool current = stack_->currentIndex() == i;
  stack_->removeWidget(old);
  stack_->insertWidget(i, page);
  pages_[i] = page;
  if (current) stack_->setCurrentIndex(i);
  // removeWidget does not delete the page, so that is done here, and only once control is back in
  // the event loop, when none of its handlers is still running.
  old->deleteLater();
}

QWidget* PersonalWindow::page(PersonalPage id) const {
  const int i = index(id);
  return i >= 0 && i < client::kPersonalPageCount ? pages_[i] : nullptr;
}

int PersonalWindow::currentPage() const { return stack_->currentIndex(); }

// Until setMainRect() has supplied a function, a fixed rectangle at the origin is used.
client::ScreenRect PersonalWindow::mainRect() const {
  if (mainRect_) return mainRect_();
  return {0, 0, 1215, 750};
}

// Centres a form over this window: with the window at x = 100, 900 wide, and a form 400 wide, x is
// 100 + 500 / 2 = 350. The height used is that of a form with one field, so a taller one reaches
// further down from the same corner.
QPoint PersonalWindow::formCorner() const {
  const client::PersonalView v = centre_.view().get();
  return {v.x + (v.width - client::kFormWidth) / 2, v.y + (v.height - client::kFormHeightOneField) / 2};
}

// The caption is also the key in buttons_, so a button that is looked up later needs a caption no
// other button uses.
FlatButton* PersonalWindow::addButton(QWidget* parent, const QString& caption, QRect r) {
  auto* b = new FlatButton(caption, parent);
  b->setGeometry(r);
  b->setFont(uiFont(10));
  buttons_.insert(caption, b);
  return b;
}

FlatButton* PersonalWindow::navButton(QWidget* parent, const QString& caption, PersonalButton which, QRect r) {
  FlatButton* b = addButton(parent, caption, r);
  // The rectangle and email_ are read at the click, not when the button is made, so the centre
  // gets their current values.
  connect(b, &QAbstractButton::clicked, this, [this, which] { centre_.press(which, mainRect(), email_); });
  return b;
}

// The caption fills x = 24 to 174 and the value starts right after it. The value label is filed
// under the caption, which is how renderProfile() finds it.
QLabel* PersonalWindow::addLine(QWidget* parent, const QString& caption, int y, int valueWidth) {
  makeLabel(parent, caption, uiFont(10), kTextSecondary)->setGeometry(24, y, 150, 30);
  QLabel* value = makeElided(parent, uiFont(10), kTextPrimary);
  value->setGeometry(174, y, valueWidth, 30);
  lines_.insert(caption, value);
  return value;
}

QWidget* PersonalWindow::buildProfilePage() {
  auto* page = new QWidget;
  page->setFixedSize(kPanel, kHeight);
  QLabel* greeting = makeElided(page, uiFont(12, true), kTextPrimary);
  greeting->setGeometry(24, 20, kPanel - 24 - 48, 32);
  lines_.insert(QStringLiteral("greeting"), greeting);

  // Daily traffic and the traffic package, side by side.
  card(page, QRect(24, 66, 196, 112));
  QLabel* dayHeading = makeElided(page, uiFont(10), kTextSecondary);
  dayHeading->setGeometry(44, 78, 160, 24);
  lines_.insert(QStringLiteral("dayFlowHeading"), dayHeading);
  QLabel* dayCard = makeLabel(page, QString(), figureFont(12), kTextPrimary);
  dayCard->setGeometry(44, 106, 160, 30);
  lines_.insert(QStringLiteral("dayFlowCard"), dayCard);
  auto* track = new QWidget(page);
  track->setAttribute(Qt::WA_StyledBackground);
  track->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(css(kFrame)));
  track->setGeometry(44, 148, client::kDayFlowBarWidth, 6);
  // The fill is a child of the track, so it is clipped to it. Its width starts at 0 and is set in
  // pixels by renderProfile().
  barFill_ = new QWidget(track);
  barFill_->setObjectName(QStringLiteral("dayFlowFill"));
  barFill_->setAttribute(Qt::WA_StyledBackground);
  barFill_->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(css(kAccent)));
  barFill_->setGeometry(0, 0, 0, 6);

  card(page, QRect(230, 66, 196, 112));
  makeLabel(page, QStringLiteral("流量包"), uiFont(10), kTextSecondary)->setGeometry(250, 78, 100, 24);
  QLabel* packageLabel = makeElided(page, figureFont(12), kTextPrimary);
  packageLabel->setGeometry(250, 106, 160, 30);
  lines_.insert(QStringLiteral("forever"), packageLabel);
  navButton(page, QStringLiteral("购买"), PersonalButton::Shop, QRect(350, 140, 60, 26));

  int y = 196;
  const QString rows[] = {QStringLiteral("专属 UID"), QStringLiteral("绑定邮箱"), QStringLiteral("实名认证"),
                          QStringLiteral("操作系统"), QStringLiteral("注册地址"), QStringLiteral("注册地区"),
                          QStringLiteral("注册时间")};
  for (const QString& caption : rows) {
    // These two rows have a button at x = 340, so their value stops at 174 + 160 = 334; the others
    // run on to 424.
    const bool withButton = caption == QStringLiteral("绑定邮箱") || caption == QStringLiteral("实名认证");
    addLine(page, caption, y, withButton ? 160 : 250);
    y += 34;
  }
  // The buttons sit on the second and third rows, at 196 + 34 = 230 and 196 + 68 = 264. Reordering
  // the rows means moving these as well.
  navButton(page, QStringLiteral("换绑邮箱"), PersonalButton::ChangeEmail, QRect(340, 196 + 34, 86, 28));
  navButton(page, QStringLiteral("前往认证"), PersonalButton::Verify, QRect(340, 196 + 68, 86, 28));

  struct Nav {
    const char* caption;
    PersonalButton which;
  } navs[] = {{"我的设备管理", PersonalButton::Devices}, {"我的流量日志", PersonalButton::TrafficLog},
              {"我的个人卡包", PersonalButton::CardPack}, {"我的消费记录", PersonalButton::Consumption},
              {"我的套餐", PersonalButton::Plan},        {"退出账号", PersonalButton::Logout}};
  // Two columns, three rows: i = 3 gives column 1, row 1, so x = 24 + 206 = 230 and y = 446 + 52 =
  // 498. The bound must match the number of entries in navs.
  for (int i = 0; i < 6; ++i)
    navButton(page, QString::fromUtf8(navs[i].caption), navs[i].which,
              QRect(24 + (i % 2) * 206, 446 + (i / 2) * 52, 196, 40));
  // Found by its caption, so this has to follow the loop that creates the button.
  buttons_.value(QStringLiteral("退出账号"))->setTextColour(kDangerText);
  return page;
}

QWidget* PersonalWindow::buildPlanPage() {
  auto* page = new QWidget;
  page->setFixedSize(kPanel, kHeight);
  makeLabel(page, QStringLiteral("我的套餐"), uiFont(13, true), kTextPrimary)->setGeometry(24, 20, 200, 32);
  card(page, QRect(24, 66, kPanel - 48, 96));
  QLabel* plan = makeElided(page, uiFont(14, true), kAccent);
  plan->setGeometry(44, 80, kPanel - 88, 34);
  lines_.insert(QStringLiteral("planLine"), plan);
  QLabel* expiry = makeElided(page, uiFont(10), kTextSecondary);
  expiry->setGeometry(44, 118, kPanel - 88, 28);
  lines_.insert(QStringLiteral("expiryLine"), expiry);
  int y = 184;
  // renderProfile() fills these rows by exactly these captions. They start at 184 and step by 40,
  // so the sixth is at 384, well above the button at 560.
  for (const QString& caption :
       {QStringLiteral("创建房间"), QStringLiteral("房间人数 / 设备上限"), QStringLiteral("峰值带宽"),
        QStringLiteral("每日流量"), QStringLiteral("P2P 穿透"), QStringLiteral("聚合链路 / 高级控制台")}) {
    addLine(page, caption, y);
    y += 40;
  }
  FlatButton* shop =
      navButton(page, QStringLiteral("更换套餐 / 续费套餐 / 了解套餐"), PersonalButton::Shop, QRect(24, 560, kPanel - 48, 44));
  shop->setVariant(FlatButton::Variant::Primary);
  return page;
}

QWidget* PersonalWindow::buildDevicesPage() {
  auto* page = new QWidget;
  page->setFixedSize(kFull, kHeight);
  devicesHeading_ = makeLabel(page, QString(), uiFont(13, true), kTextPrimary);
  devicesHeading_->setObjectName(QStringLiteral("devicesHeading"));
  devicesHeading_->setGeometry(32, 16, 600, 36);
  FlatButton* refresh = addButton(page, QStringLiteral("刷新"), QRect(kFull - 32 - 48 - 80, 18, 80, 34));
  // The list is not changed here; it is redrawn when the device list's page state changes.
  connect(refresh, &QAbstractButton::clicked, this, [this] { devices_.request(false); });

  const QRect area(32, 68, kFull - 64, 480);
  deviceList_ = new QTreeWidget(page);
  deviceList_->setObjectName(QStringLiteral("deviceList"));
  deviceList_->setColumnCount(6);
  deviceList_->setHeaderLabels({QString(), QStringLiteral("设备名称"), QStringLiteral("创建日期"),
                                QStringLiteral("最近登录"), QStringLiteral("名下资源"), QStringLiteral("状态")});
  deviceList_->setRootIsDecorated(false);
  deviceList_->setUniformRowHeights(true);
  deviceList_->setFrameShape(QFrame::NoFrame);
  deviceList_->setFont(uiFont(10));
  deviceList_->setGeometry(area);
  deviceList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A long name keeps its end, where "（本机）" marks this device.
  deviceList_->setTextElideMode(Qt::ElideMiddle);
  // The five fixed columns take 862 pixels, and the last one stretches over what is left.
  const int widths[] = {262, 190, 160, 160, 90};
  for (int c = 0; c < 5; ++c) deviceList_->setColumnWidth(c, widths[c]);
  deviceList_->header()->setStretchLastSection(true);
  // The header offers no sorting: a row's position doubles as its index in the device list, so the
  // rows must keep the order they came in.
  deviceList_->header()->setSectionsClickable(false);
  deviceList_->setStyleSheet(listStyle());
  // Both objects are watched because focus changes reach the tree itself while mouse presses reach
  // its viewport.
  deviceList_->installEventFilter(this);
  deviceList_->viewport()->installEventFilter(this);
  connect(deviceList_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { devices_.select(deviceList_->indexOfTopLevelItem(item)); });

  devicesStatus_ = makeLabel(page, QString(), uiFont(11), kTextSecondary);
  devicesStatus_->setObjectName(QStringLiteral("devicesStatus"));
  devicesStatus_->setAlignment(Qt::AlignCenter);
  // Starts 40 pixels below the top of the list, so the column headings stay readable above the
  // message.
  devicesStatus_->setGeometry(area.adjusted(0, 40, 0, 0));

  int x = 32;
  // Places a button at x and moves x past it with a gap of 12: the first is at 32 and 120 wide, so
  // the second starts at 164 and the third, after a width of 110, at 286. The captions of the four
  // row buttons must match kRowButtons.
  auto action = [&](const char* caption, int width, std::function<void()> act) {
    FlatButton* b = addButton(page, QString::fromUtf8(caption), QRect(x, 572, width, 40));
    connect(b, &QAbstractButton::clicked, this, std::move(act));
    x += width + 12;
    return b;
  };
  action("创建设备码", 120, [this] {
    // Asked for at the click, so the form opens over the window's place at that moment.
    const QPoint at = formCorner();
    devices_.createDevice(at.x(), at.y());
  });
  action("复制设备码", 110, [this] { devices_.copyCode(); });
  action("编辑", 80, [this] {
    const QPoint at = formCorner();
    devices_.editDevice(at.x(), at.y());
  });
  action("删除", 80, [this] { devices_.removeDevice(); });
  action("强制下线", 100, [this] { devices_.kickDevice(); });
  return page;
}

// Fills a slot so the stack has a page at each index; setPage() deletes it when the real page
// arrives.
QWidget* PersonalWindow::placeholder(const QString& title) {
  auto* page = new QWidget;
  page->setFixedSize(kFull, kHeight);
  makeLabel(page, title, uiFont(13, true), kTextPrimary)->setGeometry(32, 16, 400, 36);
  QLabel* note = makeLabel(page, QStringLiteral("暂未开放，敬请期待"), uiFont(11), kTextSecondary);
  note->setAlignment(Qt::AlignCenter);
  note->setGeometry(32, 68, kFull - 64, 480);
  return page;
}

// Watches without consuming: events go on to the base class, so the list still does its normal
// handling.
bool PersonalWindow::eventFilter(QObject* watched, QEvent* e) {
  if (watched == deviceList_ && e->type() == QEvent::FocusOut) {
    // Focus that moves to a row's own buttons keeps the row: they act on it.
    QWidget* to = QApplication::focusWidget();
    const bool rowButton = std::any_of(std::begin(kRowButtons), std::end(kRowButtons),
                                       [&](const char* c) { return to && to == buttons_.value(QString::fromUtf8(c)); });
    // No focus widget at all, as when the window loses activation, also counts as leaving. Both
    // steps are needed: the first removes the highlight, the second the stored selection, which
    // renderDevices() would otherwise paint back.
    if (!rowButton) {
      deviceList_->clearSelection();
      devices_.select(-1);
    }
  }
  // A press below the last row clears the selection, as a press outside the rows does.
  if (watched == deviceList_->viewport() && e->type() == QEvent::MouseButtonPress) {
    const auto* me = static_cast<QMouseEvent*>(e);
    // The event comes from the viewport, so its position is already in the coordinates itemAt()
    // expects.
    if (!deviceList_->itemAt(me->position().toPoint())) {
      deviceList_->clearSelection();
      devices_.select(-1);
    }
  }
  return FramelessWindow::eventFilter(watched, e);
}

void PersonalWindow::changeEvent(QEvent* e) {
  FramelessWindow::changeEvent(e);
  // Qt sends this event for gaining and for losing activation, hence the test. A window that is
  // already hidden reports nothing.
  if (e->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible()) centre_.deactivated();
}

void PersonalWindow::render() {
  const client::PersonalView v = centre_.view().get();
  // Size and page are settled before showAt(), so the window does not appear in the shape of the
  // previous page.
  setBodySize(QSize(v.width, v.height));
  stack_->setGeometry(0, 0, v.width, v.height);
  if (stack_->currentIndex() != index(v.page)) stack_->setCurrentIndex(index(v.page));
  // The panel pages do not drag; the full pages drag by their background.
  setDraggable(!v.panel());
  // Read before showAt(), which changes it.
  const bool wasShown = isVisible();
  showAt(v.visible, QPoint(v.x, v.y), nullptr);
  // The counter tells a fresh opening from a plain redraw: going from 3 to 4 while shown brings
  // the window to the front, while a second redraw at 4 leaves the focus where it is.
  if (wasShown && v.visible && v.openings != openings_) {
    raise();
    activateWindow();
  }
  openings_ = v.openings;
}

void PersonalWindow::renderProfile() {
  const client::AccountView a = account_.get();
  const client::ProfileLines l = client::profileLines(a.profile, std::time(nullptr), os_);
  // Kept for navButton(), which passes it to the centre with each press.
  email_ = a.profile.email;
  // A key with no label is skipped silently, so a mistyped caption shows up only as a line that
  // stays empty.
  auto set = [this](const char* key, const std::string& text) {
    if (QLabel* label = lines_.value(QString::fromUtf8(key))) setTextIfChanged(label, text);
  };
  set("greeting", l.greeting);
  set("dayFlowHeading", l.dayFlowHeading);
  set("dayFlowCard", l.dayFlowCard);
  set("forever", l.foreverFlow);
  set("专属 UID", l.uid);
  set("绑定邮箱", l.email);
  set("实名认证", l.verification);
  set("操作系统", l.os);
  set("注册地址", l.regIp);
  set("注册地区", l.regLocation);
  set("注册时间", l.regTime);
  set("planLine", l.planLine);
  set("expiryLine", l.expiryLine);
  set("创建房间", l.roomLimitLine);
  set("房间人数 / 设备上限", l.visitorsLine);
  set("峰值带宽", l.bandwidthLine);
  set("每日流量", l.dayAllowanceLine);
  set("P2P 穿透", l.p2pLine);
  set("聚合链路 / 高级控制台", l.featuresLine);
  barFill_->setFixedWidth(l.dayFlowBar);
  // At zero the bar is hidden altogether, so no sliver of its rounded ends remains.
  barFill_->setVisible(l.dayFlowBar > 0);
  buttons_.value(QStringLiteral("前往认证"))->setVisible(l.verifyButtonShown);
}

void PersonalWindow::renderDevices() {
  const client::DevicesPageView v = devices_.page().get();
  setTextIfChanged(devicesHeading_, v.heading);
  // The list is rebuilt only if a cell differs, since clearing it would lose the selection and the
  // scroll position at each refresh. The counts are compared first, which keeps the index into
  // v.rows in range.
  const bool same = deviceList_->topLevelItemCount() == static_cast<int>(v.rows.size()) && [&] {
    for (int i = 0; i < deviceList_->topLevelItemCount(); ++i) {
      const auto& r = v.rows[static_cast<std::size_t>(i)];
      const QTreeWidgetItem* item = deviceList_->topLevelItem(i);
      // The order must be that of the column headings and of the item built below; otherwise the
      // comparison would fail each time.
      const std::string cols[] = {r.sn, r.name, r.created, r.lastLogin, r.rooms, r.status};
      for (int c = 0; c < 6; ++c)
        if (item->text(c) != QString::fromStdString(cols[c])) return false;
    }
    return true;
  }();
  if (!same) {
    deviceList_->clear();
    for (const auto& r : v.rows) {
      auto* item = new QTreeWidgetItem({QString::fromStdString(r.sn), QString::fromStdString(r.name),
                                        QString::fromStdString(r.created), QString::fromStdString(r.lastLogin),
                                        QString::fromStdString(r.rooms), QString::fromStdString(r.status)});
      // The code and the name can be too long for their columns, so the tool tip gives them in
      // full.
      for (int c = 0; c < 2; ++c) item->setToolTip(c, item->text(c));
      if (r.status == "在线") item->setForeground(5, kCalmText);
      deviceList_->addTopLevelItem(item);
    }
  }
  // -1 means no row. An index past the end counts as none too: with three rows, 3 selects nothing.
  const bool selected = v.selected >= 0 && v.selected < deviceList_->topLevelItemCount();
  if (!selected && deviceList_->currentItem()) deviceList_->clearSelection();
  // Puts the highlight back after a rebuild, when the new items start out unselected.
  if (selected && !deviceList_->topLevelItem(v.selected)->isSelected())
    deviceList_->topLevelItem(v.selected)->setSelected(true);
  // The buttons that act on a row are light grey until one is selected.
  const QColor active = selected ? kTextPrimary : kTextSecondary;
  // Only the colour changes; the buttons still take clicks and pass them to the device list.
  for (const char* caption : kRowButtons) buttons_.value(QString::fromUtf8(caption))->setTextColour(active);
  setTextIfChanged(devicesStatus_, v.status);
  devicesStatus_->setVisible(v.statusShown);
  // The message is a sibling that overlaps the list, so it has to be lifted above it to be seen.
  if (v.statusShown) devicesStatus_->raise();
}

}  // namespace kx::ui
