/*
 * Drives the console of one room: it gets an access token, then polls the room's edge over HTTP
 * and writes the results into a view. open() goes straight to secondStep() with a token that lasts
 * long enough, or asks for one and continues in onApplyToken(). secondStep() starts a thread that
 * runs poll(), whose calls go through call() to applyReply(). Page actions mostly send nothing
 * themselves: they leave a marker text or a connection ID in the view, and the next pass acts on
 * it. The view's roomId keeps a poll alive; emptying or changing it ends the loop and makes late
 * results drop out. The mutex covers the threads, the pending room and the replaceable callbacks.
 */
#include "client/rooms/console.h"

#include "client/account/profile.h"
#include "core/codec/codec.h"
#include "core/json/json.h"
#include "core/text/text.h"
#include "core/web/web.h"

#include <charconv>
#include <cmath>

namespace kx::client {

namespace {

// A log reply is Base64 of gzip; both are bounded so a hostile edge cannot exhaust memory.
constexpr std::size_t kMaxReplyBytes = 8u << 20;
constexpr std::size_t kMaxLogBytes = 8u << 20;
// The period chooser lists what the edge offers; a few dozen are more than any edge has.
constexpr std::size_t kMaxLogPeriods = 32;

// Reads the number at the start and ignores what follows: " 12 KB" gives 12. Text without a
// leading number, a plus sign in front or a value too large gives the fallback.
std::int64_t toInt(std::string_view s, std::int64_t fallback = 0) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() ? n : fallback;
}

std::string request(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Json j = json::Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return json::write(j);
}

std::string defaultPost(const std::string& url, const std::string& body, std::stop_token stop) {
  web::RequestOptions o;  // the web POST time-outs: 5 s each, 8 s to receive
  o.maxBodyBytes = kMaxReplyBytes;
  // The body carries the console token, so it is not sent on to another address that a reply might
  // name.
  o.followRedirects = false;
  o.stop = std::move(stop);
  web::Response r = web::request(web::Method::Post, url, body, o);
  // An empty string stands for every failure here; call() reports it as false.
  return r.ok ? std::move(r.body) : std::string();
}

/// The text after "加入时间：" up to the next "\r\n".
std::string joinTimeOf(std::string_view details) {
  // The label must match the one applyReply() writes into the details, otherwise the join time
  // comes out empty.
  const std::string_view key = "加入时间：";
  const std::size_t at = details.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + key.size();
  const std::size_t end = details.find("\r\n", from);
  return std::string(details.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace

// This text is shown to the user and is also the request for a log: poll() fetches when the view's
// log equals it, and the arriving log replaces it.
std::string consoleLogMarker(std::string_view minutes) { return "近 " + std::string(minutes) + " 分钟，日志获取中"; }

std::string consolePeriodText(std::string_view minutes, bool first) {
  return "近 " + std::string(minutes) + (first ? " 分钟数据，免费获取" : " 分钟数据，按量计费");
}

// Joins the digits of the whole text, so a period text made for "30" gives back "30". A text with
// two numbers would run them together.
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Turns a chooser row into the edge's URL by removing its online or offline suffix. A text with
// neither suffix was never tested and gives an empty URL, which call() refuses without sending.
std::string consoleUrl(std::string_view address, const std::function<std::string(const std::string&)>& resolve,
                       int port) {
  std::string host(address);
  bool tested = false;
  for (std::string_view tail : {"，在线", "，离线"}) {
    const std::size_t at = host.find(tail);
    if (at != std::string::npos) {
      host.erase(at, tail.size());
      tested = true;
    }
  }
  if (!tested || host.empty()) return {};
  const std::string ip = resolve ? resolve(host) : host;
  // A lookup without a result still gives a complete URL, so the call is attempted and its failure
  // is reported like that of an edge that does not answer.
  return "http://" + (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(port) + "/";
}

Console::Console(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, AccessLists& lists)
    : env_(env), stores_(stores), popup_(popup), lists_(lists), post_(defaultPost) {
  popup_.setReceiver(ChoiceKind::LogPeriod, [this](const ChoiceRow& row) { pickPeriod(row); });
  popup_.setReceiver(ChoiceKind::ConsoleAddress, [this](const ChoiceRow& row) { pickAddress(row); });
}

// The threads use this object's members, so they must have ended before those are destroyed.
Console::~Console() { join(); }

// An empty function restores the built-in request, so call() always has something to run.
void Console::setPost(Post p) {
  std::lock_guard lock(mtx_);
  post_ = p ? std::move(p) : Post(defaultPost);
}
void Console::setConfirm(Confirm c) {
  std::lock_guard lock(mtx_);
  confirm_ = std::move(c);
}
void Console::setClipboard(Clipboard c) {
  std::lock_guard lock(mtx_);
  clipboard_ = std::move(c);
}

// Returns the figures to their starting state and asks for the log again through the marker. The
// digits in kConsoleFreePeriod must be the marker's 5, or poll() would not recognise the request.
void Console::resetHealth(ConsoleView& v) const {
  v.connections = v.upSpeed = v.downSpeed = v.flow = v.runTime = "-";
  v.startTime.clear();
  v.log = consoleLogMarker("5");
  v.cost = std::string(kConsoleCostPrefix) + "0 KB";
  v.period = kConsoleFreePeriod;
}

void Console::open(const std::string& natId) {
  const RoomRecord r = stores_.room(natId).value_or(RoomRecord{});
  // Nothing of the room shown before stays on the pages; the previous thread sees its room go.
  view_.update([&](ConsoleView& v) {
    v = ConsoleView{};
    resetHealth(v);
    v.visible = true;
    v.statusShown = true;
  });
  bool fresh = false;
  if (!r.consoleToken.empty()) {
    // A token must have at least five minutes left to be reused: with four minutes a new one is
    // requested. An unreadable expiry time counts as not fresh.
    if (const auto expiry = parseLocalDateTime(r.consoleTokenTime))
      fresh = std::chrono::system_clock::from_time_t(*expiry) - env_.now() >= std::chrono::minutes(5);
  }
  {
    std::lock_guard lock(mtx_);
    // Names the room whose token is awaited, before the request goes out, so that onApplyToken()
    // can recognise even an immediate answer. It is empty when no token is needed.
    pendingRoom_ = fresh ? std::string() : natId;
    poller_.request_stop();
  }
  if (fresh) {
    secondStep(natId);
    return;
  }
  view_.update([](ConsoleView& v) {
    v.status = kConsoleApplying;
    v.title = kConsoleTitle;
  });
  // Without the link the request is never answered; say so instead of waiting for ever.
  if (!env_.send(request({{"type", "apply_console_token"}, {"nat_id", natId}}), false))
    view_.update([](ConsoleView& v) { v.status = kListFetchFailed; });
}

// The token is stored for its room even when the page has moved on. Only the awaited room's reply
// may change the page or start the polling.
void Console::onApplyToken(const Reply& r) {
  std::string natId = r.get("nat_id");
  bool pending = false;
  {
    std::lock_guard lock(mtx_);
    // A reply without a room ID is taken as the answer for the room being waited for.
    if (natId.empty()) natId = pendingRoom_;
    pending = !natId.empty() && natId == pendingRoom_;
    if (pending) pendingRoom_.clear();
  }
  if (!r.ok()) {
    // A failure for a room that is no longer awaited must not write its text over the page of a
    // newer one.
    if (!pending) return;
    const std::string text = r.get("text");
    view_.update([&](ConsoleView& v) { v.status = text.empty() ? std::string(kListFetchFailed) : text; });
    return;
  }
  if (natId.empty()) return;
  const std::string token = r.get("console_token"), timeout = r.get("timeout");
  stores_.updateRoom(natId, [&](RoomRecord& room) {
    room.consoleToken = token;
    room.consoleTokenTime = timeout;
  });
  // A token that arrives after the window was closed only waits for the next opening.
  if (pending && view_.get().visible) secondStep(natId);
}

// Prepares the page and starts a new polling thread. The roomId must be set before the thread
// starts, since poll() ends at once when it finds another room there.
void Console::secondStep(const std::string& natId) {
  view_.update([&](ConsoleView& v) {
    v.status = kConsoleInitialising;
    v.statusShown = true;
    v.roomId = natId;
  });
  switchPage(1);
  std::lock_guard lock(mtx_);
  // The previous thread ends on its own (a stop also ends a request in flight); it is joined
  // later, so a caller on the UI thread never waits for a latency test or a slow edge.
  poller_.request_stop();
  std::erase_if(retired_, [](Poller& p) {
    // Only threads that have set their flag are joined, so this join takes no noticeable time; the
    // others stay for a later opening or for join().
    if (!p.done->load()) return false;
    p.thread.join();
    return true;
  });
  // Assigning to a jthread that is still running would stop and join it here. Moving it to the
  // retired list first avoids that wait, and its own flag goes with it.
  if (poller_.joinable()) retired_.push_back({std::move(poller_), std::move(pollerDone_)});
  pollerDone_ = std::make_shared<std::atomic<bool>>(false);
  poller_ = std::jthread([this, natId, done = pollerDone_](std::stop_token stop) {
    // Sets the flag when the thread's function is left, whichever return ends it. The shared
    // pointer keeps the flag alive after pollerDone_ has been replaced.
    struct Mark {
      std::shared_ptr<std::atomic<bool>> done;
      ~Mark() { done->store(true); }
    } mark{done};
    // The latency tests run on this thread, not on the caller's. A newer opening may have taken
    // over the page by the time they finish, hence the room check in the update.
    const std::vector<std::string> list = addressesOf(natId);
    view_.update([&](ConsoleView& v) {
      if (v.roomId != natId) return;
      v.addresses = list;
      v.address = list.empty() ? std::string(kConsoleAddressBad) : list.front();
    });
    poll(natId, stop);
  });
}

// Lists the addresses the console can be reached at, each with its tested state. A server with
// members gives one row per member, others give a single row. The list is not empty in either
// case.
std::vector<std::string> Console::addressesOf(const std::string& natId) {
  const RoomRecord room = stores_.room(natId).value_or(RoomRecord{});
  const auto server = stores_.server(room.serverId);
  std::vector<std::string> out;
  const std::string bad(kConsoleAddressBad);
  const std::vector<std::string> members = server ? server->memberIds() : std::vector<std::string>{};
  const int port = static_cast<int>(toInt(room.publicPort));
  if (!members.empty()) {
    for (const auto& id : members) {
      const auto member = stores_.server(id);
      if (!member || member->address.empty() || room.publicPort.empty()) {
        // An unusable member still gets a row, so the rows stay in step with the member list.
        out.push_back(bad);
        continue;
      }
      const bool down = env_.probes.member(member->address, port) == "-1";
      out.push_back(member->address + (down ? "，离线" : "，在线"));
    }
    return out;
  }
  if (!server || server->address.empty() || room.publicPort.empty()) return {bad};
  const bool web = room.protocol == "HTTP" || room.protocol == "HTTPS";
  // For web rooms the public port text takes the place of the address and the port is 0; for other
  // protocols the server address and the numeric port are passed.
  const std::string ms = web ? env_.probes.room(room.protocol, room.publicPort, 0)
                             : env_.probes.room(room.protocol, server->address, port);
  return {server->address + (ms == "-1" ? "，离线" : "，在线")};
}

bool Console::pause(std::stop_token stop) {
  // The condition is never true, so this is a sleep of passPause_ that a stop request can cut
  // short.
  view_.waitFor([](const ConsoleView&) { return false; }, passPause_, stop);
  return !stop.stop_requested();
}

// Replaces the general text that applyReply() may have shown with one naming the call that failed,
// and empties roomId so that the console counts as ended.
void Console::failAndClose(const std::string& natId, std::string_view text) {
  view_.update([&](ConsoleView& v) {
    // Empty: the reply's own failure closed it just now; another room: a newer opening owns the page.
    if (!v.roomId.empty() && v.roomId != natId) return;
    v.status = text;
    v.statusShown = true;
    v.roomId.clear();
  });
}

// Gives the time from a local date and time until now, or "-" when the text cannot be read.
std::string Console::since(const std::string& dateTime) const {
  const auto t = parseLocalDateTime(dateTime);
  if (!t) return "-";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(env_.now() - std::chrono::system_clock::from_time_t(*t));
  return text::formatDuration(secs.count(), text::DurationForm::DaysPadded);
}

// Each pass checks the token, refreshes the figures, then serves a waiting log, connection page
// and disconnect request in that order. The loop ends on a stop, another room, an expired token or
// a failed fetch.
void Console::poll(const std::string& natId, std::stop_token stop) {
  auto alive = [&] { return !stop.stop_requested() && view_.get().roomId == natId; };
  while (alive()) {
    // Read from the store on each pass, so a renewed token counts from the next pass on.
    const RoomRecord room = stores_.room(natId).value_or(RoomRecord{});
    double minutes = 0;
    // Rounded to the nearest minute, which ends the console slightly before the expiry: 40 seconds
    // left give 1 and go on, 20 seconds give 0 and close the page. An unreadable expiry leaves 0
    // and closes it too.
    if (const auto expiry = parseLocalDateTime(room.consoleTokenTime))
      minutes = std::round(std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*expiry) - env_.now()).count() / 60.0);
    // An expired token counts as none left: the edge would refuse every call from now on.
    if (minutes <= 0) {
      view_.update([&](ConsoleView& v) {
        if (v.roomId != natId) return;
        v.visible = false;
        v.roomId.clear();
      });
      return;
    }
    ConsoleView v = view_.get();
    const std::string title = std::string(kConsoleTitle) + "，" + room.name;
    // The running time is worked out here from the stored start time, so it advances on each pass
    // without a request.
    const std::string runTime = v.startTime.empty() ? std::string("-") : since(v.startTime);
    view_.update([&](ConsoleView& w) {
      if (w.roomId != natId) return;
      w.title = title;
      w.runTime = runTime;
    });
    // Read again just before use, since the user may have chosen another address in the meantime.
    v = view_.get();
    const std::string url = consoleUrl(v.address, env_.probes.resolve, port_);

    const auto now = env_.steady();
    // The figures are fetched every five seconds, or at once while one is still pending, as after
    // an opening or a return to page 1.
    if (now - lastInfo_ >= std::chrono::milliseconds(5000) || v.anyFigurePending()) {
      lastInfo_ = now;
      if (!fetchInfo(url, stop)) {
        // A stopped request also returns false. It is no failure of the edge, so the page is left
        // to whoever caused the stop.
        if (!stop.stop_requested()) failAndClose(natId, kConsoleInfoFailed);
        return;
      }
    }
    // A request can take seconds, in which the console may be closed or turned to another room.
    // The check is therefore repeated after each step, and the view is read afresh.
    if (!alive()) return;
    v = view_.get();
    const std::string minute = digitsOf(v.period);
    // The minutes are taken from the shown period, so the marker matches only when period and log
    // were set for the same choice.
    if (v.log == consoleLogMarker(minute)) {
      if (!fetchLogs(url, minute, stop)) {
        if (!stop.stop_requested()) failAndClose(natId, kConsoleLogFailed);
        return;
      }
    }
    if (!alive()) return;
    v = view_.get();
    if (v.page == 2 && v.connStatusShown && v.connStatus == kConsoleFetching) {
      const std::size_t slash = v.pageIndicator.find(" / ");
      // The part before the separator is the wanted page: "3 / 7" requests page "3". Without a
      // separator the first page is requested.
      const std::string page = slash == std::string::npos ? std::string("1") : v.pageIndicator.substr(0, slash);
      if (!fetchConnections(url, page, stop)) {
        if (!stop.stop_requested()) failAndClose(natId, kConsoleConnFailed);
        return;
      }
    }
    if (!alive()) return;
    v = view_.get();
    std::string rest = v.disconnect;
    if (rest.starts_with(kBlackPrefix)) rest.erase(0, kBlackPrefix.size());
    // The prefix is removed only for this test; the request carries the full text, so the edge can
    // tell a blacklisting from a plain disconnect. An empty text or an ID of 0 sends nothing.
    if (toInt(rest) > 0) {
      const bool ok = sendDisconnect(url, v.disconnect, stop);
      if (stop.stop_requested()) return;
      view_.update([&](ConsoleView& w) {
        // An empty roomId is accepted because a failed reply empties it before this point; only
        // another room's page is left alone.
        if (!w.roomId.empty() && w.roomId != natId) return;
        if (!ok) {
          w.status = kConsoleDiscFailed;
          w.statusShown = true;
        }
        // Cleared after success and failure alike, otherwise the next pass would send the same
        // request again.
        w.disconnect.clear();
      });
    }
    if (!pause(stop)) return;
  }
}

// Posts one request with the room's token and passes the answer to applyReply(). False means that
// no usable answer came: no URL, a stop or an empty reply. An error reported by the edge returns
// true, since applyReply() has already shown it and emptied roomId; the caller then stops at its
// next check and the edge's text stays visible.
bool Console::call(const std::string& url, const std::string& type, const char* extraKey,
                   const std::string& extraValue, std::stop_token stop) {
  if (url.empty()) return false;
  const ConsoleView v = view_.get();
  const std::string token = stores_.room(v.roomId).value_or(RoomRecord{}).consoleToken;
  json::Json j = json::Json::object();
  j["type"] = type;
  j["token"] = token;
  j["nat_id"] = v.roomId;
  if (extraKey) j[extraKey] = extraValue;
  Post post;
  {
    std::lock_guard lock(mtx_);
    // Copied under the lock but called outside it. Holding the mutex during a slow request would
    // block open() and close(), which need it to ask for the stop.
    post = post_;
  }
  const std::string reply = post(url, json::write(j), stop);
  // A stopped call belongs to a console that was closed or reopened: its outcome is no one's.
  if (stop.stop_requested()) return false;
  applyReply(reply, v.roomId);
  return !reply.empty();
}

bool Console::fetchInfo(const std::string& url, std::stop_token stop) {
  return call(url, "get_console_info", nullptr, {}, std::move(stop));
}
bool Console::fetchLogs(const std::string& url, const std::string& minute, std::stop_token stop) {
  return call(url, "get_console_logs", "minute", minute, std::move(stop));
}
bool Console::fetchConnections(const std::string& url, const std::string& page, std::stop_token stop) {
  return call(url, "get_console_coninfo", "page", page, std::move(stop));
}
bool Console::sendDisconnect(const std::string& url, const std::string& conid, std::stop_token stop) {
  return call(url, "get_console_disc", "conid", conid, std::move(stop));
}

// Reads a reply in two layers: an outer object with the result, and inside it a data string that
// is JSON of its own. A failure in the outer layer ends the console with a text; unusable data
// only leaves the page as it is.
void Console::applyReply(const std::string& reply, const std::string& forRoom) {
  auto fail = [&](std::string_view text) {
    view_.update([&](ConsoleView& v) {
      if (!forRoom.empty() && v.roomId != forRoom) return;
      v.status = text;
      v.statusShown = true;
      v.roomId.clear();
    });
  };
  if (reply.empty()) return fail(kConsoleTimeout);
  const auto envelope = json::parse(reply);
  if (!envelope || !envelope->is_object()) return fail(kConsoleBadData);
  const std::string result = json::str(*envelope, "result");
  // A result other than "yes" is itself the message for the user.
  if (result != "yes") return fail(result.empty() ? kConsoleBadData : std::string_view(result));
  view_.update([](ConsoleView& v) { v.statusShown = false; });

  const auto data = json::parse(json::str(*envelope, "data"));
  if (!data || !data->is_object()) return;
  auto s = [&](const char* key) { return json::str(*data, key); };
  const std::string type = s("type");
  const std::string natId = s("nat_id");
  // The room ID inside the data must be the one shown, so a late answer cannot fill the page of
  // another room.
  if (natId.empty() || natId != view_.get().roomId) return;

  if (type == "get_console_info") {
    const std::string start = s("start_time");
    std::vector<std::string> periods;
    const std::string logtype = s("logtype");
    // Splits at the bars and skips empty parts: "5||30|" gives "5" and "30". The comparison
    // includes the end position, so a final bar leads to one last empty part and then the break.
    for (std::size_t from = 0; from <= logtype.size();) {
      const std::size_t bar = logtype.find('|', from);
      std::string m = logtype.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
      if (!m.empty() && periods.size() < kMaxLogPeriods) periods.push_back(std::move(m));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    const std::string runTime = start.empty() ? std::string("-") : since(start);
    view_.update([&](ConsoleView& v) {
      if (v.roomId != natId) return;
      v.connections = s("con_num");
      v.upSpeed = text::formatTraffic(s("up_speed"), 0) + "/s";
      v.downSpeed = text::formatTraffic(s("down_speed"), 0) + "/s";
      v.flow = text::formatTraffic(s("flow"), 0);
      if (v.startTime != start) v.startTime = start;
      v.runTime = runTime;
      v.logPeriods = std::move(periods);
    });
  } else if (type == "get_console_logs") {
    const std::string minute = s("minute");
    // The log is used only while the chosen period's text contains its minutes. The test is
    // repeated inside the update because the user may choose another period while the log is being
    // unpacked.
    if (view_.get().period.find(minute + " 分钟") == std::string::npos) return;
    std::string log;
    // A log that cannot be decoded or unpacked within the limit becomes empty and shows the no-log
    // text. That text also replaces the marker, so poll() does not keep asking.
    if (const auto packed = codec::base64Decode(s("log")))
      log = codec::gzipDecompress(*packed, kMaxLogBytes).value_or(std::string());
    const std::string cost = std::string(kConsoleCostPrefix) + text::formatTraffic(s("len"), 2);
    view_.update([&](ConsoleView& v) {
      if (v.roomId != natId || v.period.find(minute + " 分钟") == std::string::npos) return;
      v.log = log.empty() ? std::string(kConsoleNoLog) : log;
      v.cost = cost;
    });
  } else if (type == "get_console_coninfo") {
    const std::string page = s("page"), all = s("allpage");
    // A page or total that is zero or not a number means there are no connections; the old rows go
    // and the reason is shown.
    if (toInt(page) == 0 || toInt(all) == 0) {
      view_.update([&](ConsoleView& v) {
        if (v.roomId != natId) return;
        v.rows.clear();
        v.connStatus = kConsoleNoConnections;
        v.connStatusShown = true;
      });
      return;
    }
    std::vector<ConsoleConnection> rows;
    // The count comes from the edge, so it is capped at one page of rows; zero or a negative
    // number gives none.
    const std::int64_t num = std::min<std::int64_t>(toInt(s("num")), kConsoleRowsPerPage);
    for (std::int64_t n = 1; n <= num; ++n) {
      const std::string k = std::to_string(n);
      auto f = [&](const char* prefix) { return json::str(*data, prefix + k); };
      ConsoleConnection c;
      c.cid = f("cid_");
      const std::int64_t id = toInt(c.cid, -1);
      // Only the displayed ID is padded: "7" is shown as "07" and "12" stays. The raw cid is kept
      // for the disconnect request.
      c.id = id >= 0 && id <= 9 && c.cid.size() == 1 ? "0" + c.cid : c.cid;
      c.region = f("ccn_");
      c.ip = f("cip_");
      // The last label is left without a value on purpose: askDisconnect() and askBlacklist()
      // append the online time worked out at that moment.
      c.details = "物理位置：" + f("clocation_") + "\r\n上传流量：" + text::formatTraffic(f("cup_"), 0) +
                  "\r\n下载流量：" + text::formatTraffic(f("cdown_"), 0) + "\r\n加入时间：" + f("ctime_") +
                  "\r\n在线时长：";
      c.suspicious = c.region == "国外";
      rows.push_back(std::move(c));
    }
    view_.update([&](ConsoleView& v) {
      if (v.roomId != natId) return;
      v.pageIndicator = page + " / " + all;
      v.rows = std::move(rows);
      v.connStatusShown = false;
    });
  } else if (type == "get_console_disc") {
    view_.update([&](ConsoleView& v) {
      if (v.roomId != natId) return;
      // A successful disconnect makes the list out of date; this text has poll() fetch it again
      // while page 2 is shown.
      v.connStatus = kConsoleFetching;
      v.connStatusShown = true;
    });
  }
}

// Returns without waiting for the thread. The stop request ends a call in flight, the empty roomId
// makes its late results drop out, and the cleared pending room keeps a late token from starting
// the console again.
void Console::close() {
  {
    std::lock_guard lock(mtx_);
    pendingRoom_.clear();
    poller_.request_stop();
  }
  view_.update([](ConsoleView& v) {
    v.visible = false;
    v.roomId.clear();
  });
}

// The threads are moved out under the lock and joined after it is released. A polling thread takes
// the same mutex in call(), so joining it with the lock held could wait for ever.
void Console::join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mtx_);
    for (auto& p : retired_) threads.push_back(std::move(p.thread));
    retired_.clear();
    threads.push_back(std::move(poller_));
  }
  for (auto& t : threads) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

// Pages 1 and 2 only put their requests into the view for poll() to find. Page 3 is not served by
// the edge, so its list is requested over the link at once. Other page numbers are ignored.
void Console::switchPage(int page) {
  if (page < 1 || page > 3) return;
  view_.update([&](ConsoleView& v) {
    v.page = page;
    if (page == 1) {
      resetHealth(v);
      v.connStatusShown = false;
    } else if (page == 2) {
      v.pageIndicator = "1 / 1";
      v.connStatus = kConsoleFetching;
      v.connStatusShown = true;
    }
  });
  if (page == 3) requestP2pList();
}

// Steps within the indicator and keeps the total: "3 / 7" becomes "2 / 7". The fetching text is
// what makes poll() load the page. On page 1, or without a separator, nothing changes.
void Console::previousPage() {
  view_.update([](ConsoleView& v) {
    const std::size_t slash = v.pageIndicator.find(" / ");
    if (slash == std::string::npos) return;
    const std::int64_t page = toInt(v.pageIndicator.substr(0, slash), 1);
    const std::string last = v.pageIndicator.substr(slash + 3);
    if (page <= 1) return;
    v.pageIndicator = std::to_string(page - 1) + " / " + last;
    v.connStatus = kConsoleFetching;
    v.connStatusShown = true;
  });
}

void Console::nextPage() {
  view_.update([](ConsoleView& v) {
    const std::size_t slash = v.pageIndicator.find(" / ");
    if (slash == std::string::npos) return;
    const std::int64_t page = toInt(v.pageIndicator.substr(0, slash), 1);
    const std::string last = v.pageIndicator.substr(slash + 3);
    // The last page is the limit: "7 / 7" stays as it is. A total that is not a number counts as
    // 1.
    if (page >= toInt(last, 1)) return;
    v.pageIndicator = std::to_string(page + 1) + " / " + last;
    v.connStatus = kConsoleFetching;
    v.connStatusShown = true;
  });
}

void Console::openPeriodChooser(int x, int y) {
  const ConsoleView v = view_.get();
  std::vector<ChoiceRow> rows;
  // The position decides the wording: the first period offered by the edge is labelled as free,
  // the later ones as charged by volume.
  for (std::size_t i = 0; i < v.logPeriods.size(); ++i)
    rows.push_back({v.logPeriods[i], consolePeriodText(v.logPeriods[i], i == 0), {}});
  ChoicePopupModel::OpenOptions options;
  options.height = choicePopupHeight(rows.size());
  popup_.open(ChoiceKind::LogPeriod, x, y, options);
  popup_.setRows(std::move(rows));
}

// The key holds the bare minutes and the text holds what is shown. Both fields change in one
// update, so poll() cannot pair the new period with the old log.
void Console::pickPeriod(const ChoiceRow& row) {
  const std::string minute = digitsOf(row.key);
  if (minute.empty()) return;
  view_.update([&](ConsoleView& v) {
    v.period = row.text;
    v.log = consoleLogMarker(minute);
  });
}

// Accepts only a period the edge has offered, compared exactly, and then takes the same path as a
// click on its row.
bool Console::choosePeriod(const std::string& minute) {
  const ConsoleView v = view_.get();
  for (std::size_t i = 0; i < v.logPeriods.size(); ++i) {
    if (v.logPeriods[i] != minute) continue;
    pickPeriod({minute, consolePeriodText(minute, i == 0), {}});
    return true;
  }
  return false;
}

// Only stores the request; poll() sends it on a later pass. It takes a connection ID above 0, with
// or without kBlackPrefix.
void Console::requestDisconnect(const std::string& request) {
  view_.update([&](ConsoleView& v) { v.disconnect = request; });
}

void Console::openAddressChooser(int x, int y) {
  const ConsoleView v = view_.get();
  std::vector<ChoiceRow> rows;
  for (std::size_t i = 0; i < v.addresses.size(); ++i) rows.push_back({std::to_string(i + 1), v.addresses[i], {}});
  ChoicePopupModel::OpenOptions options;
  options.height = choicePopupHeight(rows.size());
  popup_.open(ChoiceKind::ConsoleAddress, x, y, options);
  popup_.setRows(std::move(rows));
}

void Console::pickAddress(const ChoiceRow& row) {
  if (row.text.empty()) return;
  // The address is changed before page 1 is reset, so the figures and the log requested by the
  // reset come from the newly chosen edge.
  view_.update([&](ConsoleView& v) { v.address = row.text; });
  switchPage(1);
}

void Console::askDisconnect(int row) {
  const ConsoleView v = view_.get();
  if (row < 0 || row >= static_cast<int>(v.rows.size())) return;
  const ConsoleConnection c = v.rows[static_cast<std::size_t>(row)];
  const std::string text = "确认断开这个连接吗？连接详情信息如下：\r\n\r\n连接 ID：" + c.id + "\r\n" + c.details +
                           since(joinTimeOf(c.details));
  Confirm confirm;
  {
    std::lock_guard lock(mtx_);
    confirm = confirm_;
  }
  if (!confirm) return;
  // The answer may come much later, when the console shows another room. The room and the ID are
  // kept from the moment of asking, and the request is stored only if that room is still shown.
  const std::string natId = v.roomId;
  confirm(text, [this, natId, cid = c.cid](bool ok) {
    if (!ok) return;
    view_.update([&](ConsoleView& w) {
      if (w.roomId == natId) w.disconnect = cid;
    });
  });
}

// Works like askDisconnect(), but a yes has two effects: the IP is saved in the room's blacklist
// through the service, and the connection is ended through the edge. A room with firewallMode "2"
// gets a message and is not asked.
void Console::askBlacklist(int row) {
  const ConsoleView v = view_.get();
  if (row < 0 || row >= static_cast<int>(v.rows.size())) return;
  if (stores_.room(v.roomId).value_or(RoomRecord{}).firewallMode == "2") {
    if (env_.ctx) env_.ctx->ui().messageBox(std::string(kWhiteListNoBlacklist), "", false);
    return;
  }
  const ConsoleConnection c = v.rows[static_cast<std::size_t>(row)];
  const std::string text = "确认拉黑并断开这个连接吗？连接详情信息如下：\r\n\r\n连接 ID：" + c.id + "\r\n" +
                           c.details + since(joinTimeOf(c.details));
  Confirm confirm;
  {
    std::lock_guard lock(mtx_);
    confirm = confirm_;
  }
  if (!confirm) return;
  const std::string natId = v.roomId;
  confirm(text, [this, natId, c](bool ok) {
    if (!ok || natId.empty()) return;
    lists_.quickBlacklist(natId, std::string(kConsoleBlacklistRemark), c.ip);
    view_.update([&](ConsoleView& w) {
      // The prefix marks this as a blacklisting; poll() passes it on to the edge together with the
      // raw ID.
      if (w.roomId == natId) w.disconnect = std::string(kBlackPrefix) + c.cid;
    });
  });
}

void Console::copyAddress(int row) {
  const ConsoleView v = view_.get();
  if (row < 0 || row >= static_cast<int>(v.rows.size())) return;
  Clipboard clipboard;
  {
    std::lock_guard lock(mtx_);
    clipboard = clipboard_;
  }
  if (clipboard) clipboard(v.rows[static_cast<std::size_t>(row)].ip);
  if (env_.ctx) env_.ctx->showNotice(std::string(kConsoleIpCopied), 0, 0);
}

// Asks by room number, not by the room ID the other calls use. If the request cannot be sent, the
// status shown before is put back.
bool Console::requestP2pList() {
  const ConsoleView v = view_.get();
  const std::string number = stores_.room(v.roomId).value_or(RoomRecord{}).roomNumber;
  // Shown before the request goes: its answer may be handled before the send returns.
  view_.update([](ConsoleView& w) {
    w.connStatus = kConsoleFetching;
    w.connStatusShown = true;
  });
  if (env_.send(request({{"type", "get_online_p2p_list"}, {"roomid", number}}), false)) return true;
  view_.update([&](ConsoleView& w) {
    // Restored only while the fetching text is still there, so a status that something else has
    // set since is not overwritten.
    if (w.connStatus != kConsoleFetching) return;
    w.connStatus = v.connStatus;
    w.connStatusShown = v.connStatusShown;
  });
  return false;
}

void Console::onP2pList(const Reply& r) {
  if (!r.ok()) {
    const std::string text = r.get("text");
    view_.update([&](ConsoleView& v) {
      v.p2p.clear();
      v.p2pSelected = -1;
      v.connStatus = text.empty() ? std::string(kListFetchFailed) : text;
      v.connStatusShown = true;
    });
    return;
  }
  std::vector<OnlineP2pRow> rows;
  for (const auto& o : json::splitRecords(r.get("text"))) {
    OnlineP2pRow p;
    p.token = json::str(o, "p2p_token");
    p.name = json::str(o, "name");
    p.netInfo = json::str(o, "net_info");
    p.protocol = json::str(o, "protocol");
    p.flow = json::str(o, "flow");
    p.ping = json::str(o, "ping");
    p.onlineTime = json::str(o, "online_time");
    // Worked out once when the list arrives; it does not advance until the list is requested
    // again.
    p.since = since(p.onlineTime);
    rows.push_back(std::move(p));
  }
  view_.update([&](ConsoleView& v) {
    // Whether there are rows must be read before they are moved into the view below, or the list
    // would always seem empty.
    v.connStatus = rows.empty() ? std::string(kConsoleNoConnections) : std::string();
    v.connStatusShown = rows.empty();
    v.p2p = std::move(rows);
    // The selection is an index into the old list and could point to another visitor in the new
    // one.
    v.p2pSelected = -1;
  });
}

void Console::selectP2p(int row) {
  view_.update([&](ConsoleView& v) { v.p2pSelected = row >= 0 && row < static_cast<int>(v.p2p.size()) ? row : -1; });
}

bool Console::closeP2p() {
  const ConsoleView v = view_.get();
  // The index is checked against the same snapshot the token is taken from, so the request names
  // the row that was selected there.
  if (v.p2pSelected < 0 || v.p2pSelected >= static_cast<int>(v.p2p.size())) return false;
  const std::string number = stores_.room(v.roomId).value_or(RoomRecord{}).roomNumber;
  return env_.send(request({{"type", "close_online_p2p"},
                            {"roomid", number},
                            {"p2p_token", v.p2p[static_cast<std::size_t>(v.p2pSelected)].token}}),
                   false);
}

void Console::onCloseP2p(const Reply& r) {
  // The row is not removed locally; a fresh list shows whether the visitor is gone. A failed
  // request leaves the list unchanged.
  if (r.ok()) requestP2pList();
}

}  // namespace kx::client
