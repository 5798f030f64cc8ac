// Identity verification: document numbers, the face check through the simulated provider page,
// attempts, and what is kept of a verified identity.
#include "harness.h"

#include "service/terminal/identity.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace kx::service::test {
namespace {

using kx::json::str;

// One row of the table: the document type code, the number as it would be submitted, and whether
// the pair must be accepted.
struct NumberCase {
  int type;
  const char* number;
  bool valid;
};

TEST(IdentityNumbers, ChecksumAndFormByDocumentType) {
  // Several numbers appear under two types, so only the type can explain the differing verdict:
  // 830000198506150024 is refused as 4 and accepted as 5. For the first row the weighted sum of
  // the 17 digits is 167, which leaves 2 modulo 11, and remainder 2 is written as X.
  const NumberCase cases[] = {
      {1, "11010519491231002X", true},   // the standard's own example
      {1, "440304198507162317", true},
      {1, "440524188001010014", false},  // the checksum holds, but born before 1900
      {1, "110105194912310021", false},  // check digit off by one
      {1, "11010519491231002x", false},  // lower case is upper-cased before the check, not here
      {1, "110105209912310029", false},  // born in the future
      {1, "110105194902300020", false},  // 30 February
      {1, "810000199001011230", false},  // a permit number is not a mainland one
      {1, "11010519491231002", false},
      {1, "11010519491231002X1", false},
      {1, "", false},
      {4, "810000199001011230", true},
      {4, "830000198506150024", false},
      {5, "830000198506150024", true},
      {5, "830000198506150025", false},
      {6, "930156198008081231", true},
      {6, "ABC123456789012", true},
      {6, "910105198001010016", false},
      {2, "H12345678", true},
      {2, "M1234567801", true},
      {2, "X12345678", false},
      {2, "H1234567", false},
      {3, "12345678", true},
      {3, "1234567890", true},
      {3, "1234567A", false},
      {7, "11010519491231002X", false},
      {0, "11010519491231002X", false},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(validIdentityNumber(c.type, c.number), c.valid) << c.type << " " << c.number;
  // The mask is the first four characters, ten stars and the last four. The run of stars is fixed,
  // so a nine-character H12345678 also comes out 18 long and the result does not tell how long the
  // number was.
  EXPECT_EQ(maskIdentityNumber("11010519491231002X"), "1101**********002X");
  EXPECT_EQ(maskIdentityNumber("H12345678"), "H123**********5678");
  EXPECT_EQ(maskIdentityNumber("H12345678").size(), 18u) << "a verified profile shows 18 characters";
}

// Builds the form that opens a face check. The type travels as a string, so a test can also send
// an unknown "9" or an empty one.
Json openRequest(const std::string& name, const std::string& number, const std::string& type = "1") {
  return Json{{"type", "auth_face_id"}, {"real_name", name}, {"idcard", number}, {"idcard_type", type}};
}

/// The provider page behind a QR text: GET shows it, POST …/pass or …/fail reports.
int provider(const std::string& qrcode, const std::string& method, const std::string& action = {}) {
  const auto hostStart = qrcode.find("://") + 3;
  const auto pathStart = qrcode.find('/', hostStart);
  httplib::Client http(qrcode.substr(0, pathStart));
  http.set_connection_timeout(10);
  // The action is appended for GET as well, which lets a test show that a result cannot be
  // reported by merely opening its address.
  const std::string path = qrcode.substr(pathStart) + (action.empty() ? "" : "/" + action);
  const auto res = method == "GET" ? http.Get(path) : http.Post(path, "", "application/x-www-form-urlencoded");
  // -1 means no HTTP answer came at all; it equals no real status, so each comparison with an
  // expected code fails.
  return res ? res->status : -1;
}

// Reads the count from the profile the service sends, as the client would see it. The "?" for a
// missing reply matches no expected count, so the comparison fails instead of dereferencing an
// empty optional.
std::string attemptsLeft(ClientLink& link) {
  const auto info = link.call(Json{{"type", "get_user_info"}}, true);
  return info ? str(*info, "auth_num") : "?";
}

TEST(Identity, FormRefusalsThenAPassedCheckFillsTheProfile) {
  RunningService svc("127.0.23.3");
  svc.addAccount("erin");
  auto link = svc.login("erin");
  ASSERT_TRUE(link);

  struct Refusal {
    Json request;
    const char* msg;
  } refusals[] = {
      {openRequest("在此输入真实姓名", "在此输入身份证号"), "请输入真实姓名"},  // the untouched form
      {openRequest("张三", "在此输入身份证号"), "请输入证件号码"},
      {openRequest("张", "11010519491231002X"), "真实姓名需为 2-30 个字符，且不含特殊符号"},
      {openRequest("<b>张三</b>", "11010519491231002X"), "真实姓名需为 2-30 个字符，且不含特殊符号"},
      {openRequest("张三", "110105194912310021"), "证件号码格式不正确，请核对后重新输入"},
      {openRequest("张三", "11010519491231002X", "9"), "请选择证件类型"},
      {openRequest("张三", "11010519491231002X", ""), "请选择证件类型"},
  };
  for (const Refusal& r : refusals) {
    const auto reply = link->call(r.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(str(*reply, "result"), "no");
    EXPECT_EQ(str(*reply, "msg"), r.msg);
    // A refused form carries no "clear" at all, unlike the refusals for a verified account or one
    // without attempts, where it is "true".
    EXPECT_FALSE(reply->contains("clear"));
  }
  EXPECT_EQ(attemptsLeft(*link), "3") << "refused forms cost nothing";

  // The spaces around the name and the lower-case x are deliberate: the service must tidy both
  // before checking, and the reply below shows the trimmed name and an upper-case X.
  const auto opened = link->call(openRequest(" 张三 ", "11010519491231002x"));
  ASSERT_TRUE(opened);
  ASSERT_EQ(str(*opened, "result"), "yes") << str(*opened, "msg");
  const std::string qrcode = str(*opened, "qrcode");
  // rfind with position 0 matches only at the start, so this checks the prefix, including the HTTP
  // port the system chose for this run.
  EXPECT_EQ(qrcode.rfind("http://127.0.23.3:" + std::to_string(svc.httpPort) + "/face/", 0), 0u) << qrcode;
  EXPECT_EQ(str(*opened, "real_name"), "张三");
  EXPECT_EQ(str(*opened, "idcard"), "1101**********002X");
  EXPECT_EQ(str(*opened, "timeout").size(), 19u);
  EXPECT_FALSE(str(*opened, "auth_id").empty());

  // Asking before the provider has reported is refused but leaves the check open: the same QR text
  // still works below, and the count is still 3 at the end.
  auto yes = link->call(Json{{"type", "auth_face_id_yes"}});
  EXPECT_EQ(str(*yes, "result"), "no") << "not scanned yet";
  EXPECT_EQ(str(*yes, "msg"), "尚未完成人脸核验，请先使用支付宝扫描二维码");

  EXPECT_EQ(provider(qrcode, "GET"), 200);
  EXPECT_EQ(provider(qrcode + "0", "GET"), 404);
  EXPECT_EQ(provider(qrcode, "GET", "pass"), 404) << "a result is only ever posted";
  EXPECT_EQ(provider(qrcode, "POST", "pass"), 200);
  // The page tells two cases apart: 404 for an address it does not know, 410 for a check that
  // existed but is already settled, cancelled or replaced.
  EXPECT_EQ(provider(qrcode, "POST", "fail"), 410) << "one result per check";

  yes = link->call(Json{{"type", "auth_face_id_yes"}});
  EXPECT_EQ(str(*yes, "result"), "yes");
  const auto info = link->call(Json{{"type", "get_user_info"}}, true);
  EXPECT_EQ(str(*info, "real_name"), "张三");
  EXPECT_EQ(str(*info, "idcard"), "1101**********002X");
  EXPECT_EQ(str(*info, "auth_num"), "3");

  // Only the masked number is kept.
  db::Store store(svc.dir.dir / db::kDatabaseFileName);
  // The pattern is the birth date inside 11010519491231002X, which falls under the stars of the
  // mask. A match would mean that the column holds the number unmasked.
  auto st = store.database().prepare("SELECT COUNT(*) FROM accounts WHERE idcard LIKE '%19491231%'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 0);

  const auto again = link->call(openRequest("张三", "11010519491231002X"));
  EXPECT_EQ(str(*again, "result"), "no");
  EXPECT_EQ(str(*again, "clear"), "true") << "a verified account's form is cleared";
}

TEST(Identity, GivingUpAndFailedChecksCostAttemptsUntilNoneAreLeft) {
  RunningService svc("127.0.23.4");
  svc.addAccount("finn");
  svc.addAccount("gwen");
  auto link = svc.login("finn");
  auto other = svc.login("gwen");
  ASSERT_TRUE(link && other);
  // Opens a check for finn, or gives an empty value when the reply is missing or a refusal. Each
  // successful call starts the next of the three attempts traced below.
  auto openCheck = [&] {
    const auto r = link->call(openRequest("李四", "320106199211031528"));
    return r && str(*r, "result") == "yes" ? *r : Json{};
  };

  // 1: given up.
  Json check = openCheck();
  ASSERT_FALSE(check.empty());
  auto reply = link->call(Json{{"type", "auth_face_id_no"}});
  EXPECT_EQ(str(*reply, "result"), "yes");
  EXPECT_EQ(attemptsLeft(*link), "2");
  EXPECT_EQ(provider(str(check, "qrcode"), "GET"), 410) << "a cancelled check's page is gone";

  // 2: failed at the provider; the attempt goes once, whatever the client does next.
  check = openCheck();
  ASSERT_EQ(provider(str(check, "qrcode"), "POST", "fail"), 200);
  // The failure took the count from 2 to 1, and the message already names the reduced figure.
  reply = link->call(Json{{"type", "auth_face_id_yes"}});
  EXPECT_EQ(str(*reply, "result"), "no");
  EXPECT_EQ(str(*reply, "msg"), "人脸核验未通过，已扣除一次实名认证机会，剩余 1 次");
  // Cancelling after a failed check still answers "yes" but must not charge again, so the count
  // stays at 1.
  reply = link->call(Json{{"type", "auth_face_id_no"}});
  EXPECT_EQ(str(*reply, "result"), "yes") << "nothing is left to cancel";
  EXPECT_EQ(attemptsLeft(*link), "1");

  // 3: a new code replaces the old one; nobody else can refresh it; then given up.
  check = openCheck();
  const std::string authId = str(check, "auth_id");
  reply = other->call(Json{{"type", "new_auth_face_id"}, {"auth_id", authId}});
  EXPECT_EQ(str(*reply, "result"), "no") << "another account's number";
  // An altered number is refused even on the owner's own link, so both the account and the number
  // have to fit.
  reply = link->call(Json{{"type", "new_auth_face_id"}, {"auth_id", authId + "1"}});
  EXPECT_EQ(str(*reply, "result"), "no");
  reply = link->call(Json{{"type", "new_auth_face_id"}, {"auth_id", authId}});
  ASSERT_EQ(str(*reply, "result"), "yes");
  // Refreshing keeps the check but changes its QR text: the old page is gone at once, the new one
  // opens, and no attempt is charged.
  EXPECT_NE(str(*reply, "qrcode"), str(check, "qrcode"));
  EXPECT_EQ(provider(str(check, "qrcode"), "GET"), 410);
  EXPECT_EQ(provider(str(*reply, "qrcode"), "GET"), 200);
  EXPECT_EQ(str(*other->call(Json{{"type", "auth_face_id_no"}}), "result"), "yes");
  EXPECT_EQ(attemptsLeft(*link), "1") << "gwen's cancel is not finn's";
  // Giving up the refreshed check takes the last attempt, from 1 to 0.
  link->call(Json{{"type", "auth_face_id_no"}});
  EXPECT_EQ(attemptsLeft(*link), "0");

  reply = link->call(openRequest("李四", "320106199211031528"));
  EXPECT_EQ(str(*reply, "result"), "no");
  EXPECT_EQ(str(*reply, "msg"), "实名认证次数已用完");
  EXPECT_EQ(str(*reply, "clear"), "true");
  // Attempts are counted per account: finn's three losses leave gwen with her full 3.
  EXPECT_EQ(attemptsLeft(*other), "3");
}

}  // namespace
}  // namespace kx::service::test
