// Accounts over the real wire: codes, register, login with device binding, identity checks,
// password and e-mail changes, and the admin's pushes.
#include "harness.h"

#include "core/codec/codec.h"
#include "service/db/store.h"

#include <gtest/gtest.h>

#include <thread>

namespace kx::service::test {
namespace {

using kx::json::str;

// Sends one request and waits for the next message of the same type. An empty result means that
// the send failed or that no such reply came, so callers assert on it before reading a field. With
// autoFlag the reply's type comes back with "[AutoSend]" in front, and it is still found here
// under the plain type.
std::optional<Json> ask(ClientLink& link, const Json& request, bool autoFlag = false) {
  if (!link.request(request, autoFlag)) return std::nullopt;
  return link.next(str(request, "type"));
}

// The sn field picks the device: empty asks for the list of the account's devices, "new" adds one,
// and anything else must be the code of a device the account already has.
Json loginRequest(const std::string& name, const std::string& password, const std::string& sn) {
  return Json{{"type", "login"}, {"name", name}, {"password", password}, {"sn", sn}};
}

// Takes the identity from an accepted login reply, in the order name, token, online time, device
// code. Requests that need a login are judged by link.identity, so a test that logs in through ask
// must call this before sending them. Logging in alone does not set it.
void adopt(ClientLink& link, const Json& login) {
  link.identity = {str(login, "name"), str(login, "online_token"), str(login, "online_time"), str(login, "sn")};
}

// Walks a new user from the mailed code to the first login. Each test here gives its service a
// loopback address of its own. A new test needs an unused one too, or two services running at once
// could compete for the same address.
TEST(Accounts, RegisterWithOutboxCodeThenLogInWithTheNewDevice) {
  RunningService svc("127.0.0.111");
  auto link = svc.link();
  ASSERT_TRUE(link);

  auto code = ask(*link, Json{{"type", "get_email_code"}, {"email", "bob@example.com"}, {"using", "register"}});
  ASSERT_TRUE(code);
  EXPECT_EQ(str(*code, "result"), "yes");
  EXPECT_TRUE(code->contains("msg2"));
  // The code is looked up by address and purpose, the same pair the request named.
  const std::string sent = svc.codeFor("bob@example.com", "register");
  ASSERT_EQ(sent.size(), 6u);

  // A second code at once is refused by the rate limit.
  auto again = ask(*link, Json{{"type", "get_email_code"}, {"email", "bob@example.com"}, {"using", "register"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "result"), "no");

  // "000000" has the six characters of a real code, so it is refused for its value and not for its
  // length.
  Json reg{{"type", "register"}, {"name", "bob_01"}, {"password", "hunter22"}, {"email", "bob@example.com"}, {"code", "000000"}};
  auto wrong = ask(*link, reg);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(str(*wrong, "msg"), "验证码错误或已过期");

  // Only the code changes in the request. Its success also shows that the wrong attempt neither
  // used up the mailed code nor reserved the name.
  reg["code"] = sent;
  auto ok = ask(*link, reg);
  ASSERT_TRUE(ok);
  ASSERT_EQ(str(*ok, "result"), "yes") << str(*ok, "msg");
  // Registering already creates a device, so the login below goes straight through with this code
  // and never meets the device chooser.
  const std::string sn = str(*ok, "new_sn");
  ASSERT_FALSE(sn.empty());

  auto login = ask(*link, loginRequest("bob_01", "hunter22", sn));
  ASSERT_TRUE(login);
  ASSERT_EQ(str(*login, "result"), "yes") << str(*login, "msg");
  EXPECT_EQ(str(*login, "sn"), sn);
  EXPECT_EQ(str(*login, "group_name"), "体验版");
  EXPECT_EQ(str(*login, "email"), "bob@example.com") << "an accepted login carries the whole profile";
  EXPECT_FALSE(login->contains("sn_text"));
  // The online time is a Unix time in milliseconds, which has 13 digits from 2001 until 2286.
  EXPECT_EQ(str(*login, "online_time").size(), 13u);
}

// Follows one account through every answer a login can give about devices: none yet, one to choose
// from, a known one, the plan's limit reached, and a code that belongs to another account.
TEST(Accounts, LoginMessagesAndDeviceChooser) {
  RunningService svc("127.0.0.112");
  ASSERT_EQ(svc.admin({"add-user", "carol", "password1", "carol@example.com"}), 0);
  auto link = svc.link();
  ASSERT_TRUE(link);

  struct Bad {
    const char* what;
    Json request;
  };
  // All three rows expect the same message, so a reply does not reveal whether the account name
  // exists or only the password was wrong.
  const Bad bad[] = {
      {"wrong password", loginRequest("carol", "password2", "")},
      {"unknown account", loginRequest("nobody", "password1", "")},
      {"empty account", loginRequest("", "", "")},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto reply = ask(*link, b.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no");
    EXPECT_EQ(str(*reply, "msg"), "账号或密码错误");
  }

  // First login on a new machine: the chooser, then "new".
  auto choose = ask(*link, loginRequest("carol", "password1", ""));
  ASSERT_TRUE(choose);
  EXPECT_EQ(str(*choose, "result"), "no");
  EXPECT_EQ(str(*choose, "max"), "0");
  // The device list travels as JSON text inside a string field. That is why an empty list compares
  // equal to "[]" and why the later checks split it into records first.
  EXPECT_EQ(str(*choose, "sn_text"), "[]");
  // Logging in by e-mail still returns the account name, which is what adopt would store as the
  // identity's name.
  auto first = ask(*link, loginRequest("carol@example.com", "password1", "new"));  // by bound e-mail
  ASSERT_TRUE(first);
  ASSERT_EQ(str(*first, "result"), "yes");
  const std::string sn1 = str(*first, "sn");
  EXPECT_EQ(str(*first, "name"), "carol");

  auto listed = ask(*link, loginRequest("carol", "password1", ""));
  ASSERT_TRUE(listed);
  const auto rows = kx::json::splitRecords(str(*listed, "sn_text"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0], "sn"), sn1);
  EXPECT_EQ(str(rows[0], "sn_name"), "Debian GNU/Linux 12");

  // Logging in with a known code must not add a device. The account holds one device before and
  // after this step. Had it grown to two, the next "new" would already hit the limit.
  auto known = ask(*link, loginRequest("carol", "password1", sn1));
  ASSERT_TRUE(known);
  EXPECT_EQ(str(*known, "sn"), sn1);

  // The trial plan allows two devices: the second "new" works, a third does not.
  auto second = ask(*link, loginRequest("carol", "password1", "new"));
  ASSERT_TRUE(second);
  ASSERT_EQ(str(*second, "result"), "yes");
  EXPECT_NE(str(*second, "sn"), sn1);
  auto full = ask(*link, loginRequest("carol", "password1", "new"));
  ASSERT_TRUE(full);
  EXPECT_EQ(str(*full, "result"), "no");
  // max turns from "0" to "1" once no further device fits. Both devices are still listed, so the
  // user can go on with one of them.
  EXPECT_EQ(str(*full, "max"), "1");
  EXPECT_EQ(kx::json::splitRecords(str(*full, "sn_text")).size(), 2u);

  // Someone else's device code is not accepted.
  ASSERT_EQ(svc.admin({"add-user", "dave", "password1", "dave@example.com"}), 0);
  // Both accounts have the same password, so the device code is the only thing wrong here. The
  // answer is the chooser again and not the credentials message.
  auto foreign = ask(*link, loginRequest("dave", "password1", sn1));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(str(*foreign, "result"), "no");
  EXPECT_TRUE(foreign->contains("sn_text"));
}

// Tries the identity on get_user_info in its real form, then with single fields forged, then
// empty, and finally after a logout.
TEST(Accounts, IdentityIsCheckedOnEveryRequestThatNeedsLogin) {
  RunningService svc("127.0.0.113");
  ASSERT_EQ(svc.admin({"add-user", "erin", "password1", "erin@example.com"}), 0);
  auto link = svc.link();
  ASSERT_TRUE(link);
  auto login = ask(*link, loginRequest("erin", "password1", "new"));
  ASSERT_TRUE(login);
  adopt(*link, *login);

  auto info = ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}}, true);
  ASSERT_TRUE(info);
  EXPECT_EQ(str(*info, "type"), "[AutoSend]get_user_info");
  ASSERT_EQ(str(*info, "result"), "yes");
  // These are the wire's own names, odd spelling included (group_mulit_link), and must match the
  // reply letter for letter. Only their presence is checked.
  for (const char* key : {"group_name", "group_time", "group_nat_num", "group_port_save", "group_con_num", "sn_num",
                          "group_mbps", "group_day_flow", "group_p2p", "group_mulit_link", "group_console", "reg_time",
                          "day_flow", "day_flow_max", "day_flow_percentage", "forever_flow", "uid", "email", "idcard",
                          "real_name", "auth_num", "reg_ip", "reg_location"})
    EXPECT_TRUE(info->contains(key)) << key;
  EXPECT_EQ(str(*info, "email"), "erin@example.com");

  // A crash dump rides along once; one whose digest does not match is not kept.
  const std::string dump = "MDMP crash bytes";
  ASSERT_TRUE(ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", codec::base64Encode(dump)}, {"crash_dmp_md5", codec::md5Hex(dump)}}, true));
  ASSERT_TRUE(ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", codec::base64Encode(dump)}, {"crash_dmp_md5", std::string(32, '0')}}, true));
  {
    // The test reads the service's database file directly to see what was kept. The second step()
    // must find nothing, which proves that exactly one of the two dumps was stored. The block
    // closes this extra connection before the test goes on.
    db::Store store(svc.dir.dir / db::kDatabaseFileName);
    auto rows = store.database().prepare("SELECT data FROM crash_reports");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.text(0), dump);
    EXPECT_FALSE(rows.step());
  }
  EXPECT_EQ(str(*info, "group_time"), "0000-00-00 00:00:00");

  struct Forged {
    const char* what;
    proto::Identity identity;
  };
  // The loop below overwrites link->identity in each round, so the real one is kept for building
  // the forgeries and for the last check.
  const proto::Identity real = link->identity;
  std::string flipped = real.onlineToken;
  // Writes 'a', or 'b' if the token already starts with 'a', so the result differs from the real
  // token whatever it was and keeps its length.
  flipped[0] = flipped[0] == 'a' ? 'b' : 'a';
  // Each row alters one of the four fields and leaves the other three real. A check that skipped
  // any single field would let its row through.
  const Forged forged[] = {
      {"token with one character changed", {real.name, flipped, real.onlineTime, real.deviceCode}},
      {"token of the right length, made up", {real.name, std::string(real.onlineToken.size(), '0'), real.onlineTime, real.deviceCode}},
      {"another device code", {real.name, real.onlineToken, real.onlineTime, "FFFFFFFFFFFFFFFF"}},
      {"another online time", {real.name, real.onlineToken, "1000000000000", real.deviceCode}},
      {"another account name", {"carol", real.onlineToken, real.onlineTime, real.deviceCode}},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.what);
    link->identity = f.identity;
    auto reply = ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no");
    // The message is the same for every forgery, so it does not tell which field was wrong. The
    // logout push must come with each refusal.
    EXPECT_EQ(str(*reply, "msg"), "登录状态已失效，请重新登录");
    EXPECT_TRUE(link->next("logout"));
  }
  link->identity = {};
  auto anonymous = ask(*link, Json{{"type", "change_email"}, {"new_email", "x@example.com"}, {"old_code", "1"}, {"new_code", "2"}});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(str(*anonymous, "result"), "no");

  // The real identity still works; logout ends it.
  link->identity = real;
  ASSERT_TRUE(ask(*link, Json{{"type", "logout"}}, true));
  // The same identity and request were accepted at the start of the test, so only the logout can
  // explain this refusal.
  auto after = ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}});
  ASSERT_TRUE(after);
  EXPECT_EQ(str(*after, "result"), "no");
}

// Works on the store alone, with a clock that reads the local variable now. Assigning to now moves
// time, so limits of many seconds are tested without waiting.
TEST(Sessions, ExpireWhenIdleOrOldAndUseKeepsThemAlive) {
  ServiceDir dir("127.0.0.117");
  db::Store store(dir.dir / db::kDatabaseFileName);
  std::int64_t now = 1'700'000'000'000;
  store.setSessionClock([&] { return now; });
  store.setSessionLimits({10'000, 100'000});  // idle 10 s, absolute 100 s
  const std::int64_t account = store.createAccount("sam", "sam@example.com", "x", "127.0.0.1", "本机");
  const db::Device device = store.createDevice(account, "书房");
  const db::Device other = store.createDevice(account, "客厅");
  // A successful check also counts as use and restarts the idle time. Calling this on the idle
  // session too early would keep it alive and spoil that case.
  auto valid = [&](const db::Device& d, const db::Session& s) {
    return store.checkSession("sam", s.token, s.onlineTime, d.sn).has_value();
  };

  // Both sessions open at the same moment, so their later fates differ only by use.
  const std::int64_t start = now;
  const db::Session kept = store.openSession(account, device.id);
  const db::Session idle = store.openSession(account, other.id);
  // Used every 9 s: alive until the absolute limit, whatever the use.
  for (now = start; now < start + 100'000; now += 9'000) ASSERT_TRUE(valid(device, kept)) << now - start;
  // The loop's last check was at 99 s (11 steps of 9 s), only 1 s ago, so the 10 s idle limit
  // cannot be what ends the session here. The absolute limit does, and it already applies at
  // exactly 100 s.
  now = start + 100'000;
  EXPECT_FALSE(valid(device, kept));
  now = start + 100'001;
  EXPECT_FALSE(valid(device, kept)) << "an expired session stays gone";
  // Never used after the login: over once the idle time has passed.
  EXPECT_FALSE(valid(other, idle));

  // Sessions from before the limits existed count from their online_time at the next start.
  const db::Session old = store.openSession(account, device.id);
  // The online time is moved 200 s back, twice the absolute limit, so a session counted from it is
  // over. The final check must pass this rewritten time, since the old value would be refused as a
  // mismatch and prove nothing about age.
  store.database()
      .prepare("UPDATE sessions SET created_ms = 0, used_ms = 0, online_time = ?1 WHERE token = ?2")
      .bind(1, std::to_string(now - 200'000))
      .bind(2, old.token)
      .run();
  // Running initialize again on the open store plays the part of the next start.
  store.initialize({});
  EXPECT_FALSE(store.checkSession("sam", old.token, std::to_string(now - 200'000), device.sn));
}

// Repeats the idle case through a running service and the real clock, hence the sleep. The message
// and the push are those of a forged identity, so a client needs no separate handling for expiry.
TEST(Sessions, AnIdleTokenIsRefusedLikeAWrongOne) {
  RunningService svc("127.0.0.118", 30, {"127.0.0.1"}, 0, [](ServiceConfig& c) { c.sessionIdleSeconds = 1; });
  svc.addAccount("ida");
  auto link = svc.login("ida");
  ASSERT_TRUE(link);
  std::this_thread::sleep_for(2500ms);  // at least the idle time; longer only makes it surer
  const auto reply = link->call(Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(str(*reply, "result"), "no");
  EXPECT_EQ(str(*reply, "msg"), "登录状态已失效，请重新登录");
  // The client goes back to its login window on this push.
  EXPECT_TRUE(link->next("logout"));
}

// Uses two links: other is logged in and changes the address, while link has no identity and
// resets the password by code alone.
TEST(Accounts, PasswordAndEmailChangesNeedTheirCodes) {
  RunningService svc("127.0.0.114");
  ASSERT_EQ(svc.admin({"add-user", "frank", "password1", "frank@example.com"}), 0);
  auto link = svc.link();
  auto other = svc.link();
  ASSERT_TRUE(link && other);
  auto login = ask(*other, loginRequest("frank", "password1", "new"));
  ASSERT_TRUE(login);
  adopt(*other, *login);

  // Old and new e-mail codes for the change of address.
  ASSERT_EQ(str(*ask(*other, Json{{"type", "get_email_code"}, {"email", "frank"}, {"using", "changeemail"}}), "result"), "yes");
  ASSERT_EQ(str(*ask(*other, Json{{"type", "get_email_code"}, {"email", "frank2@example.com"}, {"using", "bindemail"}}), "result"), "yes");
  // The changeemail request named the account, "frank", yet the code is found under the bound
  // address: the service looks up where to send it.
  const std::string oldCode = svc.codeFor("frank@example.com", "changeemail");
  const std::string newCode = svc.codeFor("frank2@example.com", "bindemail");
  // Both codes are genuine but sit in each other's fields. They are refused because a code counts
  // only for its own address and purpose, and the refusal leaves both usable for the correct
  // request that follows.
  auto swapped = ask(*other, Json{{"type", "change_email"}, {"new_email", "frank2@example.com"}, {"old_code", newCode}, {"new_code", oldCode}});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(str(*swapped, "result"), "no");
  auto changed = ask(*other, Json{{"type", "change_email"}, {"new_email", "frank2@example.com"}, {"old_code", oldCode}, {"new_code", newCode}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(str(*changed, "result"), "yes") << str(*changed, "msg");

  // Password change by the new e-mail; the logged-in link is told to log out.
  ASSERT_EQ(str(*ask(*link, Json{{"type", "get_email_code"}, {"email", "frank2@example.com"}, {"using", "changepassword"}}), "result"), "yes");
  // Naming the account by its new address also proves that the change above took effect.
  auto pw = ask(*link, Json{{"type", "changepassword"}, {"name", "frank2@example.com"}, {"password", "newpassword"},
                            {"code", svc.codeFor("frank2@example.com", "changepassword")}});
  ASSERT_TRUE(pw);
  EXPECT_EQ(str(*pw, "result"), "yes") << str(*pw, "msg");
  EXPECT_TRUE(other->next("logout"));
  EXPECT_EQ(str(*ask(*link, loginRequest("frank", "password1", "new")), "msg"), "账号或密码错误");
  // The password change ends the session but keeps the device: the old device code still works
  // with the new password.
  EXPECT_EQ(str(*ask(*link, loginRequest("frank", "newpassword", str(*login, "sn"))), "result"), "yes");
}

TEST(Accounts, AdminKickAndUpdateReachLiveLinks) {
  RunningService svc("127.0.0.115");
  ASSERT_EQ(svc.admin({"add-user", "gina", "password1", "gina@example.com"}), 0);
  auto link = svc.link();
  ASSERT_TRUE(link);
  auto login = ask(*link, loginRequest("gina", "password1", "new"));
  ASSERT_TRUE(login);
  adopt(*link, *login);

  // Commands return 0 on success. The kick must both push a logout to the open link and end the
  // session in the service, which the refused request below confirms.
  ASSERT_EQ(svc.admin({"kick", "gina"}), 0);
  const auto kicked = link->next("logout", 5s);
  ASSERT_TRUE(kicked);
  EXPECT_EQ(str(*kicked, "result"), "yes");
  auto refused = ask(*link, Json{{"type", "get_user_info"}, {"crash_dmp", ""}, {"crash_dmp_md5", ""}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "result"), "no");

  // Each refused command has one bad argument: here the URL's scheme, in the next line an MD5
  // digest in capitals. The digest must be lowercase hex.
  EXPECT_NE(svc.admin({"push-update", "ftp://x", "0123456789abcdef0123456789abcdef", "1.0.8"}), 0);
  EXPECT_NE(svc.admin({"push-update", "http://x/k", "0123456789ABCDEF0123456789ABCDEF", "1.0.8"}), 0);
  ASSERT_EQ(svc.admin({"push-update", "http://127.0.0.1/kavrix", "0123456789abcdef0123456789abcdef", "1.0.8", "--force"}), 0);
  // The kick has already ended this link's session and the push still arrives, so updates go to
  // connected links whether or not they are logged in.
  const auto update = link->next("update_info", 5s);
  ASSERT_TRUE(update);
  EXPECT_EQ(str(*update, "url"), "http://127.0.0.1/kavrix");
  EXPECT_EQ(str(*update, "md5"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(str(*update, "is_close"), "真");
  EXPECT_EQ(str(*update, "new"), "1.0.8");

  // A link that connects later hears of it right after its hello, and check_version tells of it.
  auto late = svc.link();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->next("update_info"));
  // 1.0.7 is older than the pushed 1.0.8, so the answer names the new version and the update push
  // is sent a second time.
  auto check = ask(*late, Json{{"type", "check_version"}, {"version", "1.0.7"}});
  ASSERT_TRUE(check);
  EXPECT_EQ(str(*check, "msg"), "发现新版本 1.0.8，请点击版本按钮进行更新");
  EXPECT_TRUE(late->next("update_info"));
}

TEST(Accounts, LoginAsksForEmailVerificationWhenTheAccountNeedsIt) {
  RunningService svc("127.0.0.116");
  ASSERT_EQ(svc.admin({"add-user", "hank", "password1", "hank@example.com"}), 0);
  ASSERT_EQ(svc.admin({"require-email", "hank"}), 0);
  auto link = svc.link();
  ASSERT_TRUE(link);
  // Name and password are right, but the login is still refused. The e-mail field in the refusal
  // tells the client that a code is needed and which address it goes to.
  auto asked = ask(*link, loginRequest("hank", "password1", "new"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(str(*asked, "result"), "no");
  EXPECT_EQ(str(*asked, "email"), "hank@example.com");

  ASSERT_EQ(str(*ask(*link, Json{{"type", "get_email_code"}, {"email", "hank@example.com"}, {"using", "login"}}), "result"), "yes");
  Json withCode = loginRequest("hank", "password1", "new");
  // A wrong code gets the same answer as a missing one, and the code that was really sent stays
  // valid for the next try.
  withCode["code"] = "12345";
  EXPECT_EQ(str(*ask(*link, withCode), "email"), "hank@example.com");
  withCode["code"] = svc.codeFor("hank@example.com", "login");
  auto ok = ask(*link, withCode);
  ASSERT_TRUE(ok);
  EXPECT_EQ(str(*ok, "result"), "yes");
  // Verified once is verified: the next login needs no code.
  EXPECT_EQ(str(*ask(*link, loginRequest("hank", "password1", str(*ok, "sn"))), "result"), "yes");
}

}  // namespace
}  // namespace kx::service::test
