/*
 * Builds the client's main window (top bar, sidebar, four stacked pages and a cover over them) and
 * keeps attached windows aligned with it. A page code from 1 to 4 ties the parts together: the
 * sidebar button and the stacked page both sit at index code - 1, and switchPage is where they
 * change together. Clicks mostly leave as signals for the owner to act on, and the setters bring
 * captions and states back. The network diagnosis runs on its own thread, with diagnosisText_
 * under diagMtx_ serving as both result and busy flag.
 */
#include "ui/app/main_window.h"

#include "ui/app/cover_picture.h"
#include "ui/app/messages_page.h"
#include "ui/app/settings_page.h"
#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/icons.h"
#include "ui/common/style.h"
#include "ui/p2p/join_page.h"
#include "ui/rooms/rooms_page.h"

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QWindow>

#include <thread>

namespace kx::ui {

using namespace style;
using icons::Icon;

namespace {

constexpr int kTopBar = 64;
constexpr int kSidebar = 200;
// Doubles as the busy mark: onStatusClicked compares diagnosisText_ with it to refuse a second
// run.
const QString kDiagnosing = QStringLiteral("诊断中");

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QColor& colour) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(colour)));
  return l;
}

/// A page's empty or loading line in the middle of its list area.
QLabel* stateLine(QWidget* parent, const QString& text, QRect area) {
  auto* l = label(parent, text, uiFont(10), kTextSecondary);
  l->setAlignment(Qt::AlignCenter);
  l->setGeometry(area);
  return l;
}

QWidget* panel(QWidget* parent, QRect r) {
  auto* w = new QWidget(parent);
  // Lets a plain widget paint the background given in its style sheet.
  w->setAttribute(Qt::WA_StyledBackground);
  w->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(kPanelBg)).arg(kWindowRadius));
  w->setGeometry(r);
  return w;
}

}  // namespace

MainWindow::MainWindow(SettingsPage* settings, QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent), settings_(settings) {
  setWindowTitle(QStringLiteral("Kavrix 端口映射"));
  setWindowIcon(QIcon(icons::pixmap(Icon::Logo, 32, kAccent)));
  setBackground(kWindowBg);
  QWidget* b = body();

  buildTopBar();

  // Sidebar.
  auto* sidebar = new QWidget(b);
  sidebar->setAttribute(Qt::WA_StyledBackground);
  sidebar->setStyleSheet(QStringLiteral("background: %1; border-bottom-left-radius: %2px;")
                             .arg(css(kPanelBg))
                             .arg(kWindowRadius));
  sidebar->setGeometry(0, kTopBar, kSidebar, kHeight - kTopBar);
  struct Nav {
    const char* caption;
    Icon icon;
  } navs[4] = {{"我的房间", Icon::Rooms}, {"加入房间", Icon::Join}, {"站内信", Icon::Messages}, {"设置", Icon::Settings}};
  // The order of navs must match the order in which pages are added below, since button i opens
  // page i + 1. Buttons are 42 high on a step of 52, so their tops lie at 24, 76, 128 and 180.
  for (int i = 0; i < 4; ++i) {
    auto* nb = new FlatButton(QString::fromUtf8(navs[i].caption), sidebar);
    nb->setObjectName(QStringLiteral("nav%1").arg(i + 1));
    nb->setVariant(FlatButton::Variant::Ghost);
    nb->setCheckable(true);
    nb->setIcon(icons::icon(navs[i].icon, 18));
    nb->setIconSize(QSize(18, 18));
    nb->setFont(uiFont(11));
    nb->setContentAlignment(Qt::AlignLeft);
    nb->setGeometry(16, 24 + i * 52, kSidebar - 32, 42);
    connect(nb, &QAbstractButton::clicked, this, [this, i] { switchPage(i + 1); });
    nav_[i] = nb;
  }
  navMarker_ = new QWidget(sidebar);
  navMarker_->setStyleSheet(QStringLiteral("background: %1; border-radius: 1px;").arg(css(kAccent)));
  navMarker_->setFixedSize(3, 22);

  version_ = new FlatButton(QStringLiteral("版本 1.0.7"), sidebar);
  version_->setObjectName(QStringLiteral("version"));
  version_->setVariant(FlatButton::Variant::Ghost);
  version_->setTextColour(kTextSecondary);
  version_->setIcon(icons::icon(Icon::Version, 16));
  version_->setIconSize(QSize(16, 16));
  version_->setFont(uiFont(9));
  version_->setContentAlignment(Qt::AlignLeft);
  version_->setGeometry(16, kHeight - kTopBar - 54, kSidebar - 32, 36);
  connect(version_, &QAbstractButton::clicked, this, &MainWindow::versionClicked);

  // Pages.
  pages_ = new QStackedWidget(b);
  pages_->setGeometry(kSidebar, kTopBar, kWidth - kSidebar, kHeight - kTopBar);
  pages_->addWidget(buildRoomsPage());
  pages_->addWidget(buildJoinPage());
  pages_->addWidget(buildMessagesPage());
  // Without a page from the caller a default one is made, so settings_ can be used unchecked from
  // here on. The stack becomes the parent of either one.
  if (!settings_) settings_ = new SettingsPage(nullptr, {});
  pages_->addWidget(settings_);
  connect(settings_, &SettingsPage::messageRequested, this, &MainWindow::messageRequested);

  // Created after the sidebar and pages so that it is stacked above them; it starts below the top
  // bar, which stays usable.
  cover_ = new CoverPicture(b);
  cover_->setGeometry(0, kTopBar, kWidth, kHeight - kTopBar);

  addCloseButton();
  closeButton()->move(kWidth - 48, (kTopBar - closeButton()->height()) / 2);
  setCloseHandler([this] { emit closeClicked(); });
  // Must come last: it uses the navigation buttons, the marker, the settings page and the filled
  // stack.
  switchPage(MyRooms);
}

QWidget* MainWindow::buildTopBar() {
  QWidget* b = body();
  auto* logo = new QLabel(b);
  logo->setPixmap(icons::pixmap(Icon::Logo, 26, kAccent));
  logo->setGeometry(22, (kTopBar - 26) / 2, 26, 26);
  auto* title = label(b, QStringLiteral("Kavrix 端口映射"), uiFont(13, true), kTextPrimary);
  title->setGeometry(58, 0, 200, kTopBar);

  auto topButton = [&](const QString& name, Icon icon, int x, int w) {
    auto* tb = new FlatButton({}, b);
    tb->setObjectName(name);
    tb->setVariant(FlatButton::Variant::Ghost);
    tb->setIcon(icons::icon(icon, 16));
    tb->setIconSize(QSize(16, 16));
    tb->setGeometry(x, (kTopBar - 34) / 2, w, 34);
    return tb;
  };
  // The account button widens leftwards to 720 once logged in; plan and status stay left of it.
  status_ = topButton(QStringLiteral("status"), Icon::Status, 300, 250);
  // Status ends at 300 + 250 = 550 and plan at 558 + 154 = 712, which leaves 8 pixels on each side
  // of plan when the account button reaches 720.
  plan_ = topButton(QStringLiteral("plan"), Icon::Plan, 558, 154);
  account_ = topButton(QStringLiteral("account"), Icon::Account, 1040, 112);
  account_->setContentAlignment(Qt::AlignRight);
  status_->setTextColour(kTextSecondary);
  setAccountCaption(QStringLiteral("注册 / 登录"));
  setPlanCaption({});
  setLinkStatus(QStringLiteral("请点击按钮开始网络诊断"), false);
  connect(account_, &QAbstractButton::clicked, this, &MainWindow::accountClicked);
  connect(plan_, &QAbstractButton::clicked, this, &MainWindow::planClicked);
  connect(status_, &QAbstractButton::clicked, this, &MainWindow::onStatusClicked);
  return b;
}

QWidget* MainWindow::buildRoomsPage() {
  // Made without a parent; adding it to the stack gives it one.
  rooms_ = new RoomsPage;
  connect(rooms_, &RoomsPage::quickCreateClicked, this, &MainWindow::quickCreateClicked);
  connect(rooms_, &RoomsPage::versionClicked, this, &MainWindow::versionClicked);
  return rooms_;
}

QWidget* MainWindow::buildJoinPage() {
  join_ = new JoinPage;
  return join_;
}

// A placeholder with only a loading line, which bindMessages later replaces with the working page.
QWidget* MainWindow::buildMessagesPage() {
  auto* page = new QWidget;
  label(page, QStringLiteral("站内信"), uiFont(14, true), kTextPrimary)->setGeometry(40, 24, 300, 36);
  auto* list = panel(page, QRect(40, 80, kWidth - kSidebar - 80, 580));
  messagesState_ = stateLine(list, QStringLiteral("获取中"), QRect(0, 0, list->width(), list->height()));
  messagesState_->setObjectName(QStringLiteral("messagesState"));
  return page;
}

// Swaps the page in the messages slot. The new page goes in at index 2 and pushes the old one to
// 3, so the old one can be removed without shifting the settings page. messagesState_ pointed into
// the deleted page and must be redirected, and the current index is set again because inserting
// and removing can change which page shows.
void MainWindow::bindMessages(client::SiteMessages& messages) {
  messages_ = new MessagesPage(messages);
  QWidget* old = pages_->widget(Messages - 1);
  pages_->insertWidget(Messages - 1, messages_);
  pages_->removeWidget(old);
  delete old;
  messagesState_ = messages_->status();
  pages_->setCurrentIndex(page_ - 1);
}

FlatButton* MainWindow::joinButton() const { return join_->joinButton(); }
EditBox* MainWindow::roomNumberBox() const { return join_->roomNumberBox(); }

FlatButton* MainWindow::sidebarButton(int code) const { return code >= 1 && code <= 4 ? nav_[code - 1] : nullptr; }

void MainWindow::switchPage(int code) {
  if (code < 1 || code > 4) return;
  // The buttons are checkable, so a click on the chosen one would switch it off; clearing all and
  // checking the target again keeps exactly one marked.
  for (auto* nb : nav_) nb->setChecked(false);
  // The signal fires only when the answer changes: going from page 1 to 3 emits false, going on
  // from 3 to 4 emits nothing. page_ still holds the previous page at that moment.
  if (homePage_.exchange(code == MyRooms) != (code == MyRooms)) emit homePageChanged(code == MyRooms);
  page_ = code;
  // Settings opens on its first sub-page each time, so a caller wanting another must call
  // selectSettingsPage after switchPage.
  if (code == Settings) settings_->selectSubPage(1);
  FlatButton* chosen = nav_[code - 1];
  // Centres the marker beside the button: for the first one, at (16, 24) and 42 high, the 22-high
  // marker lands at (8, 34).
  navMarker_->move(chosen->x() - 8, chosen->y() + (chosen->height() - navMarker_->height()) / 2);
  chosen->setChecked(true);
  pages_->setCurrentIndex(code - 1);
  // Also emitted when the messages page was already open, as a repeated click is not filtered out.
  if (code == Messages) emit messagesPageOpened();
}

void MainWindow::selectSettingsPage(int sub) { settings_->selectSubPage(sub); }

void MainWindow::setAccountCaption(const QString& caption) { account_->setText(caption); }

// Only the left edge and width change; the vertical place from buildTopBar is kept.
void MainWindow::setAccountButton(const QString& caption, int left, int width) {
  account_->setText(caption);
  account_->setToolTip(caption.trimmed());
  account_->setGeometry(left, account_->y(), width, account_->height());
}

void MainWindow::setPlanCaption(const QString& caption) {
  plan_->setText(caption);
  plan_->setVisible(!caption.isEmpty());
}

void MainWindow::setLinkStatus(const QString& statusText, bool connected) {
  status_->setText(statusText);
  status_->setToolTip(statusText);
  status_->setTextColour(connected ? kTextSecondary : kNoticeOrange);
}

void MainWindow::setCoverShown(bool shown) { cover_->setVisible(shown); }
// Asks about the cover's own flag: once it has been shown, the answer stays true even while the
// whole window is not visible, where isVisible would say false.
bool MainWindow::coverShown() const { return !cover_->isHidden(); }
void MainWindow::setVersionCaption(const QString& caption) {
  version_->setText(caption);
  rooms_->versionButton()->setText(caption);
}

void MainWindow::restoreBusyButtons() { join_->joinButton()->setBusyCaption({}); }

std::string MainWindow::diagnosisText() const {
  std::lock_guard lock(diagMtx_);
  return diagnosisText_;
}

// Starts one diagnosis at a time. The busy text is tested and set under one lock, and it stays
// until the report has been announced.
void MainWindow::onStatusClicked() {
  {
    std::lock_guard lock(diagMtx_);
    if (diagnosisText_ == kDiagnosing.toStdString()) {
      emit messageRequested(QStringLiteral("正在诊断中，请等待弹窗"), QStringLiteral("提示"));
      return;
    }
    diagnosisText_ = kDiagnosing.toStdString();
  }
  // With no diagnosis function set, the busy text is taken back, or every later click would be
  // refused.
  if (!diagnosis_) {
    std::lock_guard lock(diagMtx_);
    diagnosisText_.clear();
    return;
  }
  QPointer<MainWindow> self(this);
  // The function and the status text are copied here because the worker must not touch widgets.
  std::thread([self, run = diagnosis_, status = status_->text().toStdString()] {
    std::string report = run(status);
    // 999, 999: the report goes to the UI thread, which shows it and clears the text.
    QMetaObject::invokeMethod(
        qApp,
        [self, report = std::move(report)] {
          // The window may be gone by the time a long run ends. The call is bound to qApp, so it
          // still arrives and has to check.
          if (!self) return;
          {
            std::lock_guard lock(self->diagMtx_);
            self->diagnosisText_ = report;
          }
          self->showMainInterface();
          self->raise();
          emit self->messageRequested(QString::fromStdString(report), QStringLiteral("网络诊断结果"));
          // Locked only after the signal has gone out, so a directly connected slot can still read
          // the report through diagnosisText().
          std::lock_guard lock(self->diagMtx_);
          self->diagnosisText_.clear();
        },
        Qt::QueuedConnection);
  }).detach();
}

void MainWindow::dockRightAligned(QWidget* w) {
  dockRight_ = w;
  dock();
}
void MainWindow::dockTopLeft(QWidget* w) {
  dockTopLeft_ = w;
  dock();
}

// inside is asked again on every dock, so its answer may change between moves; an empty function
// means outside.
void MainWindow::dockDetail(QWidget* w, std::function<bool()> inside) {
  dockDetail_ = w;
  detailInside_ = std::move(inside);
  dock();
}

// Gives the top left of the visible body, not of the shadow around it. With the main body's left
// edge at 100 and a width of 320, inside yields 100 + kWidth - 320, flush with the right edge, and
// outside yields 110 + kWidth, a gap of 10.
QPoint MainWindow::detailPosition(int width, bool inside) const {
  const QPoint bodyTopLeft = pos() + QPoint(kShadow, kShadow);
  return {inside ? bodyTopLeft.x() + kWidth - width : bodyTopLeft.x() + kWidth + 10, bodyTopLeft.y()};
}

void MainWindow::dock() {
  const QPoint bodyTopLeft = pos() + QPoint(kShadow, kShadow);
  if (auto* fw = qobject_cast<FramelessWindow*>(dockDetail_.data())) {
    const QPoint at = detailPosition(fw->bodySize().width(), detailInside_ && detailInside_());
    // move places the outer frame, so the shadow margin is taken off to put the visible body at
    // the wanted point.
    fw->move(at - QPoint(kShadow, kShadow));
  }
  if (dockTopLeft_) dockTopLeft_->move(bodyTopLeft);
  if (dockRight_) {
    // Frameless windows carry a shadow margin; align the visible edges.
    const auto* fw = qobject_cast<FramelessWindow*>(dockRight_.data());
    const int margin = fw ? kShadow : 0;
    // The docked window's width includes its right shadow; adding one margin lets that shadow hang
    // over the edge while the bodies line up.
    dockRight_->move(bodyTopLeft.x() + kWidth - dockRight_->width() + margin, bodyTopLeft.y() - margin);
  }
}

QPoint MainWindow::visibleCorner() const { return pos() + QPoint(kShadow, kShadow); }

// Attached windows are placed first, so listeners to moved find them already in position.
void MainWindow::moveEvent(QMoveEvent* e) {
  FramelessWindow::moveEvent(e);
  dock();
  emit moved(visibleCorner());
}

// Repeats the move steps, so the attached windows are also aligned when the window appears without
// having been moved.
void MainWindow::showEvent(QShowEvent* e) {
  FramelessWindow::showEvent(e);
  dock();
  emit moved(visibleCorner());
}

// Refuses the system's close request and leaves the decision to whoever receives the signal; the
// window's own close button reports through closeClicked instead.
void MainWindow::closeEvent(QCloseEvent* e) {
  e->ignore();
  emit systemCloseRequested();
}

void MainWindow::showMainInterface() {
  // Clears only the minimized bit, so a maximized state survives; show alone would leave a
  // minimized window minimized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

}  // namespace kx::ui
