/*
 * Keeps the page of room cards current with two background threads. The data loop parses the room
 * list, stores the records and redraws the visible cards about twice a second; the latency loop
 * probes the selected device's rooms and stores a status text, which the next data pass puts on
 * the cards. Page and device changes only record the new choice and show the loading sign, and the
 * data pass then does the drawing. The threads share the stores, the view and the page number with
 * the callers.
 */
#include "client/rooms/rooms_page.h"

#include "client/app/thread_name.h"
#include "core/text/text.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

namespace kx::client {

namespace {

// Accepts only text that is a number from first to last character. Empty text, "80a", " 80" and
// values too large for an int all give the fallback.
int toInt(std::string_view s, int fallback) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size()) ? v : fallback;
}

// Rounds up and never goes below 1, so an empty list still reads "1 / 1" and the page index stays
// valid.
int pagesFor(std::size_t rooms) {
  const int pages = static_cast<int>(rooms / kRoomsPerPage) + (rooms % kRoomsPerPage != 0 ? 1 : 0);
  return pages < 1 ? 1 : pages;
}

// Searches from the start after each removal, so a match formed by joining the two sides goes as
// well. The searched text must not be empty, or the loop would not end.
std::string removeAll(std::string text, std::string_view what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

/// Sleeps, waking early when stop is requested.
void sleepFor(std::stop_token st, std::chrono::milliseconds ms) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so only the time limit or a stop request ends the wait, not a
  // spurious wake-up.
  cv.wait_for(lock, st, ms, [] { return false; });
}

}  // namespace

RoomsPage::RoomsPage(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, FormModel& form)
    : env_(env), stores_(stores), popup_(popup), form_(form) {}

// Both loops use this object, so they have to be joined before its members are destroyed.
RoomsPage::~RoomsPage() { stopMonitors(); }

// Calling this while the threads run changes nothing. After stopMonitors() they are no longer
// joinable and can be started again.
void RoomsPage::startMonitors() {
  if (!data_.joinable()) data_ = std::jthread([this](std::stop_token st) { dataLoop(st); });
  if (!latency_.joinable()) latency_ = std::jthread([this](std::stop_token st) { latencyLoop(st); });
}

void RoomsPage::stopMonitors() {
  // Both stops are requested before the first join, so the threads wind down side by side. A pass
  // already under way is finished first.
  data_.request_stop();
  latency_.request_stop();
  if (data_.joinable()) data_.join();
  if (latency_.joinable()) latency_.join();
}

void RoomsPage::dataLoop(std::stop_token st) {
  nameThisThread("kx-room-data");
  while (!st.stop_requested() && !(env_.ctx && env_.ctx->isClosing())) {
    const auto start = std::chrono::steady_clock::now();
    dataPass();
    const auto spent = std::chrono::steady_clock::now() - start;
    // Counts the pass as part of the 500 ms: after 120 ms of work it sleeps 380 ms, and after a
    // longer pass the next begins at once.
    const auto rest = std::chrono::milliseconds(500) - std::chrono::duration_cast<std::chrono::milliseconds>(spent);
    if (rest.count() > 0) sleepFor(st, rest);
  }
}

void RoomsPage::latencyLoop(std::stop_token st) {
  nameThisThread("kx-room-latency");
  while (!st.stop_requested() && !(env_.ctx && env_.ctx->isClosing())) {
    latencyPass();
    // Unlike the data loop, this waits the full five seconds after each pass, however long the
    // probes took.
    sleepFor(st, std::chrono::milliseconds(5000));
  }
}

// The page number is limited twice, first by the whole list and then by the selected device's
// rooms, so it stays valid when rooms vanish or another device is picked. The cards are built
// outside the view update, which then only copies them in.
void RoomsPage::dataPass() {
  if (page_ <= 0) page_ = 1;
  const std::string listText = stores_.roomListText();
  const auto rooms = json::splitRecords(listText);
  const std::size_t n = rooms.size();
  if (page_ > pagesFor(n)) page_ = pagesFor(n);

  const std::string limit = env_.account().roomLimit;
  const auto now = env_.now();
  // Rooms of every device are stored, not just those on this page, because lookups by room id read
  // these records.
  for (const auto& o : rooms) stores_.storeRoom(roomFromJson(o), now);

  const std::string device = view_.get().selectedDevice;
  const auto mine = stores_.roomObjectsOfDevice(device);
  const int pages = pagesFor(mine.size());
  if (page_ > pages) page_ = pages;
  const int page = page_;

  std::array<RoomCardView, kRoomsPerPage> cards{};
  for (int k = 1; k <= kRoomsPerPage; ++k) {
    // Counts from 1 across pages: the first card of page 2 is kRoomsPerPage + 1, hence the minus
    // one when indexing.
    const std::size_t i = static_cast<std::size_t>((page - 1) * kRoomsPerPage + k);
    RoomCardView& c = cards[k - 1];
    // Slots past the end keep the empty card, which clears rooms that are gone.
    if (i > mine.size()) continue;
    const json::Json& o = mine[i - 1];
    auto s = [&](const char* key) { return json::str(o, key); };
    c.shown = true;
    c.protocol = s("protocol");
    c.nameLeft = c.protocol == "HTTPS" ? 83 : c.protocol == "HTTP" ? 75 : 67;
    c.name = s("nat_name");
    // For web rooms this field holds the domain, so it only needs the scheme in front.
    std::string pub = s("nat_port");
    if (c.protocol == "HTTP") pub = "http://" + pub;
    else if (c.protocol == "HTTPS") pub = "https://" + pub;
    c.address = s("n_ip") + ":" + s("n_port") + " - " + stores_.serverName(s("nat_server_id")) + " - " + pub;
    c.natId = s("nat_id");
    c.status = stores_.localStatus(c.natId);
  }

  view_.update([&](RoomsPageView& v) {
    v.quickCreateCaption = "快速创建房间 ( " + std::to_string(n) + " / " + limit + " )";
    v.roomCount = static_cast<int>(n);
    v.pageLabel = std::to_string(page) + " / " + std::to_string(pages);
    for (int k = 0; k < kRoomsPerPage; ++k) {
      // The selection belongs to setSelectedCard(). It is taken over from the current view inside
      // the update, so redrawing does not wipe it.
      cards[k].selected = v.cards[k].selected;
      v.cards[k] = cards[k];
    }
    // While the list is still the pending placeholder, the loading sign stays up.
    if (listText != kRoomListPending) v.loadingShown = false;
  });
}

// Checks the cheap stored states first and probes only a running room. A cluster tries each member
// in turn: of three members, one answering, one silent and one without an address give "在线 1 / 3
// 台，异常 1 台". A silent member lowers the online count but is not counted as abnormal.
std::string RoomsPage::roomStatus(const RoomRecord& room) const {
  // A held room is switched on but serves nobody; "待启动" would send its owner to the switch.
  if (room.status == kRoomOutOfTraffic) return room.status;
  if (room.status != "正常") return "待启动";
  const auto server = stores_.server(room.serverId);
  const auto members = server ? server->memberIds() : std::vector<std::string>{};
  if (!members.empty()) {
    int online = 0, abnormal = 0;
    for (const auto& id : members) {
      const auto member = stores_.server(id);
      if (!member || member->address.empty() || room.publicPort.empty()) {
        ++abnormal;
        continue;
      }
      if (env_.probes.member(member->address, toInt(room.publicPort, 0)) != "-1") ++online;
    }
    return "在线 " + std::to_string(online) + " / " + std::to_string(members.size()) + " 台，异常 " +
           std::to_string(abnormal) + " 台";
  }
  if (!server || server->address.empty() || room.publicPort.empty()) return "连接地址异常，无法监控";
  std::string ms;
  // Web rooms are probed by their domain, which publicPort holds, and the port is passed as 0.
  if (room.protocol == "HTTP" || room.protocol == "HTTPS")
    ms = env_.probes.room(room.protocol, room.publicPort, 0);
  else
    ms = env_.probes.room(room.protocol, server->address, toInt(room.publicPort, 0));
  return ms == "-1" || ms.empty() ? std::string("离线") : "在线，延迟 " + ms + " ms";
}

void RoomsPage::latencyPass() {
  // Nothing is probed unless homePage_ is 1; statuses stored earlier remain as they are.
  if (homePage_ != 1) return;
  const std::string device = view_.get().selectedDevice;
  for (const auto& o : stores_.roomObjectsOfDevice(device)) {
    const std::string id = json::str(o, "nat_id");
    const auto room = stores_.room(id);
    if (!room) continue;
    stores_.setLocalStatus(id, roomStatus(*room));
  }
}

void RoomsPage::showLoading() {
  view_.update([](RoomsPageView& v) { v.loadingShown = true; });
}

// Works from the page label on screen, and a result that is no number falls back to page 1. The
// next data pass limits the page to what exists.
void RoomsPage::prevPage() {
  page_ = toInt(text::decidePage(true, view_.get().pageLabel, false), 1);
  showLoading();
}

void RoomsPage::nextPage() {
  page_ = toInt(text::decidePage(false, view_.get().pageLabel, false), 1);
  showLoading();
}

void RoomsPage::askJumpPage(int x, int y) {
  form_.open("", std::string(kJumpRoomPageTitle), "当前页数：" + view_.get().pageLabel, "", x, y, "", false, "", false,
             "");
}

void RoomsPage::jumpPage(std::int64_t target) {
  // A text that is no page number leaves the page where it is.
  page_ = toInt(text::decidePage(false, view_.get().pageLabel, target <= 0, target > 0 ? target : 0), 1);
  showLoading();
}

void RoomsPage::openDeviceChooser(int x, int y) {
  // The popup opens at once rather than waiting for an answer to the device request.
  popup_.open(ChoiceKind::PickDevice, x, y);
  env_.send(R"({"type":"get_sn_info"})", true);
}

// Both loops read the selected device from the view, so their next pass follows the new choice.
// The page number is kept and cut down later if the device has fewer pages.
void RoomsPage::pickDevice(const ChoiceRow& row) {
  view_.update([&](RoomsPageView& v) {
    v.selectedDevice = row.key;
    v.deviceSelectorText = removeAll(row.text, "（本机）");
    v.loadingShown = true;
  });
}

void RoomsPage::setDeviceLabels(const std::string& selectedDevice, const std::string& selectorText,
                                const std::string& settingsText) {
  view_.update([&](RoomsPageView& v) {
    v.selectedDevice = selectedDevice;
    v.deviceSelectorText = selectorText;
    v.settingsDeviceText = settingsText;
  });
}

// Cards count from 1, so 0 matches none and clears every selection.
void RoomsPage::setSelectedCard(int card) {
  view_.update([&](RoomsPageView& v) {
    for (int k = 0; k < kRoomsPerPage; ++k) v.cards[k].selected = k + 1 == card;
  });
}

}  // namespace kx::client
