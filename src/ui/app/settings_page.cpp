/*
 * Shows and changes the local settings on two sub pages laid out at fixed coordinates. A click on
 * a toggle runs a setter that updates settings_, stores the value when config_ is set, and calls
 * render(), which sets the widgets from settings_ again. The widgets are thus a view of settings_,
 * not a second copy of the state. The two service switches also call hooks_, and some setters emit
 * a signal so that others can act. Both sub pages must be built before one is selected or
 * rendered, because those steps use the widgets without a null check.
 */
#include "ui/app/settings_page.h"

#include "ui/common/flat_button.h"
#include "ui/common/style.h"
#include "ui/common/toggle_indicator.h"

#include <QButtonGroup>
#include <QLabel>
#include <QStackedWidget>

namespace kx::ui {

using namespace style;

namespace {

// The toggle captions double as lookup keys: render() finds a toggle by comparing its text with
// these constants. They must stay distinct, and a new one needs its addToggle() call before
// render() uses it.
const QString kAutostart = QStringLiteral("开机启动软件");
const QString kServiceOnly = QStringLiteral("仅以服务方式运行（无任务栏图标）");
const QString kDpi = QStringLiteral("禁用DPI缩放");
const QString kStyledBoxes = QStringLiteral("美化信息提示框");
const QString kDock = QStringLiteral("详细信息窗口内置");
const QString kShareLan = QStringLiteral("局域网共享本地访问地址");
const QString kExit = QStringLiteral("退出软件");
const QString kTray = QStringLiteral("最小化到托盘");
const QString kZint = QStringLiteral("Zint");
const QString kJs = QStringLiteral("JavaScript");
// The order is tied to kPercents in pickOpacity(): entries 0 to 3 are its percentages, and entry 4
// leads to the custom input.
const QStringList kOpacityChoices = {QStringLiteral("100%"), QStringLiteral("95%"), QStringLiteral("90%"),
                                     QStringLiteral("85%"), QStringLiteral("自定义")};

QLabel* heading(QWidget* parent, const QString& text, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->setFont(uiFont(12, true));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextPrimary)));
  l->move(x, y);
  l->adjustSize();
  return l;
}

// The height is fixed at 20 and the label does not wrap, so w has to be wide enough for the whole
// text on one line.
QLabel* note(QWidget* parent, const QString& text, int x, int y, int w) {
  auto* l = new QLabel(text, parent);
  l->setFont(uiFont(9));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(css(kPlaceholder)));
  l->setGeometry(x, y, w, 20);
  return l;
}

}  // namespace

SettingsPage::SettingsPage(ini::IniFile* config, const ini::LocalSettings& initial, QWidget* parent)
    : QWidget(parent), config_(config), settings_(initial) {
  setObjectName(QStringLiteral("settingsPage"));
  const char* subCaptions[2] = {"本机设置", "界面设置"};
  for (int i = 0; i < 2; ++i) {
    auto* b = new FlatButton(QString::fromUtf8(subCaptions[i]), this);
    b->setVariant(FlatButton::Variant::Ghost);
    b->setCheckable(true);
    b->setFont(uiFont(11));
    b->setGeometry(40 + i * 130, 24, 110, 36);
    // Sub pages count from 1 and the loop from 0, so the second button (i = 1) sits at x = 170 and
    // selects sub page 2.
    connect(b, &QAbstractButton::clicked, this, [this, i] { selectSubPage(i + 1); });
    subButtons_[i] = b;
  }
  subMarker_ = new QWidget(this);
  subMarker_->setStyleSheet(QStringLiteral("background: %1; border-radius: 1px;").arg(css(kAccent)));
  subMarker_->setFixedSize(82, 2);
  auto* rule = new QWidget(this);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(css(kFrame)));
  rule->setGeometry(40, 64, 935, 1);
  stack_ = new QStackedWidget(this);
  stack_->setGeometry(40, 80, 935, 600);
  // The order of insertion sets the stack index: selectSubPage() shows index sub - 1. The stack
  // becomes the parent of both widgets, which are created without one.
  stack_->addWidget(buildLocal());
  stack_->addWidget(buildAppearance());
  selectSubPage(1);
  render();
}

// The parent widget owns the toggle; toggles_ keeps a plain pointer so that toggle() can find it
// by caption. Callers with a longer caption widen it afterwards.
ToggleIndicator* SettingsPage::addToggle(QWidget* parent, const QString& caption, int x, int y) {
  auto* t = new ToggleIndicator(caption, parent);
  t->setGeometry(x, y, 200, 30);
  toggles_.push_back(t);
  return t;
}

QWidget* SettingsPage::buildLocal() {
  auto* w = new QWidget;
  heading(w, QStringLiteral("常规"), 0, 8);
  // The lambda drops the checked state that clicked carries, so the setter gets nullopt and
  // inverts settings_. render() calls setChecked(), which does not emit clicked, so redrawing
  // never runs a setter again.
  connect(addToggle(w, kAutostart, 0, 48), &QAbstractButton::clicked, this, [this] { setAutostart(); });
  auto* serviceOnly = addToggle(w, kServiceOnly, 220, 48);
  serviceOnly->setFixedWidth(340);
  connect(serviceOnly, &QAbstractButton::clicked, this, [this] { setServiceOnly(); });
  connect(addToggle(w, kDpi, 580, 48), &QAbstractButton::clicked, this, [this] { setDisableDpiScaling(); });
  connect(addToggle(w, kStyledBoxes, 0, 88), &QAbstractButton::clicked, this, [this] { setStyledBoxes(); });
  connect(addToggle(w, kDock, 220, 88), &QAbstractButton::clicked, this, [this] { setDockDetailWindow(); });
  note(w, QStringLiteral("禁用DPI缩放在下次启动时生效"), 580, 94, 300);

  heading(w, QStringLiteral("点击关闭"), 0, 140);
  // This toggle and the next act as one choice: both set the same enum, and render() derives both
  // states from it. Clicking the one that is already on therefore leaves it on.
  connect(addToggle(w, kExit, 0, 180), &QAbstractButton::clicked, this, [this] { setCloseAction(ini::CloseAction::Exit); });
  connect(addToggle(w, kTray, 220, 180), &QAbstractButton::clicked, this,
          [this] { setCloseAction(ini::CloseAction::HideToTray); });

  heading(w, QStringLiteral("二维码"), 0, 232);
  connect(addToggle(w, kZint, 0, 272), &QAbstractButton::clicked, this, [this] { setQrRenderer(ini::QrRenderer::Zint); });
  connect(addToggle(w, kJs, 220, 272), &QAbstractButton::clicked, this, [this] { setQrRenderer(ini::QrRenderer::Js); });

  heading(w, QStringLiteral("服务"), 0, 324);
  tunnelVersion_ = new QLabel(w);
  tunnelVersion_->setObjectName(QStringLiteral("tunnelVersion"));
  tunnelVersion_->setFont(uiFont(10));
  tunnelVersion_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
  tunnelVersion_->setGeometry(0, 360, 600, 22);
  tunnelStatus_ = new QLabel(w);
  tunnelStatus_->setObjectName(QStringLiteral("tunnelStatus"));
  tunnelStatus_->setFont(uiFont(10));
  tunnelStatus_->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextPrimary)));
  tunnelStatus_->setGeometry(0, 384, 600, 22);
  // Starting texts, shown until someone outside supplies the real lines.
  setTunnelVersionLine(QStringLiteral("服务进程状态（q7tunnel ）"));
  setTunnelStatus({});
  const char* captions[2] = {"重启服务进程", "清除并且重新登录绑定"};
  for (int i = 0; i < 2; ++i) {
    auto* b = new FlatButton(QString::fromUtf8(captions[i]), w);
    b->setGeometry(i * 220, 420, i == 0 ? 150 : 200, 34);
    buttons_.push_back(b);
  }
  // The indexes hold because buildLocal() runs before buildAppearance(), which appends its copy
  // button as the third entry.
  connect(buttons_[0], &QAbstractButton::clicked, this, &SettingsPage::restartServiceClicked);
  connect(buttons_[1], &QAbstractButton::clicked, this, &SettingsPage::rebindClicked);

  heading(w, QStringLiteral("加入房间"), 0, 476);
  auto* shareLan = addToggle(w, kShareLan, 0, 516);
  shareLan->setFixedWidth(340);
  connect(shareLan, &QAbstractButton::clicked, this, [this] { setShareLocalAccess(); });
  note(w, QStringLiteral("开启后同一局域网的设备无需房间密码即可通过本机访问房间，下次加入房间时生效"), 0, 552, 700);
  return w;
}

QWidget* SettingsPage::buildAppearance() {
  auto* w = new QWidget;
  heading(w, QStringLiteral("不透明度"), 0, 8);
  // Builds one caption with its value button. The row lambda captures by reference because it is
  // used just within this function; the click handler inside outlives it and captures by value.
  auto row = [&](const QString& caption, int y, bool mainWindow) {
    auto* l = new QLabel(caption, w);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(css(kTextSecondary)));
    l->setGeometry(0, y, 120, 34);
    auto* b = new FlatButton(QStringLiteral("100%"), w);
    b->setObjectName(mainWindow ? QStringLiteral("mainOpacity") : QStringLiteral("childOpacity"));
    b->setFont(figureFont(10));
    b->setGeometry(130, y, 110, 34);
    connect(b, &QAbstractButton::clicked, this, [this, b, caption, mainWindow] {
      // asker_ is read at the click, so it may be set after construction. Without one the button
      // does nothing.
      if (!asker_) return;
      asker_->choose(caption, kOpacityChoices, b, [this, mainWindow](int i) { pickOpacity(mainWindow, i); });
    });
    return b;
  };
  mainOpacity_ = row(QStringLiteral("主界面不透明度"), 48, true);
  childOpacity_ = row(QStringLiteral("子界面不透明度"), 96, false);
  note(w, QStringLiteral("子界面：房间编辑、登录、房间信息、个人信息、更多信息与服务器选择窗口"), 0, 140, 600);

  heading(w, QStringLiteral("帮助"), 0, 196);
  auto* copy = new FlatButton(QStringLiteral("复制"), w);
  copy->setGeometry(0, 236, 96, 34);
  buttons_.push_back(copy);
  note(w, QStringLiteral("复制售后 QQ 群号"), 110, 243, 300);
  connect(copy, &QAbstractButton::clicked, this, &SettingsPage::copyGroupClicked);
  return w;
}

void SettingsPage::selectSubPage(int sub) {
  if (sub != 1 && sub != 2) return;
  sub_ = sub;
  // A click on a checkable button flips it by itself, so clicking the current sub page would
  // uncheck it. Setting both states here puts that right.
  for (int i = 0; i < 2; ++i) subButtons_[i]->setChecked(i + 1 == sub);
  FlatButton* chosen = subButtons_[sub - 1];
  // The 82 px marker is centred under the 110 px button by the 14 px inset. With the button at y
  // 24 and height 36, bottom() is 59, so the marker starts at 61, just above the rule at 64.
  subMarker_->move(chosen->x() + 14, chosen->geometry().bottom() + 2);
  stack_->setCurrentIndex(sub - 1);
}

ToggleIndicator* SettingsPage::toggle(const QString& caption) const {
  for (auto* t : toggles_)
    if (t->text() == caption) return t;
  return nullptr;
}

// Searches the restart, rebind and copy buttons. The sub page and opacity buttons are not in
// buttons_, so their captions give nullptr.
FlatButton* SettingsPage::button(const QString& caption) const {
  for (auto* b : buttons_)
    if (b->text() == caption) return b;
  return nullptr;
}

QString SettingsPage::mainOpacityText() const { return mainOpacity_->text(); }
QString SettingsPage::childOpacityText() const { return childOpacity_->text(); }

void SettingsPage::render() {
  const auto& s = settings_;
  toggle(kAutostart)->setChecked(s.autostart);
  toggle(kServiceOnly)->setChecked(s.serviceOnly);
  toggle(kDpi)->setChecked(s.disableDpiScaling);
  toggle(kStyledBoxes)->setChecked(s.styledMessageBoxes);
  toggle(kDock)->setChecked(s.dockDetailWindow);
  toggle(kShareLan)->setChecked(s.shareLocalAccess);
  toggle(kExit)->setChecked(s.closeAction == ini::CloseAction::Exit);
  // Tested as "not Exit" rather than against HideToTray, so exactly one of the pair is on whatever
  // the enum holds. The QR pair below works the same way.
  toggle(kTray)->setChecked(s.closeAction != ini::CloseAction::Exit);
  toggle(kZint)->setChecked(s.qrRenderer == ini::QrRenderer::Zint);
  toggle(kJs)->setChecked(s.qrRenderer != ini::QrRenderer::Zint);
  mainOpacity_->setText(QStringLiteral("%1%").arg(s.mainOpacity));
  childOpacity_->setText(QStringLiteral("%1%").arg(s.childOpacity));
}

// Takes the result of an ini write and reports a failure. settings_ is not rolled back, so a value
// that could not be saved still applies and shows for this run.
void SettingsPage::write(bool ok) {
  if (!ok) emit messageRequested(QStringLiteral("设置保存失败，请检查运行目录是否可写"), QStringLiteral("提示"));
}

QString SettingsPage::tunnelStatusText() const { return tunnelStatus_->text(); }
QString SettingsPage::tunnelVersionText() const { return tunnelVersion_->text(); }

void SettingsPage::setTunnelStatus(const QString& status) {
  tunnelStatus_->setText(status.isEmpty() ? QStringLiteral("登录后显示隧道程序的运行状态") : status);
}

void SettingsPage::setTunnelVersionLine(const QString& line) { tunnelVersion_->setText(line); }

// Updates settings_ before calling setServiceOnly(false), whose off branch does not call back
// here, so the two setters cannot loop.
void SettingsPage::setAutostart(std::optional<bool> on) {
  settings_.autostart = on.value_or(!settings_.autostart);
  if (hooks_.clientAutostart) hooks_.clientAutostart(settings_.autostart);
  if (config_) write(ini::writeAutostart(*config_, settings_.autostart));
  // Autostart off also ends the service-only mode, which needs it.
  if (!settings_.autostart && settings_.serviceOnly) setServiceOnly(false);
  render();
}

// When switched on with autostart off, the calls run in this order: tunnel entry on, client entry
// on (inside setAutostart), client entry off. Both flags end up true in settings_ while just the
// tunnel entry remains registered.
void SettingsPage::setServiceOnly(std::optional<bool> on) {
  settings_.serviceOnly = on.value_or(!settings_.serviceOnly);
  if (hooks_.tunnelAutostart) hooks_.tunnelAutostart(settings_.serviceOnly);
  if (settings_.serviceOnly) {
    // "开机启动软件" stays shown as on while only the tunnel program starts with the session.
    if (!settings_.autostart) setAutostart(true);
    // Has to follow setAutostart(true), which registers the client's entry; in the reverse order
    // the client would start with the session too.
    if (hooks_.clientAutostart) hooks_.clientAutostart(false);
  }
  if (config_) write(ini::writeServiceOnly(*config_, settings_.serviceOnly));
  render();
}

void SettingsPage::setDisableDpiScaling(std::optional<bool> on) {
  settings_.disableDpiScaling = on.value_or(!settings_.disableDpiScaling);
  if (config_) write(ini::writeDisableDpiScaling(*config_, settings_.disableDpiScaling));
  render();
}

void SettingsPage::setStyledBoxes(std::optional<bool> on) {
  settings_.styledMessageBoxes = on.value_or(!settings_.styledMessageBoxes);
  if (config_) write(ini::writeStyledMessageBoxes(*config_, settings_.styledMessageBoxes));
  render();
  // Sent after the save attempt and the redraw, and also when the save failed or the value was the
  // same as before.
  emit styledBoxesChanged(settings_.styledMessageBoxes);
}

void SettingsPage::setDockDetailWindow(std::optional<bool> on) {
  settings_.dockDetailWindow = on.value_or(!settings_.dockDetailWindow);
  if (config_) write(ini::writeDockDetailWindow(*config_, settings_.dockDetailWindow));
  render();
}

void SettingsPage::setShareLocalAccess(std::optional<bool> on) {
  settings_.shareLocalAccess = on.value_or(!settings_.shareLocalAccess);
  if (config_) write(ini::writeShareLocalAccess(*config_, settings_.shareLocalAccess));
  render();
  emit shareLocalAccessChanged(settings_.shareLocalAccess);
}

void SettingsPage::setCloseAction(ini::CloseAction a) {
  settings_.closeAction = a;
  if (config_) write(ini::writeCloseAction(*config_, a));
  render();
}

void SettingsPage::setQrRenderer(ini::QrRenderer r) {
  settings_.qrRenderer = r;
  if (config_) write(ini::writeQrRenderer(*config_, r));
  render();
}

// The parameter hides the member function write(), hence this->write below. With write false the
// value reaches settings_, the button and the signal, but not the file.
void SettingsPage::setMainOpacity(int percent, bool write) {
  // Both limits are allowed: 70 and 100 pass, while 69 and 101 are dropped without a message.
  if (percent < 70 || percent > 100) return;
  settings_.mainOpacity = percent;
  if (write && config_) this->write(ini::writeMainOpacity(*config_, percent));
  render();
  emit mainOpacityChanged(percent);
}

void SettingsPage::setChildOpacity(int percent, bool write) {
  if (percent < 70 || percent > 100) return;
  settings_.childOpacity = percent;
  if (write && config_) this->write(ini::writeChildOpacity(*config_, percent));
  render();
  emit childOpacityChanged(percent);
}

// Index 2, for example, applies and stores 90. An index outside 0 to 4 changes nothing.
void SettingsPage::pickOpacity(bool mainWindow, int index) {
  static const int kPercents[] = {100, 95, 90, 85};
  auto apply = [this, mainWindow](int p) { mainWindow ? setMainOpacity(p, true) : setChildOpacity(p, true); };
  if (index >= 0 && index < 4) {
    apply(kPercents[index]);
    return;
  }
  if (index != 4) return;
  // Choosing custom first applies and stores 100, so that is the value left standing if the form
  // is cancelled or no asker is set.
  apply(100);
  if (asker_) asker_->askCustomOpacity(mainWindow);
}

// A refused text leaves the current opacity as it was and sends the parser's own message. An
// accepted one goes through the same setters as the fixed choices, including their range check.
void SettingsPage::applyCustomOpacity(bool mainWindow, const QString& text) {
  const ini::OpacityInput in = ini::parseOpacity(text.toStdString());
  if (!in.ok()) {
    emit messageRequested(QString::fromStdString(in.error), QStringLiteral("提示"));
    return;
  }
  mainWindow ? setMainOpacity(in.percent, true) : setChildOpacity(in.percent, true);
}

}  // namespace kx::ui
