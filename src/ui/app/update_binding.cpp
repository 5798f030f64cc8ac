/*
 * Shows the updater's caption on the main window, now and after each change, and passes clicks on
 * the version back to the updater together with a way to ask the user.
 */
#include "ui/app/update_binding.h"

#include "ui/app/main_window.h"

#include <QMetaObject>
#include <QPointer>

namespace kx::ui {

void bindUpdate(MainWindow& main, client::Updater& updater,
                std::function<void(const QString&, std::function<void(bool)>)> ask) {
  QPointer<MainWindow> window(&main);
  auto render = [window](const client::UpdateView& v) {
    QMetaObject::invokeMethod(
        window.data(),
        [window, caption = QString::fromStdString(v.versionCaption)] {
          if (window) window->setVersionCaption(caption);
        },
        Qt::QueuedConnection);
  };
  render(updater.view().get());
  updater.view().subscribe(render);
  // ask moves into this handler and lives as long as the connection, which the inner lambda's
  // reference depends on.
  QObject::connect(&main, &MainWindow::versionClicked, &main, [&updater, ask = std::move(ask)] {
    updater.versionClicked([&ask](const std::string& question, std::function<void(bool)> answer) {
      ask(QString::fromStdString(question), std::move(answer));
    });
  });
}

}  // namespace kx::ui
