/*
 * Runs a visit to a room from the join click to the leave. An accepted join reply resets the visit
 * state, opens a direct TCP or UDP path to the edge and starts a supervisor; once a transfer
 * channel answers, hostConnect() starts the local server, whose traffic sendTransfer() routes over
 * the direct path or the relay. Each visit has a number that changes on join and on leave, and
 * late events carrying an old number are ignored. Leaves are serialised by one mutex and mostly
 * run on spawned tasks, which close() joins before the network objects are destroyed.
 */
#include "client/p2p/join_flow.h"

#include "client/p2p/join_state.h"
#include "client/p2p/link_supervisor.h"
#include "client/p2p/local_access.h"
#include "client/p2p/relay_path.h"
#include "client/p2p/room_log.h"
#include "client/p2p/tcp_punch.h"
#include "client/p2p/udp_punch.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/net/heap.h"
#include "core/net/io_pool.h"
#include "core/net/resolver.h"
#include "core/proto/envelope.h"
#include "core/proto/p2p_channel.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace kx::client {

namespace {

constexpr int kMainWidth = 1215, kMainHeight = 750;

// The thread sets done as its last step, so a task with done set can be joined at once. Destroying
// a Task joins it too, which close() relies on.
struct Task {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct JoinFlow::Shared {
  std::mutex joinMtx;   // one join click at a time (the caption is the request state)
  // Also held while hostConnect() publishes the local address, so a leave cannot slip between its
  // visit check and the update.
  std::mutex leaveMtx;  // one leave routine at a time
  std::mutex supMtx;
  std::mutex tasksMtx;
  std::list<Task> tasks;
  bool closed = false;  // under tasksMtx: nothing new is spawned
  // Guards roomField, clipboard, edgeAddress and env_.mainWindowOrigin. Callbacks are copied out
  // under it and called after it is released, so they may call back into this class.
  std::mutex fieldMtx;
  std::string roomField;  // the room number field's text of the last join click
  std::function<void(const std::string&)> clipboard;
  std::atomic<std::uint64_t> joinReplies{0}, forcedLeaves{0}, leavesDone{0};
  // The relay path of the visit: whether the room allows it, where the edge is, which path new
  // connections take, and which one each live connection was opened on (it keeps it).
  std::atomic<bool> relayAllowed{false}, directLost{false};
  // 0 while no path is settled, 1 for the direct path, 2 for the relay.
  std::atomic<int> path{0};
  std::string edgeAddress;  // under fieldMtx
  std::mutex routesMtx;
  std::map<std::uint64_t, bool> onRelay;  // local connection ID: opened on the relay path
};

JoinFlow::JoinFlow(JoinEnv env, Dispatcher& dispatcher) : env_(std::move(env)), shared_(std::make_unique<Shared>()) {
  // The tick source defaults to the steady clock, which does not jump when the system time is
  // changed; now() is wall time, used for the log and the online-since text.
  if (!env_.tickMs)
    env_.tickMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
  net::IoPool& pool = env_.pool ? *env_.pool : net::IoPool::shared();
  heartbeat_ = proto::heartbeatBody(env_.ctx->deploy().heartbeatKey, env_.ctx->deploy().scramblerKey);
  state_ = std::make_unique<JoinState>();
  log_ = std::make_unique<RoomLog>(env_.ctx->runDir(), env_.now);

  // The local server reaches the channels through these hooks. They use tcp_, udp_ and relay_,
  // which are created further down, so none may be called before the constructor is done.
  LocalAccess::Hooks hooks;
  hooks.sendText = [this](const std::string& json) { return sendTransfer(json, true); };
  hooks.sendFrame = [this](const std::string& frame) { return sendTransfer(frame, false); };
  hooks.randomPort = env_.randomPort;
  hooks.closing = [this] { return env_.ctx->isClosing(); };
  hooks.channelBusy = [this] { return transferBusy(); };
  // Unread, TCP's window or reliable UDP's receive window slows the host down; so does the relay.
  hooks.holdChannel = [this](bool held) {
    const std::string mode = state_->punchMode.get();
    if (mode == "TCP") tcp_->pauseReceive(state_->transferConn.load(), held);
    else if (mode == "UDP") udp_->pauseTransfer(held);
    if (relay_->opened()) relay_->pauseReceive(held);
  };
  local_ = std::make_unique<LocalAccess>(*state_, *log_, std::move(hooks), pool);
  local_->setShareWithLan(env_.ctx->settings().shareLocalAccess);
  tcp_ = std::make_unique<TcpPunch>(*this, pool);
  udp_ = std::make_unique<UdpPunch>(*this, pool);
  relay_ = std::make_unique<RelayPath>(*this, pool);

  dispatcher.on("apply_p2p_connect", [this](const Reply& r) { onJoinReply(r); });
  dispatcher.on("close_p2p", [this](const Reply& r) { onClosePush(r); });
}

JoinFlow::~JoinFlow() {
  // Joins the spawned tasks while every object they use still exists.
  close();
  // Network objects first: their last events may still post work, which close() now refuses.
  relay_.reset();
  udp_.reset();
  tcp_.reset();
  local_.reset();
  log_.reset();
}

StateCell<RoomLogView>& JoinFlow::roomLog() { return log_->view(); }
JoinState& JoinFlow::state() { return *state_; }
RoomLog& JoinFlow::log() { return *log_; }
LocalAccess& JoinFlow::localAccess() { return *local_; }
TcpPunch& JoinFlow::tcp() { return *tcp_; }
UdpPunch& JoinFlow::udp() { return *udp_; }
RelayPath& JoinFlow::relay() { return *relay_; }

void JoinFlow::setShareLocalAccess(bool on) { local_->setShareWithLan(on); }

void JoinFlow::setClipboard(std::function<void(const std::string&)> clipboard) {
  std::lock_guard l(shared_->fieldMtx);
  shared_->clipboard = std::move(clipboard);
}

void JoinFlow::setMainWindowOrigin(std::function<std::pair<int, int>()> origin) {
  std::lock_guard l(shared_->fieldMtx);
  env_.mainWindowOrigin = std::move(origin);
}

// Takes effect with the next join; a running visit keeps the mode its reply named. Values other
// than 1 and 2 are ignored.
void JoinFlow::setMode(int mode) {
  if (mode != 1 && mode != 2) return;
  view_.update([&](JoinView& v) { v.mode = mode; });
}

// Sends the request and returns; the visit itself begins in onJoinReply(). False means a request
// is still waiting for its reply or the send failed.
bool JoinFlow::join(const std::string& roomNumberText) {
  std::lock_guard l(shared_->joinMtx);
  const auto v = view_.get();
  if (v.joinCaption != kJoinIdle) return false;
  {
    // Stored before the send, because the reply handler shows this number and retryWithPassword()
    // joins with it again.
    std::lock_guard f(shared_->fieldMtx);
    shared_->roomField = roomNumberText;
  }
  const std::string host = env_.terminalHost ? env_.terminalHost() : std::string();
  const json::Json request{{"type", "apply_p2p_connect"},
                           {"roomid", roomNumberText},
                           {"roomid_password", state_->pendingPassword.get()},
                           {"p2p_server", host},
                           {"p2p_mode", v.mode == 1 ? "1" : "2"}};
  // Busy before sending: a quick reply restores the caption, and must find it set already.
  view_.update([](JoinView& jv) { jv.joinCaption = std::string(kJoinSearching); });
  if (!env_.send || !env_.send(json::write(request), false)) {
    view_.update([](JoinView& jv) { jv.joinCaption = std::string(kJoinIdle); });
    return false;
  }
  return true;
}

// The password serves a single attempt: join() sends it and the reply handler clears it, so it
// cannot go out with a later join to another room.
void JoinFlow::retryWithPassword(const std::string& password) {
  state_->pendingPassword.set(password);
  std::string field;
  {
    std::lock_guard f(shared_->fieldMtx);
    field = shared_->roomField;
  }
  join(field);
}

bool JoinFlow::leave() {
  bool started = false;
  // The caption is tested and set in one update, so two quick clicks start one leave. Visit 0
  // means whichever visit is current.
  view_.update([&](JoinView& v) {
    if (v.leaveCaption == kLeaveIdle) {
      v.leaveCaption = std::string(kLeaveBusy);
      started = true;
    }
  });
  if (started) leaveAsync(false, 0);
  return started;
}

void JoinFlow::copyRoomNumber() {
  std::function<void(const std::string&)> clip;
  {
    std::lock_guard f(shared_->fieldMtx);
    clip = shared_->clipboard;
  }
  if (clip) clip(view_.get().roomNumber);
  env_.ctx->showNotice(std::string(kCopiedRoomNumber), 0, 0);
}

void JoinFlow::copyLocalAddress() {
  const std::string address = view_.get().localAddress;
  // onJoinReply() puts "-" here and hostConnect() replaces it once the local server listens, so
  // until then there is nothing to copy.
  if (address == "-") {
    env_.ctx->threadMessageBox(std::string(kAddressPending));
    return;
  }
  std::function<void(const std::string&)> clip;
  {
    std::lock_guard f(shared_->fieldMtx);
    clip = shared_->clipboard;
  }
  if (clip) clip(address);
  env_.ctx->showNotice(std::string(kCopiedLocalAddress), 0, 0);
}

void JoinFlow::showModeDifference() {
  env_.ctx->threadMessageBox(std::string(kModeDifferenceText), std::string(kModeDifferenceTitle));
}

std::uint64_t JoinFlow::joinReplies() const { return shared_->joinReplies; }
std::uint64_t JoinFlow::forcedLeaves() const { return shared_->forcedLeaves; }
std::uint64_t JoinFlow::leavesDone() const { return shared_->leavesDone; }
std::uint16_t JoinFlow::localPort() const { return local_->port(); }

void JoinFlow::openPasswordPrompt(const std::string& roomNumber) {
  if (!env_.form) return;
  std::function<std::pair<int, int>()> origin;
  {
    std::lock_guard l(shared_->fieldMtx);
    origin = env_.mainWindowOrigin;
  }
  // Without an origin the form is centred as if the main window stood at 0, 0.
  const auto [ox, oy] = origin ? origin() : std::pair<int, int>{0, 0};
  env_.form->open("", std::string(kRoomPasswordTitle), "房间号：" + roomNumber, "", ox + (kMainWidth - kFormWidth) / 2,
                  oy + (kMainHeight - kFormHeightOneField) / 2, "", false, "", false, "");
}

// Either ends the attempt (refusal, unknown edge) or replaces any current visit with a new one.
// Each way out restores the join caption, clears the typed password and raises joinReplies last,
// so a waiting caller finds the attempt finished.
void JoinFlow::onJoinReply(const Reply& r) {
  std::string field;
  {
    std::lock_guard f(shared_->fieldMtx);
    field = shared_->roomField;
  }
  const auto resetJoin = [this] {
    view_.update([](JoinView& v) { v.joinCaption = std::string(kJoinIdle); });
    state_->pendingPassword.set({});
  };
  // Comes before the early return below, so a refusal that asks for a password still opens the
  // prompt.
  if (r.get("password") == "1") openPasswordPrompt(field);
  if (!r.ok()) {
    resetJoin();
    ++shared_->joinReplies;
    return;
  }
  const std::string mode = r.get("p2p_mode");
  const std::string serverId = r.get("server_id");
  const std::string address = env_.serverAddress ? env_.serverAddress(serverId) : std::string();
  if (address.empty()) {
    // Shown busy until the spawned leave sets it idle again; the leave also works when nothing is
    // joined.
    view_.update([](JoinView& v) { v.leaveCaption = std::string(kLeaveBusy); });
    leaveAsync(false, 0);
    env_.ctx->threadMessageBox(std::string(kEdgeMissing));
    resetJoin();
    ++shared_->joinReplies;
    return;
  }
  // A visit still joined (a reply for a second join) is left first: one visit at a time.
  if (!state_->punchMode.get().empty()) leaveVisit(false, 0);
  stopSupervisor();

  const std::string name = env_.serverName ? env_.serverName(serverId) : std::string();
  view_.update([&](JoinView& v) {
    v.signalStatus = std::string(kStatusConnecting);
    v.transferStatus = std::string(kStatusConnecting);
    v.roomNumber = field;
    v.hostLocation = "-";
    v.path = "-";
    v.edgeLine = "#" + serverId + "，" + name;
    v.localAddress = v.localConnections = v.onlineTime = v.latency = v.upSpeed = v.downSpeed = v.traffic = "-";
    v.page = JoinView::Page::Room;
  });
  log_->clearBox();

  auto& st = *state_;
  // The new number makes events of earlier visits stale. If visit 4 is left, the number becomes 5,
  // and the next join makes it 6, so a late event carrying 4 matches neither.
  st.clearVisit();
  ++st.visit;
  st.roomProtocol.set(r.get("protocol"));
  // Before the new key is visible, so a seal under it can only take IVs of the new count.
  st.ivs.restart();
  st.keyNumber.set(r.get("password"));
  st.token.set(r.get("p2p_token"));
  const auto now = env_.now();
  st.onlineSince.set(RoomLog::timeText(now));
  st.onlineSinceSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  {
    // Kept because the relay may be opened later, from openRelay(), when this reply is gone.
    std::lock_guard f(shared_->fieldMtx);
    shared_->edgeAddress = address;
  }
  // Must follow the leave above, which turns the permission off.
  shared_->relayAllowed = r.get("p2p_relay") == "1";
  // A non-empty punch mode is what marks a visit as joined, and the send path reads it, so it is
  // set before the channel opens. Any mode other than "1" is taken as UDP.
  if (mode == "1") {
    st.punchMode.set("TCP");
    tcp_->open(address, env_.edgePort);
  } else {
    st.punchMode.set("UDP");
    udp_->open(address, env_.edgePort);
  }
  // Reads the punch mode to choose the supervisor's kind, so it has to come after the branch
  // above.
  startSupervisor();
  resetJoin();
  ++shared_->joinReplies;
}

void JoinFlow::onClosePush(const Reply& r) {
  const std::string token = state_->token.get();
  // The empty test matters: without a visit the token is empty, and a push lacking p2p_token would
  // otherwise match it.
  if (token.empty() || r.get("p2p_token") != token) return;
  view_.update([](JoinView& v) { v.leaveCaption = std::string(kLeaveBusy); });
  // Passes the number of the visit the push was matched against, so a task that runs late cannot
  // leave a newer visit.
  leaveAsync(true, state_->visit.load());
}

// Runs fn on its own thread and keeps the thread in the list until a later spawn or close() joins
// it. After close() the work is dropped without notice.
void JoinFlow::spawn(std::function<void()> fn) {
  std::lock_guard l(shared_->tasksMtx);
  if (shared_->closed) return;
  // Reap the ones that have finished (joining them is immediate).
  for (auto it = shared_->tasks.begin(); it != shared_->tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = shared_->tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  shared_->tasks.push_back(Task{std::jthread([fn = std::move(fn), done] {
                                  fn();
                                  *done = true;
                                }),
                                done});
}

// Keeps callers such as seal() and hostConnect() from waiting for leaveMtx or for the channels to
// shut down.
void JoinFlow::leaveAsync(bool forced, std::int64_t visit) {
  spawn([this, forced, visit] { leaveVisit(forced, visit); });
}

void JoinFlow::leaveNow() { leaveVisit(false, 0); }

// Tears the visit down and returns the view to the input page. With visit 0 it leaves whatever is
// current, and with nothing joined it still resets the state and the leave caption.
void JoinFlow::leaveVisit(bool forced, std::int64_t visit) {
  std::lock_guard l(shared_->leaveMtx);
  auto& st = *state_;
  // Two failures of visit 5 may both ask to leave it: the first moves the number to 6, and the
  // second then sees 5 against 6 and stops here.
  if (visit != 0 && visit != st.visit.load()) return;  // that visit has been left already
  const bool joined = !st.punchMode.get().empty();
  if (forced && joined) ++shared_->forcedLeaves;
  // The local server goes first, so no new local connection feeds channels that are about to
  // close.
  local_->stop();
  // The connection numbers are read here while the state still belongs to this visit; clearVisit()
  // comes later.
  tcp_->disconnect(st.signalConn.load());
  tcp_->disconnect(st.transferConn.load());
  tcp_->closeEdge();
  udp_->stop();
  relay_->close();
  shared_->relayAllowed = false;
  shared_->directLost = false;
  shared_->path = 0;
  {
    std::lock_guard r(shared_->routesMtx);
    shared_->onRelay.clear();
  }
  st.clearVisit();
  ++st.visit;  // late events of the visit just left are ignored from here on
  // The left notice appears only if the room page was showing, so a failed join or a repeated
  // leave stays silent.
  bool wasRoom = false;
  view_.update([&](JoinView& v) {
    wasRoom = v.page == JoinView::Page::Room;
    v.page = JoinView::Page::Input;
    v.path = "-";
    v.leaveCaption = std::string(kLeaveIdle);
  });
  if (wasRoom) env_.ctx->showNotice(std::string(kLeftNotice), 1, 3);
  ++shared_->leavesDone;
  net::releaseHeap();  // what the visit's transfers held goes back now that it is over
}

// With runSupervisor off the object is still created, and its passes are then driven by
// supervisorPass().
void JoinFlow::startSupervisor() {
  auto sup = std::make_unique<LinkSupervisor>(*this, state_->punchMode.get() == "TCP" ? 1 : 2);
  if (env_.runSupervisor) sup->start(env_.passWait);
  std::lock_guard l(shared_->supMtx);
  supervisor_ = std::move(sup);
}

// Takes the supervisor out under the lock but finishes it outside, so supMtx is not held while it
// winds down.
void JoinFlow::stopSupervisor() {
  std::unique_ptr<LinkSupervisor> old;
  {
    std::lock_guard l(shared_->supMtx);
    old = std::move(supervisor_);
  }
  if (old) old->finish();
}

bool JoinFlow::supervisorPass() {
  // Held for the whole pass, so stopSupervisor() waits for a pass started here. The mutex is not
  // recursive: such a pass must not start or stop the supervisor on the same thread.
  std::lock_guard l(shared_->supMtx);
  return supervisor_ && supervisor_->pass();
}

// The order matters: leave the visit, stop the supervisor, refuse new tasks, then join the running
// ones. A second call, such as the destructor's after an explicit close(), returns early.
void JoinFlow::close() {
  if (!shared_) return;
  {
    std::lock_guard l(shared_->tasksMtx);
    if (shared_->closed) return;
  }
  // Leaving ends the channels, so the supervisor's next pass sends its last report and ends.
  if (!state_->punchMode.get().empty()) leaveVisit(false, 0);
  stopSupervisor();
  std::list<Task> tasks;
  {
    std::lock_guard l(shared_->tasksMtx);
    shared_->closed = true;
    // Moved out so the joins happen without tasksMtx. A running task may still call leaveAsync(),
    // and spawn() needs that mutex; joining under it would deadlock.
    tasks = std::move(shared_->tasks);
  }
  tasks.clear();  // joins
  // Needed even after the leave above, which is skipped when nothing is joined and which a task
  // may have overlapped while starting the server.
  local_->stop();
  udp_->stop();
  log_->stop();
}

// Derives the link key once per key number and keeps it; a changed number derives it anew. The key
// is returned by value, so callers use it without holding keyMtx_.
std::string JoinFlow::visitKey() const {
  const std::string number = state_->keyNumber.get();
  std::lock_guard l(keyMtx_);
  if (number != keyNumber_ || key_.empty()) {
    key_ = proto::linkKeyFor(number);
    keyNumber_ = number;
  }
  return key_;
}

// Text is converted from UTF-8 to GBK before sealing, while frames are sealed byte for byte. An
// empty result means nothing may be sent.
std::string JoinFlow::seal(std::string_view payload, bool isText) {
  const std::string key = visitKey();
  std::string body = isText ? crypto::seal(codec::utf8ToGbk(payload), key, state_->ivs) : crypto::seal(payload, key, state_->ivs);
  // Spent IVs: the visit ends rather than let one come twice under its key.
  if (body.empty()) leaveAsync(true);
  return body;
}

// Three results are possible: a body that does not open leaves both members empty, a JSON object
// fills object, and anything else fills bytes. A frame that starts with '{' but does not parse is
// kept as its original bytes, without the GBK conversion.
JoinFlow::Opened JoinFlow::openMessage(std::string_view body) const {
  Opened out;
  auto plain = crypto::open(body, visitKey());
  if (!plain) return out;  // no text: handed on as a frame without a usable connection ID
  // Data frames start with ten digits; only what may be a JSON object is parsed.
  if (!plain->empty() && plain->front() == '{') {
    auto parsed = json::parse(codec::gbkToUtf8(*plain));
    if (parsed && parsed->is_object()) {
      out.object = std::move(parsed);
      return out;
    }
  }
  out.bytes = std::move(*plain);
  return out;
}

std::string JoinFlow::authBody(const std::string& protocol, const std::string& mode, const std::string& lanIp,
                               std::uint16_t lanPort) const {
  json::Json auth{{"type", "p2p_auth"},        {"protocol", protocol}, {"p2p_token", state_->token.get()},
                  {"password", state_->keyNumber.get()}, {"group", "apply_user"}, {"mode", mode}};
  if (!lanIp.empty() && lanIp != "0.0.0.0" && lanPort != 0) {
    auth["lan_ip"] = lanIp;
    auth["lan_port"] = std::to_string(lanPort);
  }
  return codec::base64Encode(
      crypto::rsaPublicEncrypt(env_.ctx->deploy().p2pPublicKey, codec::utf8ToGbk(json::write(auth))));
}

void JoinFlow::refused(const std::string& msg, std::int64_t visit) {
  // The leave is started first, so it does not depend on the message box.
  leaveAsync(true, visit);
  env_.ctx->threadMessageBox(msg);
}

std::string JoinFlow::helloBody(const std::string& protocol) const {
  json::Json hello{{"type", "p2p_connect"}, {"p2p_token", state_->token.get()}, {"protocol", protocol}};
  // hostConnect() accepts the fast transfer only under this same setting, so the two must stay in
  // step.
  if (env_.announceSpeed) hello[proto::kSpeedMember] = proto::kSpeedLevel;
  return json::write(hello);
}

// Called when the host answers on a channel. Any channel is checked for the visit's token, and a
// mismatch ends the visit; only a transfer channel goes on to set the transfer speed and start the
// local server.
void JoinFlow::hostConnect(const std::string& token, bool transfer, const std::string& port, bool fast,
                           std::int64_t visit) {
  if (token != state_->token.get()) {
    leaveAsync(true, visit);
    env_.ctx->threadMessageBox(std::string(kTokenMismatch));
    return;
  }
  if (!transfer) return;
  // Only what we offered counts: a host cannot talk a visitor that did not offer into more.
  fast = fast && env_.announceSpeed;
  state_->fastTransfer = fast;
  const bool udp = state_->punchMode.get() == "UDP";
  if (fast && udp) udp_->retuneTransfer(proto::p2pFastArqSettings());
  // Set before the server starts, so its first reads already have the right size: classic unless
  // both sides agreed on fast, otherwise the size for the path in use.
  local_->setReadChunk(!fast ? LocalAccess::kClassicReadChunk : udp ? proto::kFastArqChunk : proto::kFastTcpChunk);
  // The second transfer channel to answer (relay, then direct) finds the local server running.
  if (local_->port() != 0) return;
  // Ports outside 1 to 65535 are stored as 0: "8080" stays 8080, "70000" becomes 0.
  const auto requested = TextCell::toNumber(port);
  state_->requestedPort = requested > 0 && requested <= 65535 ? static_cast<int>(requested) : 0;
  spawn([this, visit] {
    bool unsupported = false;
    // The first callback reports that the visit has changed, which lets a start that is under way
    // give up.
    const auto listening = local_->create([this, visit] { return state_->visit.load() != visit; }, &unsupported);
    if (listening == 0) {
      if (unsupported && state_->visit.load() == visit) env_.ctx->threadMessageBox(std::string(kProtocolUnsupported));
      leaveAsync(true, visit);
      return;
    }
    // A leave needs this mutex too, so the visit cannot end between the check and the update.
    // Otherwise the server could keep running and its address appear after the room was left.
    std::lock_guard l(shared_->leaveMtx);
    if (state_->visit.load() != visit) {
      local_->stop();  // left while the server was starting
      return;
    }
    const bool shared = local_->sharedWithLan();
    view_.update([&](JoinView& v) {
      v.localAddress = (shared ? net::lanAddress() : std::string("127.0.0.1")) + ":" + std::to_string(listening);
      v.localShared = shared;
    });
  });
}

// Tells the local server to pause reading. The relay's backlog is tested first in either mode,
// because both paths can carry connections at once.
bool JoinFlow::transferBusy() const {
  if (relay_->opened() && relay_->pendingBytes() > env_.maxTransferBacklog) return true;
  const std::string mode = state_->punchMode.get();
  if (mode == "TCP") {
    // Frames of 64 KiB come in larger steps; keep a few of them queued.
    const std::size_t wide = state_->fastTransfer ? std::size_t{4} << 20 : 0;
    // The larger limit wins. Fast transfer raises a 1 MiB setting to 4 MiB, room for 64 frames of
    // 64 KiB, while an 8 MiB setting stays as it is.
    return tcp_->pendingBytes(state_->transferConn.load()) > std::max(env_.maxTransferBacklog, wide);
  }
  if (mode == "UDP") {
    // A wider window keeps more in flight; pausing at the classic mark would leave it half used.
    const std::size_t wide = state_->fastTransfer ? 2 * std::size_t{proto::p2pFastArqSettings().sendWindow} : 0;
    return udp_->transferBacklog() > std::max(env_.maxTransferSegments, wide);
  }
  return false;
}

// Finds the connection ID, picks that connection's path and sends there. Say connection 7 opens
// while the path is unsettled and the relay has answered: it is noted as relayed and stays so
// after the path turns direct, while a connection 8 opened then goes direct.
bool JoinFlow::sendTransfer(std::string_view payload, bool isText) {
  // A connection stays on the path it was opened on, so its bytes never overtake each other.
  std::uint64_t id = 0;
  std::string type;
  if (isText) {
    if (const auto m = json::parse(payload); m && m->is_object()) {
      type = json::str(*m, "type");
      // A negative ID becomes 0 instead of wrapping to a huge unsigned value.
      id = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TextCell::toNumber(json::str(*m, "id"))));
    }
  } else if (const auto frameId = frameConnectionId(payload)) {
    id = *frameId;
  }
  // The local server runs as soon as either transfer channel answers, which may be before the
  // path is settled: meanwhile new connections take the relay when it is the one that answered.
  const int path = shared_->path.load();
  const bool relayNow = path == 2 || (path == 0 && relay_->transferAnswered());
  bool viaRelay = false;
  {
    std::lock_guard l(shared_->routesMtx);
    if (type == "connect") {
      viaRelay = relayNow;
      shared_->onRelay[id] = viaRelay;
    } else {
      // An ID without an entry follows the route new connections take. For a disconnect the route
      // is read before the entry is erased, so the message itself still follows the data sent
      // before it.
      const auto it = shared_->onRelay.find(id);
      viaRelay = it != shared_->onRelay.end() ? it->second : relayNow;
      if (type == "disconnect" && it != shared_->onRelay.end()) shared_->onRelay.erase(it);
    }
  }
  if (viaRelay) return relay_->sendTransfer(payload, isText);
  const std::string mode = state_->punchMode.get();
  if (mode == "TCP") return tcp_->send(state_->transferConn.load(), payload, isText);
  if (mode == "UDP") return udp_->sendTransfer(payload, isText);
  return false;
}

// The visit ends if the relay is not allowed or if the direct path was the one in use. Otherwise
// it goes on, and exchange() lets the log line through once per visit.
void JoinFlow::directFailed(std::int64_t visit) {
  if (visit != state_->visit.load()) return;
  if (!shared_->relayAllowed || shared_->path == 1) return leaveAsync(true, visit);
  if (!shared_->directLost.exchange(true)) log_->add(0, "直连未能建立，继续经服务器中转");
}

// Blocks the calling thread for up to directDelay, checking every 20 ms for a leave or a shutdown.
// True means the same visit is still current and the direct attempt may go ahead.
bool JoinFlow::holdDirect(std::int64_t visit) {
  const auto until = std::chrono::steady_clock::now() + env_.directDelay;
  while (std::chrono::steady_clock::now() < until) {
    if (state_->visit.load() != visit || env_.ctx->isClosing()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return state_->visit.load() == visit;
}

void JoinFlow::relayLost(std::int64_t visit) {
  if (visit != state_->visit.load()) return;
  if (shared_->path != 1) {
    // With the relay in use or the direct path already failed, nothing is left to carry the visit.
    // While the path is unsettled and direct may still succeed, the visit waits.
    if (shared_->path == 2 || shared_->directLost) leaveAsync(true, visit);
    return;
  }
  // The direct path is in use, so only connections opened on the relay are lost. Their IDs are
  // collected first because kicking one may send a disconnect through sendTransfer(), which locks
  // routesMtx itself.
  std::vector<std::uint64_t> gone;
  {
    std::lock_guard l(shared_->routesMtx);
    for (const auto& [id, relayed] : shared_->onRelay)
      if (relayed) gone.push_back(id);
  }
  for (const auto id : gone) local_->kick(id);
}

bool JoinFlow::relayAllowed() const { return shared_->relayAllowed; }

// Does nothing when the room does not allow the relay or no edge address is known yet.
void JoinFlow::openRelay() {
  std::string address;
  {
    std::lock_guard f(shared_->fieldMtx);
    address = shared_->edgeAddress;
  }
  if (shared_->relayAllowed && !address.empty()) relay_->open(address, env_.edgePort);
}

int JoinFlow::path() const { return shared_->path; }
// Changes the route for connections opened from now on; those with an entry in onRelay keep
// theirs.
void JoinFlow::setPath(int path) { shared_->path = path; }

}  // namespace kx::client
