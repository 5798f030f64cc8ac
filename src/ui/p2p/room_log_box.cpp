/*
 * Keeps a text box in step with a capped log. planRoomLog compares the counts last drawn with the
 * view's, and render carries out the step and stores the new counts for the next call.
 */
#include "ui/p2p/room_log_box.h"

#include "ui/common/style.h"

#include <QScrollBar>

#include <algorithm>

namespace kx::ui {

using namespace style;

RoomLogStep planRoomLog(std::size_t shownAppended, std::size_t shownLines, const client::RoomLogView& v) {
  const std::size_t lines = v.lines.size();
  if (v.appended < shownAppended) return {true, 0};
  const std::size_t fresh = v.appended - shownAppended;
  // More new lines than the view holds means some were dropped unseen; appending would leave a
  // gap.
  if (fresh > lines) return {true, 0};
  // With 10 shown and 3 fresh, 13 are expected and appending starts at index 10. At the cap the
  // count stays at kMaxLines, as the box drops its oldest lines itself.
  const std::size_t expected = std::min(shownLines + fresh, client::RoomLogView::kMaxLines);
  if (lines != expected) return {true, 0};
  return {false, lines - fresh};
}

RoomLogBox::RoomLogBox(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setFont(uiFont(9));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setUndoRedoEnabled(false);
  // The box keeps what the view keeps; older lines are in the daily file.
  setMaximumBlockCount(static_cast<int>(client::RoomLogView::kMaxLines));
  setFrameShape(QFrame::NoFrame);
  setPlaceholderText(QStringLiteral("加入房间后，通道和本地连接的记录显示在这里"));
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border-radius: %3px; padding: 8px;"
                               " selection-background-color: %4; selection-color: %5; }")
                    .arg(css(kPanelBg), css(kTextSecondary))
                    .arg(kControlRadius)
                    .arg(css(kAccent), css(kWindowBg)));
}

void RoomLogBox::render(const client::RoomLogView& v) {
  const RoomLogStep step = planRoomLog(shownAppended_, shownLines_, v);
  if (!step.rebuild && step.from == v.lines.size()) {
    shownAppended_ = v.appended;
    return;
  }
  // Follow the end only when the reader is at the end already.
  QScrollBar* bar = verticalScrollBar();
  // Read before the text changes, because appending moves the maximum.
  const bool atEnd = bar->value() >= bar->maximum();
  if (step.rebuild) clear();
  for (std::size_t i = step.rebuild ? 0 : step.from; i < v.lines.size(); ++i)
    appendPlainText(QString::fromStdString(v.lines[i]));
  shownAppended_ = v.appended;
  shownLines_ = v.lines.size();
  if (atEnd || step.rebuild) bar->setValue(bar->maximum());
}

}  // namespace kx::ui
