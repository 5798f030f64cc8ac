#pragma once
/// The room-log box of the more-information window: read-only, "HarmonyOS Sans SC" (the UI face)
/// at size 9. It follows a RoomLogView by appending only the lines it has not shown yet, so a long
/// visit does not rebuild the whole text once a second.
#include "client/p2p/join_view.h"

#include <QPlainTextEdit>

#include <cstddef>

namespace kx::ui {

class RoomLogBox : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit RoomLogBox(QWidget* parent = nullptr);

  void render(const client::RoomLogView& v);
  /// Lines the box holds now.
  std::size_t lineCount() const { return shownLines_; }

private:
  std::size_t shownAppended_ = 0;
  std::size_t shownLines_ = 0;
};

/// What a box that shows `shownLines` lines after `shownAppended` appends must do for v: append
/// v.lines from index `from`, or (rebuild) replace everything by v.lines. The view was emptied in
/// between (a new visit) when it holds fewer lines than the box would after appending.
struct RoomLogStep {
  bool rebuild = false;
  std::size_t from = 0;
};
RoomLogStep planRoomLog(std::size_t shownAppended, std::size_t shownLines, const client::RoomLogView& v);

}  // namespace kx::ui
