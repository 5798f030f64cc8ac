// The service directory and the stored secrets.
#include "harness.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/ini/deploy.h"
#include "service/db/password.h"
#include "service/db/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kx::service::test {
namespace {

// The tests build a fresh service directory, then read it back through the deploy loader, the file
// system and the database, so a mismatch between the generated pieces shows up here. Password
// records and version comparison are checked separately as plain functions, with malformed input
// beside good input. No state passes from one test to another.
TEST(ServiceInit, WritesMatchingDeployIniAndKeepsSecretsPrivate) {
  ServiceDir d("127.0.0.121");
  const auto deploy = ini::loadDeploySettings(ini::deployIniPath(d.dir));
  // The settings are optional; stopping here prints the loader's error instead of dereferencing an
  // empty value below.
  ASSERT_TRUE(deploy.settings) << deploy.error;
  EXPECT_EQ(deploy.settings->terminalHost, "127.0.0.121");
  EXPECT_EQ(deploy.settings->heartbeatKey.size(), 21u);
  EXPECT_EQ(deploy.settings->scramblerKey.size(), 11u);
  // The public key of deploy.ini opens to the service's private key.
  const auto number = proto::recoverClientKey(
      codec::base64Encode(crypto::rsaPublicEncrypt(deploy.settings->serverPublicKey, "12345678")), d.config.terminalPrivatePem);
  EXPECT_EQ(number, "12345678");

  for (const char* file : {"keys/terminal_private.pem", "keys/p2p_private.pem", "service.json", "kavrix.db", "deploy.ini"}) {
    struct stat st {};
    ASSERT_EQ(::stat((d.dir / file).c_str(), &st), 0) << file;
    // The octal mask 077 covers the group and other bits: mode 0600 gives 0 and passes, 0640
    // leaves 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }

  // Seeds, and the demo password nowhere in the clear.
  db::Store store(d.dir / db::kDatabaseFileName);
  const auto demo = store.accountByName("demo");
  ASSERT_TRUE(demo);
  EXPECT_TRUE(db::verifyPassword(d.demoPassword, demo->passwordRecord));
  EXPECT_EQ(store.plan(demo->planId).name, "体验版");
  auto tpl = store.database().prepare("SELECT MIN(template_id) FROM templates");
  ASSERT_TRUE(tpl.step());
  EXPECT_EQ(tpl.integer(0), 10001);
  std::ifstream db(d.dir / db::kDatabaseFileName, std::ios::binary);
  std::stringstream bytes;
  // Searches the raw file bytes, so a clear password would be found in whatever table or column it
  // sat.
  bytes << db.rdbuf();
  EXPECT_EQ(bytes.str().find(d.demoPassword), std::string::npos);

  InitOptions again;
  again.dir = d.dir;
  EXPECT_FALSE(initServiceDir(again).ok);  // never overwrites keys and accounts by accident
}

TEST(PasswordRecord, VerifiesOnlyTheRightPasswordAndRejectsMalformedRecords) {
  const std::string record = db::hashPassword("correct horse", 1000);
  EXPECT_TRUE(db::verifyPassword("correct horse", record));
  EXPECT_NE(record, db::hashPassword("correct horse", 1000));  // salted
  // Too few fields, a zero iteration count, a huge one and an unknown scheme must each yield
  // false.
  const char* const bad[] = {
      "",
      "correct horse",
      "pbkdf2-sha256$1000$c2FsdA==",
      "pbkdf2-sha256$0$c2FsdA==$AAAA",
      "pbkdf2-sha256$99999999999$c2FsdA==$AAAA",
      "md5$1000$c2FsdA==$AAAA",
  };
  for (const char* r : bad) EXPECT_FALSE(db::verifyPassword("correct horse", r)) << r;
  EXPECT_FALSE(db::verifyPassword("Correct horse", record));
}

TEST(Versions, CompareNumerically) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> expect;
  };
  const Case cases[] = {
      {"1.0.7", "1.0.7", 0},   {"1.0.10", "1.0.9", 1}, {"1.0", "1.0.0", 0},   {"1.0.6", "1.0.7", -1},
      {"1.0.x", "1.0.7", {}},  {"", "1.0.7", {}},      {"1..7", "1.0.7", {}}, {"-1.0", "1.0", {}},
  };
  // An empty optional equals only another empty one, so unreadable versions can't pass as equal
  // (0). Numeric parts put 1.0.10 above 1.0.9, and missing parts count as zero.
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expect) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace kx::service::test
