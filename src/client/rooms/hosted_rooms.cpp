/*
 * Owns the room features and connects them: the constructor registers a dispatcher handler per
 * reply type, routes popup choices to the editor or the page, and links the parts through
 * callbacks. A reply goes to the part that handles it and, for nearly all types, into notes_,
 * where a caller waiting for a request can find it by type. Login starts the three list requests,
 * whose replies come back through these handlers.
 */
#include "client/rooms/hosted_rooms.h"

namespace kx::client {

namespace {
// Completes the copy while env_ is being initialised, because the members built after it receive
// references to env_.
RoomsEnv completed(RoomsEnv env) {
  completeRoomsEnv(env);
  return env;
}
}  // namespace

// Members are built in the order the class declares them, so env_ and stores_ must stay declared
// ahead of the parts that refer to them. The handlers and callbacks below capture this, so the
// object must outlive their use.
HostedRooms::HostedRooms(RoomsEnv env, Dispatcher& dispatcher, ChoicePopupModel& popup, FormModel& form)
    : env_(completed(std::move(env))),
      actions_(env_, stores_),
      editor_(env_, stores_, popup),
      page_(env_, stores_, popup, form),
      info_(env_, stores_, actions_),
      devices_(env_, stores_, popup, form),
      lists_(env_, popup, form),
      console_(env_, stores_, popup, lists_) {
  dispatcher.on("get_nat_info", [this](const Reply& r) {
    // A failed reply keeps the previous room-list text. The counter below rises either way, and
    // only after the text is stored, so a waiter that sees it change finds the new text.
    if (r.ok()) stores_.setRoomListText(r.get("text"));
    ++roomReplies_;
    note(r);
  });
  dispatcher.on("get_server_info", [this](const Reply& r) {
    editor_.onServerList(r);
    ++serverReplies_;
    note(r);
  });
  dispatcher.on("get_template_info", [this](const Reply& r) { editor_.onTemplates(r); });
  dispatcher.on("save_nat_info", [this](const Reply& r) {
    editor_.onSaveReply(r);
    note(r);
  });
  dispatcher.on("remove_nat", [this](const Reply& r) {
    // Read before the parts handle the reply, so the fallback below uses the room that was shown
    // when it arrived.
    const std::string shown = info_.view().get().natId;
    actions_.onRemoveNat(r);
    // A reply without nat_id answers the room the information window shows.
    if (r.ok() && r.get("nat_id").empty() && !shown.empty()) stores_.removeRoom(shown);
    info_.onRemoveNat(r);
    if (r.ok()) page_.setSelectedCard(0);
    note(r);
  });
  dispatcher.on("change_nat", [this](const Reply& r) {
    actions_.onChangeNat(r);
    info_.onChangeNat(r);
    note(r);
  });
  dispatcher.on("restart_nat", [this](const Reply& r) {
    actions_.onRestartNat(r);
    note(r);
  });
  dispatcher.on("get_sn_info", [this](const Reply& r) {
    devices_.onReply(r);
    note(r);
  });
  dispatcher.on("remove_sn", [this](const Reply& r) {
    devices_.onRemoved(r);
    note(r);
    // Asked for only after the store entry is gone, and not quietly, so the devices page shows its
    // loading state until the new list comes.
    if (r.ok()) devices_.request(false);
  });
  // These replies change nothing in the store directly; a successful one fetches the list again, a
  // failed one is only noted.
  for (const char* type : {"save_sn", "kick_sn"}) {
    dispatcher.on(type, [this](const Reply& r) {
      note(r);
      if (r.ok()) devices_.request(false);
    });
  }

  dispatcher.on("get_fire_list", [this](const Reply& r) {
    // Noted last: whoever waits for the reply finds the list filled.
    lists_.onList(r);
    note(r);
  });
  for (const char* type : {"save_fire_list", "remove_fire_list"}) {
    dispatcher.on(type, [this](const Reply& r) {
      note(r);
      lists_.onChanged(r);
    });
  }
  dispatcher.on("apply_console_token", [this](const Reply& r) {
    note(r);
    console_.onApplyToken(r);
  });
  dispatcher.on("get_online_p2p_list", [this](const Reply& r) {
    note(r);
    console_.onP2pList(r);
  });
  dispatcher.on("close_online_p2p", [this](const Reply& r) {
    note(r);
    console_.onCloseP2p(r);
  });

  popup.setReceiver(ChoiceKind::Server, [this](const ChoiceRow& row) { editor_.pickServer(row); });
  popup.setReceiver(ChoiceKind::MoveDevice, [this](const ChoiceRow& row) { editor_.pickDevice(row); });
  popup.setReceiver(ChoiceKind::PickDevice, [this](const ChoiceRow& row) { page_.pickDevice(row); });

  // The text and the code are taken from a single snapshot of the page, so they describe the same
  // device.
  editor_.setSelectedDevice([this] {
    const auto v = page_.view().get();
    return std::pair{v.deviceSelectorText, v.selectedDevice};
  });
  info_.setOnCardFrames([this](int card) { page_.setSelectedCard(card); });
  info_.setOnEdit([this](const std::string& natId) { editor_.open(natId); });
  devices_.setLabels([this](const std::string& code, const std::string& selector, const std::string& settings) {
    page_.setDeviceLabels(code, selector, settings);
  });
}

// The body runs before any member is destroyed, so the console and the monitors are stopped while
// the stores, lists and environment they refer to still exist.
HostedRooms::~HostedRooms() {
  console_.join();
  page_.stopMonitors();
}

void HostedRooms::note(const Reply& r) {
  std::lock_guard lock(notesMtx_);
  // The first reply of a type creates its entry with count 0. Later ones raise the count and
  // overwrite every other field, so two failures and then a success read as count 3, ok true, with
  // only the last reply's texts.
  ReplyNote& n = notes_[r.type];
  ++n.count;
  n.ok = r.ok();
  n.natId = r.get("nat_id");
  n.msg = r.get("msg");
  n.text = r.get("text");
  n.sn = r.get("sn");
}

// Returns a copy made under the lock. A type not yet seen gives count 0, so a caller can remember
// the count before sending and wait for a higher one.
HostedRooms::ReplyNote HostedRooms::lastReply(const std::string& type) const {
  std::lock_guard lock(notesMtx_);
  auto it = notes_.find(type);
  return it == notes_.end() ? ReplyNote{} : it->second;
}

bool HostedRooms::requestRooms() { return env_.send(R"({"type":"get_nat_info"})", true); }
bool HostedRooms::requestServers() { return env_.send(R"({"type":"get_server_info"})", true); }

void HostedRooms::loggedIn() {
  // The pending text and the loading state are set before the requests go out; set afterwards,
  // they could overwrite a reply that came quickly.
  stores_.setRoomListText(std::string(kRoomListPending));
  page_.view().update([this](RoomsPageView& v) {
    v.loadingShown = true;
    v.selectedDevice = env_.deviceCode();
  });
  requestRooms();
  requestServers();
  devices_.request(true);
}

void HostedRooms::loggedOut() {
  stores_.setRoomListText({});
  // The console token belongs to the account that applied for it.
  console_.close();
}

}  // namespace kx::client
