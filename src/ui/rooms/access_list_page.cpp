#include "ui/rooms/access_list_page.h"

#include "client/rooms/access_lists.h"
#include "ui/common/flat_button.h"
#include "ui/common/redraw.h"
#include "ui/common/style.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

namespace {
constexpr int kPageWidth = 1000, kPageHeight = 650;

}  // namespace

AccessListPage::AccessListPage(client::AccessLists& lists, QWidget* parent) : QWidget(parent), lists_(lists) {
  heading_ = makeLabel(this, QString(), uiFont(13, true), kTextPrimary);
  heading_->setObjectName(QStringLiteral("listHeading"));
  heading_->setGeometry(32, 16, 220, 36);

  kind_ = new FlatButton(qs(client::kBlackList), this);
  kind_->setObjectName(QStringLiteral("listKind"));
  kind_->setGeometry(260, 18, 110, 34);
  kind_->setTrailingSpace(18);
  addDropArrow(kind_);
  connect(kind_, &QAbstractButton::clicked, this, [this] {
    const QPoint below = kind_->mapToGlobal(QPoint(0, kind_->height() + 4));
    lists_.openKindChooser(below.x(), below.y());
  });

  const int buttonsRight = kPageWidth - 32 - 48;
  struct Spec {
    FlatButton** slot;
    const char* caption;
    const char* name;
    int width;
  };
  int x = buttonsRight;
  const Spec specs[] = {{&tutorial_, "示例教程", "listTutorial", 90}, {&remove_, "删除", "listRemove", 70},
                        {&edit_, "修改记录", "listEdit", 90},        {&add_, "新增记录", "listAdd", 90},
                        {&refresh_, "刷新", "listRefresh", 70}};
  for (const Spec& s : specs) {
    x -= s.width;
    *s.slot = new FlatButton(QString::fromUtf8(s.caption), this);
    (*s.slot)->setObjectName(QString::fromUtf8(s.name));
    (*s.slot)->setGeometry(x, 18, s.width, 34);
    x -= 8;
  }
  add_->setVariant(FlatButton::Variant::Primary);
  connect(refresh_, &QAbstractButton::clicked, this, [this] { lists_.refresh(); });
  connect(add_, &QAbstractButton::clicked, this, [this] { emit formWanted(false); });
  connect(edit_, &QAbstractButton::clicked, this, [this] {
    if (lists_.view().get().hasSelection()) emit formWanted(true);
  });
  connect(remove_, &QAbstractButton::clicked, this, [this] { lists_.remove(); });
  connect(tutorial_, &QAbstractButton::clicked, this, [this] { lists_.showTutorial(); });

  const QRect area(32, 68, kPageWidth - 64, kPageHeight - 68 - 28);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("accessList"));
  list_->setColumnCount(3);
  list_->setHeaderLabels({QStringLiteral("备注"), QStringLiteral("信息"), QStringLiteral("最后修改时间")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(uiFont(10));
  list_->setGeometry(area);
  list_->setColumnWidth(0, 320);
  list_->setColumnWidth(1, 320);
  list_->header()->setStretchLastSection(true);
  list_->header()->setSectionsClickable(false);
  list_->setStyleSheet(listStyle());
  list_->installEventFilter(this);
  connect(list_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) { lists_.select(list_->indexOfTopLevelItem(item)); });

  status_ = makeLabel(this, qs(client::kListLoading), uiFont(11), kTextSecondary);
  status_->setObjectName(QStringLiteral("listStatus"));
  status_->setAlignment(Qt::AlignCenter);
  status_->setGeometry(area.adjusted(0, 40, 0, 0));

  // Texts from the service and the edge are shown as they are, never as markup.
  for (QLabel* l : findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  redrawOnChange(this, lists_.view(), [this] { render(); });
  render();
}

bool AccessListPage::eventFilter(QObject* watched, QEvent* e) {
  // Selection lasts while the list has the focus, as the edit buttons' colours show.
  if (watched == list_ && e->type() == QEvent::FocusOut) {
    list_->clearSelection();
    lists_.clearSelection();
  }
  return QWidget::eventFilter(watched, e);
}

void AccessListPage::render() {
  const client::AccessListView v = lists_.view().get();
  setTextIfChanged(heading_, v.heading);
  setTextIfChanged(kind_, v.kind);
  const bool same = list_->topLevelItemCount() == static_cast<int>(v.entries.size()) && [&] {
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
      if (list_->topLevelItem(i)->data(0, Qt::UserRole).toString() != QString::fromStdString(v.entries[i].lid) ||
          list_->topLevelItem(i)->text(0) != QString::fromStdString(v.entries[i].remark) ||
          list_->topLevelItem(i)->text(1) != QString::fromStdString(v.entries[i].info) ||
          list_->topLevelItem(i)->text(2) != QString::fromStdString(v.entries[i].time))
        return false;
    return true;
  }();
  if (!same) {
    list_->clear();
    for (const auto& e : v.entries) {
      auto* item = new QTreeWidgetItem(
          {QString::fromStdString(e.remark), QString::fromStdString(e.info), QString::fromStdString(e.time)});
      item->setData(0, Qt::UserRole, QString::fromStdString(e.lid));
      for (int c = 0; c < 2; ++c) item->setToolTip(c, item->text(c));
      list_->addTopLevelItem(item);
    }
  }
  if (!v.hasSelection() && list_->currentItem()) list_->clearSelection();
  if (v.hasSelection() && !list_->topLevelItem(v.selected)->isSelected()) list_->topLevelItem(v.selected)->setSelected(true);
  const QColor active = v.hasSelection() ? kTextPrimary : kTextSecondary;
  edit_->setTextColour(active);
  remove_->setTextColour(active);

  // Every list shows a word: loading or failed in the status, empty as a line of its own.
  const bool empty = v.entries.empty();
  setTextIfChanged(status_, v.statusShown ? QString::fromStdString(v.status)
                                          : QStringLiteral("名单中还没有记录，点击“新增记录”添加"));
  status_->setVisible(v.statusShown || empty);
  if (status_->isVisible()) status_->raise();
}

}  // namespace kx::ui
