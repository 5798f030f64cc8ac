/*
 * Runs a real server on a temporary directory and gives tests a client that speaks its protocol
 * over sockets. A link connects, sends its hello, waits for the auth answer and may then log in,
 * which fills in the identity that later requests carry. Incoming frames are queued by socket
 * callbacks under a mutex, and the test thread takes them out by type with a time limit. The
 * account and SQL helpers work on the same database file as the running server, so their changes
 * apply without a restart.
 */
#include "harness.h"

#include "core/codec/codec.h"
#include "core/proto/tunnel_auth.h"
#include "core/text/text.h"
#include "service/admin.h"
#include "service/db/store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>

namespace kx::service::test {

namespace {
// The process id keeps parallel test programs apart and the counter keeps directories within one
// program apart. Clearing the path first removes what an earlier process with the same id may have
// left.
std::filesystem::path freshDir() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("kx-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  return dir;
}
}  // namespace

ServiceDir::ServiceDir(const std::string& host, std::vector<std::string> edges) : dir(freshDir()) {
  InitOptions o;
  o.dir = dir;
  o.host = host;
  o.edges = std::move(edges);
  const InitResult r = initServiceDir(o);
  if (!r.ok) throw std::runtime_error(r.error);
  demoPassword = r.demoPassword;
  std::string error;
  // The config is read back from the directory that was just set up, so the tests use the keys the
  // service stored there.
  auto c = loadServiceConfig(dir, error);
  if (!c) throw std::runtime_error(error);
  config = *c;
}

ServiceDir::~ServiceDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

ClientLink::ClientLink(net::IoPool& pool) : client_(pool) {
  client_.setKeepAlive(0, 0);
  // Each callback changes state under the mutex and then wakes the waiting test. The frame arrives
  // as a view, so its bytes are copied into the queue before the callback returns.
  client_.setEvents({[this] {
                       std::lock_guard lk(mtx_);
                       connectedOnce_ = true;
                       cv_.notify_all();
                     },
                     [this](std::string_view body) {
                       std::lock_guard lk(mtx_);
                       frames_.emplace_back(body);
                       cv_.notify_all();
                     },
                     [this](net::SocketOp, int) {
                       std::lock_guard lk(mtx_);
                       closed_ = true;
                       cv_.notify_all();
                     }});
}

// The callbacks capture this, so the client is stopped before the queue, mutex and condition
// variable go away.
ClientLink::~ClientLink() { client_.stop(); }

bool ClientLink::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds wait) {
  if (!client_.start(host, port)) return false;
  std::unique_lock lk(mtx_);
  // A close ends the wait as well, so a refused connection fails at once instead of using up the
  // time. The connected flag is never cleared, which is why closed_ is checked again after the
  // wait.
  return cv_.wait_for(lk, wait, [&] { return connectedOnce_ || closed_; }) && connectedOnce_ && !closed_;
}

namespace {
proto::HelloParams helloParams(const std::string& serverPublicPem, const std::string& scramblerKey,
                               const std::string& version, const std::string& keyNumber) {
  proto::HelloParams p;
  p.clientKeyNumber = keyNumber;
  p.serverPublicPem = serverPublicPem;
  p.version = version;
  p.osName = "Debian GNU/Linux 12";
  p.pid = ::getpid();
  p.defaultScramblerKey = scramblerKey;
  return p;
}
}  // namespace

std::string helloBody(const std::string& serverPublicPem, const std::string& scramblerKey, const std::string& version,
                      const std::string& keyNumber) {
  return proto::buildHello(helloParams(serverPublicPem, scramblerKey, version, keyNumber));
}

bool ClientLink::hello(const std::string& serverPublicPem, const std::string& scramblerKey, const std::string& version,
                       std::string number) {
  // The number has to be settled first, because both the hello and the link keys are derived from
  // it.
  keyNumber = number.empty() ? proto::drawClientKeyNumber() : std::move(number);
  proto::HelloParams p = helloParams(serverPublicPem, scramblerKey, version, keyNumber);
  keys = std::make_unique<proto::ClientLinkKeys>(proto::linkKeyFor(keyNumber));
  // The offer comes from the same key object that will open the replies, and it has to be in the
  // parameters before the hello is built.
  if (offerStrongKey) p.strongKeyOffer = keys->renew(serverPublicPem);
  helloBody = proto::buildHello(p);
  return client_.send(helloBody);
}

bool ClientLink::handshake(const ServiceConfig& config) {
  if (!hello(config.deploy.serverPublicKey, config.deploy.scramblerKey)) return false;
  const auto auth = next("auth");
  return auth && kx::json::str(*auth, "result") == "yes";
}

bool ClientLink::heartbeat(const ServiceConfig& config) {
  return client_.send(proto::heartbeatBody(config.deploy.heartbeatKey, config.deploy.scramblerKey));
}

std::string ClientLink::sealRequest(const Json& request, bool autoFlag, std::optional<std::int64_t> timestampMs) {
  std::string text = kx::json::write(request);
  // Until a login has filled in the identity, requests go out without it. That covers the login
  // itself and links that only prove a tunnel.
  if (!identity.name.empty()) text = *proto::addIdentity(identity, text);
  // A caller can pass its own time to send a stale or future request; otherwise the current one is
  // used.
  const std::int64_t stamp = timestampMs ? *timestampMs : kx::text::localEpochMillis();
  const auto signedText = proto::signRequest(text, autoFlag, "1.0.7", stamp);
  return keys ? keys->seal(*signedText) : proto::sealMessage(*signedText, proto::linkKeyFor(keyNumber));
}

std::optional<std::string> ClientLink::nextRaw(std::chrono::milliseconds wait) {
  std::unique_lock lk(mtx_);
  // The wait looks only at the queue, so frames that came in before a close can still be read
  // afterwards.
  if (!cv_.wait_for(lk, wait, [&] { return !frames_.empty(); })) return std::nullopt;
  std::string body = std::move(frames_.front());
  frames_.pop_front();
  return body;
}

std::optional<proto::Opened> ClientLink::nextFrame(std::chrono::milliseconds wait) {
  const auto body = nextRaw(wait);
  if (!body) return std::nullopt;
  return keys ? keys->open(*body) : proto::openFrame(*body, proto::linkKeyFor(keyNumber));
}

std::optional<Json> ClientLink::next(const std::string& type, std::chrono::milliseconds wait) {
  // One deadline covers all the frames looked at. With a wait of 5000 ms and an unrelated frame
  // after 2000 ms, about 3000 ms remain for the next one, so steady traffic cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = nextFrame(left);
    if (!frame) return std::nullopt;
    if (frame->kind == proto::Opened::Kind::Invalid) continue;
    // Frames of another type are dropped, not put back. A test that expects several pushed frames
    // has to ask for them in the order they arrive.
    if (proto::stripAutoSend(kx::json::str(frame->message, "type")).second == type) return frame->message;
  }
}

std::optional<Json> ClientLink::call(const Json& request, bool autoFlag) {
  // The parameter hides the method of the same name, hence this->. Replies are matched by type
  // alone, so an unread older frame of that type would be taken as the answer.
  if (!this->request(request, autoFlag)) return std::nullopt;
  return next(kx::json::str(request, "type"));
}

bool ClientLink::waitClosed(std::chrono::milliseconds wait) {
  std::unique_lock lk(mtx_);
  return cv_.wait_for(lk, wait, [&] { return closed_; });
}

RunningService::RunningService(const std::string& h, int idleTimeoutSeconds, std::vector<std::string> edges,
                               std::uint16_t edgePort, const std::function<void(ServiceConfig&)>& adjust)
    : dir(h, std::move(edges)), host(h) {
  ServiceConfig c = dir.config;
  // Port 0 lets the system pick a free port; the real numbers are read back once the server has
  // started.
  c.port = 0;
  c.httpPort = 0;
  c.edgePort = edgePort;
  c.tunnelPort = 0;  // the public relay binds fixed ports; tests that use it choose their own
  c.idleTimeoutSeconds = idleTimeoutSeconds;
  // Runs after the defaults above, so a test can override any of them.
  if (adjust) adjust(c);
  server = std::make_unique<TerminalServer>(c);
  std::string error;
  if (!server->start(error)) throw std::runtime_error(error);
  port = server->port();
  httpPort = server->httpPort();
}

void RunningService::addAccount(const std::string& name, const std::string& plan) {
  std::string output;
  // Every account gets the same password, which login() relies on.
  if (admin({"add-user", name, "password1", name + "@example.com"}, &output) != 0) throw std::runtime_error(output);
  db::Store store(dir.dir / db::kDatabaseFileName);
  // The plan is set directly in the database by its name. A name that matches no plan makes the
  // subquery NULL, so callers have to use one that exists.
  store.database()
      .prepare("UPDATE accounts SET plan_id = (SELECT id FROM plans WHERE name = ?2) WHERE name = ?1")
      .bind(1, name)
      .bind(2, plan)
      .run();
}

std::unique_ptr<ClientLink> RunningService::login(const std::string& name, const std::string& sn) {
  auto l = link();
  if (!l) return nullptr;
  const auto reply = l->call(Json{{"type", "login"}, {"name", name}, {"password", "password1"}, {"sn", sn}});
  if (!reply || kx::json::str(*reply, "result") != "yes") return nullptr;
  // Set only after the login is accepted; from here on each request on this link carries the
  // identity.
  l->identity = {kx::json::str(*reply, "name"), kx::json::str(*reply, "online_token"),
                 kx::json::str(*reply, "online_time"), kx::json::str(*reply, "sn")};
  l->tunnelSecret = kx::json::str(*reply, "tunnel_secret");
  return l;
}

std::optional<Json> proveTunnel(ClientLink& link, const std::string& sn, const std::string& secret) {
  const auto challenge = link.call(Json{{"type", "tunnel_challenge"}, {"sn", sn}});
  // Only a missing answer stops here. A refused challenge still leads to a proof, so the caller
  // sees the service's verdict in the tunnel_auth reply.
  if (!challenge) return std::nullopt;
  return link.call(Json{{"type", "tunnel_auth"},
                        {"sn", sn},
                        {"tunnel_version", "1.0.7"},
                        {"proof", proto::tunnelProof(secret, kx::json::str(*challenge, "challenge"), sn)}});
}

void RunningService::sql(const std::string& statement) {
  db::Store store(dir.dir / db::kDatabaseFileName);
  store.database().exec(statement.c_str());
}

std::unique_ptr<ClientLink> RunningService::link() {
  auto l = std::make_unique<ClientLink>();
  // The handshake uses the directory's own config, whose keys match the server's even when a test
  // adjusted the copy it runs with.
  if (!l->connect(host, port) || !l->handshake(dir.config)) return nullptr;
  return l;
}

std::string RunningService::codeFor(const std::string& address, const std::string& purpose) {
  db::Store store(dir.dir / db::kDatabaseFileName);
  // The first entry that matches both address and purpose wins, in the order the outbox returns
  // them; without a match the code is empty.
  for (const db::OutboxEntry& e : store.outbox())
    if (e.address == address && e.purpose == purpose) return e.code;
  return {};
}

int RunningService::admin(const std::vector<std::string>& args, std::string* output) {
  std::istringstream in;
  std::ostringstream out, err;
  const int rc = runAdmin(dir.dir, args, in, out, err);
  // Normal output and errors are joined, so a failed command's reason reaches the caller whichever
  // stream it was written to.
  if (output) *output = out.str() + err.str();
  return rc;
}

}  // namespace kx::service::test
