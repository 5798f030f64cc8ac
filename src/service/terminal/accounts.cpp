/*
 * Answers a client's account requests, from registration and login to profile and version checks.
 * handle picks the method by request type; each checks its input against the store and returns an
 * Outcome, whose reply goes to the client while its other members tell the caller what else to do,
 * such as bind, unbind or push. A code issued by emailCode is accepted only under the same purpose
 * word, so the words must match between issuer and consumer. login fills ctx.accountId, which
 * changeEmail and userInfo read without testing it, so they need a logged-in context.
 */
#include "service/terminal/accounts.h"

#include "core/codec/codec.h"
#include "service/db/password.h"
#include "service/terminal/releases.h"

#include <algorithm>
#include <cstdio>

namespace kx::service {

using kx::json::str;

namespace {

constexpr const char* kCodeBad = "验证码错误或已过期";
constexpr const char* kEmailTaken = "该邮箱已被绑定其他账号";
constexpr const char* kNoSuchAccount = "账号或邮箱不存在";
// 2,097,152 bytes, measured on the decoded dump and not on its base64 text.
constexpr std::size_t kMaxCrashDump = 2u << 20;

// Plain ASCII ranges keep the result independent of the locale. The length test comes first, so
// s[0] exists.
bool validName(const std::string& s) {
  if (s.size() < 4 || s.size() > 20) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool validPassword(const std::string& s) {
  // Counted in bytes of UTF-8; control characters would not survive a login field anyway.
  if (s.size() < 6 || s.size() > 64) return false;
  // Bytes of multi-byte characters are 0x80 and up and pass. Without the cast they would be
  // negative where char is signed and be refused as control characters.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool validEmail(const std::string& s) {
  if (s.size() < 5 || s.size() > 64) return false;
  const auto at = s.find('@');
  if (at == std::string::npos || at == 0 || s.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = s.substr(at + 1);
  const auto dot = domain.find('.');
  // The domain needs a dot that is neither its first nor its last character, so a bare host name
  // fails. An empty domain stops at the first test, before back() is called on it.
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@._-+").find(c) != std::string_view::npos;
  });
}

std::string maskEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos) return email;
  // At most two characters before the @ stay visible: a local part of abcde shows as ab***, a
  // single a as a***.
  const std::size_t keep = std::min<std::size_t>(2, at);
  return email.substr(0, keep) + "***" + email.substr(at);
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Success travels as the text "yes" or "no", not as a JSON boolean; numbers and flags elsewhere in
// the replies are text as well.
Json replyOf(bool ok, const std::string& msg) {
  Json r = Json::object();
  r["result"] = ok ? "yes" : "no";
  r["msg"] = msg;
  return r;
}

void addNotice(Json& reply, const std::string& text, int color, int seconds) {
  reply["msg2"] = text;
  reply["msg2_color"] = std::to_string(color);
  reply["msg2_time"] = std::to_string(seconds);
}

std::string regionOf(const std::string& ip) {
  // Matches at the start of the text only, and the dot in each prefix keeps 100. from passing for
  // 10.
  if (ip.rfind("127.", 0) == 0) return "本机";
  if (ip.rfind("10.", 0) == 0 || ip.rfind("192.168.", 0) == 0) return "局域网";
  if (ip.rfind("172.", 0) == 0) {
    // atoi stops at the next dot, so 172.20. gives 20 and counts as local, while 172.32. gives 32
    // and does not.
    const int second = std::atoi(ip.c_str() + 4);
    if (second >= 16 && second <= 31) return "局域网";
  }
  return "未知";
}

// The fixed text is hashed once here so that login has a record to verify against when the name is
// unknown.
AccountService::AccountService(db::Store& store, Mailer& mailer, const ServiceConfig& config)
    : store_(store), mailer_(mailer), config_(config), dummyRecord_(db::hashPassword("kavrix-no-such-account")) {}

// change_email and get_user_info must stay off this list, because both dereference ctx.accountId.
bool AccountService::isPublic(const std::string& type) {
  static const char* const kPublic[] = {"login", "register", "get_email_code", "changepassword", "check_version"};
  return std::any_of(std::begin(kPublic), std::end(kPublic), [&](const char* t) { return type == t; });
}

Outcome AccountService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_email_code") return emailCode(request, ctx);
  if (type == "register") return registerAccount(request, ctx);
  if (type == "login") return login(request, ctx);
  if (type == "changepassword") return changePassword(request, ctx);
  if (type == "change_email") return changeEmail(request, ctx);
  if (type == "logout") return logout(request, ctx);
  if (type == "get_user_info") return userInfo(request, ctx);
  if (type == "check_version") return checkVersion(request, ctx);
  return {replyOf(false, "暂不支持该请求，请更新服务端后再试")};
}

void AccountService::addProfile(Json& r, const db::Account& a, bool withEmail) {
  const db::Plan p = store_.plan(a.planId);
  r["group_name"] = p.name;
  r["group_time"] = a.planExpires;
  r["group_nat_num"] = std::to_string(p.natNum);
  r["group_port_save"] = std::to_string(p.portSave);
  r["group_con_num"] = std::to_string(p.conNum);
  r["sn_num"] = std::to_string(p.snNum);
  r["group_mbps"] = std::to_string(p.mbps);
  r["group_day_flow"] = std::to_string(p.dayFlowGb);
  r["group_p2p"] = flag(p.p2p);
  r["group_mulit_link"] = flag(p.multiLink);
  r["group_console"] = flag(p.console);
  r["reg_time"] = a.regTime;
  // The percentage below is rounded down and capped: 3 used of 8 gives 37, 9 of 8 gives 100. It
  // multiplies before dividing, as the integer division would otherwise give 0 for any use below
  // the allowance.
  const TrafficUse use = meter_.use(a.id);
  r["day_flow"] = gbText(use.today);
  r["day_flow_max"] = std::to_string(p.dayFlowGb);
  // No allowance at all reads as used up, so the bar does not promise traffic that is not there.
  r["day_flow_percentage"] =
      std::to_string(use.allowance > 0 ? std::min<std::int64_t>(100, use.today * 100 / use.allowance) : 100);
  r["forever_flow"] = gbText(use.package) + " GB";
  r["uid"] = std::to_string(a.id);
  if (withEmail) r["email"] = a.email;
  r["idcard"] = a.idcard;
  r["real_name"] = a.realName;
  r["auth_num"] = std::to_string(a.authNum);
  r["reg_ip"] = a.regIp;
  r["reg_location"] = a.regLocation;
}

Json AccountService::updateInfo(const db::Release& release, const std::string& base, bool extended) {
  return updateInfoMessage(release, base, extended);
}

Outcome AccountService::emailCode(const Json& request, RequestContext& ctx) {
  const std::string email = str(request, "email");
  const std::string purpose = str(request, "using");
  // Where the code goes depends on the purpose. For register and bindemail it is the address in
  // the request, which must still be free; otherwise it is the address stored with the account,
  // whatever the requester typed.
  std::string address;
  std::optional<std::int64_t> accountId;
  if (purpose == "register" || purpose == "bindemail") {
    if (!validEmail(email)) return {replyOf(false, "邮箱格式不正确")};
    if (store_.emailTaken(email)) return {replyOf(false, kEmailTaken)};
    address = email;
  } else if (purpose == "changepassword" || purpose == "login" || purpose == "changeemail") {
    // changeemail names the account; the others give the account or its e-mail.
    auto account = purpose == "changeemail" ? store_.accountByName(email) : store_.accountByLogin(email);
    if (!account) return {replyOf(false, kNoSuchAccount)};
    address = account->email;
    accountId = account->id;
  } else {
    return {replyOf(false, "不支持的验证码用途")};
  }

  std::string code;
  std::int64_t outboxId = 0;
  // Only Issued gets past this switch, so code and outboxId are used only when a code was really
  // made.
  switch (store_.issueCode(address, purpose, accountId, ctx.peerIp, code, outboxId)) {
    case db::CodeIssue::TooSoon:
      return {replyOf(false, "验证码发送过于频繁，请 60 秒后再试")};
    case db::CodeIssue::TooMany:
      return {replyOf(false, "验证码请求次数过多，请一小时后再试")};
    case db::CodeIssue::Issued:
      break;
  }
  mailer_.send(outboxId, address, "Kavrix 端口映射 验证码",
               "你的验证码是 " + code + "，10 分钟内有效。如非本人操作，请忽略本邮件。");
  Outcome out{replyOf(true)};
  // Masked, because the requester may have given just an account name and not know the address
  // behind it.
  addNotice(out.reply, "验证码已发送至 " + maskEmail(address) + "，10 分钟内有效", 0);
  return out;
}

Outcome AccountService::registerAccount(const Json& request, RequestContext& ctx) {
  const std::string name = str(request, "name"), password = str(request, "password");
  const std::string email = str(request, "email"), code = str(request, "code");
  if (!validName(name)) return {replyOf(false, "账号需为 4-20 位字母、数字或下划线，并以字母开头")};
  if (!validPassword(password)) return {replyOf(false, "密码长度需为 6-64 位")};
  if (!validEmail(email)) return {replyOf(false, "邮箱格式不正确")};
  if (store_.nameTaken(name)) return {replyOf(false, "该账号已被注册")};
  if (store_.emailTaken(email)) return {replyOf(false, kEmailTaken)};
  // Comes after the other checks, so a bad password or a taken name does not use up the code.
  if (!store_.consumeCode(email, "register", code)) return {replyOf(false, kCodeBad)};
  const std::string record = db::hashPassword(password);
  // An empty record means hashing failed; stopping here keeps an account without a usable password
  // record from being created.
  if (record.empty()) return {replyOf(false, "服务器繁忙，请稍后再试")};
  const std::int64_t id = store_.createAccount(name, email, record, ctx.peerIp, regionOf(ctx.peerIp));
  // The first device is made along with the account, and its sn is returned so that the following
  // login can send it and skip the device choice.
  const db::Device device = store_.createDevice(id, ctx.deviceName.empty() ? "我的设备" : ctx.deviceName);
  Outcome out{replyOf(true)};
  out.reply["new_sn"] = device.sn;
  addNotice(out.reply, "注册成功，正在为你登录", 0);
  return out;
}

// Works in stages: password, e-mail verification, device, session. A "no" from a later stage tells
// the client what is missing, and the client sends the whole login again with the code or sn
// added. The password comes first, so the e-mail address and device list go only to someone who
// knows it.
Outcome AccountService::login(const Json& request, RequestContext& ctx) {
  const std::string name = str(request, "name"), password = str(request, "password"), sn = str(request, "sn");
  const auto account = name.empty() ? std::nullopt : store_.accountByLogin(name);
  if (!account) {
    // The result is ignored on purpose: the call does the same hashing work as for a real account,
    // and the reply is the same as for a wrong password.
    db::verifyPassword(password, dummyRecord_);
    return {replyOf(false, "账号或密码错误")};
  }
  if (!db::verifyPassword(password, account->passwordRecord)) return {replyOf(false, "账号或密码错误")};

  if (!account->emailVerified) {
    // The verify page sends the login again with the code it received for "login".
    const std::string code = str(request, "code");
    if (code.empty() || !store_.consumeCode(account->email, "login", code)) {
      Outcome out{replyOf(false)};
      out.reply["email"] = account->email;
      addNotice(out.reply, code.empty() ? "本次登录需要验证绑定的邮箱" : kCodeBad, 2);
      return out;
    }
    // Stored before the device is settled because the code is now spent: if the device chooser
    // follows, the repeated login passes this stage without another code.
    store_.setEmailVerified(account->id, true);
  }

  const auto devices = store_.devices(account->id);
  const db::Plan plan = store_.plan(account->planId);
  // With a limit of 3, a third device makes the account full. That only blocks "new"; devices
  // already registered can still log in, even when a smaller plan leaves more of them than it
  // allows.
  const bool full = static_cast<int>(devices.size()) >= plan.snNum;
  auto chooser = [&](const std::string& msg, const std::string& notice) {
    Json list = Json::array();
    for (const db::Device& d : devices) list.push_back(Json{{"sn", d.sn}, {"sn_name", d.name}});
    Outcome out{replyOf(false, msg)};
    // The list is sent as JSON text inside a string member, so the client has to parse it a second
    // time.
    out.reply["sn_text"] = kx::json::write(list);
    out.reply["max"] = full ? "1" : "0";
    if (!notice.empty()) addNotice(out.reply, notice, 2);
    return out;
  };

  std::optional<db::Device> device;
  if (sn.empty()) return chooser("", "请选择本机登录绑定的设备");
  if (sn == "new") {
    if (full) return chooser("设备码数量已达套餐上限（" + std::to_string(plan.snNum) + " 个），请选择已有设备", "");
    device = store_.createDevice(account->id, ctx.deviceName.empty() ? "我的设备" : ctx.deviceName);
  } else {
    // Looked up within this account, so an sn that belongs to someone else is treated as unknown
    // and leads back to the chooser.
    device = store_.device(account->id, sn);
    if (!device) return chooser("", "本机设备码不属于该账号，请重新选择绑定设备");
  }

  const db::Session session = store_.openSession(account->id, device->id);
  Outcome out{replyOf(true)};
  out.reply["name"] = account->name;
  out.reply["online_token"] = session.token;
  out.reply["online_time"] = session.onlineTime;
  out.reply["sn"] = device->sn;
  // For our own tunnel program beside the client; the reply is sealed, and a client that does not
  // know the member ignores it.
  out.reply["tunnel_secret"] = store_.tunnelSecret(device->id);
  addProfile(out.reply, *account, true);
  out.bindAccount = account->id;
  // Later requests with this context act for this account, and logout uses the token to close
  // exactly this session.
  ctx.accountId = account->id;
  ctx.onlineToken = session.token;
  return out;
}

// Needs no login: the code mailed to the account's own address is the proof. The new password is
// checked before the code is consumed, so a refused password does not cost the user a code.
Outcome AccountService::changePassword(const Json& request, RequestContext&) {
  const std::string name = str(request, "name"), password = str(request, "password"), code = str(request, "code");
  const auto account = name.empty() ? std::nullopt : store_.accountByLogin(name);
  if (!account) return {replyOf(false, kNoSuchAccount)};
  if (!validPassword(password)) return {replyOf(false, "密码长度需为 6-64 位")};
  if (!store_.consumeCode(account->email, "changepassword", code)) return {replyOf(false, kCodeBad)};
  const std::string record = db::hashPassword(password);
  if (record.empty()) return {replyOf(false, "服务器繁忙，请稍后再试")};
  store_.setPassword(account->id, record);
  // A changed password ends every login made with the old one.
  store_.closeSessions(account->id);
  Outcome out{replyOf(true, "密码修改成功，请使用新密码登录")};
  // closeSessions works on the store; the account id is passed on here for the caller to act on.
  out.logoutOthers = account->id;
  return out;
}

Outcome AccountService::changeEmail(const Json& request, RequestContext& ctx) {
  const auto account = store_.accountById(*ctx.accountId);
  if (!account) return {replyOf(false, "登录状态已失效，请重新登录")};
  const std::string newEmail = str(request, "new_email");
  if (!validEmail(newEmail)) return {replyOf(false, "新邮箱格式不正确")};
  if (store_.emailTaken(newEmail)) return {replyOf(false, kEmailTaken)};
  // Two codes under two purposes: one mailed to the present address, one to the new address, so
  // the change takes access to both mailboxes.
  if (!store_.consumeCode(account->email, "changeemail", str(request, "old_code")))
    return {replyOf(false, "旧邮箱验证码错误或已过期")};
  if (!store_.consumeCode(newEmail, "bindemail", str(request, "new_code")))
    return {replyOf(false, "新邮箱验证码错误或已过期")};
  store_.setEmail(account->id, newEmail);
  return {replyOf(true, "邮箱换绑成功")};
}

Outcome AccountService::logout(const Json&, RequestContext& ctx) {
  // Without a logged-in account there is no session to close, yet the reply is still "yes" and the
  // caller is still asked to unbind.
  if (ctx.accountId) store_.closeSession(*ctx.accountId, ctx.onlineToken);
  Outcome out{replyOf(true)};
  out.unbind = true;
  return out;
}

Outcome AccountService::userInfo(const Json& request, RequestContext& ctx) {
  const auto account = store_.accountById(*ctx.accountId);
  if (!account) return {replyOf(false, "登录状态已失效，请重新登录")};
  const std::string dump = str(request, "crash_dmp");
  bool tooLarge = false;
  // Tests the text length first so that a far too long dump is never decoded. A full 2,097,152
  // bytes encode to 2,796,204 characters with padding, just under the bound of 2,796,206.
  if (!dump.empty() && dump.size() <= kMaxCrashDump * 4 / 3 + 4) {
    const auto bytes = codec::base64Decode(dump);
    // One that does not match its digest was damaged on the way and is dropped.
    if (bytes && !bytes->empty() && bytes->size() <= kMaxCrashDump &&
        codec::md5Hex(*bytes) == str(request, "crash_dmp_md5"))
      store_.saveCrashReport(account->id, ctx.deviceSn, codec::md5Hex(*bytes), *bytes);
    // The bound on the text is slightly loose, so the decoded size is checked again: 2,796,204
    // characters without padding decode to 2,097,153 bytes, one too many.
    tooLarge = bytes && bytes->size() > kMaxCrashDump;
  } else if (!dump.empty()) {
    tooLarge = true;
  }
  // A dump that is dropped does not fail the request: the profile is returned anyway, and only an
  // oversized one adds a notice.
  Outcome out{replyOf(true)};
  addProfile(out.reply, *account, true);
  if (tooLarge) addNotice(out.reply, "崩溃报告超过 2 MB，服务器未保存", 2, 5);
  return out;
}

Outcome AccountService::checkVersion(const Json& request, RequestContext& ctx) {
  std::string version = str(request, "version");
  if (version.empty()) version = ctx.clientVersion;
  const auto release = store_.latestRelease();
  // Negative when the client is older, as with 1.0.7 against a release 1.0.8. With no release or
  // no comparison result, the client is told it is up to date.
  const auto cmp = release ? compareVersions(version, release->version) : std::nullopt;
  if (!cmp || *cmp >= 0) return {replyOf(true, "当前已是最新版本")};
  Outcome out{replyOf(true, "发现新版本 " + release->version + "，请点击版本按钮进行更新")};
  // The release is certain to exist here, since cmp holds a value only when one was found. Its
  // details travel in push, apart from the reply.
  out.push = updateInfo(*release, releaseBase_, ctx.announced);
  return out;
}

}  // namespace kx::service
