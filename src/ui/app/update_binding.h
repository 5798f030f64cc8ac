#pragma once
// The self-update → the main window: the version button's caption ("版本 …" or "有新版本") and
// its click (the confirmation and the download, or check_version).
#include "client/update/updater.h"

#include <QString>

#include <functional>

namespace kx::ui {

class MainWindow;

/// ask shows a "确认"/"取消" box on the UI thread and calls back with the answer. Caption changes
/// arrive from worker threads and are queued to the window's thread. main and updater must
/// outlive the binding's use.
void bindUpdate(MainWindow& main, client::Updater& updater,
                std::function<void(const QString& text, std::function<void(bool)> answer)> ask);

}  // namespace kx::ui
