#pragma once
// The client core of one run without windows: the start-up steps that create the long-lived
// objects and threads, and the one shutdown routine. The desktop and kavrix-cli both own one.
#include "client/account/account_monitor.h"
#include "client/account/personal_centre.h"
#include "client/account/identity_flow.h"
#include "client/account/site_messages.h"
#include "client/account/profile.h"
#include "client/account/records.h"
#include "client/account/shop.h"
#include "client/app/choice_popup_model.h"
#include "client/app/context.h"
#include "client/app/form_dispatch.h"
#include "client/link/dispatcher.h"
#include "client/link/terminal_client.h"
#include "client/link/terminal_queue.h"
#include "client/login/login_flow.h"
#include "client/p2p/join_flow.h"
#include "client/rooms/hosted_rooms.h"
#include "client/rooms/tunnel_control.h"
#include "client/update/updater.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace kx::client {

struct ClientAppOptions {
  /// Terminal server port (the service's default 2333).
  std::uint16_t terminalPort = 2333;
  Resolver resolve;  ///< default: the system resolver
  std::function<std::string(const std::string&)> latency;  ///< default: ICMP echo
  /// Whether this run keeps the tunnel program alive (the watchdog of the account monitor). The
  /// desktop says yes; kavrix-cli and tests say no, so a command that exits leaves none behind.
  bool manageTunnel = false;
  /// Where the client's own copy of q7tunnel lies (default: the running program's folder).
  std::filesystem::path installDir;
  std::filesystem::path clientExe;
  /// Probes and fetches of the room features; empty members take the real ones.
  RoomProbes roomProbes;
  /// The wall clock of the room rules (the 10-second operation limit); default: the system clock.
  WallClock roomClock;
  /// Clocks, ports and pass pacing of a P2P visit; empty members take the real ones.
  JoinEnv join;
  /// Whether the account monitor and the room monitors run (tests drive passes themselves).
  bool monitors = true;
  /// Whether an update the service offers is taken here. kavrix-cli's commands other than
  /// `update` say no: they only tell of it, and never replace a program in the middle of a script.
  bool takeUpdates = true;
  /// The self-update: the desktop replaces itself (true); kavrix-cli replaces the desktop
  /// program beside it. Its other hooks (shutdown, downloads) are set by the owner.
  Updater::Env update;
};

class ClientApp {
public:
  /// Start-up (without windows): terminal queue, device code, terminal client, logged-out
  /// state. Nothing connects before start().
  ClientApp(ClientContext& ctx, ClientAppOptions options = {});
  ~ClientApp();
  ClientApp(const ClientApp&) = delete;
  ClientApp& operator=(const ClientApp&) = delete;

  /// Starts the reconnect and heartbeat threads; the first pass connects at once.
  void start();

  struct CloseOptions {
    /// Whether the tunnel program is ended; the desktop passes !serviceOnly.
    bool stopTunnel = true;
  };
  /// 其他程序集.关闭程序: ends the tunnel program (by option), logs out, sets the closing flag and
  /// joins every worker thread. Safe to call twice.
  void close(CloseOptions options);

  ClientContext& context() { return ctx_; }
  TerminalClient& link() { return *link_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  LoginFlow& login() { return *login_; }
  StateCell<AccountView>& account() { return account_; }
  /// The shared choice popup and form window the windows draw.
  ChoicePopupModel& popup() { return popup_; }
  FormModel& form() { return form_; }
  /// Rooms, servers, templates, devices: the room list, editor, information window, actions.
  HostedRooms& rooms() { return *rooms_; }
  AccountMonitor& accountMonitor() { return *monitor_; }
  /// The tunnel program's control; nullptr unless the options asked for it.
  TunnelControl* tunnel() { return tunnel_.get(); }
  /// Visiting a room by P2P: the join page, the room page and the room log.
  JoinFlow& join() { return *join_; }
  /// 更新程序集: update offers, download, digest check and swap.
  Updater& updater() { return *updater_; }
  /// The personal information window: its page, place and the panels' buttons.
  PersonalCentre& personal() { return *personal_; }
  /// The plan shop, payment page and card pack; the consumption, traffic and redemption records.
  PlanShop& shop() { return *shop_; }
  AccountRecords& records() { return *records_; }
  /// Site messages: the home page's list and the message view.
  SiteMessages& messages() { return *messages_; }
  /// Identity verification: the login window's form and face-check pages.
  IdentityFlow& identity() { return *identity_; }

private:
  /// get_user_info with a pending crash dump; a dump too big to send is kept and the user told.
  void requestProfile();
  ClientContext& ctx_;
  Dispatcher dispatcher_;
  StateCell<AccountView> account_;
  std::unique_ptr<TerminalQueue> queue_;
  std::unique_ptr<TerminalClient> link_;
  std::unique_ptr<LoginFlow> login_;
  ChoicePopupModel popup_;
  FormModel form_;
  std::unique_ptr<HostedRooms> rooms_;
  std::unique_ptr<TunnelControl> tunnel_;
  std::unique_ptr<AccountMonitor> monitor_;
  std::unique_ptr<JoinFlow> join_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<PersonalCentre> personal_;
  std::unique_ptr<PlanShop> shop_;
  std::unique_ptr<AccountRecords> records_;
  std::unique_ptr<SiteMessages> messages_;
  std::unique_ptr<IdentityFlow> identity_;
  bool monitors_ = true;
  std::atomic<bool> wasLoggedIn_{false};
  std::atomic<std::uint64_t> seenLogins_{0};
  std::atomic<std::int64_t> lastRefresh_{0};  ///< steady-clock ticks of the last profile refresh
  bool closed_ = false;
};

}  // namespace kx::client
