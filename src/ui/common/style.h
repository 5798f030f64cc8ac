#pragma once
// The shared look of every window: palette, fonts and the style sheet pieces the widgets reuse.
#include <QColor>
#include <QFont>
#include <QString>

namespace kx::ui::style {

inline const QColor kWindowBg{24, 26, 33};
inline const QColor kPanelBg{35, 37, 44};
inline const QColor kRaised{45, 47, 55};
inline const QColor kFrame{58, 60, 66};
inline const QColor kAccent{250, 200, 101};
inline const QColor kAccentCard{255, 206, 102};
inline const QColor kTextPrimary{255, 255, 255};
inline const QColor kTextSecondary{192, 192, 192};
inline const QColor kPlaceholder{128, 128, 128};
inline const QColor kNoticeGreen{69, 185, 124};
inline const QColor kNoticeRed{196, 66, 52};
inline const QColor kNoticeOrange{250, 167, 85};
inline const QColor kDangerText{247, 126, 111};
inline const QColor kCalmText{83, 193, 116};

inline constexpr int kWindowRadius = 6;
inline constexpr int kControlRadius = 4;
inline constexpr int kShadow = 10;  ///< margin around a frameless window taken by its shadow

/// "HarmonyOS Sans SC" when installed, else "Noto Sans CJK SC".
QString uiFamily();
/// A face with equal-width digits for figures that update in place.
QString figureFamily();
/// UI font in points (body 9-10, headings 12-14).
QFont uiFont(qreal points = 10, bool bold = false);
QFont figureFont(qreal points = 10);

/// "rgb(r, g, b)" for style sheets.
QString css(const QColor& c);
/// The look of a row list (process picker, access lists, online P2P list) with rows `rowHeight` high.
QString listStyle(int rowHeight = 36);
/// c lightened (factor > 100) or darkened (< 100), as hover and pressed states use.
QColor shade(const QColor& c, int factor);

/// Sets the application font and a dark palette; call once after QApplication exists.
void applyApplicationStyle();

}  // namespace kx::ui::style
