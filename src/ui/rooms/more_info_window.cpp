#include "ui/rooms/more_info_window.h"

#include "client/account/records.h"
#include "client/rooms/console.h"
#include "ui/account/record_pages.h"
#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"
#include "ui/p2p/room_log_box.h"
#include "ui/rooms/access_list_page.h"
#include "ui/rooms/console_page.h"
#include "ui/rooms/room_widgets.h"

#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

MoreInfoWindow::MoreInfoWindow(client::ProcessPicker& picker, QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent), picker_(picker) {
  setWindowTitle(QStringLiteral("更多信息"));
  pages_ = new QStackedWidget(body());
  pages_->setGeometry(0, 0, kWidth, kHeight);
  pages_->addWidget(makePickerPage());
  pages_->addWidget(makeRoomLogPage());
  // Places for the list and console pages, filled by their binds.
  pages_->addWidget(new QWidget);
  pages_->addWidget(new QWidget);
  addCloseButton();
  // The close button only hides; the picker page also tells its picker, and the console ends
  // its polling whatever page shows.
  setCloseHandler([this] {
    if (console_) console_->close();
    if (currentPage() == PickerPage) picker_.close();
    else hide();
  });

  redrawOnChange(this, picker_.view(), [this] { render(); });
  render();
}

QWidget* MoreInfoWindow::makePickerPage() {
  auto* page = new QWidget;
  title_ = makeElided(page, uiFont(13, true), kTextPrimary);
  title_->setObjectName(QStringLiteral("pickerTitle"));
  title_->setGeometry(32, 16, 600, 36);

  byName_ = new FlatButton(QStringLiteral("按名称排序"), page);
  byName_->setObjectName(QStringLiteral("sortByName"));
  byName_->setGeometry(kWidth - 32 - 130 - 10 - 130 - 48, 18, 130, 34);
  byPort_ = new FlatButton(QStringLiteral("按端口排序"), page);
  byPort_->setObjectName(QStringLiteral("sortByPort"));
  byPort_->setGeometry(kWidth - 32 - 130 - 48, 18, 130, 34);
  connect(byName_, &QAbstractButton::clicked, this, [this] { picker_.sortByName(); });
  connect(byPort_, &QAbstractButton::clicked, this, [this] { picker_.sortByPort(); });

  makeLabel(page, QStringLiteral("点击一行，把它的地址和端口填入房间的内网信息"), uiFont(9), kPlaceholder)
      ->setGeometry(32, 56, 600, 22);

  const QRect listArea(32, 88, kWidth - 64, kHeight - 88 - 28);
  list_ = new QTreeWidget(page);
  list_->setObjectName(QStringLiteral("processList"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral("进程名称"), QStringLiteral("地址"), QStringLiteral("端口")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setSortingEnabled(false);  // the model sorts
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(uiFont(10));
  list_->setGeometry(listArea);
  list_->setColumnWidth(0, 420);
  list_->setColumnWidth(1, 300);
  list_->header()->setStretchLastSection(true);
  list_->header()->setSectionsClickable(false);
  list_->setStyleSheet(listStyle());
  connect(list_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { picker_.choose(list_->indexOfTopLevelItem(item)); });

  status_ = makeLabel(page, qs(client::kPickerLoading), uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("pickerStatus"));
  status_->setAlignment(Qt::AlignCenter);
  status_->setGeometry(listArea.adjusted(0, 40, 0, 0));
  return page;
}

QWidget* MoreInfoWindow::makeRoomLogPage() {
  auto* page = new QWidget;
  makeLabel(page, QStringLiteral("房间日志"), uiFont(13, true), kTextPrimary)->setGeometry(32, 16, 600, 36);
  roomLog_ = new RoomLogBox(page);
  roomLog_->setObjectName(QStringLiteral("roomLogBox"));
  roomLog_->setGeometry(32, 64, kWidth - 64, kHeight - 64 - 28);
  return page;
}

void MoreInfoWindow::bindRoomLog(client::StateCell<client::RoomLogView>& log) {
  redrawOnChange(this, log, [this, &log] { roomLog_->render(log.get()); });
  roomLog_->render(log.get());
}

int MoreInfoWindow::currentPage() const { return pages_->currentIndex(); }

QPoint MoreInfoWindow::openCorner() const {
  QPoint corner = pos() + QPoint(kShadow, kShadow);
  if (centreOn_) {
    auto* fw = qobject_cast<FramelessWindow*>(centreOn_.data());
    const QRect anchor = fw ? fw->body()->geometry().translated(fw->pos()) : centreOn_->frameGeometry();
    corner = anchor.center() - QPoint(kWidth / 2, kHeight / 2);
  }
  return corner;
}

void MoreInfoWindow::showPage(int page, QWidget* focus) {
  // One window, one page: the new page takes the place of an open picker.
  if (picker_.view().get().visible) picker_.close();
  pages_->setCurrentIndex(page);
  if (isVisible()) {
    raise();
    activateWindow();
  } else {
    showAt(true, openCorner(), focus);
  }
}

void MoreInfoWindow::replacePage(int index, QWidget* page) {
  QWidget* old = pages_->widget(index);
  pages_->insertWidget(index, page);
  pages_->removeWidget(old);
  delete old;
}

void MoreInfoWindow::openRoomLog() { showPage(RoomLogPage, roomLog_); }

void MoreInfoWindow::bindAccessLists(client::AccessLists& lists, std::function<void(bool, QPoint)> openForm) {
  listPage_ = new AccessListPage(lists);
  replacePage(ListPage, listPage_);
  connect(listPage_, &AccessListPage::formWanted, this, [this, openForm](bool edit) {
    const QRect visible = body()->geometry().translated(pos());
    if (openForm)
      openForm(edit, visible.center() - QPoint(client::kFormWidth / 2, client::kFormHeightTwoFields / 2));
  });
}

void MoreInfoWindow::bindConsole(client::Console& console) {
  console_ = &console;
  consolePage_ = new kx::ui::ConsolePage(console);
  replacePage(ConsolePage, consolePage_);
  redrawOnChange(this, console.view(), [this] {
    // Token expiry hides the console; other pages stay as they are.
    if (isVisible() && currentPage() == ConsolePage && !console_->view().get().visible) hide();
  });
}

void MoreInfoWindow::bindTrafficLog(client::AccountRecords& records) {
  if (trafficPage_) return;
  trafficPage_ = new TrafficLogPage(records);
  records_ = &records;
  pages_->addWidget(trafficPage_);
}

void MoreInfoWindow::openTrafficLog() {
  if (!trafficPage_) return;
  records_->requestTraffic();
  showPage(TrafficPage, trafficPage_->list());
}

void MoreInfoWindow::openAccessLists() {
  if (listPage_) showPage(ListPage, listPage_->list());
}

void MoreInfoWindow::openConsole() {
  if (consolePage_) showPage(ConsolePage, consolePage_->tab(consolePage_->shownPage()));
}

int MoreInfoWindow::addPage(QWidget* page) { return pages_->addWidget(page); }

void MoreInfoWindow::openPage(int index, QWidget* focus) {
  if (index >= 0 && index < pages_->count()) showPage(index, focus ? focus : pages_->widget(index));
}

void MoreInfoWindow::render() {
  const client::ProcessPickerView v = picker_.view().get();
  setTextIfChanged(title_, v.title);
  if (v.rows != shownRows_) {
    list_->clear();
    for (const auto& r : v.rows) {
      auto* item = new QTreeWidgetItem(
          {QString::fromStdString(r.name), QString::fromStdString(r.ip), QString::fromStdString(r.port)});
      item->setToolTip(0, item->text(0));
      list_->addTopLevelItem(item);
    }
    shownRows_ = v.rows;
  }
  // Every list shows a word: loading, or the empty line once the fill found nothing.
  const bool empty = v.rows.empty();
  setTextIfChanged(status_, v.loading ? QString(qs(client::kPickerLoading))
                                      : QStringLiteral("没有找到正在监听的本机进程"));
  status_->setVisible(v.loading || empty);
  if (v.loading || empty) status_->raise();

  if (!v.visible) {
    // A closed picker hides only its own page; the room log may show meanwhile.
    if (isVisible() && currentPage() == PickerPage) hide();
    return;
  }
  if (currentPage() != PickerPage) {
    pages_->setCurrentIndex(PickerPage);
    if (isVisible()) raise();
  }
  if (!isVisible()) showAt(true, openCorner(), list_);
}

}  // namespace kx::ui
