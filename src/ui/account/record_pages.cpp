/*
 * Draws the consumption and traffic records as two list pages over one AccountRecords. The pages
 * keep no rows or selection of their own: render() takes a snapshot of records_.view() and fills
 * the widgets from it, while clicks go straight to records_. Row i of a list is row i of the
 * snapshot, so the tree's index can be passed to select(), with 0 for the consumption list and 1
 * for the traffic list. Each constructor must build every widget before its first render(), which
 * uses them all.
 */
#include "ui/account/record_pages.h"

#include "client/account/records.h"
#include "client/app/form_dispatch.h"
#include "ui/account/shop_pages.h"
#include "ui/app/message_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

namespace {

// Only the top edge moves down by 40, so the label leaves the list's column header uncovered and
// centres its text in what remains.
QLabel* statusLabel(QWidget* parent, const QRect& area) {
  auto* s = makeLabel(parent, QStringLiteral("获取中"), uiFont(11), kTextSecondary);
  s->setAlignment(Qt::AlignCenter);
  s->setGeometry(area.adjusted(0, 40, 0, 0));
  return s;
}

/// Where the one-field form window sits centred on the window that shows w.
QPoint formCorner(QWidget* w) {
  // A top-level window's geometry is in screen coordinates, so the result is a screen position. A
  // window at x 100 that is 1000 wide would put a form 400 wide at 100 + 600 / 2 = 400. A form
  // larger than the window sticks out equally on both sides.
  const QRect r = w->window()->geometry();
  return {r.x() + (r.width() - client::kFormWidth) / 2, r.y() + (r.height() - client::kFormHeightOneField) / 2};
}

/// Buttons that need a selected row are grey without one.
void needsRow(FlatButton* b, bool selected) { b->setTextColour(selected ? kTextPrimary : kTextSecondary); }

}  // namespace

QTreeWidget* makeRecordList(QWidget* parent, const QStringList& headers, const std::vector<int>& widths) {
  auto* list = new QTreeWidget(parent);
  list->setColumnCount(static_cast<int>(headers.size()));
  list->setHeaderLabels(headers);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setFrameShape(QFrame::NoFrame);
  list->setFont(uiFont(9));
  // There may be fewer widths than headers. Both pages here pass five widths for six columns and
  // leave the sixth to the stretching last section.
  for (std::size_t i = 0; i < widths.size(); ++i) list->setColumnWidth(static_cast<int>(i), widths[i]);
  list->header()->setStretchLastSection(true);
  list->header()->setSectionsClickable(false);
  list->setStyleSheet(listStyle(32));
  return list;
}

// Clearing a tree loses its selection and scroll position, so a redraw that brings the same rows
// must not reach clear(). The order of rows is kept as it comes, because the click handlers use an
// item's position as its row number.
void fillRecordList(QTreeWidget* list, const std::vector<std::vector<std::string>>& rows) {
  bool same = list->topLevelItemCount() == static_cast<int>(rows.size());
  // The flag sits in both loop conditions, so the comparison ends at the first differing cell. A
  // different row count skips it altogether, which also keeps the index into rows in range.
  for (int i = 0; same && i < list->topLevelItemCount(); ++i)
    for (std::size_t c = 0; same && c < rows[static_cast<std::size_t>(i)].size(); ++c)
      same = list->topLevelItem(i)->text(static_cast<int>(c)) == QString::fromStdString(rows[static_cast<std::size_t>(i)][c]);
  if (same) return;
  list->clear();
  QList<QTreeWidgetItem*> items;
  for (const auto& row : rows) {
    QStringList cells;
    for (const auto& cell : row) cells << QString::fromStdString(cell);
    auto* item = new QTreeWidgetItem(cells);
    // The tooltip repeats the cell so that text cut off by a narrow column can still be read.
    for (int c = 0; c < cells.size(); ++c) item->setToolTip(c, cells[c]);
    items << item;
  }
  // The items go in with one call instead of one insertion per row, and the tree owns them from
  // here until the next clear().
  list->addTopLevelItems(items);
}

ConsumptionPage::ConsumptionPage(client::AccountRecords& records, QWidget* parent) : QWidget(parent), records_(records) {
  setObjectName(QStringLiteral("consumptionPage"));
  setFixedSize(kAccountPageWidth, kAccountPageHeight);
  heading_ = makeLabel(this, QString(), uiFont(13, true), kTextPrimary);
  heading_->setObjectName(QStringLiteral("consumptionHeading"));
  heading_->setGeometry(32, 12, 360, 36);
  struct Spec {
    FlatButton** slot;
    const char* caption;
    const char* name;
    int width;
  };
  // Listed from right to left, because x starts at the right margin and moves left by each width
  // plus a gap of 8. With R as that margin, the buttons start at R - 86, R - 180, R - 274 and R -
  // 382.
  const Spec specs[] = {{&more_, "查询更多", "consumptionMore", 86},
                        {&makeUp_, "申请补单", "makeUpOrder", 86},
                        {&refund_, "申请退款", "requestRefund", 86},
                        {&copy_, "复制订单号", "copyOrderNumber", 100}};
  int x = kAccountPageWidth - 32;
  for (const Spec& s : specs) {
    x -= s.width;
    *s.slot = new FlatButton(QString::fromUtf8(s.caption), this);
    (*s.slot)->setObjectName(QString::fromUtf8(s.name));
    (*s.slot)->setGeometry(x, 14, s.width, 32);
    x -= 8;
  }
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    const client::RecordList l = records_.view().get().consumption;
    if (!l.hasSelection()) return;
    // Cell 0 is the order number, which the list keeps in a hidden column. The clipboard is filled
    // here; records_ is told afterwards.
    QApplication::clipboard()->setText(QString::fromStdString(l.rows[static_cast<std::size_t>(l.selected)][0]));
    records_.copyOrderNumber();
  });
  connect(refund_, &QAbstractButton::clicked, this, [this] {
    // needsRow() only changes the text colour, so a grey button still delivers clicks and the
    // handler has to check for a row itself.
    if (!records_.view().get().consumption.hasSelection()) return;
    // The answer can come long after the click, so it holds the records object and not the page.
    // That object must outlive any open question.
    auto answer = [records = &records_](bool ok) {
      if (ok) records->requestRefund();
    };
    // Tested at the time of the click, so setConfirm() may be called at any point after
    // construction.
    if (confirm_) {
      confirm_(qs(client::kRefundQuestion), answer);
      return;
    }
    auto* box = new MessageBoxWindow(QStringLiteral("提示"), qs(client::kRefundQuestion), nullptr, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // With the page as the connection's context, an answer given after the page is destroyed is
    // dropped. Any result other than Ok counts as no.
    connect(box, &MessageBoxWindow::answered, this, [answer](int r) { answer(r == MessageBoxWindow::Ok); });
    box->move(window()->geometry().center() - box->rect().center());
    box->show();
  });
  connect(makeUp_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = formCorner(this);
    records_.openMakeUp(at.x(), at.y());
  });
  connect(more_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = formCorner(this);
    records_.openMoreConsumption(at.x(), at.y());
  });

  const QRect area(32, 60, kAccountPageWidth - 64, kAccountPageHeight - 60 - 24);
  list_ = makeRecordList(this,
                         {QString(), QStringLiteral("支付时间"), QStringLiteral("购买商品"), QStringLiteral("支付金额"),
                          QStringLiteral("叠加优惠券"), QStringLiteral("是否支持退款")},
                         {0, 150, 140, 120, 130});
  list_->setObjectName(QStringLiteral("consumptionList"));
  // Hiding the column instead of leaving it out keeps cell numbers equal to column numbers in
  // fillRecordList().
  list_->setColumnHidden(0, true);
  list_->setGeometry(area);
  list_->installEventFilter(this);
  connect(list_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { records_.select(0, list_->indexOfTopLevelItem(item)); });
  status_ = statusLabel(this, area);
  status_->setObjectName(QStringLiteral("consumptionStatus"));
  // findChildren() sees only labels that already exist, so this has to follow the last
  // makeLabel().
  for (QLabel* l : findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  redrawOnChange(this, records_.view(), [this] { render(); });
  render();
}

// Losing focus drops the row in both places, the tree and the records, so the highlight and the
// stored selection cannot drift apart; -1 stands for no row. The event is then passed on, because
// the list still needs it for its own focus handling.
bool ConsumptionPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == list_ && e->type() == QEvent::FocusOut) {
    list_->clearSelection();
    records_.select(0, -1);
  }
  return QWidget::eventFilter(watched, e);
}

// Everything is drawn from one copy of the view, so heading, rows, selection and status belong to
// the same state.
void ConsumptionPage::render() {
  const client::RecordsView v = records_.view().get();
  setTextIfChanged(heading_, v.consumption.heading);
  fillRecordList(list_, v.consumption.rows);
  needsRow(copy_, v.consumption.hasSelection());
  needsRow(refund_, v.consumption.hasSelection());
  showCaption(refund_, v.refundCaption, client::kRefundIdle);
  setTextIfChanged(status_, v.consumption.status);
  status_->setVisible(v.consumption.statusShown);
}

// Unlike the consumption page this one has no fixed size, so the constructor sets no geometry for
// the list, buttons or status; render() places them from the current size.
TrafficLogPage::TrafficLogPage(client::AccountRecords& records, QWidget* parent) : QWidget(parent), records_(records) {
  setObjectName(QStringLiteral("trafficLogPage"));
  heading_ = makeLabel(this, QString(), uiFont(13, true), kTextPrimary);
  heading_->setObjectName(QStringLiteral("trafficHeading"));
  heading_->setGeometry(32, 16, 420, 36);
  more_ = new FlatButton(QStringLiteral("查询更多"), this);
  more_->setObjectName(QStringLiteral("trafficMore"));
  detail_ = new FlatButton(QStringLiteral("详细信息"), this);
  detail_->setObjectName(QStringLiteral("trafficDetail"));
  connect(detail_, &QAbstractButton::clicked, this, [this] { records_.requestDetail(); });
  connect(more_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = formCorner(this);
    records_.openMoreTraffic(at.x(), at.y());
  });
  list_ = makeRecordList(this,
                         {QString(), QStringLiteral("房间名称"), QStringLiteral("公网信息"), QStringLiteral("消耗流量"),
                          QStringLiteral("启动时间"), QStringLiteral("运行时长")},
                         {0, 200, 200, 120, 170});
  list_->setObjectName(QStringLiteral("trafficList"));
  list_->setColumnHidden(0, true);
  list_->installEventFilter(this);
  connect(list_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { records_.select(1, list_->indexOfTopLevelItem(item)); });
  status_ = makeLabel(this, QStringLiteral("获取中"), uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("trafficStatus"));
  status_->setAlignment(Qt::AlignCenter);
  for (QLabel* l : findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  // It lives on the more-information window (1000 × 650) unless a host sizes it otherwise.
  resize(1000, 650);
  redrawOnChange(this, records_.view(), [this] { render(); });
  render();
}

bool TrafficLogPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == list_ && e->type() == QEvent::FocusOut) {
    list_->clearSelection();
    records_.select(1, -1);
  }
  return QWidget::eventFilter(watched, e);
}

// The layout is part of render(), so a resize has to run it again. The rows are normally unchanged
// then, and fillRecordList() leaves the list and its selection alone.
void TrafficLogPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  render();
}

void TrafficLogPage::render() {
  // At 1000 × 650 the buttons start at x 882 and 788, and the list is 936 × 558 at (32, 64).
  const int w = width(), h = height();
  more_->setGeometry(w - 32 - 86, 18, 86, 32);
  detail_->setGeometry(w - 32 - 86 - 8 - 86, 18, 86, 32);
  const QRect area(32, 64, w - 64, h - 64 - 28);
  list_->setGeometry(area);
  status_->setGeometry(area.adjusted(0, 40, 0, 0));

  const client::RecordsView v = records_.view().get();
  setTextIfChanged(heading_, v.traffic.heading);
  fillRecordList(list_, v.traffic.rows);
  needsRow(detail_, v.traffic.hasSelection());
  setTextIfChanged(status_, v.traffic.status);
  status_->setVisible(v.traffic.statusShown);
}

}  // namespace kx::ui
