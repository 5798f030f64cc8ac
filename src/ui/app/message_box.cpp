/*
 * Shows one question with a countdown and delivers one answer. Both buttons, the close handler and
 * the last tick meet in finish(), which keeps the first result and ignores later calls. The
 * constructor sizes the window from the text's line count and starts the ticks at once, so time
 * runs even before the window is shown.
 */
#include "ui/app/message_box.h"

#include "ui/common/flat_button.h"
#include "ui/common/style.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <algorithm>

namespace kx::ui {

using namespace style;

namespace {
constexpr int kWidth = 550, kHeight = 220;
constexpr int kLineHeight = 32;
// Beyond this the content box scrolls instead of the window outgrowing the screen.
constexpr int kMaxGrownLines = 18;
}  // namespace

// CR LF stands first in the pattern, so the pair counts as one break: "a\r\nb" gives 2. Empty
// parts are kept, so an empty text gives 1 and a trailing break adds a line. Wrapping of long
// lines is not counted.
int messageLines(const QString& text) {
  static const QRegularExpression breaks(QStringLiteral("\r\n|\n|\r"));
  return static_cast<int>(text.split(breaks).size());
}

MessageBoxWindow::MessageBoxWindow(const QString& title, const QString& text, std::unique_ptr<TickSource> ticks,
                                   QWidget* parent)
    : FramelessWindow(QSize(kWidth, kHeight), parent),
      ticks_(ticks ? std::move(ticks) : std::make_unique<TimerTickSource>()) {
  setWindowTitle(title);
  setBackground(kPanelBg);
  setWindowModality(Qt::ApplicationModal);

  title_ = new QLabel(title, body());
  title_->setObjectName(QStringLiteral("boxTitle"));
  title_->setFont(uiFont(11, true));
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextPrimary)));
  title_->setGeometry(20, 12, kWidth - 80, 30);

  content_ = new QPlainTextEdit(body());
  content_->setObjectName(QStringLiteral("boxText"));
  content_->setReadOnly(true);
  content_->setFont(uiFont(9));
  content_->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  content_->setFrameShape(QFrame::NoFrame);
  content_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: %1; background: %2; }")
                              .arg(css(kTextSecondary), css(kPanelBg)));
  int contentHeight = 100, buttonsTop = 168;
  const int lines = messageLines(text);
  // Five lines give a content height of 160, a body height of 280 and buttons at 228; from 18
  // lines on, these stay at 576, 696 and 644. The gaps above and below the buttons remain 18 px.
  if (lines > 2) {
    const int shown = std::min(lines, kMaxGrownLines);
    contentHeight = kLineHeight * shown;
    setBodySize(QSize(kWidth, kLineHeight * shown + 120));
    buttonsTop += kLineHeight * shown - 100;
  }
  content_->setGeometry(20, 50, kWidth - 40, contentHeight);

  ok_ = new FlatButton(QStringLiteral("确认"), body());
  ok_->setObjectName(QStringLiteral("boxOk"));
  ok_->setVariant(FlatButton::Variant::Primary);
  ok_->setGeometry(kWidth - 20 - 2 * 96 - 12, buttonsTop, 96, 34);
  cancel_ = new FlatButton(QStringLiteral("取消"), body());
  cancel_->setObjectName(QStringLiteral("boxCancel"));
  cancel_->setGeometry(kWidth - 20 - 96, buttonsTop, 96, 34);
  connect(ok_, &QAbstractButton::clicked, this, [this] { finish(Ok); });
  connect(cancel_, &QAbstractButton::clicked, this, [this] { finish(Cancel); });
  setCloseHandler([this] { finish(Cancel); });
  ok_->setDefault(true);
  ok_->setFocus();

  // The caller's title stays for the first second, then the countdown replaces it, starting at 9.
  // The tenth tick reaches 0 and answers Ok.
  ticks_->start(1000, [this] {
    --remaining_;
    title_->setText(QStringLiteral("提示，%1 秒后自动关闭").arg(remaining_));
    if (remaining_ <= 0) finish(Ok);
  });
}

QString MessageBoxWindow::titleText() const { return title_->text(); }
QString MessageBoxWindow::contentText() const { return content_->toPlainText(); }

// The result is stored before close(), so a close handler that runs during it returns at the guard
// instead of answering Cancel as well. Listeners of answered() find the ticks stopped and result()
// set.
void MessageBoxWindow::finish(int result) {
  if (result_ >= 0) return;
  result_ = result;
  ticks_->stop();
  close();
  emit answered(result);
}

}  // namespace kx::ui
