#include "ui/common/redraw.h"
#include "ui/popup/choice_popup.h"

#include "ui/common/style.h"

#include <QEvent>
#include <QHeaderView>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTreeWidget>

namespace kx::ui {

using namespace style;

ChoicePopup::ChoicePopup(client::ChoicePopupModel& model, QWidget* parent)
    : FramelessWindow(QSize(265, 150), parent), model_(model) {
  setWindowFlag(Qt::Tool);
  setBackground(kPanelBg);
  setWindowTitle(QStringLiteral("选择服务器"));

  status_ = new QLabel(body());
  status_->setAlignment(Qt::AlignCenter);
  status_->setFont(uiFont(10));
  status_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));

  list_ = new QTreeWidget(body());
  list_->setColumnCount(3);
  list_->setHeaderHidden(true);
  list_->setRootIsDecorated(false);
  // Column 0 is the key the requester receives, column 2 a sort value; the user reads column 1.
  list_->setColumnHidden(0, true);
  list_->setColumnHidden(2, true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(uiFont(10));
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setStyleSheet(QStringLiteral("QTreeWidget { background: %1; color: %2; outline: 0; }"
                                      "QTreeWidget::item { height: 40px; }"
                                      "QTreeWidget::item:hover { background: %3; }"
                                      "QTreeWidget::item:selected { background: %3; color: %4; }")
                           .arg(css(kPanelBg), css(kTextPrimary), css(kRaised), css(kAccent)));
  list_->viewport()->installEventFilter(this);
  connect(list_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    model_.pick(static_cast<std::size_t>(list_->indexOfTopLevelItem(item)));
  });

  redrawOnChange(this, model_.view(), [this] { render(); });
  render();
}

void ChoicePopup::render() {
  const client::ChoicePopupView v = model_.view().get();
  setBodySize(QSize(v.width, v.height));
  const auto lr = v.listRect();
  const auto sr = v.statusRect();
  list_->setGeometry(lr.x, lr.y, lr.width, lr.height);
  status_->setGeometry(sr.x, sr.y, sr.width, sr.height);
  status_->setText(QString::fromStdString(v.status));
  status_->setVisible(v.statusShown);
  list_->setVisible(!v.statusShown);
  list_->setColumnWidth(1, v.textColumnWidth());

  if (v.rows != shownRows_) {
    list_->clear();
    for (const auto& r : v.rows) {
      auto* item = new QTreeWidgetItem(
          {QString::fromStdString(r.key), QString::fromStdString(r.text), QString::fromStdString(r.sort)});
      item->setToolTip(1, r.key == r.text ? item->text(1) : item->text(0) + QStringLiteral(" ") + item->text(1));
      list_->addTopLevelItem(item);
    }
    shownRows_ = v.rows;
  }

  showAt(v.visible, QPoint(v.x, v.y), this);
}

bool ChoicePopup::eventFilter(QObject* watched, QEvent* e) {
  if (watched == list_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    const auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton && !list_->itemAt(me->position().toPoint())) emit emptyAreaClicked();
  }
  return FramelessWindow::eventFilter(watched, e);
}

bool ChoicePopup::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate && model_.focusLost()) render();
  return FramelessWindow::event(e);
}

}  // namespace kx::ui
