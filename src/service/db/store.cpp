/*
 * Stores the service's lasting state in one SQLite database: accounts and plans, devices and
 * sessions, mailed codes, rooms, servers, traffic and crash reports. initialize creates or
 * upgrades the tables and seeds a new database, so on a fresh file it has to run before the other
 * methods. Most methods prepare one statement on the shared db_, bind values and turn rows into
 * structs, often through a column list and a reader that must agree on column order. Account
 * lookups also pass through currentPlan, which swaps an ended plan for the default one in the
 * result. Sessions additionally depend on a replaceable clock and on configured limits.
 */
#include "service/db/store.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/proto/tunnel_auth.h"
#include "core/text/text.h"
#include "service/db/seed.h"
#include "service/db/shop_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace kx::service::db {

// Finds the id and leaves the reading of the row to plan, so the plan columns are mapped in one
// place. Names compare exactly, including case, because plans.name has no NOCASE collation.
std::optional<Plan> Store::planByName(const std::string& name) {
  auto st = db_.prepare("SELECT id FROM plans WHERE name = ?1");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return plan(st.integer(0));
}

// If several plans are flagged as default, the lowest id wins, the same choice createAccount makes
// in its subselect. Without such a row an empty Plan comes back, which currentPlan recognises by
// its id 0.
Plan Store::defaultPlan() {
  auto st = db_.prepare("SELECT id FROM plans WHERE is_default = 1 ORDER BY id LIMIT 1");
  return st.step() ? plan(st.integer(0)) : Plan{};
}

// Inserts or updates by the unique name. A new plan starts with price 0, 30 days and no default
// flag. An existing one keeps its price_cents, days and is_default, since the update list leaves
// them out, so saving the default plan again does not take that role from it.
std::int64_t Store::savePlan(const Plan& p) {
  db_.prepare("INSERT INTO plans(name, nat_num, port_save, con_num, sn_num, mbps, day_flow, p2p, mulit_link, console, "
              "price_cents, days, is_default) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 30, 0) "
              "ON CONFLICT(name) DO UPDATE SET nat_num = excluded.nat_num, port_save = excluded.port_save, "
              "con_num = excluded.con_num, sn_num = excluded.sn_num, mbps = excluded.mbps, day_flow = excluded.day_flow, "
              "p2p = excluded.p2p, mulit_link = excluded.mulit_link, console = excluded.console")
      .bind(1, p.name)
      .bind(2, p.natNum)
      .bind(3, p.portSave)
      .bind(4, p.conNum)
      .bind(5, p.snNum)
      .bind(6, p.mbps)
      .bind(7, p.dayFlowGb)
      .bind(8, p.p2p ? 1 : 0)
      .bind(9, p.multiLink ? 1 : 0)
      .bind(10, p.console ? 1 : 0)
      .run();
  // The id is looked up by name because the update branch inserts no row, and the last insert id
  // would then belong to some earlier insert. The plan is there once the upsert has run, so the
  // optional has a value.
  return planByName(p.name)->id;
}

// expires has to be kNoExpiry or the fixed-width local time text: currentPlan parses it and
// plansEndedBetween compares it as text. The previous plan and expiry are overwritten, with no
// remaining time carried over.
void Store::setAccountPlan(std::int64_t accountId, std::int64_t planId, const std::string& expires) {
  db_.prepare("UPDATE accounts SET plan_id = ?1, plan_expires = ?2 WHERE id = ?3")
      .bind(1, planId)
      .bind(2, expires)
      .bind(3, accountId)
      .run();
}

namespace {

// Added to the creation time in issueCode. consumeCode wants expires to lie after now, so a code
// created at second 1000 works up to 1599 and is refused from 1600 on.
constexpr std::int64_t kCodeLifetimeS = 600;
// Waiting time per address and purpose. After a code created at second 1000, a request at 1059 is
// too soon and one at 1060 passes.
constexpr std::int64_t kCodeIntervalS = 60;
// Counted per source address over the last 3600 seconds, whatever mail addresses and purposes were
// asked for. The tenth code is still issued, the eleventh refused.
constexpr int kCodesPerSourceHour = 10;
// Wrong entries allowed per code. The fifth one raises tries to 5, and from then on even the right
// code is refused.
constexpr int kCodeTries = 5;

// Runs at every start, so each statement must do nothing when its object exists. IF NOT EXISTS
// does not alter an existing table, hence new columns go into kAddedColumns or kRoomFields
// instead. rooms gets just its base columns here. SQLite carries out the ON DELETE CASCADE clauses
// only while foreign_keys is on for the connection. traffic_hours and crash_reports have no
// foreign key, so their rows outlast the account.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS plans(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, nat_num INTEGER NOT NULL, port_save INTEGER NOT NULL,
  con_num INTEGER NOT NULL, sn_num INTEGER NOT NULL, mbps INTEGER NOT NULL, day_flow INTEGER NOT NULL,
  p2p INTEGER NOT NULL, mulit_link INTEGER NOT NULL, console INTEGER NOT NULL, price_cents INTEGER NOT NULL,
  days INTEGER NOT NULL, is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE, email_verified INTEGER NOT NULL DEFAULT 1,
  password TEXT NOT NULL, plan_id INTEGER NOT NULL REFERENCES plans(id),
  plan_expires TEXT NOT NULL DEFAULT '0000-00-00 00:00:00', forever_flow TEXT NOT NULL DEFAULT '0',
  idcard TEXT NOT NULL DEFAULT '', real_name TEXT NOT NULL DEFAULT '', auth_num INTEGER NOT NULL DEFAULT 3,
  reg_time TEXT NOT NULL, reg_ip TEXT NOT NULL DEFAULT '', reg_location TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS devices(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  sn TEXT NOT NULL UNIQUE, sn_name TEXT NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, token TEXT NOT NULL,
  online_time TEXT NOT NULL, UNIQUE(account_id, device_id));
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT NOT NULL COLLATE NOCASE, purpose TEXT NOT NULL,
  code TEXT NOT NULL, account_id INTEGER, source_ip TEXT NOT NULL, created INTEGER NOT NULL,
  expires INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, used INTEGER NOT NULL DEFAULT 0,
  mailed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS outbox_address ON outbox(address, purpose, created);
CREATE TABLE IF NOT EXISTS servers(
  server_id INTEGER PRIMARY KEY AUTOINCREMENT, server_name TEXT NOT NULL, server_ip TEXT NOT NULL,
  server_port INTEGER NOT NULL DEFAULT 1124, protocol TEXT NOT NULL DEFAULT 'TCP|UDP|HTTP|HTTPS',
  multi_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'true', need_group TEXT NOT NULL DEFAULT '',
  mbps INTEGER NOT NULL DEFAULT 1000, port_range TEXT NOT NULL DEFAULT '10000-60000',
  freedomain TEXT NOT NULL DEFAULT '', night_flow TEXT NOT NULL DEFAULT '100', day_flow TEXT NOT NULL DEFAULT '100');
CREATE TABLE IF NOT EXISTS templates(
  template_id INTEGER PRIMARY KEY, template_name TEXT NOT NULL, template_img_url TEXT NOT NULL DEFAULT '',
  template_protocol TEXT NOT NULL, template_n_ip TEXT NOT NULL DEFAULT '127.0.0.1',
  template_n_port TEXT NOT NULL, template_nat_port TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS rooms(
  nat_id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  sn TEXT NOT NULL, uid_rand TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS rooms_account ON rooms(account_id);
CREATE TABLE IF NOT EXISTS fire_lists(
  lid INTEGER PRIMARY KEY AUTOINCREMENT, nat_id INTEGER NOT NULL REFERENCES rooms(nat_id) ON DELETE CASCADE,
  mode TEXT NOT NULL, remark TEXT NOT NULL, info TEXT NOT NULL, time TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS fire_lists_room ON fire_lists(nat_id, mode);
CREATE TABLE IF NOT EXISTS releases(
  id INTEGER PRIMARY KEY AUTOINCREMENT, version TEXT NOT NULL, url TEXT NOT NULL, md5 TEXT NOT NULL,
  force INTEGER NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS admin_commands(
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, arg TEXT NOT NULL, created TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS edge_status(
  server_id INTEGER PRIMARY KEY, online INTEGER NOT NULL, since TEXT NOT NULL, devices INTEGER NOT NULL,
  rooms INTEGER NOT NULL, connections INTEGER NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS traffic_hours(
  account_id INTEGER NOT NULL, nat_id INTEGER NOT NULL, hour TEXT NOT NULL, bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL, charged INTEGER NOT NULL, PRIMARY KEY(account_id, nat_id, hour));
CREATE INDEX IF NOT EXISTS traffic_hours_day ON traffic_hours(account_id, hour);
CREATE TABLE IF NOT EXISTS meter_marks(
  source TEXT NOT NULL, nat_id INTEGER NOT NULL, epoch TEXT NOT NULL, bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL, PRIMARY KEY(source, nat_id));
CREATE TABLE IF NOT EXISTS crash_reports(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, md5 TEXT NOT NULL, data BLOB NOT NULL,
  created TEXT NOT NULL);
)SQL";

// Columns added after a table first shipped; an older database gets them at the next start.
struct Column {
  const char* table;
  const char* name;
  // Copied unchanged into ALTER TABLE. SQLite accepts an added NOT NULL column only with a
  // non-null default, and that default also becomes the value in existing rows.
  const char* definition;
};
// These columns are not in kSchema, so a brand new database gets them from this list as well. An
// empty or zero default also marks a row that still has to be filled: initialize looks for '' in
// tunnel_secret and 0 in created_ms.
const Column kAddedColumns[] = {
    {"devices", "last_login", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "status_time", "TEXT NOT NULL DEFAULT ''"},
    {"servers", "heartbeat_status", "TEXT NOT NULL DEFAULT '正常'"},
    {"sessions", "created_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "used_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"devices", "tunnel_secret", "TEXT NOT NULL DEFAULT ''"},
    {"servers", "edge_secret", "TEXT NOT NULL DEFAULT ''"},
    {"accounts", "package_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"meter_marks", "console_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"releases", "sha256", "TEXT NOT NULL DEFAULT ''"},
    {"releases", "tunnel_url", "TEXT NOT NULL DEFAULT ''"},
    {"releases", "tunnel_md5", "TEXT NOT NULL DEFAULT ''"},
    {"releases", "tunnel_sha256", "TEXT NOT NULL DEFAULT ''"},
    {"crash_reports", "device_sn", "TEXT NOT NULL DEFAULT ''"},
};

// A session is used on every request; its idle time is written back at most this often (and
// at least twice per idle lifetime), so the idle limit holds to within this margin.
constexpr std::int64_t kSessionRenewMs = 60 * 1000;

// Unix seconds, the unit of created and expires in outbox. The wall clock is needed because these
// values are stored and compared again after a restart, which a steady clock would not survive.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns two characters per byte, so 16 bytes give 32 characters with 128 random bits. A failing
// generator throws, because raw starts as zero bytes and going on would hand out a predictable
// token or device code.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
    throw SqlError("RAND_bytes failed");
  return codec::hexEncode(raw);
}

// Changes ASCII letters only and ignores the locale, which is enough for the hex digits it is
// given.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The column order is a contract with readAccount, which reads by position: add a column at the
// end and extend both. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kAccountColumns =
    "SELECT id, name, email, email_verified, password, plan_id, plan_expires, forever_flow, idcard, real_name, "
    "auth_num, reg_time, reg_ip, reg_location FROM accounts ";

// Takes the step itself, unlike readDevice, readRoom and readServer, which expect a statement
// already standing on a row. Callers must therefore not step first, or the first match would be
// skipped.
std::optional<Account> readAccount(Statement& st) {
  if (!st.step()) return std::nullopt;
  Account a;
  a.id = st.integer(0);
  a.name = st.text(1);
  a.email = st.text(2);
  a.emailVerified = st.integer(3) != 0;
  a.passwordRecord = st.text(4);
  a.planId = st.integer(5);
  a.planExpires = st.text(6);
  a.foreverFlow = st.text(7);
  a.idcard = st.text(8);
  a.realName = st.text(9);
  a.authNum = static_cast<int>(st.integer(10));
  a.regTime = st.text(11);
  a.regIp = st.text(12);
  a.regLocation = st.text(13);
  return a;
}

}  // namespace

std::string nowText() { return kx::text::currentTimeA(); }

Store::Store(const std::filesystem::path& file, bool create) : db_(file, create) {}

namespace {

bool hasColumn(Database& db, const char* table, const char* column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  st.bind(1, table).bind(2, column);
  return st.step();
}

// Just the presence of the key counts; its value is the time at which the step was done.
bool hasMeta(Database& db, const char* key) {
  return db.prepare("SELECT 1 FROM meta WHERE key = ?1").bind(1, key).step();
}

void setMeta(Database& db, const char* key) {
  db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").bind(1, key).bind(2, nowText()).run();
}

// Looks at the actual columns instead of a schema version, so it can run at every start and adds
// whatever is absent, however old the database is.
void addMissingColumns(Database& db) {
  // Names and definitions are constants of this file, never data.
  for (const Column& c : kAddedColumns) {
    if (hasColumn(db, c.table, c.name)) continue;
    const std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.definition;
    db.exec(sql.c_str());
  }
  // Room columns come from kRoomFields, and those kSchema already created are skipped. A field
  // added to that list thus gets its column here and its place in the select, insert and update,
  // which are built from the same list. They are all TEXT, as readRoom expects.
  for (const auto& [name, field] : kRoomFields) {
    if (hasColumn(db, "rooms", name)) continue;
    const std::string sql = std::string("ALTER TABLE rooms ADD COLUMN ") + name + " TEXT NOT NULL DEFAULT ''";
    db.exec(sql.c_str());
  }
}

// Fills servers once, in two steps with a flag each. A flag is set even if its step inserted
// nothing, so servers deleted later do not return at the next start, and later changes to edges
// have no effect on a database already seeded.
void seedServers(Database& db, const std::vector<EdgeServer>& edges) {
  if (!hasMeta(db, "edges_seeded")) {
    // A table that already holds servers is left as it is; the configured edges are meant for an
    // empty one.
    if (!db.prepare("SELECT 1 FROM servers").step()) {
      for (const EdgeServer& e : edges) {
        db.prepare("INSERT INTO servers(server_name, server_ip, freedomain) VALUES(?1, ?2, ?3)")
            .bind(1, e.name)
            .bind(2, e.host)
            .bind(3, e.region)
            .run();
      }
    }
    setMeta(db, "edges_seeded");
  }
  // Has its own flag so that a database whose edges were seeded earlier can still get a cluster
  // row. It runs second because it joins the servers that the first step may just have inserted.
  if (!hasMeta(db, "cluster_seeded")) {
    if (!db.prepare("SELECT 1 FROM servers WHERE multi_id <> ''").step()) {
      // Collects the plain servers, those with an empty multi_id. Servers 1, 2 and 3 give the
      // members text "1|2|3" together with the address of server 1. The first pass adds no
      // separator, since n is still 0 there.
      auto singles = db.prepare("SELECT server_id, server_ip FROM servers WHERE multi_id = '' ORDER BY server_id");
      std::string members, firstIp;
      int n = 0;
      while (singles.step()) {
        if (n++ == 0) firstIp = singles.text(1);
        else members += "|";
        members += std::to_string(singles.integer(0));
      }
      // A cluster of a single server would add nothing, so it takes at least two.
      if (n >= 2) {
        db.prepare("INSERT INTO servers(server_name, server_ip, multi_id) VALUES(?1, ?2, ?3)")
            .bind(1, "聚合集群")
            .bind(2, firstIp)
            .bind(3, members)
            .run();
      }
    }
    setMeta(db, "cluster_seeded");
  }
}

}  // namespace

// Safe to repeat: each step checks whether it is still needed. The order matters: the schema comes
// first because the later steps read meta, and the columns are added before the updates that use
// tunnel_secret and created_ms. Everything after the schema shares one transaction with two
// commits, one for a database seeded before and one after the first seeding.
void Store::initialize(const std::vector<EdgeServer>& edges) {
  db_.exec(kSchema);
  Transaction tx(db_);
  addMissingColumns(db_);
  // Devices of older versions get their tunnel secret now; their clients receive it at the next
  // login, and until then their tunnel program cannot prove itself.
  {
    // The ids are gathered before anything is updated, because the updates change the very column
    // the query filters on, and SQLite does not define whether a running SELECT sees such changes.
    std::vector<std::int64_t> bare;
    for (auto st = db_.prepare("SELECT id FROM devices WHERE tunnel_secret = ''"); st.step();) bare.push_back(st.integer(0));
    for (const std::int64_t id : bare)
      db_.prepare("UPDATE devices SET tunnel_secret = ?2 WHERE id = ?1").bind(1, id).bind(2, proto::drawTunnelSecret()).run();
  }
  // Sessions of older versions count from their login, which their online_time records.
  db_.exec("UPDATE sessions SET created_ms = CAST(online_time AS INTEGER), used_ms = CAST(online_time AS INTEGER) "
           "WHERE created_ms = 0");
  seedServers(db_, edges);
  // Templates of older databases left the public port empty; for TCP and UDP that means random.
  db_.exec("UPDATE templates SET template_nat_port = '0' WHERE template_nat_port = '' "
           "AND template_protocol IN ('TCP', 'UDP')");
  // Plans, templates and the first account number are written once only, so edited or deleted rows
  // stay that way. The commit is needed here too, or the upgrades made above would not be kept.
  if (hasMeta(db_, "seeded")) {
    tx.commit();
    return;
  }

  struct Row {
    const char* name;
    int nat, save, con, sn, mbps, flow, p2p, multi, console, price, days, def;
  };
  // The values follow the order of Row's fields. The second row, for example, has nat_num 10,
  // port_save 30, con_num 10, sn_num 5, mbps 10, day_flow 20, price_cents 990 and days 30. The
  // first row alone has def 1, which makes it the plan of new accounts and the fallback for ended
  // ones.
  const Row plans[] = {
      {"体验版", 2, 7, 3, 2, 2, 1, 1, 0, 0, 0, 0, 1},
      {"标准版", 10, 30, 10, 5, 10, 20, 1, 0, 1, 990, 30, 0},
      {"专业版", 50, 90, 50, 20, 50, 100, 1, 1, 1, 2990, 30, 0},
  };
  for (const Row& r : plans) {
    auto plan = db_.prepare(
        "INSERT INTO plans(name, nat_num, port_save, con_num, sn_num, mbps, day_flow, p2p, mulit_link, console, "
        "price_cents, days, is_default) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    plan.bind(1, r.name).bind(2, r.nat).bind(3, r.save).bind(4, r.con).bind(5, r.sn).bind(6, r.mbps);
    plan.bind(7, r.flow).bind(8, r.p2p).bind(9, r.multi).bind(10, r.console).bind(11, r.price).bind(12, r.days);
    plan.bind(13, r.def).run();
  }

  // Ids are handed out in the order of kSeedTemplates, so reordering that list gives the templates
  // other ids in new databases, while existing ones keep theirs.
  std::int64_t id = 10001;
  for (const SeedTemplate& t : kSeedTemplates) {
    db_.prepare("INSERT INTO templates(template_id, template_name, template_protocol, template_n_port, "
                "template_nat_port) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, id++)
        .bind(2, t.name)
        .bind(3, t.protocol)
        .bind(4, t.port)
        .bind(5, t.natPort)
        .run();
  }
  // uids start at 10001 like the other public numbers.
  db_.exec("INSERT OR REPLACE INTO sqlite_sequence(name, seq) VALUES('accounts', 10000)");
  // Belongs to the same transaction as the rows it vouches for. Were it committed separately, a
  // stop in between could leave a half-seeded database or make the next start insert the plans
  // again and fail on their unique names.
  db_.prepare("INSERT INTO meta(key, value) VALUES('seeded', ?1)").bind(1, nowText()).run();
  tx.commit();
}

// An expiry equal to upTo is included and one equal to after is not, so passing the last upTo as
// the next after reports each ending once. Accounts found here still have their ended plan in the
// table, because currentPlan changes only what it returns.
std::vector<std::int64_t> Store::plansEndedBetween(const std::string& after, const std::string& upTo) {
  // The fixed-width local time text sorts as the time does.
  auto st = db_.prepare("SELECT id FROM accounts WHERE plan_expires > ?1 AND plan_expires <= ?2 AND plan_expires <> ?3");
  // kNoExpiry is excluded by name, because an early enough after would otherwise let it count as
  // an ended plan.
  st.bind(1, after).bind(2, upTo).bind(3, std::string(kNoExpiry));
  std::vector<std::int64_t> out;
  while (st.step()) out.push_back(st.integer(0));
  return out;
}

// Works on the loaded copy and writes nothing, so the row keeps the ended plan and its expiry. An
// account passes through unchanged if it has no expiry, if its expiry cannot be parsed or if there
// is no default plan. An expiry equal to the current second already counts as ended.
std::optional<Account> Store::currentPlan(std::optional<Account> a) {
  if (!a || a->planExpires == kNoExpiry) return a;
  // A plan is paid up to its expiry; after it the account has the trial plan's limits again
  // until a new one is bought.
  const auto until = parseLocalTime(a->planExpires);
  if (!until || *until > std::time(nullptr)) return a;
  const Plan fallback = defaultPlan();
  if (fallback.id == 0) return a;
  a->planId = fallback.id;
  a->planExpires = kNoExpiry;
  return a;
}

// One input may match the name of one account and the email of another. The comparison in ORDER BY
// yields 1 for a name match and 0 otherwise, so with DESC the name wins. Both columns are NOCASE,
// so ASCII capitals do not matter.
std::optional<Account> Store::accountByLogin(const std::string& nameOrEmail) {
  auto st = db_.prepare(std::string(kAccountColumns) + "WHERE name = ?1 OR email = ?1 ORDER BY name = ?1 DESC LIMIT 1");
  st.bind(1, nameOrEmail);
  return currentPlan(readAccount(st));
}

std::optional<Account> Store::accountByName(const std::string& name) {
  auto st = db_.prepare(std::string(kAccountColumns) + "WHERE name = ?1");
  st.bind(1, name);
  return currentPlan(readAccount(st));
}

std::optional<Account> Store::accountById(std::int64_t id) {
  auto st = db_.prepare(std::string(kAccountColumns) + "WHERE id = ?1");
  st.bind(1, id);
  return currentPlan(readAccount(st));
}

// Looks in both columns because accountByLogin accepts either: a new name equal to someone's email
// would make that login text ambiguous. emailTaken is the mirror image.
bool Store::nameTaken(const std::string& name) {
  return db_.prepare("SELECT 1 FROM accounts WHERE name = ?1 OR email = ?1").bind(1, name).step();
}

bool Store::emailTaken(const std::string& email) {
  return db_.prepare("SELECT 1 FROM accounts WHERE email = ?1 OR name = ?1").bind(1, email).step();
}

// The default plan is picked inside the INSERT. Without one the subselect yields NULL, which the
// NOT NULL plan_id refuses. A duplicate name or email breaks a UNIQUE constraint, so ask nameTaken
// and emailTaken first. Columns not listed take their defaults: email_verified is 1, auth_num 3,
// and the plan has the all-zero expiry text.
std::int64_t Store::createAccount(const std::string& name, const std::string& email, const std::string& passwordRecord,
                                  const std::string& ip, const std::string& location) {
  db_.prepare("INSERT INTO accounts(name, email, password, plan_id, reg_time, reg_ip, reg_location) "
              "VALUES(?1, ?2, ?3, (SELECT id FROM plans WHERE is_default = 1 ORDER BY id LIMIT 1), ?4, ?5, ?6)")
      .bind(1, name)
      .bind(2, email)
      .bind(3, passwordRecord)
      .bind(4, nowText())
      .bind(5, ip)
      .bind(6, location)
      .run();
  return db_.lastInsertId();
}

// Stores the record exactly as given, so it must already be in its final form. Open sessions are
// not touched; closeSessions ends them.
void Store::setPassword(std::int64_t accountId, const std::string& passwordRecord) {
  db_.prepare("UPDATE accounts SET password = ?2 WHERE id = ?1").bind(1, accountId).bind(2, passwordRecord).run();
}

// The new address counts as verified from this update on. The email column is unique, so an
// address that another account holds makes the update fail.
void Store::setEmail(std::int64_t accountId, const std::string& email) {
  db_.prepare("UPDATE accounts SET email = ?2, email_verified = 1 WHERE id = ?1").bind(1, accountId).bind(2, email).run();
}

void Store::setEmailVerified(std::int64_t accountId, bool verified) {
  db_.prepare("UPDATE accounts SET email_verified = ?2 WHERE id = ?1").bind(1, accountId).bind(2, verified ? 1 : 0).run();
}

// An unknown id gives a default-constructed Plan instead of an error, so callers have to be able
// to tell that case. price_cents, days and is_default are not loaded. Flags are stored as
// integers, and any nonzero value reads as true.
Plan Store::plan(std::int64_t planId) {
  auto st = db_.prepare("SELECT id, name, nat_num, port_save, con_num, sn_num, mbps, day_flow, p2p, mulit_link, "
                        "console FROM plans WHERE id = ?1");
  st.bind(1, planId);
  Plan p;
  if (!st.step()) return p;
  p.id = st.integer(0);
  p.name = st.text(1);
  p.natNum = static_cast<int>(st.integer(2));
  p.portSave = static_cast<int>(st.integer(3));
  p.conNum = static_cast<int>(st.integer(4));
  p.snNum = static_cast<int>(st.integer(5));
  p.mbps = static_cast<int>(st.integer(6));
  p.dayFlowGb = static_cast<int>(st.integer(7));
  p.p2p = st.integer(8) != 0;
  p.multiLink = st.integer(9) != 0;
  p.console = st.integer(10) != 0;
  return p;
}

namespace {

constexpr const char* kDeviceColumns =
    "SELECT id, sn, sn_name, account_id, created, last_login, status_time, tunnel_secret FROM devices ";

// Fills Device by position, so the order in kDeviceColumns must match the order of its members:
// account_id comes fourth, after sn_name. The statement must already stand on a row.
Device readDevice(Statement& st) {
  return Device{st.integer(0), st.text(1), st.text(2), st.integer(3),
                st.text(4),    st.text(5), st.text(6), st.text(7)};
}

}  // namespace

std::vector<Device> Store::devices(std::int64_t accountId) {
  auto st = db_.prepare(std::string(kDeviceColumns) + "WHERE account_id = ?1 ORDER BY id");
  st.bind(1, accountId);
  std::vector<Device> out;
  while (st.step()) out.push_back(readDevice(st));
  return out;
}

// Requires the owner as well, so the code of another account's device gives nullopt, just like an
// unknown one. deviceBySn searches across all accounts. The comparison respects case, and
// createDevice stores upper-case codes.
std::optional<Device> Store::device(std::int64_t accountId, const std::string& sn) {
  auto st = db_.prepare(std::string(kDeviceColumns) + "WHERE account_id = ?1 AND sn = ?2");
  st.bind(1, accountId).bind(2, sn);
  if (!st.step()) return std::nullopt;
  return readDevice(st);
}

std::optional<Device> Store::deviceBySn(const std::string& sn) {
  auto st = db_.prepare(std::string(kDeviceColumns) + "WHERE sn = ?1");
  st.bind(1, sn);
  if (!st.step()) return std::nullopt;
  return readDevice(st);
}

std::optional<Device> Store::deviceById(std::int64_t deviceId) {
  auto st = db_.prepare(std::string(kDeviceColumns) + "WHERE id = ?1");
  st.bind(1, deviceId);
  if (!st.step()) return std::nullopt;
  return readDevice(st);
}

void Store::renameDevice(std::int64_t deviceId, const std::string& name) {
  db_.prepare("UPDATE devices SET sn_name = ?2 WHERE id = ?1").bind(1, deviceId).bind(2, name).run();
}

// Sessions refer to the device by id with ON DELETE CASCADE. Rooms hold its sn as plain text
// without a reference, so they stay behind; moveRooms can assign them to another device.
void Store::deleteDevice(std::int64_t deviceId) {
  db_.prepare("DELETE FROM devices WHERE id = ?1").bind(1, deviceId).run();
}

void Store::setDeviceStatusTime(std::int64_t deviceId, const std::string& time) {
  db_.prepare("UPDATE devices SET status_time = ?2 WHERE id = ?1").bind(1, deviceId).bind(2, time).run();
}

// Draws and stores a secret on first use if the device has none, and later calls return that same
// one. An empty result therefore means that the device does not exist.
std::string Store::tunnelSecret(std::int64_t deviceId) {
  auto st = db_.prepare("SELECT tunnel_secret FROM devices WHERE id = ?1");
  st.bind(1, deviceId);
  if (!st.step()) return {};
  std::string secret = st.text(0);
  if (!secret.empty()) return secret;
  secret = proto::drawTunnelSecret();
  db_.prepare("UPDATE devices SET tunnel_secret = ?2 WHERE id = ?1").bind(1, deviceId).bind(2, secret).run();
  return secret;
}

void Store::closeDeviceSessions(std::int64_t deviceId) {
  db_.prepare("DELETE FROM sessions WHERE device_id = ?1").bind(1, deviceId).run();
}

// Stores the device with its tunnel secret from the start, so tunnelSecret finds one. The number
// of devices the plan allows is not checked here.
Device Store::createDevice(std::int64_t accountId, const std::string& name) {
  for (;;) {
    // 128 random bits, so a code is not guessed either, though the tunnel secret is what proves
    // a device. Shorter codes of older databases keep working: a code is only compared whole.
    const std::string sn = upper(randomHex(16));
    // A code already in use leads to a new draw. This keeps the insert from failing on the unique
    // sn.
    if (db_.prepare("SELECT 1 FROM devices WHERE sn = ?1").bind(1, sn).step()) continue;
    db_.prepare("INSERT INTO devices(account_id, sn, sn_name, created, tunnel_secret) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, accountId)
        .bind(2, sn)
        .bind(3, name)
        .bind(4, nowText())
        .bind(5, proto::drawTunnelSecret())
        .run();
    // Read back from the table so that the result also has the id and the column defaults.
    return *device(accountId, sn);
  }
}

// The replaceable clock has to count milliseconds on the same scale as localEpochMillis, because
// its values are stored in created_ms and used_ms and later subtracted from each other.
std::int64_t Store::sessionNow() const { return sessionClock_ ? sessionClock_() : kx::text::localEpochMillis(); }

// There is one session per account and device. A second login on the same device replaces the
// token and both times in the existing row, so the earlier token stops matching, while sessions on
// other devices go on.
Session Store::openSession(std::int64_t accountId, std::int64_t deviceId) {
  const std::int64_t now = sessionNow();
  Session s{randomHex(16), kx::text::timestamp13()};
  db_.prepare("INSERT INTO sessions(account_id, device_id, token, online_time, created_ms, used_ms) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?5) "
              "ON CONFLICT(account_id, device_id) DO UPDATE SET token = excluded.token, "
              "online_time = excluded.online_time, created_ms = excluded.created_ms, used_ms = excluded.used_ms")
      .bind(1, accountId)
      .bind(2, deviceId)
      .bind(3, s.token)
      .bind(4, s.onlineTime)
      .bind(5, now)
      .run();
  db_.prepare("UPDATE devices SET last_login = ?2 WHERE id = ?1").bind(1, deviceId).bind(2, nowText()).run();
  return s;
}

// Returns the account id if name, device and token belong to one session that is still within its
// limits. checkTime additionally demands the exact online_time from the login. The token is
// compared before the age, so a request with a wrong token neither ends nor renews the session.
std::optional<std::int64_t> Store::checkSession(const std::string& name, const std::string& token,
                                                const std::string& onlineTime, const std::string& sn,
                                                bool checkTime) {
  auto st = db_.prepare(
      "SELECT s.account_id, s.token, s.online_time, s.id, s.created_ms, s.used_ms FROM sessions s "
      "JOIN accounts a ON a.id = s.account_id JOIN devices d ON d.id = s.device_id WHERE a.name = ?1 AND d.sn = ?2");
  st.bind(1, name).bind(2, sn);
  if (!st.step()) return std::nullopt;
  const std::string stored = st.text(1);
  const bool tokenOk = crypto::equalSecrets(stored, token);
  if (!tokenOk || (checkTime && st.text(2) != onlineTime)) return std::nullopt;
  const std::int64_t accountId = st.integer(0), sessionId = st.integer(3), created = st.integer(4),
                     used = st.integer(5);
  const std::int64_t now = sessionNow();
  // Reaching a limit exactly already ends the session. The lifetime runs from login however busy
  // the session is, while the idle time runs from the last use that was written back.
  if (now - created >= sessionLimits_.lifetimeMs || now - used >= sessionLimits_.idleMs) {
    // Gone for good: a stolen token must not come back to life.
    db_.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, sessionId).run();
    return std::nullopt;
  }
  // Skips most writes on a busy session. With an idle limit of 600 s, a request 59 s after the
  // last write is not recorded, so without further requests the session ends 541 s after it
  // instead of 600. With a limit of 40 s the step is 20 s.
  if (now - used >= std::min(kSessionRenewMs, sessionLimits_.idleMs / 2))
    db_.prepare("UPDATE sessions SET used_ms = ?2 WHERE id = ?1").bind(1, sessionId).bind(2, now).run();
  return accountId;
}

// Needs the token as well as the account, so a late logout with a replaced token leaves the newer
// session open.
void Store::closeSession(std::int64_t accountId, const std::string& token) {
  db_.prepare("DELETE FROM sessions WHERE account_id = ?1 AND token = ?2").bind(1, accountId).bind(2, token).run();
}

void Store::closeSessions(std::int64_t accountId) {
  db_.prepare("DELETE FROM sessions WHERE account_id = ?1").bind(1, accountId).run();
}

// code and outboxId are set only when the result is Issued. Both limits are checked before the
// insert, in the same transaction, and a refused request writes nothing, so it does not prolong
// the wait. Used and expired codes count towards the limits too.
CodeIssue Store::issueCode(const std::string& address, const std::string& purpose,
                           std::optional<std::int64_t> accountId, const std::string& ip, std::string& code,
                           std::int64_t& outboxId) {
  const std::int64_t now = nowSeconds();
  Transaction tx(db_);
  // address is NOCASE in outbox, so changing its capitals does not get round the waiting time.
  // Another purpose for the same address has a wait of its own.
  if (db_.prepare("SELECT 1 FROM outbox WHERE address = ?1 AND purpose = ?2 AND created > ?3")
          .bind(1, address)
          .bind(2, purpose)
          .bind(3, now - kCodeIntervalS)
          .step())
    return CodeIssue::TooSoon;
  auto count = db_.prepare("SELECT COUNT(*) FROM outbox WHERE source_ip = ?1 AND created > ?2");
  count.bind(1, ip).bind(2, now - 3600);
  if (count.step() && count.integer(0) >= kCodesPerSourceHour) return CodeIssue::TooMany;
  // Starting at 100000 keeps every code at six digits; a smaller number would lose its leading
  // zeros in to_string.
  code = std::to_string(crypto::randomInt(100000, 999999));
  auto ins = db_.prepare("INSERT INTO outbox(address, purpose, code, account_id, source_ip, created, expires) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  ins.bind(1, address).bind(2, purpose).bind(3, code);
  if (accountId) ins.bind(4, *accountId);
  else ins.bindNull(4);
  ins.bind(5, ip).bind(6, now).bind(7, now + kCodeLifetimeS).run();
  outboxId = db_.lastInsertId();
  tx.commit();
  return CodeIssue::Issued;
}

// Checks against the newest code for this address and purpose that is neither used nor expired. A
// match marks it used, so it succeeds once. A mismatch costs one try, and an empty input counts as
// a mismatch.
bool Store::consumeCode(const std::string& address, const std::string& purpose, const std::string& code) {
  Transaction tx(db_);
  auto st = db_.prepare("SELECT id, code, tries FROM outbox WHERE address = ?1 AND purpose = ?2 AND used = 0 "
                        "AND expires > ?3 ORDER BY id DESC LIMIT 1");
  st.bind(1, address).bind(2, purpose).bind(3, nowSeconds());
  if (!st.step()) return false;
  const std::int64_t id = st.integer(0);
  const std::string stored = st.text(1);
  // Tested before the comparison, so a code out of tries refuses the right input as well. A newly
  // issued code starts again at 0.
  if (st.integer(2) >= kCodeTries) return false;
  const bool ok = !code.empty() && crypto::equalSecrets(stored, code);
  if (ok) db_.prepare("UPDATE outbox SET used = 1 WHERE id = ?1").bind(1, id).run();
  else db_.prepare("UPDATE outbox SET tries = tries + 1 WHERE id = ?1").bind(1, id).run();
  // Has to be reached on a mismatch too, since the raised try count must be kept for the limit to
  // work.
  tx.commit();
  return ok;
}

// Newest first, with the creation time turned from Unix seconds into local time text. The entries
// contain the codes in plain form. SQLite takes a negative limit as no limit.
std::vector<OutboxEntry> Store::outbox(int limit) {
  auto st = db_.prepare("SELECT id, address, purpose, code, datetime(created, 'unixepoch', 'localtime'), used, mailed "
                        "FROM outbox ORDER BY id DESC LIMIT ?1");
  st.bind(1, limit);
  std::vector<OutboxEntry> out;
  while (st.step())
    out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5) != 0, st.integer(6) != 0});
  return out;
}

void Store::markMailed(std::int64_t outboxId) {
  db_.prepare("UPDATE outbox SET mailed = 1 WHERE id = ?1").bind(1, outboxId).run();
}

void Store::addCommand(const std::string& kind, const std::string& arg) {
  db_.prepare("INSERT INTO admin_commands(kind, arg, created) VALUES(?1, ?2, ?3)")
      .bind(1, kind)
      .bind(2, arg)
      .bind(3, nowText())
      .run();
}

// Returns the open commands in the order they were added and marks them done in the same
// transaction. They are done once taken, not once carried out, so a command the caller drops is
// not offered again.
std::vector<Command> Store::takeCommands() {
  Transaction tx(db_);
  auto st = db_.prepare("SELECT id, kind, arg FROM admin_commands WHERE done = 0 ORDER BY id");
  std::vector<Command> out;
  while (st.step()) out.push_back({st.integer(0), st.text(1), st.text(2)});
  // Marks by done = 0 instead of by id, which fits the rows just read because both statements run
  // in one transaction.
  if (!out.empty()) db_.exec("UPDATE admin_commands SET done = 1 WHERE done = 0");
  tx.commit();
  return out;
}

// Adds a row each time, even for a version already listed. latestRelease goes by the highest id
// and not by the version text, so announcing an older version again makes it the current one.
void Store::addRelease(const Release& r) {
  db_.prepare("INSERT INTO releases(version, url, md5, force, created, sha256, tunnel_url, tunnel_md5, tunnel_sha256) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, r.version)
      .bind(2, r.url)
      .bind(3, r.md5)
      .bind(4, r.force ? 1 : 0)
      .bind(5, nowText())
      .bind(6, r.sha256)
      .bind(7, r.tunnelUrl)
      .bind(8, r.tunnelMd5)
      .bind(9, r.tunnelSha256)
      .run();
}

std::optional<Release> Store::latestRelease() {
  auto st = db_.prepare("SELECT version, url, md5, force, sha256, tunnel_url, tunnel_md5, tunnel_sha256 FROM releases "
                        "ORDER BY id DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  // Filled by position: the SELECT has to follow the member order of Release, with force in fourth
  // place.
  return Release{st.text(0), st.text(1), st.text(2), st.integer(3) != 0, st.text(4), st.text(5), st.text(6), st.text(7)};
}

// Inserts first and trims afterwards, so the new report is one of the five kept; a sixth one
// removes the oldest. The limit applies to the account and device together, so one device does not
// push out the reports of another.
void Store::saveCrashReport(std::int64_t accountId, const std::string& deviceSn, const std::string& md5,
                            const std::string& data) {
  auto st = db_.prepare("INSERT INTO crash_reports(account_id, md5, data, created, device_sn) VALUES(?1, ?2, ?3, ?4, ?5)");
  st.bind(1, accountId).bind(2, md5);
  // Stored as a blob so that LENGTH in crashReports counts bytes. On a text value SQLite counts
  // characters and stops at the first zero byte.
  st.bindBlob(3, data);
  st.bind(4, nowText()).bind(5, deviceSn).run();
  // A few recent dumps per device tell the story; more would only fill the disk.
  db_.prepare("DELETE FROM crash_reports WHERE account_id = ?1 AND device_sn = ?2 AND id NOT IN "
              "(SELECT id FROM crash_reports WHERE account_id = ?1 AND device_sn = ?2 ORDER BY id DESC LIMIT 5)")
      .bind(1, accountId)
      .bind(2, deviceSn)
      .run();
}

// The LEFT JOIN keeps reports whose account no longer exists and shows them with an empty name.
// Only the size of the data is loaded; crashReportData fetches the content of a single report.
std::vector<CrashReport> Store::crashReports(int limit) {
  auto st = db_.prepare("SELECT c.id, COALESCE(a.name, ''), c.device_sn, c.md5, c.created, LENGTH(c.data) "
                        "FROM crash_reports c LEFT JOIN accounts a ON a.id = c.account_id ORDER BY c.id DESC LIMIT ?1");
  st.bind(1, limit);
  std::vector<CrashReport> out;
  while (st.step()) out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5)});
  return out;
}

std::optional<std::string> Store::crashReportData(std::int64_t id) {
  auto st = db_.prepare("SELECT data FROM crash_reports WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.text(0);  // the bytes as stored
}

namespace {

// Puts nat_id and account_id first and then the kRoomFields columns in list order. readRoom relies
// on exactly this layout.
std::string roomColumns() {
  std::string cols = "nat_id, account_id";
  for (const auto& [name, field] : kRoomFields) cols += std::string(", ") + name;
  return cols;
}

Room readRoom(Statement& st) {
  Room r;
  r.natId = st.integer(0);
  r.accountId = st.integer(1);
  // Positions 0 and 1 are taken by the two ids, so the first entry of kRoomFields is at 2. Each
  // entry pairs a column name with a pointer to the Room member it fills.
  int i = 2;
  for (const auto& [name, field] : kRoomFields) r.*field = st.text(i++);
  return r;
}

std::vector<Room> readRooms(Statement& st) {
  std::vector<Room> out;
  while (st.step()) out.push_back(readRoom(st));
  return out;
}

}  // namespace

std::vector<Room> Store::rooms(std::int64_t accountId) {
  auto st = db_.prepare("SELECT " + roomColumns() + " FROM rooms WHERE account_id = ?1 ORDER BY nat_id");
  st.bind(1, accountId);
  return readRooms(st);
}

// Needs the owner to match, so another account's room looks the same as one that does not exist.
// roomById matches on nat_id alone.
std::optional<Room> Store::room(std::int64_t accountId, std::int64_t natId) {
  auto st = db_.prepare("SELECT " + roomColumns() + " FROM rooms WHERE account_id = ?1 AND nat_id = ?2");
  st.bind(1, accountId).bind(2, natId);
  if (!st.step()) return std::nullopt;
  return readRoom(st);
}

std::optional<Room> Store::roomById(std::int64_t natId) {
  auto st = db_.prepare("SELECT " + roomColumns() + " FROM rooms WHERE nat_id = ?1");
  st.bind(1, natId);
  if (!st.step()) return std::nullopt;
  return readRoom(st);
}

std::vector<Room> Store::roomsWithProtocol(const std::string& protocol) {
  auto st = db_.prepare("SELECT " + roomColumns() + " FROM rooms WHERE protocol = ?1 ORDER BY nat_id");
  st.bind(1, protocol);
  return readRooms(st);
}

int Store::roomCount(std::int64_t accountId) {
  auto st = db_.prepare("SELECT COUNT(*) FROM rooms WHERE account_id = ?1");
  st.bind(1, accountId);
  return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

// Ignores natId on entry and sets it to the new row's id. With three entries in kRoomFields the
// placeholders are ?1 for the account and ?2 to ?4 for the fields. Names come from the list and
// values are bound, so room contents do not end up in the SQL text.
void Store::insertRoom(Room& room) {
  std::string cols = "account_id", params = "?1";
  int i = 2;
  for (const auto& [name, field] : kRoomFields) {
    cols += std::string(", ") + name;
    params += ", ?" + std::to_string(i++);
  }
  auto st = db_.prepare("INSERT INTO rooms(" + cols + ") VALUES(" + params + ")");
  st.bind(1, room.accountId);
  // Starts over at 2 and walks the list in the same order, so each value meets the placeholder
  // made for its column.
  i = 2;
  for (const auto& [name, field] : kRoomFields) st.bind(i++, room.*field);
  st.run();
  room.natId = db_.lastInsertId();
}

// Writes all the fields of kRoomFields, status included. A Room loaded earlier therefore
// overwrites what setRoomStatus or moveRooms changed in the meantime, so load it shortly before
// saving. If the id and the account do not belong together, nothing changes and nothing is
// reported.
void Store::updateRoom(const Room& room) {
  std::string sets;
  // ?1 and ?2 are the two ids in the WHERE clause, so the fields are numbered from 3, here and in
  // the binding loop below.
  int i = 3;
  for (const auto& [name, field] : kRoomFields) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(name) + " = ?" + std::to_string(i++);
  }
  auto st = db_.prepare("UPDATE rooms SET " + sets + " WHERE nat_id = ?1 AND account_id = ?2");
  st.bind(1, room.natId).bind(2, room.accountId);
  i = 3;
  for (const auto& [name, field] : kRoomFields) st.bind(i++, room.*field);
  st.run();
}

bool Store::deleteRoom(std::int64_t accountId, std::int64_t natId) {
  db_.prepare("DELETE FROM rooms WHERE nat_id = ?1 AND account_id = ?2").bind(1, natId).bind(2, accountId).run();
  // The change count belongs to the latest write, so it must be read before another statement
  // runs. It is 0 when the room does not exist or belongs to another account.
  return db_.changes() > 0;
}

std::vector<FireEntry> Store::fireList(std::int64_t natId, const std::string& mode) {
  std::vector<FireEntry> out;
  auto st = db_.prepare("SELECT lid, remark, info, time FROM fire_lists WHERE nat_id = ?1 AND mode = ?2 ORDER BY lid");
  st.bind(1, natId).bind(2, mode);
  while (st.step()) out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

int Store::fireCount(std::int64_t natId, const std::string& mode) {
  auto st = db_.prepare("SELECT COUNT(*) FROM fire_lists WHERE nat_id = ?1 AND mode = ?2");
  st.bind(1, natId).bind(2, mode);
  return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

// A lid of 0 means a new entry, whose id is put into entry. Any other lid is updated only if it
// belongs to this room and this mode; otherwise the result is false. entry.time is set to the
// current time in each case, even when no row matches.
bool Store::saveFireEntry(std::int64_t natId, const std::string& mode, FireEntry& entry) {
  entry.time = nowText();
  if (entry.lid == 0) {
    db_.prepare("INSERT INTO fire_lists(nat_id, mode, remark, info, time) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, natId)
        .bind(2, mode)
        .bind(3, entry.remark)
        .bind(4, entry.info)
        .bind(5, entry.time)
        .run();
    entry.lid = db_.lastInsertId();
    return true;
  }
  db_.prepare("UPDATE fire_lists SET remark = ?4, info = ?5, time = ?6 WHERE lid = ?1 AND nat_id = ?2 AND mode = ?3")
      .bind(1, entry.lid)
      .bind(2, natId)
      .bind(3, mode)
      .bind(4, entry.remark)
      .bind(5, entry.info)
      .bind(6, entry.time)
      .run();
  return db_.changes() > 0;
}

bool Store::removeFireEntry(std::int64_t natId, const std::string& mode, std::int64_t lid) {
  db_.prepare("DELETE FROM fire_lists WHERE lid = ?1 AND nat_id = ?2 AND mode = ?3").bind(1, lid).bind(2, natId).bind(3, mode).run();
  return db_.changes() > 0;
}

// SQLite counts matched rows, not altered values, so setting the status a room already has still
// returns true. False means that this account has no such room.
bool Store::setRoomStatus(std::int64_t accountId, std::int64_t natId, const std::string& status) {
  db_.prepare("UPDATE rooms SET status = ?3 WHERE nat_id = ?1 AND account_id = ?2")
      .bind(1, natId)
      .bind(2, accountId)
      .bind(3, status)
      .run();
  return db_.changes() > 0;
}

void Store::setDeviceRoomsStatus(std::int64_t accountId, const std::string& sn, const std::string& status) {
  db_.prepare("UPDATE rooms SET status = ?3 WHERE account_id = ?1 AND sn = ?2")
      .bind(1, accountId)
      .bind(2, sn)
      .bind(3, status)
      .run();
}

// Rooms name their device by sn, so this text is all that has to change. Whether toSn exists is
// not checked, because the column is no foreign key.
void Store::moveRooms(std::int64_t accountId, const std::string& fromSn, const std::string& toSn) {
  db_.prepare("UPDATE rooms SET sn = ?3 WHERE account_id = ?1 AND sn = ?2")
      .bind(1, accountId)
      .bind(2, fromSn)
      .bind(3, toSn)
      .run();
}

namespace {

constexpr const char* kServerColumns =
    "SELECT server_id, server_name, server_ip, server_port, protocol, multi_id, status, heartbeat_status, "
    "need_group, mbps, port_range, freedomain, night_flow, day_flow, edge_secret FROM servers ";

// Reads by position in the order of kServerColumns, from a statement already standing on a row.
// edge_secret is part of each Server, so it travels with every list or lookup.
Server readServer(Statement& st) {
  Server s;
  s.id = st.integer(0);
  s.name = st.text(1);
  s.ip = st.text(2);
  s.port = static_cast<int>(st.integer(3));
  s.protocol = st.text(4);
  s.multiId = st.text(5);
  s.status = st.text(6);
  s.heartbeatStatus = st.text(7);
  s.needGroup = st.text(8);
  s.mbps = static_cast<int>(st.integer(9));
  s.portRange = st.text(10);
  s.freedomain = st.text(11);
  s.nightFlow = st.text(12);
  s.dayFlow = st.text(13);
  s.edgeSecret = st.text(14);
  return s;
}

}  // namespace

std::vector<Server> Store::servers() {
  auto st = db_.prepare(std::string(kServerColumns) + "ORDER BY server_id");
  std::vector<Server> out;
  while (st.step()) out.push_back(readServer(st));
  return out;
}

std::optional<Server> Store::server(std::int64_t id) {
  auto st = db_.prepare(std::string(kServerColumns) + "WHERE server_id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return readServer(st);
}

// Sets three columns and leaves the others to their defaults, such as server_port 1124 and
// port_range 10000-60000. multiId is empty for a plain server; for a cluster it holds member ids
// joined by "|", as seedServers writes them. edge_secret stays empty until setEdgeSecret.
std::int64_t Store::addServer(const std::string& name, const std::string& ip, const std::string& multiId) {
  db_.prepare("INSERT INTO servers(server_name, server_ip, multi_id) VALUES(?1, ?2, ?3)")
      .bind(1, name)
      .bind(2, ip)
      .bind(3, multiId)
      .run();
  return db_.lastInsertId();
}

void Store::setEdgeSecret(std::int64_t serverId, const std::string& secret) {
  db_.prepare("UPDATE servers SET edge_secret = ?2 WHERE server_id = ?1").bind(1, serverId).bind(2, secret).run();
}

// Keeps one row per server and replaces it whole, so the counters must be current totals.
// addTraffic, in contrast, adds to what is stored.
void Store::saveEdgeStatus(const EdgeStatus& e) {
  db_.prepare("INSERT OR REPLACE INTO edge_status(server_id, online, since, devices, rooms, connections, bytes_in, "
              "bytes_out, updated_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, e.serverId)
      .bind(2, e.online ? 1 : 0)
      .bind(3, e.since)
      .bind(4, e.devices)
      .bind(5, e.rooms)
      .bind(6, e.connections)
      .bind(7, e.bytesIn)
      .bind(8, e.bytesOut)
      .bind(9, e.updatedMs)
      .run();
}

// Adds to the row of this account, room and hour, or creates it. With 100 bytes_in stored, a call
// with 50 leaves 150, so pass the increase since the last call and not a running total. hour must
// be written so that its text sorts by time, because the queries below compare it as text.
void Store::addTraffic(std::int64_t accountId, std::int64_t natId, const std::string& hour, std::int64_t bytesIn,
                       std::int64_t bytesOut, std::int64_t charged) {
  db_.prepare("INSERT INTO traffic_hours(account_id, nat_id, hour, bytes_in, bytes_out, charged) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, nat_id, hour) DO UPDATE SET "
              "bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out, "
              "charged = charged + excluded.charged")
      .bind(1, accountId)
      .bind(2, natId)
      .bind(3, hour)
      .bind(4, bytesIn)
      .bind(5, bytesOut)
      .bind(6, charged)
      .run();
}

std::vector<TrafficHour> Store::trafficHours(std::int64_t accountId, const std::string& fromHour) {
  auto st = db_.prepare("SELECT nat_id, hour, bytes_in, bytes_out, charged FROM traffic_hours "
                        "WHERE account_id = ?1 AND hour >= ?2 ORDER BY hour, nat_id");
  st.bind(1, accountId).bind(2, fromHour);
  std::vector<TrafficHour> out;
  while (st.step()) out.push_back({st.integer(0), st.text(1), st.integer(2), st.integer(3), st.integer(4)});
  return out;
}

// fromHour itself is included and there is no upper end. SUM over no rows is NULL, which COALESCE
// turns into 0 for an account without traffic.
std::int64_t Store::chargedSince(std::int64_t accountId, const std::string& fromHour) {
  auto st = db_.prepare("SELECT COALESCE(SUM(charged), 0) FROM traffic_hours WHERE account_id = ?1 AND hour >= ?2");
  st.bind(1, accountId).bind(2, fromHour);
  return st.step() ? st.integer(0) : 0;
}

// source and nat_id form the primary key, so within one source each room occurs once and no map
// entry is overwritten.
std::map<std::int64_t, MeterMark> Store::meterMarks(const std::string& source) {
  auto st = db_.prepare("SELECT nat_id, epoch, bytes_in, bytes_out, console_bytes FROM meter_marks WHERE source = ?1");
  st.bind(1, source);
  std::map<std::int64_t, MeterMark> out;
  while (st.step()) out[st.integer(0)] = {st.text(1), st.integer(2), st.integer(3), st.integer(4)};
  return out;
}

// Replaces the whole mark, counters and epoch together, so nothing of the former epoch is left in
// the row.
void Store::setMeterMark(const std::string& source, std::int64_t natId, const MeterMark& mark) {
  db_.prepare(
         "INSERT OR REPLACE INTO meter_marks(source, nat_id, epoch, bytes_in, bytes_out, console_bytes) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, source)
      .bind(2, natId)
      .bind(3, mark.epoch)
      .bind(4, mark.bytesIn)
      .bind(5, mark.bytesOut)
      .bind(6, mark.consoleBytes)
      .run();
}

// Removes this source's marks from all epochs except the given one. Pass the epoch in use, since
// any other value would delete the marks still needed.
void Store::pruneMeterMarks(const std::string& source, const std::string& epoch) {
  db_.prepare("DELETE FROM meter_marks WHERE source = ?1 AND epoch <> ?2").bind(1, source).bind(2, epoch).run();
}

std::int64_t Store::packageBytes(std::int64_t accountId) {
  auto st = db_.prepare("SELECT package_bytes FROM accounts WHERE id = ?1");
  st.bind(1, accountId);
  return st.step() ? st.integer(0) : 0;
}

// delta may be negative. The result stops at 0: with 500 bytes left, a delta of -800 leaves 0 and
// not a debt of 300. Calculating inside the UPDATE saves reading the balance first, so no change
// can slip in between.
void Store::addPackageBytes(std::int64_t accountId, std::int64_t delta) {
  db_.prepare("UPDATE accounts SET package_bytes = MAX(0, package_bytes + ?2) WHERE id = ?1")
      .bind(1, accountId)
      .bind(2, delta)
      .run();
}

// Fills EdgeStatus by position in the order of the SELECT, the same order saveEdgeStatus binds.
// Servers that have not reported yet have no row and are absent from the result.
std::vector<EdgeStatus> Store::edgeStatuses() {
  auto st = db_.prepare("SELECT server_id, online, since, devices, rooms, connections, bytes_in, bytes_out, updated_ms "
                        "FROM edge_status ORDER BY server_id");
  std::vector<EdgeStatus> out;
  while (st.step())
    out.push_back({st.integer(0), st.integer(1) != 0, st.text(2), st.integer(3), st.integer(4), st.integer(5),
                   st.integer(6), st.integer(7), st.integer(8)});
  return out;
}

std::vector<Template> Store::templates() {
  auto st = db_.prepare("SELECT template_id, template_name, template_img_url, template_protocol, template_n_ip, "
                        "template_n_port, template_nat_port FROM templates ORDER BY template_id");
  std::vector<Template> out;
  while (st.step())
    out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6)});
  return out;
}

}  // namespace kx::service::db
