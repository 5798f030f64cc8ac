/*
 * Joins the settings page and the tunnel control in both directions: view changes are queued to
 * the page as text, and the page's service hooks and restart button call the tunnel.
 */
#include "ui/app/tunnel_binding.h"

#include "ui/app/settings_page.h"

#include <QPointer>

namespace kx::ui {

void bindTunnel(SettingsPage& page, client::TunnelControl& tunnel) {
  QPointer<SettingsPage> guard(&page);
  auto render = [guard](const client::TunnelView& v) {
    if (!guard) return;
    QMetaObject::invokeMethod(
        guard.data(),
        [guard, status = QString::fromStdString(v.status), version = QString::fromStdString(v.versionLine)] {
          if (!guard) return;
          guard->setTunnelStatus(status);
          guard->setTunnelVersionLine(version);
        },
        Qt::QueuedConnection);
  };
  tunnel.view().subscribe(render);
  // Draws the current state once, since subscribing alone is not relied on to deliver it.
  render(tunnel.view().get());

  ServiceHooks hooks;
  hooks.clientAutostart = [&tunnel](bool on) { tunnel.setClientAutostart(on); };
  hooks.tunnelAutostart = [&tunnel](bool on) { tunnel.setServiceOnly(on, true); };
  page.setServiceHooks(std::move(hooks));
  QObject::connect(&page, &SettingsPage::restartServiceClicked, &page, [&tunnel] { tunnel.restartProgram(); });

  // 其他程序集.读取本地设置, the two service switches: only an "off" has an effect to apply.
  const ini::LocalSettings stored = page.settings();
  // The hooks must be in place by now, as the setters act through them. Stored autostart off with
  // service-only on makes this call clear service-only in the page; the last branch therefore
  // reads the live settings and not the copy.
  if (!stored.autostart) page.setAutostart(false);
  if (!stored.serviceOnly) page.setServiceOnly(false);
  else if (page.settings().serviceOnly) tunnel.setServiceOnly(true, true);
}

}  // namespace kx::ui
