/*
 * Builds each icon as an SVG string and renders it into a pixmap. body() supplies the shapes for
 * an icon, pixmap() wraps them in an svg element that carries the colour and line style, and
 * icon() pairs two such pixmaps for the unchecked and checked states. The shapes name neither fill
 * nor stroke colour, so they inherit both from the wrapper. Nothing is cached here: each call
 * parses and renders again.
 */
#include "ui/common/icons.h"

#include "ui/common/style.h"

#include <QPainter>
#include <QSvgRenderer>

namespace kx::ui::icons {

namespace {

// 24 × 24 view box, 1.5 px strokes with round ends; STROKE is replaced by the colour.
const char* body(Icon icon) {
  switch (icon) {
    case Icon::Rooms:
      return R"(<path d="M4 10.5 12 4l8 6.5V20H4z"/><path d="M10 20v-5h4v5"/>)";
    case Icon::Join:
      return R"(<circle cx="12" cy="12" r="8"/><path d="M12 8v8M8 12h8"/>)";
    case Icon::Messages:
      return R"(<rect x="3.5" y="5.5" width="17" height="13" rx="2"/><path d="m4 7 8 6 8-6"/>)";
    case Icon::Settings:
      return R"(<circle cx="12" cy="12" r="3"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>)";
    // With a radius of 0.8 and a 1.5 stroke, the small circle's line runs from 0.05 to 1.55 around
    // its centre, so it reads as a solid dot although nothing is filled.
    case Icon::Status:
      return R"(<path d="M3 9.5a13 13 0 0 1 18 0M6 13a8.5 8.5 0 0 1 12 0M9 16.5a4 4 0 0 1 6 0"/><circle cx="12" cy="19.5" r="0.8"/>)";
    case Icon::Account:
      return R"(<circle cx="12" cy="8.5" r="3.5"/><path d="M5 20a7 7 0 0 1 14 0"/>)";
    case Icon::Plan:
      return R"(<path d="M12 3.5 14.6 9l5.9.6-4.4 4 1.3 5.9L12 16.5l-5.4 3 1.3-5.9-4.4-4L9.4 9z"/>)";
    case Icon::Version:
      return R"(<path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19.5h14"/>)";
    case Icon::Logo:
      return R"(<rect x="3.5" y="3.5" width="17" height="17" rx="4"/><path d="M8.5 8v8M8.5 12l6-4M10.5 10.7 15.5 16"/>)";
    // The same drawing as Logo, kept as a separate string: a change to one has to be repeated in
    // the other for them to stay alike.
    case Icon::TrayOn:
      return R"(<rect x="3.5" y="3.5" width="17" height="17" rx="4"/><path d="M8.5 8v8M8.5 12l6-4M10.5 10.7 15.5 16"/>)";
    case Icon::TrayOff:
      // Crossed out, so the state reads without colour.
      return R"(<rect x="3.5" y="3.5" width="17" height="17" rx="4" stroke-dasharray="3 2.5"/><path d="M5 19 19 5"/>)";
    case Icon::Plus:
      return R"(<path d="M12 5v14M5 12h14"/>)";
    case Icon::Pin:
      return R"(<path d="M9 4h6l-1 6 3 3H7l3-3z"/><path d="M12 13v7"/>)";
    // Ticked and Unticked share the same circle, so switching between them does not shift the
    // ring.
    case Icon::Ticked:
      return R"(<circle cx="12" cy="12" r="8.5"/><path d="m8 12.2 2.8 2.8L16 9.6"/>)";
    case Icon::Unticked:
      return R"(<circle cx="12" cy="12" r="8.5"/>)";
    case Icon::Previous:
      return R"(<path d="m14.5 6-6 6 6 6"/>)";
    case Icon::Next:
      return R"(<path d="m9.5 6 6 6-6 6"/>)";
    case Icon::Device:
      return R"(<rect x="3.5" y="5" width="17" height="11" rx="1.5"/><path d="M9 20h6M12 16v4"/>)";
    case Icon::Copy:
      return R"(<rect x="8.5" y="8.5" width="11" height="11" rx="2"/><path d="M15.5 8.5V6a1.5 1.5 0 0 0-1.5-1.5H6A1.5 1.5 0 0 0 4.5 6v8A1.5 1.5 0 0 0 6 15.5h2.5"/>)";
  }
  // Reached by a value outside the enum; the pixmap then stays transparent. Leaving out a default
  // case lets compilers warn about an icon without a drawing.
  return "";
}

}  // namespace

QPixmap pixmap(Icon icon, int size, const QColor& colour) {
  // colour.name() gives "#rrggbb", such as "#fac865" for the accent, so an alpha in the colour is
  // dropped. The two-argument arg() fills both places in one pass and does not search the inserted
  // text for markers.
  const QByteArray svg = QStringLiteral(
                             "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='%1' "
                             "stroke-width='1.5' stroke-linecap='round' stroke-linejoin='round'>%2</svg>")
                             .arg(colour.name(), QString::fromLatin1(body(icon)))
                             .toUtf8();
  QSvgRenderer renderer(svg);
  QPixmap pm(size * 2, size * 2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  renderer.render(&p);
  p.end();
  pm.setDevicePixelRatio(2);
  return pm;
}

QIcon icon(Icon which, int size) {
  QIcon ic;
  // Qt picks the On pixmap for a checked button or action, and derives the disabled look from the
  // Normal one.
  ic.addPixmap(pixmap(which, size, style::kTextSecondary), QIcon::Normal, QIcon::Off);
  ic.addPixmap(pixmap(which, size, style::kAccent), QIcon::Normal, QIcon::On);
  return ic;
}

}  // namespace kx::ui::icons
