#pragma once
// Steps the desktop tests take as a user would, with Qt offscreen.
#include "service_process.h"
#include "ui/common/edit_box.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>

#include <chrono>

namespace kx::e2e {

inline constexpr std::chrono::seconds kDesktopLimit{30};  // guards against a hang, never a measure of speed

/// Waits for pred while the windows draw what the client's threads changed.
template <class Pred>
bool settleUntil(Pred pred, std::chrono::milliseconds limit = kDesktopLimit) {
  return eventually(
      [&] {
        QApplication::processEvents();
        return pred();
      },
      limit);
}

/// Replaces what an edit box holds, as typing does: empty text clears it, Chinese text arrives as
/// an input method commits it.
inline void retype(ui::EditBox* box, const QString& text) {
  box->setFocus();
  box->selectAll();
  QTest::keyClick(box, Qt::Key_Backspace);
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
  if (ascii) {
    QTest::keyClicks(box, text);
    return;
  }
  QInputMethodEvent commit;
  commit.setCommitString(text);
  QApplication::sendEvent(box, &commit);
}

}  // namespace kx::e2e
