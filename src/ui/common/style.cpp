/*
 * Picks the fonts and builds the palette and style sheet text from the colours in the header. The
 * family lookups run once, on first use, and keep their answer for the life of the process. They
 * query the font database, so the application object has to exist before a font is asked for.
 */
#include "ui/common/style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>

namespace kx::ui::style {

QString uiFamily() {
  static const QString family = [] {
    const QStringList families = QFontDatabase::families();
    // Order is preference: the first installed name wins.
    for (const char* f : {"HarmonyOS Sans SC", "Noto Sans CJK SC"})
      if (families.contains(QString::fromLatin1(f))) return QString::fromLatin1(f);
    return QStringLiteral("Noto Sans CJK SC");  // fontconfig still substitutes a CJK face
  }();
  return family;
}

QString figureFamily() {
  static const QString family = [] {
    const QStringList families = QFontDatabase::families();
    for (const char* f : {"Noto Sans Mono CJK SC", "DejaVu Sans Mono"})
      if (families.contains(QString::fromLatin1(f))) return QString::fromLatin1(f);
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }();
  return family;
}

QFont uiFont(qreal points, bool bold) {
  QFont f(uiFamily());
  f.setPointSizeF(points);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

QFont figureFont(qreal points) {
  QFont f(figureFamily());
  f.setPointSizeF(points);
  // Steers Qt to another monospace face should the named family not match.
  f.setStyleHint(QFont::Monospace);
  return f;
}

// Alpha is not written, so a translucent colour comes out opaque.
QString css(const QColor& c) { return QStringLiteral("rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()); }

// Qt's darker() takes the inverse percentage: factor 80 becomes darker(125), which divides the
// brightness by 1.25. The factor must be above zero, as it is a divisor here.
QColor shade(const QColor& c, int factor) { return factor >= 100 ? c.lighter(factor) : c.darker(10000 / factor); }

void applyApplicationStyle() {
  QApplication::setFont(uiFont(10));
  // setColor without a group sets the active, inactive and disabled colours alike, so disabled
  // text is not greyed by this palette.
  QPalette p;
  p.setColor(QPalette::Window, kWindowBg);
  p.setColor(QPalette::WindowText, kTextPrimary);
  p.setColor(QPalette::Base, kPanelBg);
  p.setColor(QPalette::AlternateBase, kRaised);
  p.setColor(QPalette::Text, kTextPrimary);
  p.setColor(QPalette::PlaceholderText, kPlaceholder);
  p.setColor(QPalette::Button, kRaised);
  p.setColor(QPalette::ButtonText, kTextPrimary);
  p.setColor(QPalette::Highlight, kAccent);
  p.setColor(QPalette::HighlightedText, kWindowBg);
  p.setColor(QPalette::ToolTipBase, kRaised);
  p.setColor(QPalette::ToolTipText, kTextPrimary);
  QApplication::setPalette(p);
}

QString listStyle(int rowHeight) {
  return QStringLiteral("QTreeWidget { background: %1; color: %2; outline: 0; border-radius: %5px; }"
                        // Every state drawn by the sheet: a row left to the native style lost
                        // its padding, and the current cell drew a focus frame.
                        "QTreeWidget::item { height: %8px; padding-left: 8px; border: none; background: transparent; }"
                        "QTreeWidget::item:hover { background: %3; }"
                        "QTreeWidget::item:selected { background: %3; color: %4; }"
                        "QHeaderView::section { background: %1; color: %6; border: none;"
                        " border-bottom: 1px solid %7; padding: 8px; }")
      .arg(css(kPanelBg), css(kTextPrimary), css(kRaised), css(kAccent))
      .arg(kControlRadius)
      .arg(css(kTextSecondary), css(kFrame))
      .arg(rowHeight);
}

}  // namespace kx::ui::style
