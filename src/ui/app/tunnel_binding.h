#pragma once
// The tunnel program's control → the settings page: its status and version lines, the
// "重启服务进程" button and the autostart entries behind the two service switches.
#include "client/rooms/tunnel_control.h"

namespace kx::ui {

class SettingsPage;

/// Observers fire on worker threads (the account monitor); each render is queued to the page's
/// thread. Also applies the stored switches once, as start-up reads them: 开机自启 not "真"
/// removes the client's entry, 服务运行 not "真" removes the tunnel program's entry, and a stored
/// 服务运行 "真" keeps the tunnel program's entry in place. page and tunnel must outlive the
/// binding's use (they live until the client ends).
void bindTunnel(SettingsPage& page, client::TunnelControl& tunnel);

}  // namespace kx::ui
