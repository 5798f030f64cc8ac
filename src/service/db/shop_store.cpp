/*
 * Keeps the shop's products, coupons, orders and redemption codes in SQLite and applies what an
 * order or code grants to the account row. An order enters through placeOrder as pending, is found
 * again by number or token, and reaches settle, which marks it paid, uses up its coupon and calls
 * applyOrder inside one transaction. State changes carry the expected old state in their WHERE
 * clause and then read changes(), so a repeated call finds nothing to update. Times are stored as
 * fixed-width local text, which lets SQL and C++ compare them as strings. initialize must run
 * first, on a database that already has the meta and plans tables.
 */
#include "service/db/shop_store.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

#include <charconv>
#include <cstdio>

namespace kx::service::db {

namespace {

constexpr std::int64_t kDaySeconds = 24 * 3600;
// A binary gigabyte, 1,073,741,824 bytes; the LL suffix keeps the product in 64 bits.
constexpr std::int64_t kGb = 1024LL * 1024 * 1024;
// Plan time is sold in fixed 30-day months, so a 12-month option adds 360 days, not a calendar
// year.
constexpr int kDaysPerMonth = 30;
// Marks a plan without an end. parseLocalTime rejects it because the year is below 1970, so code
// must compare against this text before trying to parse an expiry.
constexpr const char* kNever = "0000-00-00 00:00:00";

// IF NOT EXISTS makes this repeatable, but it also leaves an existing table as it is: a column
// added here does not reach a database created earlier. Orders copy the product name, plan and
// prices instead of joining to products, so later edits to a product leave past orders unchanged.
// UNIQUE(account_id, code) on redemptions is what redeem relies on to refuse a second use.
const char* const kShopSchema = R"SQL(
CREATE TABLE IF NOT EXISTS products(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, text TEXT NOT NULL DEFAULT '',
  discount_text TEXT NOT NULL DEFAULT '', coupon INTEGER NOT NULL DEFAULT 1, plan_id INTEGER NOT NULL DEFAULT 0,
  sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS product_options(
  product_id INTEGER NOT NULL REFERENCES products(id) ON DELETE CASCADE, idx INTEGER NOT NULL,
  quantity INTEGER NOT NULL, cents INTEGER NOT NULL, PRIMARY KEY(product_id, idx));
CREATE TABLE IF NOT EXISTS coupons(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, kind TEXT NOT NULL,
  threshold_cents INTEGER NOT NULL, off_cents INTEGER NOT NULL, timeout TEXT NOT NULL, use_text TEXT NOT NULL,
  origin TEXT NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS coupons_account ON coupons(account_id);
CREATE TABLE IF NOT EXISTS orders(
  id INTEGER PRIMARY KEY AUTOINCREMENT, pid TEXT NOT NULL UNIQUE, token TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL, product_id INTEGER NOT NULL, product_name TEXT NOT NULL, plan_id INTEGER NOT NULL,
  quantity INTEGER NOT NULL, config TEXT NOT NULL, coupon_id INTEGER NOT NULL DEFAULT 0,
  coupon_text TEXT NOT NULL DEFAULT '', price_cents INTEGER NOT NULL, coupon_cents INTEGER NOT NULL,
  pay_cents INTEGER NOT NULL, status TEXT NOT NULL, created TEXT NOT NULL, timeout TEXT NOT NULL,
  paid_time TEXT NOT NULL DEFAULT '', pay_method TEXT NOT NULL DEFAULT '', refund_cents INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS orders_account ON orders(account_id, status);
CREATE TABLE IF NOT EXISTS redeem_codes(
  code TEXT PRIMARY KEY, reward TEXT NOT NULL, flow_gb INTEGER NOT NULL DEFAULT 0,
  threshold_cents INTEGER NOT NULL DEFAULT 0, off_cents INTEGER NOT NULL DEFAULT 0, uses_left INTEGER NOT NULL,
  expires TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS redemptions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, code TEXT NOT NULL, reward TEXT NOT NULL,
  time TEXT NOT NULL, UNIQUE(account_id, code));
)SQL";

// Wraps std::time, which takes an argument, in the parameterless signature that ShopStore::Clock
// requires.
std::time_t systemNow() { return std::time(nullptr); }

// readOrder picks these columns by position, so a change in the order here must be made there too.
// The trailing space lets callers append their WHERE clause directly.
constexpr const char* kOrderColumns =
    "SELECT id, account_id, product_id, coupon_id, pid, product_name, config, coupon_text, plan_id, quantity, "
    "price_cents, coupon_cents, pay_cents, status, created, timeout, paid_time, pay_method, token, refund_cents "
    "FROM orders ";

// Advances the statement itself, so a caller must not step first. Repeated calls walk through the
// rows and give nullopt after the last one, which is what ends the loops in paidOrders and
// refundRequests.
std::optional<Order> readOrder(Statement& st) {
  if (!st.step()) return std::nullopt;
  Order o;
  o.id = st.integer(0);
  o.accountId = st.integer(1);
  o.productId = st.integer(2);
  o.couponId = st.integer(3);
  o.pid = st.text(4);
  o.productName = st.text(5);
  o.config = st.text(6);
  o.couponText = st.text(7);
  o.planId = st.integer(8);
  o.quantity = static_cast<int>(st.integer(9));
  o.priceCents = st.integer(10);
  o.couponCents = st.integer(11);
  o.payCents = st.integer(12);
  o.status = st.text(13);
  o.created = st.text(14);
  o.timeout = st.text(15);
  o.paidTime = st.text(16);
  o.payMethod = st.text(17);
  o.token = st.text(18);
  o.refundCents = st.integer(19);
  return o;
}

// Unlike readOrder, expects a statement already standing on a row. The positions match the column
// lists written out in coupon and coupons.
Coupon readCoupon(Statement& st) {
  Coupon c;
  c.id = st.integer(0);
  c.accountId = st.integer(1);
  c.kind = st.text(2);
  c.thresholdCents = st.integer(3);
  c.offCents = st.integer(4);
  c.timeout = st.text(5);
  c.use = st.text(6);
  c.origin = st.text(7);
  c.used = st.integer(8) != 0;
  return c;
}

// Builds the card text from the plan's current limits; a plan id with no row gives an empty text.
std::string planText(Database& db, std::int64_t planId) {
  auto st = db.prepare("SELECT nat_num, sn_num, con_num, mbps, day_flow, p2p, console FROM plans WHERE id = ?1");
  st.bind(1, planId);
  if (!st.step()) return {};
  return "房间 " + std::to_string(st.integer(0)) + " 个，设备 " + std::to_string(st.integer(1)) + " 台，访客 " +
         std::to_string(st.integer(2)) + " 人，峰值带宽 " + std::to_string(st.integer(3)) + " Mbps，每日流量 " +
         std::to_string(st.integer(4)) + " GB" + (st.integer(5) ? "，支持 P2P" : "") +
         (st.integer(6) ? "，支持高级控制台" : "");
}

}  // namespace

std::string Coupon::text() const { return "满 " + yuanText(thresholdCents) + "-" + yuanText(offCents) + " 元"; }

// Cents are split into whole and fraction, and a last zero is dropped: 990 gives "9.9", 1005 gives
// "10.05", 1500 gives "15" and -5 gives "-0.05".
std::string yuanText(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negating in unsigned arithmetic is defined even for the smallest 64-bit value, where a signed
  // negation would overflow.
  const std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string out = (negative ? "-" : "") + std::to_string(v / 100);
  const unsigned frac = static_cast<unsigned>(v % 100);
  if (frac != 0) {
    out += '.';
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
  return out;
}

std::optional<std::int64_t> parseYuan(const std::string& text) {
  const auto dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string frac = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  // At most nine whole digits keeps std::stoll from throwing and the multiplication by 100 well
  // inside 64 bits. A dot needs one or two digits after it, so "9." is refused, as is ".5" for its
  // empty whole part.
  if (whole.empty() || whole.size() > 9 || frac.size() > 2 || (dot != std::string::npos && frac.empty())) return std::nullopt;
  // The digit test also refuses signs, spaces and a second dot, which std::stoll alone could
  // accept or silently stop at.
  for (const char c : whole + frac)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t cents = std::stoll(whole) * 100;
  // A single decimal counts tenths: "9.9" is 900 + 9 * 10 = 990, while "9.05" is 900 + 5 = 905.
  if (!frac.empty()) cents += std::stoll(frac) * (frac.size() == 1 ? 10 : 1);
  return cents;
}

// Zero-padded fields from year down to second make text order follow date order, which the coupon
// queries and the expiry test in redeem depend on. localtime_r fills a local struct, so threads do
// not share a result buffer.
std::string localTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<std::time_t> parseLocalTime(const std::string& text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // The extra %c detects trailing characters: a clean text converts exactly six fields, and a
  // seventh conversion means something followed the seconds.
  if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return std::nullopt;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether daylight saving applies on that date; 0 would shift summer
  // times by the saving in zones that have it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::int64_t priceAfterCoupon(std::int64_t priceCents, std::int64_t thresholdCents, std::int64_t offCents) {
  // The price must be above the threshold, not equal to it: with 30 yuan off-limits 3000 and
  // discount 1000, a price of 3000 stays 3000 and 3001 becomes 2001. A discount as large as the
  // price leaves 1 cent.
  if (priceCents <= thresholdCents) return priceCents;
  return priceCents - offCents > 0 ? priceCents - offCents : 1;
}

// Holds a reference, so the database must outlive the store. A caller may pass its own clock; a
// null one falls back to the system time.
ShopStore::ShopStore(Database& db, Clock clock) : db_(db), clock_(clock ? clock : systemNow) {}

std::time_t ShopStore::now() const { return clock_(); }

void ShopStore::initialize() {
  db_.exec(kShopSchema);
  // The write lock is taken before the marker is read, so two connections starting together cannot
  // both find it absent and seed twice.
  Transaction tx(db_);
  // The marker, not the product rows, decides whether to seed. Products removed afterwards
  // therefore do not come back at the next start.
  if (db_.prepare("SELECT 1 FROM meta WHERE key = 'shop_seeded'").step()) {
    tx.commit();
    return;
  }
  struct Seed {
    const char* name;
    const char* plan;  // nullptr: the traffic package
    const char* discount;
    ProductOption options[3];
  };
  // Options are index, quantity and cents. The discount texts are written by hand from these
  // prices: three single months cost 3 * 990 = 2970 against 2700, a saving of 2.7 yuan, and twelve
  // cost 11880 against 9900, a saving of 19.8. Change both together.
  const Seed seeds[] = {
      {"标准版", "标准版", "季付立减 2.7 元，年付立减 19.8 元", {{1, 1, 990}, {2, 3, 2700}, {3, 12, 9900}}},
      {"专业版", "专业版", "季付立减 10.7 元，年付立减 59.8 元", {{1, 1, 2990}, {2, 3, 7900}, {3, 12, 29900}}},
      {kFlowProduct, nullptr, "", {{1, 10, 500}, {2, 50, 2000}, {3, 100, 3500}}},
  };
  int sort = 0;
  for (const Seed& s : seeds) {
    std::int64_t planId = 0;
    if (s.plan) {
      auto plan = db_.prepare("SELECT id FROM plans WHERE name = ?1");
      plan.bind(1, s.plan);
      if (!plan.step()) continue;  // an operator renamed it: nothing to sell under that name
      planId = plan.integer(0);
    }
    // A product that already has this name is kept as it is. Plan products get an empty text on
    // purpose, which tells products() to describe the plan instead.
    db_.prepare("INSERT OR IGNORE INTO products(name, text, discount_text, coupon, plan_id, sort) "
                "VALUES(?1, ?2, ?3, 1, ?4, ?5)")
        .bind(1, s.name)
        .bind(2, s.plan ? "" : "流量包永久有效，每日流量用完后自动扣除，按 GB 购买")
        .bind(3, s.discount)
        .bind(4, planId)
        .bind(5, ++sort)
        .run();
    // The id is looked up by name because an ignored insert does not update lastInsertId().
    auto id = db_.prepare("SELECT id FROM products WHERE name = ?1");
    id.bind(1, s.name);
    if (!id.step()) continue;
    for (const ProductOption& o : s.options)
      db_.prepare("INSERT OR IGNORE INTO product_options(product_id, idx, quantity, cents) VALUES(?1, ?2, ?3, ?4)")
          .bind(1, id.integer(0))
          .bind(2, o.index)
          .bind(3, o.quantity)
          .bind(4, o.cents)
          .run();
  }
  db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('shop_seeded', ?1)").bind(1, localTimeText(now())).run();
  tx.commit();
}

// Reads the product rows to the end first, then runs one options query per product, sorted by
// option index.
std::vector<Product> ShopStore::products() {
  std::vector<Product> out;
  auto st = db_.prepare("SELECT id, name, text, discount_text, coupon, plan_id FROM products ORDER BY sort, id");
  while (st.step()) {
    Product p;
    p.id = st.integer(0);
    p.name = st.text(1);
    p.text = st.text(2);
    p.discountText = st.text(3);
    p.coupon = st.integer(4) != 0;
    p.planId = st.integer(5);
    out.push_back(std::move(p));
  }
  for (Product& p : out) {
    // A plan's card describes the plan as it stands, so a changed plan needs no second edit here.
    if (p.text.empty() && p.planId != 0) p.text = planText(db_, p.planId);
    auto o = db_.prepare("SELECT idx, quantity, cents FROM product_options WHERE product_id = ?1 ORDER BY idx");
    o.bind(1, p.id);
    while (o.step())
      p.options.push_back({static_cast<int>(o.integer(0)), static_cast<int>(o.integer(1)), o.integer(2)});
  }
  return out;
}

std::optional<Product> ShopStore::productByName(const std::string& name) {
  // Moving out of the element is fine because products() returned a temporary list that the loop
  // alone owns.
  for (Product& p : products())
    if (p.name == name) return std::move(p);
  return std::nullopt;
}

// The id and used fields of the argument are ignored: the database assigns the id and a new coupon
// starts unused.
std::int64_t ShopStore::addCoupon(const Coupon& c) {
  db_.prepare("INSERT INTO coupons(account_id, kind, threshold_cents, off_cents, timeout, use_text, origin) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, c.accountId)
      .bind(2, c.kind)
      .bind(3, c.thresholdCents)
      .bind(4, c.offCents)
      .bind(5, c.timeout)
      .bind(6, c.use)
      .bind(7, c.origin)
      .run();
  return db_.lastInsertId();
}

// The account is part of the lookup, so another account's coupon id gives nullopt. Used and
// expired coupons are still returned; callers have to look at used and timeout.
std::optional<Coupon> ShopStore::coupon(std::int64_t accountId, std::int64_t couponId) {
  auto st = db_.prepare("SELECT id, account_id, kind, threshold_cents, off_cents, timeout, use_text, origin, used "
                        "FROM coupons WHERE id = ?1 AND account_id = ?2");
  st.bind(1, couponId).bind(2, accountId);
  if (!st.step()) return std::nullopt;
  return readCoupon(st);
}

std::vector<Coupon> ShopStore::coupons(std::int64_t accountId, const std::string& kind, const std::string& status,
                                       int page, int perPage, int* total) {
  const std::string nowText = localTimeText(now());
  // Each status is a fixed condition; only values are bound.
  const bool used = status == "已使用";
  // An unrecognised status falls into the last case and lists usable coupons. A coupon whose
  // timeout equals the current second already counts as expired.
  const char* condition = used                 ? "used = 1"
                          : status == "已过期" ? "used = 0 AND timeout <= ?3"
                                               : "used = 0 AND timeout > ?3";
  // Shared by the count and the list so that the total describes the same rows. Asking for one
  // kind also returns coupons of kind 'all', since those apply to it as well.
  const std::string where = std::string("FROM coupons WHERE account_id = ?1 AND (?2 = 'all' OR kind = ?2 OR kind = 'all') AND ") +
                            condition;
  {
    auto count = db_.prepare("SELECT COUNT(*) " + where);
    // Used coupons are listed whatever their time; that statement has no third value to bind.
    count.bind(1, accountId).bind(2, kind);
    if (!used) count.bind(3, nowText);
    if (total) *total = count.step() ? static_cast<int>(count.integer(0)) : 0;
  }
  auto st = db_.prepare("SELECT id, account_id, kind, threshold_cents, off_cents, timeout, use_text, origin, used " +
                        where + " ORDER BY timeout, id LIMIT ?4 OFFSET ?5");
  // Binding the third value is accepted here even for used coupons, because the statement's
  // highest parameter is ?5 and index 3 is within range.
  st.bind(1, accountId).bind(2, kind).bind(3, nowText);
  // Pages start at 1: page 3 with 20 per page skips 40 rows. A page of 0 or less reads from the
  // start, up to 500 rows.
  st.bind(4, page > 0 ? perPage : 500).bind(5, page > 0 ? std::int64_t{page - 1} * perPage : 0);
  std::vector<Coupon> out;
  while (st.step()) out.push_back(readCoupon(st));
  return out;
}

// The caller supplies the prices, coupon and timeout, which are stored unchecked; settle later
// parses the timeout, so it must be in localTimeText form. The coupon is not marked used until
// payment. If anything throws, the rollback also restores the pending orders cancelled here.
void ShopStore::placeOrder(Order& o) {
  Transaction tx(db_);
  db_.prepare("UPDATE orders SET status = 'cancelled' WHERE account_id = ?1 AND status = 'pending'")
      .bind(1, o.accountId)
      .run();
  // A merchant order number a person can read out; the token is what pays, and nobody guesses it.
  for (int attempt = 0;; ++attempt) {
    // "KX", then year, month and day cut from the time text, then eight random digits: 18
    // characters, such as KX2025030712345678.
    o.pid = "KX" + localTimeText(now()).substr(0, 4) + localTimeText(now()).substr(5, 2) +
            localTimeText(now()).substr(8, 2) + std::to_string(crypto::randomInt(10000000, 99999999));
    o.token = codec::hexEncode(crypto::randomBytes(16));
    // Sixteen bytes make 32 hex digits, so any other length means the random source did not
    // deliver and the order must not be stored with a weak token.
    if (o.token.size() != 32) throw SqlError("random bytes failed");
    auto clash = db_.prepare("SELECT 1 FROM orders WHERE pid = ?1");
    clash.bind(1, o.pid);
    if (!clash.step()) break;
    // Ends the loop at the 22nd clash in a row instead of holding the write lock indefinitely.
    if (attempt > 20) throw SqlError("no free order number");
  }
  o.created = localTimeText(now());
  o.status = "pending";
  db_.prepare("INSERT INTO orders(pid, token, account_id, product_id, product_name, plan_id, quantity, config, "
              "coupon_id, coupon_text, price_cents, coupon_cents, pay_cents, status, created, timeout) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'pending', ?14, ?15)")
      .bind(1, o.pid)
      .bind(2, o.token)
      .bind(3, o.accountId)
      .bind(4, o.productId)
      .bind(5, o.productName)
      .bind(6, o.planId)
      .bind(7, o.quantity)
      .bind(8, o.config)
      .bind(9, o.couponId)
      .bind(10, o.couponText)
      .bind(11, o.priceCents)
      .bind(12, o.couponCents)
      .bind(13, o.payCents)
      .bind(14, o.created)
      .bind(15, o.timeout)
      .run();
  // Must be read before another insert on this connection replaces it.
  o.id = db_.lastInsertId();
  tx.commit();
}

// Matching the account as well keeps one account from reading another's order by its number;
// orderByPid and orderByToken have no such restriction.
std::optional<Order> ShopStore::order(std::int64_t accountId, const std::string& pid) {
  auto st = db_.prepare(std::string(kOrderColumns) + "WHERE pid = ?1 AND account_id = ?2");
  st.bind(1, pid).bind(2, accountId);
  return readOrder(st);
}

std::optional<Order> ShopStore::orderByPid(const std::string& pid) {
  auto st = db_.prepare(std::string(kOrderColumns) + "WHERE pid = ?1");
  st.bind(1, pid);
  return readOrder(st);
}

std::optional<Order> ShopStore::orderByToken(const std::string& token) {
  auto st = db_.prepare(std::string(kOrderColumns) + "WHERE token = ?1");
  st.bind(1, token);
  return readOrder(st);
}

// Returns false when the order is missing or has already left pending, so a payment that got in
// first is not undone.
bool ShopStore::cancelOrder(std::int64_t orderId) {
  db_.prepare("UPDATE orders SET status = 'cancelled' WHERE id = ?1 AND status = 'pending'").bind(1, orderId).run();
  return db_.changes() == 1;
}

// Early returns leave the transaction uncommitted, and its destructor rolls it back.
Settle ShopStore::settle(const std::string& pid, const std::string& method, bool lateOk) {
  Transaction tx(db_);
  auto found = orderByPid(pid);
  if (!found) return Settle::NoOrder;
  if (found->status != "pending") {
    // Refund states also count as paid, because an order reaches them after payment in the
    // documented status flow; a cancelled order stays unpayable even with lateOk.
    const bool paid = found->status != "cancelled";
    return paid ? Settle::AlreadyPaid : Settle::NotPayable;
  }
  const auto timeout = parseLocalTime(found->timeout);
  // A timeout that cannot be parsed is treated as passed. Payment in the exact second of the
  // timeout is still accepted.
  if (!lateOk && (!timeout || *timeout < now())) return Settle::NotPayable;
  // The status test in the statement is what makes a second confirmation a no-op.
  db_.prepare("UPDATE orders SET status = 'paid', paid_time = ?2, pay_method = ?3 WHERE id = ?1 AND status = 'pending'")
      .bind(1, found->id)
      .bind(2, localTimeText(now()))
      .bind(3, method)
      .run();
  if (db_.changes() != 1) return Settle::AlreadyPaid;
  if (found->couponId != 0)
    db_.prepare("UPDATE coupons SET used = 1 WHERE id = ?1 AND account_id = ?2")
        .bind(1, found->couponId)
        .bind(2, found->accountId)
        .run();
  // Runs before the commit, so the paid status, the used coupon and the granted plan or traffic
  // are stored together or not at all.
  applyOrder(*found);
  tx.commit();
  return Settle::Paid;
}

// Opens no transaction of its own and does not check whether the order was applied before; settle
// provides both.
void ShopStore::applyOrder(const Order& o) {
  // Traffic is added to the balance without an expiry: 10 GB adds 10,737,418,240 bytes.
  if (o.flow()) {
    db_.prepare("UPDATE accounts SET package_bytes = MAX(0, package_bytes + ?2) WHERE id = ?1")
        .bind(1, o.accountId)
        .bind(2, std::int64_t{o.quantity} * kGb)
        .run();
    return;
  }
  // The order keeps the plan it sold, so a product later pointed at another plan does not change
  // what was paid for.
  const std::int64_t planId = o.planId;
  auto account = db_.prepare("SELECT plan_id, plan_expires FROM accounts WHERE id = ?1");
  account.bind(1, o.accountId);
  if (!account.step()) return;
  const std::int64_t currentPlan = account.integer(0);
  const std::string expires = account.text(1);
  const std::int64_t span = std::int64_t{o.quantity} * kDaysPerMonth * kDaySeconds;
  std::string next;
  if (currentPlan == planId && expires == kNever) {
    next = kNever;  // the plan already never ends
  } else {
    // For a different plan the old expiry is ignored, so its remaining time is not carried over.
    // Buying 3 months of the same plan with 10 days left gives 100 days from now.
    const auto until = currentPlan == planId ? parseLocalTime(expires) : std::nullopt;
    // The same plan still running is extended; anything else starts the bought plan today.
    const std::time_t from = until && *until > now() ? *until : now();
    next = localTimeText(from + static_cast<std::time_t>(span));
  }
  db_.prepare("UPDATE accounts SET plan_id = ?2, plan_expires = ?3 WHERE id = ?1")
      .bind(1, o.accountId)
      .bind(2, planId)
      .bind(3, next)
      .run();
}

// Everything past payment is included, refunded orders too. The year is matched against the first
// four characters of the payment time, not the creation time.
std::vector<Order> ShopStore::paidOrders(std::int64_t accountId, const std::string& year, int limit) {
  auto st = db_.prepare(std::string(kOrderColumns) +
                        "WHERE account_id = ?1 AND status NOT IN ('pending', 'cancelled') AND substr(paid_time, 1, 4) = ?2 "
                        "ORDER BY paid_time DESC, id DESC LIMIT ?3");
  st.bind(1, accountId).bind(2, year).bind(3, limit);
  std::vector<Order> out;
  while (auto o = readOrder(st)) out.push_back(std::move(*o));
  return out;
}

// Changes the status only if it is still the expected one, and false tells the caller that it was
// not. A negative refundCents keeps the stored amount, while 0 overwrites it.
bool ShopStore::setOrderStatus(std::int64_t orderId, const std::string& from, const std::string& to,
                               std::int64_t refundCents) {
  db_.prepare("UPDATE orders SET status = ?3, refund_cents = CASE WHEN ?4 >= 0 THEN ?4 ELSE refund_cents END "
              "WHERE id = ?1 AND status = ?2")
      .bind(1, orderId)
      .bind(2, from)
      .bind(3, to)
      .bind(4, refundCents)
      .run();
  return db_.changes() == 1;
}

std::vector<Order> ShopStore::refundRequests() {
  auto st = db_.prepare(std::string(kOrderColumns) + "WHERE status = 'refund_requested' ORDER BY id");
  std::vector<Order> out;
  while (auto o = readOrder(st)) out.push_back(std::move(*o));
  return out;
}

void ShopStore::addRedeemCode(const RedeemCode& c) {
  db_.prepare("INSERT INTO redeem_codes(code, reward, flow_gb, threshold_cents, off_cents, uses_left, expires) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, c.code)
      .bind(2, c.reward)
      .bind(3, c.flowGb)
      .bind(4, c.thresholdCents)
      .bind(5, c.offCents)
      .bind(6, c.usesLeft)
      .bind(7, c.expires)
      .run();
}

std::optional<RedeemCode> ShopStore::redeemCode(const std::string& code) {
  auto st = db_.prepare("SELECT code, reward, flow_gb, threshold_cents, off_cents, uses_left, expires FROM redeem_codes "
                        "WHERE code = ?1");
  st.bind(1, code);
  if (!st.step()) return std::nullopt;
  return RedeemCode{st.text(0), st.text(1), st.integer(2), st.integer(3), st.integer(4),
                    static_cast<int>(st.integer(5)), st.text(6)};
}

// The code is read inside the write transaction, so its remaining uses cannot change between the
// check and the decrement.
std::optional<std::string> ShopStore::redeem(std::int64_t accountId, const std::string& code) {
  Transaction tx(db_);
  const auto c = redeemCode(code);
  if (!c || c->usesLeft <= 0) return std::nullopt;
  // Compared as text, so a stored expiry must use the localTimeText format. A code expiring this
  // very second is refused.
  if (!c->expires.empty() && c->expires <= localTimeText(now())) return std::nullopt;
  const std::string time = localTimeText(now());
  db_.prepare("INSERT OR IGNORE INTO redemptions(account_id, code, reward, time) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, accountId)
      .bind(2, c->code)
      .bind(3, c->reward)
      .bind(4, time)
      .run();
  if (db_.changes() != 1) return std::nullopt;  // this account redeemed it before
  db_.prepare("UPDATE redeem_codes SET uses_left = uses_left - 1 WHERE code = ?1 AND uses_left > 0").bind(1, c->code).run();
  // Leaving here without a commit also removes the redemption row inserted above.
  if (db_.changes() != 1) return std::nullopt;
  if (c->flowGb > 0)
    db_.prepare("UPDATE accounts SET package_bytes = MAX(0, package_bytes + ?2) WHERE id = ?1")
        .bind(1, accountId)
        .bind(2, c->flowGb * kGb)
        .run();
  // Independent of the traffic grant, so a code with both amounts set gives both. The coupon is
  // valid for 30 days from redemption, whatever the code's own expiry.
  if (c->offCents > 0) {
    Coupon coupon;
    coupon.accountId = accountId;
    coupon.kind = "all";
    coupon.thresholdCents = c->thresholdCents;
    coupon.offCents = c->offCents;
    coupon.timeout = localTimeText(now() + 30 * kDaySeconds);
    coupon.use = "全部商品";
    coupon.origin = "兑换码兑换";
    addCoupon(coupon);
  }
  tx.commit();
  return c->reward;
}

std::vector<Redemption> ShopStore::redemptions(std::int64_t accountId, int limit) {
  auto st = db_.prepare("SELECT time, code, reward FROM redemptions WHERE account_id = ?1 ORDER BY id DESC LIMIT ?2");
  st.bind(1, accountId).bind(2, limit);
  std::vector<Redemption> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

}  // namespace kx::service::db
