#include "ui/rooms/console_page.h"

#include "client/rooms/console.h"
#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"

#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

namespace {

constexpr int kPageWidth = 1000, kPageHeight = 650;
constexpr int kInnerWidth = kPageWidth - 64;
constexpr int kStackTop = 128;
constexpr int kStackHeight = kPageHeight - kStackTop - 24;

QLabel* panel(QWidget* parent, const QRect& r) {
  auto* p = new QLabel(parent);
  p->setGeometry(r);
  p->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(kPanelBg)).arg(kControlRadius));
  return p;
}

FlatButton* chooser(QWidget* parent, const QString& name, const QRect& r) {
  auto* b = new FlatButton(QString(), parent);
  b->setObjectName(name);
  b->setGeometry(r);
  b->setContentAlignment(Qt::AlignLeft);
  b->setTrailingSpace(22);
  addDropArrow(b);
  return b;
}

}  // namespace

ConsolePage::ConsolePage(client::Console& console, QWidget* parent) : QWidget(parent), console_(console) {
  title_ = makeElided(this, uiFont(13, true), kTextPrimary);
  title_->setObjectName(QStringLiteral("consoleTitle"));
  title_->setGeometry(32, 16, 420, 36);

  const char* tabCaptions[] = {"健康监控", "连接管理", "P2P 管理"};
  for (int i = 0; i < 3; ++i) {
    auto* t = new FlatButton(QString::fromUtf8(tabCaptions[i]), this);
    t->setObjectName(QStringLiteral("consoleTab%1").arg(i + 1));
    t->setGeometry(kPageWidth - 48 - 32 - (3 - i) * 108, 18, 100, 34);
    connect(t, &QAbstractButton::clicked, this, [this, i] { console_.switchPage(i + 1); });
    tabs_[static_cast<std::size_t>(i)] = t;
  }

  makeLabel(this, QStringLiteral("控制台地址"), uiFont(10), kTextSecondary)->setGeometry(32, 72, 90, 34);
  address_ = chooser(this, QStringLiteral("consoleAddress"), QRect(122, 72, 300, 34));
  connect(address_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = address_->mapToGlobal(QPoint(0, address_->height() + 4));
    console_.openAddressChooser(at.x(), at.y());
  });

  status_ = makeLabel(this, QString(), uiFont(10), kNoticeOrange);
  status_->setObjectName(QStringLiteral("consoleStatus"));
  status_->setGeometry(440, 72, kPageWidth - 32 - 440, 34);
  status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  pages_ = new QStackedWidget(this);
  pages_->setGeometry(32, kStackTop, kInnerWidth, kStackHeight);
  pages_->addWidget(makeHealthPage());
  pages_->addWidget(makeConnectionsPage());
  pages_->addWidget(makeP2pPage());

  connStatus_ = makeLabel(this, QString(), uiFont(11), kTextSecondary);
  connStatus_->setObjectName(QStringLiteral("consoleConnectionsStatus"));
  connStatus_->setAlignment(Qt::AlignCenter);
  connStatus_->setGeometry(32, kStackTop + 120, kInnerWidth, 40);

  // Texts from the service and the edge are shown as they are, never as markup.
  for (QLabel* l : findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  redrawOnChange(this, console_.view(), [this] { render(); });
  render();
}

QWidget* ConsolePage::makeHealthPage() {
  auto* page = new QWidget;
  const char* captions[] = {"在线连接数", "上传网速", "下载网速", "转发流量", "运行时长"};
  const int gap = 12, w = (kInnerWidth - 4 * gap) / 5;
  for (int i = 0; i < 5; ++i) {
    const QRect r(i * (w + gap), 0, w, 84);
    panel(page, r);
    makeLabel(page, QString::fromUtf8(captions[i]), uiFont(9), kTextSecondary)->setGeometry(r.adjusted(14, 10, -8, -50));
    auto* f = makeLabel(page, QStringLiteral("-"), figureFont(16), kTextPrimary);
    f->setObjectName(QStringLiteral("consoleFigure%1").arg(i + 1));
    f->setGeometry(r.adjusted(14, 36, -8, -10));
    figures_[static_cast<std::size_t>(i)] = f;
  }
  start_ = makeLabel(page, QString(), uiFont(9), kTextSecondary);
  start_->setObjectName(QStringLiteral("consoleStart"));
  start_->setGeometry(0, 94, 360, 24);

  period_ = chooser(page, QStringLiteral("consolePeriod"), QRect(0, 126, 260, 34));
  connect(period_, &QAbstractButton::clicked, this, [this] {
    const QPoint at = period_->mapToGlobal(QPoint(0, period_->height() + 4));
    console_.openPeriodChooser(at.x(), at.y());
  });
  cost_ = makeLabel(page, QString(), uiFont(9), kTextSecondary);
  cost_->setObjectName(QStringLiteral("consoleCost"));
  cost_->setGeometry(276, 126, kInnerWidth - 276, 34);

  log_ = new QPlainTextEdit(page);
  log_->setObjectName(QStringLiteral("consoleLog"));
  log_->setReadOnly(true);
  log_->setFont(uiFont(9));
  log_->setGeometry(0, 170, kInnerWidth, kStackHeight - 170);
  log_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; border-radius: %3px;"
                                     " padding: 8px; }")
                          .arg(css(kPanelBg), css(kTextSecondary))
                          .arg(kControlRadius));
  return page;
}

QWidget* ConsolePage::makeConnectionsPage() {
  auto* page = new QWidget;
  struct Column {
    const char* caption;
    int x, width;
  };
  const Column cols[] = {{"ID", 12, 70},     {"地区", 90, 150},  {"连接地址", 264, 240},
                         {"标记", 520, 100}, {"操作", 640, 200}};
  for (const Column& c : cols)
    makeLabel(page, QString::fromUtf8(c.caption), uiFont(9), kTextSecondary)->setGeometry(c.x, 0, c.width, 30);
  for (int i = 0; i < kRows; ++i) {
    Row& r = rows_[static_cast<std::size_t>(i)];
    r.box = new QWidget(page);
    r.box->setObjectName(QStringLiteral("consoleRow%1").arg(i + 1));
    r.box->setGeometry(0, 32 + i * 38, kInnerWidth, 34);
    r.box->setAttribute(Qt::WA_StyledBackground);
    r.box->setStyleSheet(QStringLiteral("QWidget#consoleRow%1 { background: %2; border-radius: %3px; }")
                             .arg(i + 1)
                             .arg(css(kPanelBg))
                             .arg(kControlRadius));
    r.id = makeLabel(r.box, QString(), figureFont(10), kTextPrimary);
    r.id->setGeometry(12, 0, 70, 34);
    r.region = makeLabel(r.box, QString(), uiFont(10), kTextPrimary);
    r.region->setGeometry(90, 0, 150, 34);
    r.ip = new FlatButton(QString(), r.box);
    r.ip->setVariant(FlatButton::Variant::Ghost);
    r.ip->setContentAlignment(Qt::AlignLeft);
    r.ip->setToolTip(QStringLiteral("点击复制"));
    r.ip->setGeometry(244, 2, 260, 30);
    r.tag = makeLabel(r.box, QString(), uiFont(10), kCalmText);
    r.tag->setGeometry(520, 0, 100, 34);
    r.disconnect = new FlatButton(QStringLiteral("断开"), r.box);
    r.disconnect->setGeometry(640, 3, 70, 28);
    r.blacklist = new FlatButton(QStringLiteral("拉黑"), r.box);
    r.blacklist->setGeometry(720, 3, 70, 28);
    r.blacklist->setTextColour(kDangerText);
    connect(r.ip, &QAbstractButton::clicked, this, [this, i] { console_.copyAddress(i); });
    connect(r.disconnect, &QAbstractButton::clicked, this, [this, i] { console_.askDisconnect(i); });
    connect(r.blacklist, &QAbstractButton::clicked, this, [this, i] { console_.askBlacklist(i); });
    r.box->hide();
  }
  const int pagerY = 32 + kRows * 38 + 8;
  prev_ = new FlatButton(QStringLiteral("上一页"), page);
  prev_->setObjectName(QStringLiteral("consolePrevious"));
  prev_->setGeometry(kInnerWidth / 2 - 160, pagerY, 80, 32);
  pageLabel_ = makeLabel(page, QStringLiteral("1 / 1"), figureFont(10), kTextPrimary);
  pageLabel_->setObjectName(QStringLiteral("consolePageIndicator"));
  pageLabel_->setAlignment(Qt::AlignCenter);
  pageLabel_->setGeometry(kInnerWidth / 2 - 70, pagerY, 140, 32);
  next_ = new FlatButton(QStringLiteral("下一页"), page);
  next_->setObjectName(QStringLiteral("consoleNext"));
  next_->setGeometry(kInnerWidth / 2 + 80, pagerY, 80, 32);
  connect(prev_, &QAbstractButton::clicked, this, [this] { console_.previousPage(); });
  connect(next_, &QAbstractButton::clicked, this, [this] { console_.nextPage(); });
  return page;
}

QWidget* ConsolePage::makeP2pPage() {
  auto* page = new QWidget;
  makeLabel(page, QStringLiteral("通过 P2P 加入房间的访客"), uiFont(10), kTextSecondary)->setGeometry(0, 0, 400, 34);
  closeP2p_ = new FlatButton(QStringLiteral("断开"), page);
  closeP2p_->setObjectName(QStringLiteral("consoleCloseP2p"));
  closeP2p_->setGeometry(kInnerWidth - 90, 0, 90, 34);
  connect(closeP2p_, &QAbstractButton::clicked, this, [this] { console_.closeP2p(); });

  p2p_ = new QTreeWidget(page);
  p2p_->setObjectName(QStringLiteral("consoleP2pList"));
  p2p_->setColumnCount(6);
  p2p_->setHeaderLabels({QStringLiteral("账号"), QStringLiteral("网络信息"), QStringLiteral("协议"), QStringLiteral("流量"),
                         QStringLiteral("延迟"), QStringLiteral("在线时间")});
  p2p_->setRootIsDecorated(false);
  p2p_->setUniformRowHeights(true);
  p2p_->setFrameShape(QFrame::NoFrame);
  p2p_->setFont(uiFont(10));
  p2p_->setGeometry(0, 44, kInnerWidth, kStackHeight - 44);
  const int widths[] = {150, 260, 80, 120, 80};
  for (int c = 0; c < 5; ++c) p2p_->setColumnWidth(c, widths[c]);
  p2p_->header()->setStretchLastSection(true);
  p2p_->header()->setSectionsClickable(false);
  p2p_->setStyleSheet(listStyle(34));
  connect(p2p_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { console_.selectP2p(p2p_->indexOfTopLevelItem(item)); });
  return page;
}

int ConsolePage::shownPage() const { return pages_->currentIndex() + 1; }

void ConsolePage::render() {
  const client::ConsoleView v = console_.view().get();
  setTextIfChanged(title_, v.title);
  setTextIfChanged(status_, v.status);
  status_->setVisible(v.statusShown && !v.status.empty());
  setTextIfChanged(address_, v.address);
  address_->setToolTip(QString::fromStdString(v.address));
  for (int i = 0; i < 3; ++i) tabs_[static_cast<std::size_t>(i)]->setTextColour(v.page == i + 1 ? kAccent : kTextSecondary);
  if (pages_->currentIndex() != v.page - 1) pages_->setCurrentIndex(v.page - 1);

  const std::string* figures[] = {&v.connections, &v.upSpeed, &v.downSpeed, &v.flow, &v.runTime};
  for (int i = 0; i < 5; ++i) setTextIfChanged(figures_[static_cast<std::size_t>(i)], *figures[i]);
  setTextIfChanged(start_, v.startTime.empty() ? QString() : QStringLiteral("启动时间：") + QString::fromStdString(v.startTime));
  setTextIfChanged(period_, v.period);
  setTextIfChanged(cost_, v.cost);
  const QString log = QString::fromStdString(v.log);
  if (log_->toPlainText() != log) log_->setPlainText(log);

  for (int i = 0; i < kRows; ++i) {
    const Row& r = rows_[static_cast<std::size_t>(i)];
    if (i >= static_cast<int>(v.rows.size())) {
      r.box->hide();
      continue;
    }
    const client::ConsoleConnection& c = v.rows[static_cast<std::size_t>(i)];
    setTextIfChanged(r.id, c.id);
    setTextIfChanged(r.region, c.region);
    setTextIfChanged(r.ip, c.ip);
    setTextIfChanged(r.tag, QString::fromUtf8(c.suspicious ? "可疑" : "观察"));
    setLabelColour(r.tag, c.suspicious ? kDangerText : kCalmText);
    r.box->setToolTip(QString::fromStdString(c.details));
    r.box->show();
  }
  setTextIfChanged(pageLabel_, v.pageIndicator);

  bool sameP2p = p2p_->topLevelItemCount() == static_cast<int>(v.p2p.size());
  for (int i = 0; sameP2p && i < p2p_->topLevelItemCount(); ++i) {
    const auto& p = v.p2p[static_cast<std::size_t>(i)];
    sameP2p = p2p_->topLevelItem(i)->data(0, Qt::UserRole).toString() == QString::fromStdString(p.token) &&
              p2p_->topLevelItem(i)->text(5) == QString::fromStdString(p.since) &&
              p2p_->topLevelItem(i)->text(3) == QString::fromStdString(p.flow);
  }
  if (!sameP2p) {
    p2p_->clear();
    for (const auto& p : v.p2p) {
      auto* item = new QTreeWidgetItem({QString::fromStdString(p.name), QString::fromStdString(p.netInfo),
                                        QString::fromStdString(p.protocol), QString::fromStdString(p.flow),
                                        QString::fromStdString(p.ping), QString::fromStdString(p.since)});
      item->setData(0, Qt::UserRole, QString::fromStdString(p.token));
      p2p_->addTopLevelItem(item);
    }
  }
  if (v.p2pSelected < 0 && p2p_->currentItem()) p2p_->clearSelection();
  if (v.p2pSelected >= 0 && v.p2pSelected < p2p_->topLevelItemCount() && !p2p_->topLevelItem(v.p2pSelected)->isSelected())
    p2p_->topLevelItem(v.p2pSelected)->setSelected(true);
  closeP2p_->setTextColour(v.p2pSelected >= 0 ? kTextPrimary : kTextSecondary);

  setTextIfChanged(connStatus_, v.connStatus);
  const bool listed = v.page == 2 || v.page == 3;
  connStatus_->setVisible(listed && v.connStatusShown);
  if (connStatus_->isVisible()) connStatus_->raise();
}

}  // namespace kx::ui
