#pragma once
// A borderless, fixed-size top-level window: flat background with 6 px corners, a soft drop
// shadow around it, moved by dragging its background, and an optional close button.
#include <QColor>
#include <QPoint>
#include <QWidget>

#include <functional>

namespace kx::ui {

class FlatButton;

class FramelessWindow : public QWidget {
  Q_OBJECT
public:
  /// size is the visible window without its shadow; body() has exactly this size.
  explicit FramelessWindow(QSize size, QWidget* parent = nullptr);

  /// The content area; children go here (their coordinates start at the window's corner).
  QWidget* body() const { return body_; }
  QSize bodySize() const { return bodySize_; }
  /// Resizes the visible window (the message box sizes itself by its lines).
  void setBodySize(QSize size);

  void setBackground(const QColor& c);
  QColor background() const { return background_; }

  /// Adds (once) the "×" button at the top right; returns it.
  FlatButton* addCloseButton();
  FlatButton* closeButton() const { return closeButton_; }
  /// What the close button does; the default closes the window.
  void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

  void setDraggable(bool on) { draggable_ = on; }

  /// Places the visible window's corner at pos (the shadow lies outside it) and shows it, or
  /// hides it. A window that opens is raised, activated and gives focus to `focus`.
  void showAt(bool visible, QPoint pos, QWidget* focus);

signals:
  void closeRequested();

protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  QWidget* body_ = nullptr;
  QSize bodySize_;
  QColor background_;
  FlatButton* closeButton_ = nullptr;
  std::function<void()> closeHandler_;
  bool draggable_ = true;
  bool dragging_ = false;
  QPoint dragOffset_;
};

/// Makes `window` owned by `owner`, as the client's side windows are: the window manager keeps it
/// above its owner, so bringing the main window forward (a notice, a message box) does not bury
/// the window being worked in. Call once the window's flags are final.
void keepAbove(QWidget* window, QWidget* owner);

}  // namespace kx::ui
