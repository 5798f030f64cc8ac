/*
 * Runs the real-name check of an account, from the entered name and number to the result. `open`
 * files a waiting check with a random token, the web page reached with that token marks it passed
 * or failed, and `done` writes a pass to the account or charges an attempt for a failure. An
 * account has at most one check in `checks_`, which requests and web pages share under `mtx_`. The
 * store is used only while that lock is free, so a check is taken out first and settled
 * afterwards.
 */
#include "service/terminal/identity.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/text/text.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kx::service {

using kx::json::str;

namespace {

// A form sent with its hint texts still in the fields is treated as empty.
constexpr std::string_view kNamePlaceholder = "在此输入真实姓名";
constexpr std::string_view kNumberPlaceholder = "在此输入身份证号";
constexpr std::size_t kMinNameChars = 2, kMaxNameChars = 30;

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool upperLetters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ISO 7064 MOD 11-2 over the first 17 digits, as the 18-digit citizen number defines it.
bool checksumHolds(std::string_view n) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kCheck[] = "10X98765432";
  // The length comes first because position 17 is read below. The last place is not tested as a
  // digit, since it may be X.
  if (n.size() != 18 || !digits(n.substr(0, 17))) return false;
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (n[i] - '0') * kWeights[i];
  // A weighted sum of 167 leaves 2 when divided by 11, so the last character must be 'X'. Only the
  // capital letter matches, which is why `open` raises the number to upper case.
  return n[17] == kCheck[sum % 11];
}

// Positions 6 to 13 hold the date as YYYYMMDD. `std::stoi` throws on text without digits, so the
// digits must have been checked before.
bool birthDateHolds(std::string_view n) {
  const int year = std::stoi(std::string(n.substr(6, 4)));
  const int month = std::stoi(std::string(n.substr(10, 2)));
  const int day = std::stoi(std::string(n.substr(12, 2)));
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // `ok()` refuses days that do not exist, such as 30 February.
  if (year < 1900 || !date.ok()) return false;
  // The current day is taken in UTC; a birth date of today still passes.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return std::chrono::sys_days(date) <= today;
}

// The order matters: the checksum test proves the digits that the date test converts.
bool eighteenDigitForm(std::string_view n) { return checksumHolds(n) && birthDateHolds(n); }

std::size_t charCount(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Beyond the length, this keeps control characters and HTML signs out, because part of the name is
// put into the web page as it stands. Whoever loosens it must escape the name there.
bool plainName(std::string_view name) {
  const std::size_t n = charCount(name);
  return n >= kMinNameChars && n <= kMaxNameChars &&
         std::none_of(name.begin(), name.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7F || c == '<' || c == '>' || c == '&' || c == '"';
         });
}

/// The name with all but its last character starred ("**明").
std::string maskName(std::string_view name) {
  // Ends at the first byte of the last character: for "小明" that is byte 3, which gives one star
  // and "明".
  std::size_t lastStart = 0;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) lastStart = i;
  // Needs a name of at least one character, or the count would wrap around; `open` accepts none
  // shorter than two.
  return std::string(charCount(name) - 1, '*') + std::string(name.substr(lastStart));
}

// Both texts go into the page unescaped, so callers may pass markup but must keep raw user input
// out.
std::string htmlPage(const std::string& heading, const std::string& inner) {
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>模拟人脸核验</title>"
         "<style>body{font-family:sans-serif;background:#181a21;color:#fff;text-align:center;padding:32px}"
         "button{font-size:18px;margin:12px;padding:12px 28px;border:0;border-radius:4px}"
         ".pass{background:#fac865}.fail{background:#2d2f37;color:#fff}p{color:#c0c0c0}</style></head><body><h2>" +
         heading + "</h2>" + inner + "</body></html>";
}

}  // namespace

// Expects letters in upper case and no blanks around the number. In each case the length is tested
// before a character is read, so short or empty input is refused and not read past its end.
bool validIdentityNumber(int type, std::string_view n) {
  switch (type) {
    case 1:  // mainland: an area code that is not one of the permits' (8x, 9x)
      return n.size() == 18 && n[0] >= '1' && n[0] <= '6' && eighteenDigitForm(n);
    case 2:  // Hong Kong / Macao travel permit: H or M, 8 digits, an optional 2-digit issue count
      return (n.size() == 9 || n.size() == 11) && (n[0] == 'H' || n[0] == 'M') && digits(n.substr(1));
    case 3:  // Taiwan travel permit: 8 digits, an optional 2-digit issue count
      return (n.size() == 8 || n.size() == 10) && digits(n);
    case 4:
      return n.size() == 18 && (n.starts_with("81") || n.starts_with("82")) && eighteenDigitForm(n);
    case 5:
      return n.size() == 18 && n.starts_with("83") && eighteenDigitForm(n);
    case 6:  // the 2023 card (18, starting 9) or the older 3 letters and 12 digits
      return (n.size() == 18 && n[0] == '9' && eighteenDigitForm(n)) ||
             (n.size() == 15 && upperLetters(n.substr(0, 3)) && digits(n.substr(3)));
    default:
      return false;
  }
}

// The result has 18 characters whatever the document type: 4, then 10 stars, then 4. `open` relies
// on this, as it takes a stored number of that length to mean a verified account.
std::string maskIdentityNumber(std::string_view n) {
  if (n.size() < 8) return std::string(18, '*');
  return std::string(n.substr(0, 4)) + std::string(10, '*') + std::string(n.substr(n.size() - 4));
}

IdentityService::IdentityService(db::Store& store, std::string pageBase, std::function<std::int64_t()> clock)
    : store_(store), pageBase_(std::move(pageBase)), clock_(std::move(clock)) {
  // Without a given clock the system time is used. A given one must also count milliseconds since
  // 1970, because `expiryText` turns its values into calendar dates.
  if (!clock_)
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

bool IdentityService::handles(const std::string& type) {
  return type == "auth_face_id" || type == "new_auth_face_id" || type == "auth_face_id_yes" ||
         type == "auth_face_id_no";
}

// The last type is not tested, so ask `handles` first.
Outcome IdentityService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "auth_face_id") return open(request, ctx);
  if (type == "new_auth_face_id") return refresh(request, ctx);
  if (type == "auth_face_id_yes") return done(ctx);
  return giveUp(ctx);
}

std::string IdentityService::qrText(const std::string& token) const {
  return pageBase_ + std::string(kPagePrefix) + token;
}

// Gives the server's local time, with the milliseconds dropped.
std::string IdentityService::expiryText(std::int64_t ms) const {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The database does the subtraction, and its condition stops the count at 0. Returns the attempts
// left, or 0 when the account is gone.
int IdentityService::spendAttempt(std::int64_t accountId) {
  store_.database()
      .prepare("UPDATE accounts SET auth_num = auth_num - 1 WHERE id = ?1 AND auth_num > 0")
      .bind(1, accountId)
      .run();
  const auto account = store_.accountById(accountId);
  return account ? account->authNum : 0;
}

// Charges for a failed check that the client never asked about. Without this, opening a new check
// would overwrite the failed one and save the user the attempt. The check is erased under the lock
// before the charge, so two requests at once cannot charge it twice.
void IdentityService::settleFailure(std::int64_t accountId) {
  {
    std::lock_guard lock(mtx_);
    const auto it = checks_.find(accountId);
    if (it == checks_.end() || it->second.state != State::Failed) return;
    checks_.erase(it);
  }
  spendAttempt(accountId);
}

Outcome IdentityService::open(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  settleFailure(accountId);
  // Read after the settling above, so `authNum` already includes an attempt charged there.
  const auto account = store_.accountById(accountId);
  if (!account) return {replyOf(false, "登录状态已失效，请重新登录")};
  // Marks the refusals that no other input could change with a `clear` member; plain input errors
  // go without it.
  auto refuseAndClear = [](const std::string& msg) {
    Outcome out{replyOf(false, msg)};
    out.reply["clear"] = "true";
    return out;
  };
  if (account->idcard.size() == 18) return refuseAndClear("该账号已完成实名认证");
  if (account->authNum <= 0) return refuseAndClear("实名认证次数已用完");

  const std::string name = trim(str(request, "real_name"));
  const std::string number = upper(trim(str(request, "idcard")));
  const std::string typeText = str(request, "idcard_type");
  if (name.empty() || name == kNamePlaceholder) return {replyOf(false, "请输入真实姓名")};
  if (!plainName(name)) return {replyOf(false, "真实姓名需为 2-30 个字符，且不含特殊符号")};
  // One character from 1 to 6 is required, so subtracting '0' below gives a valid type.
  if (typeText.size() != 1 || typeText[0] < '1' || typeText[0] > '6') return {replyOf(false, "请选择证件类型")};
  if (number.empty() || number == kNumberPlaceholder) return {replyOf(false, "请输入证件号码")};
  if (!validIdentityNumber(typeText[0] - '0', number)) return {replyOf(false, "证件号码格式不正确，请核对后重新输入")};

  Check check;
  check.authId = "FA" + text::currentTimeA().substr(0, 4) + std::to_string(crypto::randomInt(100000000, 999999999));
  // 16 random bytes become 32 hex characters, the length `page` demands. The token appears only in
  // the QR address, while the client names the check by `auth_id`.
  check.token = codec::hexEncode(crypto::randomBytes(16));
  check.realName = name;
  // Only the masked form enters the check, so the full number is neither kept with it nor written
  // to the account.
  check.maskedNumber = maskIdentityNumber(number);
  check.expiresMs = clock_() + kCheckLifetimeMs;
  {
    std::lock_guard lock(mtx_);
    checks_[accountId] = check;  // a check opened again replaces the one before
  }
  Outcome out{replyOf(true)};
  out.reply["auth_id"] = check.authId;
  out.reply["qrcode"] = qrText(check.token);
  out.reply["real_name"] = check.realName;
  out.reply["idcard"] = check.maskedNumber;
  out.reply["timeout"] = expiryText(check.expiresMs);
  addNotice(out.reply, "请使用支付宝扫描二维码完成人脸认证", 0);
  return out;
}

// Renews the code and the lifetime of the running check; its `auth_id`, name and number stay. A
// check that has run out cannot be revived and must be opened again.
Outcome IdentityService::refresh(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  settleFailure(accountId);
  const std::string authId = str(request, "auth_id");
  // Taken only now because `settleFailure` locks the same mutex itself.
  std::lock_guard lock(mtx_);
  const auto it = checks_.find(accountId);
  if (it == checks_.end() || authId.empty() || !crypto::equalSecrets(it->second.authId, authId) ||
      it->second.expiresMs <= clock_())
    return {replyOf(false, "认证已失效，请重新提交")};
  // The old code stops working: whoever saw it cannot report a result any more.
  it->second.token = codec::hexEncode(crypto::randomBytes(16));
  it->second.expiresMs = clock_() + kCheckLifetimeMs;
  Outcome out{replyOf(true)};
  out.reply["qrcode"] = qrText(it->second.token);
  out.reply["timeout"] = expiryText(it->second.expiresMs);
  return out;
}

Outcome IdentityService::done(RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  Check check;
  {
    std::lock_guard lock(mtx_);
    const auto it = checks_.find(accountId);
    if (it == checks_.end()) return {replyOf(false, "没有进行中的实名认证，请重新提交")};
    // Copied because the entry is erased before the result is worked off outside the lock.
    check = it->second;
    // A failed check is exempt from expiry, so waiting does not save its attempt. A pass must be
    // collected before it runs out.
    if (check.state != State::Failed && check.expiresMs <= clock_()) {
      checks_.erase(it);
      return {replyOf(false, "认证已过期，请重新提交")};
    }
    // The check stays in place here, so the client can ask again after the scan.
    if (check.state == State::Waiting) return {replyOf(false, "尚未完成人脸核验，请先使用支付宝扫描二维码")};
    // Taken out before the result is stored, so a repeated request finds nothing and cannot charge
    // a second attempt.
    checks_.erase(it);
  }
  if (check.state == State::Failed) {
    const int left = spendAttempt(accountId);
    return {replyOf(false, "人脸核验未通过，已扣除一次实名认证机会，剩余 " + std::to_string(left) + " 次")};
  }
  store_.database()
      .prepare("UPDATE accounts SET idcard = ?1, real_name = ?2 WHERE id = ?3")
      .bind(1, check.maskedNumber)
      .bind(2, check.realName)
      .bind(3, accountId)
      .run();
  return {replyOf(true, "实名认证成功")};
}

Outcome IdentityService::giveUp(RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  bool live = false, failed = false;
  {
    std::lock_guard lock(mtx_);
    const auto it = checks_.find(accountId);
    if (it != checks_.end()) {
      failed = it->second.state == State::Failed;
      // A check still running counts as live even when it has passed, so cancelling it costs an
      // attempt as well.
      live = !failed && it->second.expiresMs > clock_();
      checks_.erase(it);
    }
  }
  // A failed check costs its attempt whatever the user does next; a lapsed one costs nothing.
  if (!live && !failed) return {replyOf(true, "已取消实名认证")};
  const int left = spendAttempt(accountId);
  return {replyOf(true, "已取消实名认证，剩余 " + std::to_string(left) + " 次机会")};
}

// Returns nothing for a path that is not a page of this service. GET shows the check; another
// method with `/pass` or `/fail` reports the result.
std::optional<HttpPage> IdentityService::page(std::string_view method, std::string_view path) {
  if (!path.starts_with(kPagePrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPagePrefix.size());
  std::string_view action;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    action = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // GET must come without an action and the other methods with one, so merely opening a link
  // cannot report a result.
  if (rest.size() != 32 || (method == "GET") != action.empty() || (!action.empty() && action != "pass" && action != "fail"))
    return std::nullopt;

  std::lock_guard lock(mtx_);
  Check* check = nullptr;
  // Checks are filed by account, so the token has to be looked for in all of them.
  for (auto& [account, c] : checks_)
    if (crypto::equalSecrets(c.token, rest)) check = &c;
  // An unknown, used or expired code gives the same page. Since only a waiting check goes on, a
  // result can be reported once.
  if (!check || check->state != State::Waiting || check->expiresMs <= clock_())
    return HttpPage{"410 Gone", "text/html; charset=utf-8",
                    htmlPage("二维码已失效", "<p>请回到 Kavrix 端口映射客户端，点击“刷新二维码”后重新扫码。</p>")};
  if (action.empty()) {
    // The token just matched a stored one and so is plain hex, which may stand in the form's
    // address without escaping.
    const std::string base = std::string(kPagePrefix) + std::string(rest);
    return HttpPage{"200 OK", "text/html; charset=utf-8",
                    htmlPage("模拟人脸核验",
                             "<p>编号：" + check->authId + "</p><p>真实姓名：" + maskName(check->realName) +
                                 "</p><p>证件号码：" + check->maskedNumber +
                                 "</p><p>本页模拟支付宝人脸核验，供测试使用。</p>"
                                 "<form method=\"post\" action=\"" + base + "/pass\"><button class=\"pass\">核验通过</button></form>"
                                 "<form method=\"post\" action=\"" + base + "/fail\"><button class=\"fail\">核验不通过</button></form>")};
  }
  // Only the state changes here; the account is updated when the client sends its next request.
  check->state = action == "pass" ? State::Passed : State::Failed;
  return HttpPage{"200 OK", "text/html; charset=utf-8",
                  action == "pass"
                      ? htmlPage("人脸核验通过", "<p>请回到客户端，点击“我已认证成功，同意核验身份”。</p>")
                      : htmlPage("人脸核验未通过", "<p>本次认证将扣除一次实名认证机会。</p>")};
}

}  // namespace kx::service
