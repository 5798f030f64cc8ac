#pragma once
// The client's line icons, drawn as SVG here so they stay sharp at any scale.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kx::ui::icons {

enum class Icon {
  Rooms, Join, Messages, Settings, Status, Account, Plan, Version, Logo, TrayOn, TrayOff,
  Plus, Pin, Ticked, Unticked, Previous, Next, Device, Copy
};

/// The icon in the given stroke colour at size × size pixels (device independent).
QPixmap pixmap(Icon icon, int size, const QColor& colour);
/// Normal state in the secondary text colour, checked/active state in the accent.
QIcon icon(Icon icon, int size = 18);

}  // namespace kx::ui::icons
