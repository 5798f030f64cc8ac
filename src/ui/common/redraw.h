#pragma once
#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

namespace kx::ui {

/// Redraws a window whenever its state cell changes. Reply handlers write state from the
/// terminal queue thread, so the drawing is posted to the UI thread, once per burst of changes.
template <class Cell>
void redrawOnChange(QObject* owner, Cell& cell, std::function<void()> render) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  QPointer<QObject> alive(owner);
  cell.subscribe([alive, queued, render = std::move(render)](const auto&) {
    if (queued->exchange(true)) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, queued, render] {
          queued->store(false);
          if (alive) render();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace kx::ui
