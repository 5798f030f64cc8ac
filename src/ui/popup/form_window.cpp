#include "ui/common/redraw.h"
#include "ui/popup/form_window.h"

#include "ui/common/edit_box.h"
#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

namespace kx::ui {

using namespace style;

namespace {

QLabel* label(QWidget* parent, const QFont& font, const QColor& colour) {
  auto* l = new QLabel(parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(css(colour)));
  // Click-through, so the window drags by its title and prompts too.
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

}  // namespace

FormWindow::FormWindow(client::FormModel& model, QWidget* parent)
    : FramelessWindow(QSize(client::kFormWidth, client::kFormHeightOneField), parent), model_(model) {
  setWindowTitle(QStringLiteral("设备码窗口"));
  title_ = label(body(), uiFont(13, true), kTextPrimary);
  title_->setGeometry(24, 16, 440, 30);
  firstPrompt_ = label(body(), uiFont(10), kTextSecondary);
  firstPrompt_->setGeometry(24, 56, 502, 22);
  firstPrompt_->setWordWrap(true);
  first_ = new EditBox(QString(), body());
  first_->setGeometry(24, 84, 502, 40);
  secondPrompt_ = label(body(), uiFont(10), kTextSecondary);
  secondPrompt_->setGeometry(24, 150, 502, 22);
  second_ = new EditBox(QString(), body());
  second_->setGeometry(24, 178, 502, 40);
  hint_ = label(body(), uiFont(9), kTextSecondary);
  hint_->setWordWrap(true);
  submit_ = new FlatButton(QString::fromUtf8(client::kFormSubmit.data(), client::kFormSubmit.size()), body());
  submit_->setVariant(FlatButton::Variant::Primary);
  submit_->setObjectName(QStringLiteral("submit"));

  addCloseButton();
  setCloseHandler([this] { model_.close(); });
  connect(submit_, &QAbstractButton::clicked, this, [this] {
    model_.submit(first_->realText().toStdString(), second_->realText().toStdString());
  });

  redrawOnChange(this, model_.view(), [this] { render(); });
  render();
}

void FormWindow::render() {
  const client::FormView v = model_.view().get();
  setBodySize(QSize(client::kFormWidth, v.height()));
  title_->setText(QString::fromStdString(v.title));
  firstPrompt_->setText(QString::fromStdString(v.firstPrompt));
  secondPrompt_->setText(QString::fromStdString(v.secondPrompt));
  secondPrompt_->setVisible(v.twoFields);
  second_->setVisible(v.twoFields);
  hint_->setText(QString::fromStdString(v.hint));
  hint_->setToolTip(hint_->text());
  hint_->setVisible(v.hintShown);
  hint_->setGeometry(24, v.submitY(), 360, 40);
  submit_->setGeometry(client::kFormWidth - 24 - 130, v.submitY(), 130, 40);

  // Only an opening fills the boxes; re-renders leave what the user is typing alone.
  const bool opening = v.visible && !shown_.visible;
  if (opening || v.first != shown_.first) first_->setRealText(QString::fromStdString(v.first));
  if (opening || v.second != shown_.second) second_->setRealText(QString::fromStdString(v.second));
  shown_ = v;

  showAt(v.visible, QPoint(v.x, v.y), first_);
}

}  // namespace kx::ui
