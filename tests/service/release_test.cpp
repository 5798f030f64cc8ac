// Builds published with `release add`: stored, offered in update_info (the extra digests only to
// clients that announced themselves), served over the HTTP port with their length, and only
// those files; crash dumps kept per account and device, capped, and listed.
#include "core/codec/codec.h"
#include "core/codec/file_digest.h"
#include "harness.h"
#include "service/db/store.h"
#include "service/terminal/releases.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kx::service::test {
namespace {

namespace fs = std::filesystem;
using kx::json::str;

// The stream is a temporary, so the bytes are flushed and the file closed by the end of the
// statement, and a reader on the next line sees the whole file. Existing content is replaced. The
// parent folder must already exist, as a failed open is not reported.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs the command in-process with "add" put in front of the arguments and returns its exit code.
// When output is given it is overwritten, not extended, with standard output followed by the error
// text.
int release(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::ostringstream out, err;
  std::vector<std::string> all{"add"};
  all.insert(all.end(), args.begin(), args.end());
  const int rc = runRelease(all, out, err);
  if (output) *output = out.str() + err.str();
  return rc;
}

// Asks the path resolver directly, without a server, so the paths arrive exactly as written and no
// HTTP client can tidy up the dots first.
TEST(Releases, RequestPathsReachOnlyStoredBuilds) {
  ServiceDir d("127.0.0.221");
  const fs::path stored = d.dir / "releases" / "1.0.8";
  fs::create_directories(stored);
  writeFile(stored / "kavrix", "k");
  writeFile(stored / "q7tunnel", "t");
  writeFile(d.dir / "secret", "s");
  // The link sits in a valid version folder under a harmless name. Its path gives nothing away, so
  // the row for it passes only if the resolver looks at what the entry is.
  fs::create_symlink(d.dir / "secret", stored / "linked");
  fs::create_directories(d.dir / "releases" / "1.0.9");
  // Here even the file name is one that 1.0.8 serves, which leaves the link itself as the reason
  // for refusing /release/1.0.9/kavrix.
  fs::create_symlink(d.dir / "secret", d.dir / "releases" / "1.0.9" / "kavrix");
  struct Case {
    const char* path;
    bool served;
  } cases[] = {
      {"/release/1.0.8/kavrix", true},     {"/release/1.0.8/q7tunnel", true},  {"/release/1.0.8/../../secret", false},
      {"/release/../secret", false},       {"/release/1.0.8/linked", false},  {"/release/1.0.9/kavrix", false},
      {"/release/1..8/kavrix", false},     {"/release/.1.0/kavrix", false},   {"/release/1.0.8/kavrix/", false},
      {"/release/1.0.7/kavrix", false},    {"/release/1.0.8", false},         {"/releases/1.0.8/kavrix", false},
      {"/release//kavrix", false},         {"/release/1.0.8/KAVRIX", false},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseFileForPath(d.dir, c.path).has_value(), c.served) << c.path;
}

// Checks the message builder alone, with a hand-made record whose four digests use different
// letters, so a swapped member shows up in the comparison.
TEST(Releases, UpdateInfoKeepsTheDescribedMembersForOtherClients) {
  // The fourth value, true, comes out as "is_close":"真" in the text expected below.
  db::Release r{"1.0.8", "/release/1.0.8/kavrix", std::string(32, 'a'), true, std::string(64, 'b'),
                "/release/1.0.8/q7tunnel", std::string(32, 'c'), std::string(64, 'd')};
  const json::Json plain = updateInfoMessage(r, "http://h:2334", false);
  // Comparing the written text instead of single members also fixes their order, the escaped
  // slashes and the absence of extra members.
  EXPECT_EQ(json::write(plain), R"({"type":"update_info","result":"yes","msg":"","url":"http:\/\/h:2334\/release\/1.0.8\/kavrix",)"
                                R"("md5":")" + std::string(32, 'a') + R"(","is_close":"真","new":"1.0.8"})");
  const json::Json extended = updateInfoMessage(r, "http://h:2334", true);
  EXPECT_EQ(str(extended, "sha256"), std::string(64, 'b'));
  EXPECT_EQ(str(extended, "tunnel_url"), "http://h:2334/release/1.0.8/q7tunnel");
  EXPECT_EQ(str(extended, "tunnel_md5"), std::string(32, 'c'));
  // A stored path such as /release/1.0.8/kavrix gets the base address in front; an address that is
  // already complete must not.
  r.url = "https://cdn.example/kavrix";
  EXPECT_EQ(str(updateInfoMessage(r, "http://h:2334", false), "url"), r.url) << "a pushed address stays as given";
}

// Publishes into the directory of a service that is already running, so the offers and downloads
// below also show that a new build is picked up without a restart.
TEST(Releases, AddStoresServesAndOffersTheBuild) {
  RunningService svc("127.0.0.222");
  const fs::path in = svc.dir.dir / "incoming";
  fs::create_directories(in);
  std::string build(300000, '\0');
  // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 values, for
  // example 37 * 7 = 259 gives 3. Zero bytes and line ends are included, so a copy that treats the
  // build as text would change it.
  for (std::size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>(i * 7);
  writeFile(in / "kavrix", build);
  writeFile(in / "q7tunnel", "tunnel build");
  writeFile(in / "empty", "");
  const std::string dir = svc.dir.dir.string();
  std::string out;
  ASSERT_EQ(release({"--dir", dir, (in / "kavrix").string(), "1.0.8", "--tunnel", (in / "q7tunnel").string()}, &out), 0)
      << out;

  // Code 1 stands for a build that was refused, code 2 for a call that lacks an argument, here the
  // version. The rows rely on 1.0.8 having been published above.
  struct Refused {
    std::vector<std::string> args;
    int code;
  } refused[] = {
      {{"--dir", dir, (in / "kavrix").string(), "1.0.8"}, 1},   // published already
      {{"--dir", dir, (in / "kavrix").string(), "1.0.7"}, 1},   // not newer
      {{"--dir", dir, (in / "kavrix").string(), "1.0.x"}, 1},   // not a version
      {{"--dir", dir, (in / "kavrix").string(), "../9"}, 1},    // not a folder name either
      {{"--dir", dir, (in / "missing").string(), "1.0.9"}, 1},
      {{"--dir", dir, (in / "empty").string(), "1.0.9"}, 1},
      {{"--dir", dir, (in / "kavrix").string()}, 2},
  };
  for (const auto& r : refused) EXPECT_EQ(release(r.args, &out), r.code) << ::testing::PrintToString(r.args) << out;
  // Two refused rows named 1.0.9, and neither may leave a folder behind.
  EXPECT_FALSE(fs::exists(svc.dir.dir / "releases" / "1.0.9"));

  // A client of another implementation sees the described members only.
  auto plain = svc.link();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->request(Json{{"type", "check_version"}, {"version", "1.0.7"}}));
  const auto offer = plain->next("update_info");
  ASSERT_TRUE(offer);
  EXPECT_EQ(str(*offer, "md5"), codec::md5Hex(build));
  EXPECT_EQ(str(*offer, "is_close"), "假");
  EXPECT_FALSE(offer->contains("sha256"));
  EXPECT_FALSE(offer->contains("tunnel_url"));
  const std::string url = str(*offer, "url");
  const std::string base = "http://" + svc.host + ":" + std::to_string(svc.httpPort);
  ASSERT_EQ(url, base + "/release/1.0.8/kavrix");

  // Ours announced itself at the hello and is told the SHA-256 and the tunnel build too.
  ClientLink ours;
  // Has to be set before the handshake, because the hello is where the client announces itself.
  ours.offerStrongKey = true;
  ASSERT_TRUE(ours.connect(svc.host, svc.port));
  ASSERT_TRUE(ours.handshake(svc.dir.config));
  ASSERT_TRUE(ours.request(Json{{"type", "check_version"}, {"version", "1.0.7"}}));
  const auto full = ours.next("update_info");
  ASSERT_TRUE(full);
  // The expected digest is taken from the incoming file, not from the stored copy, so a damaged
  // copy would be noticed.
  EXPECT_EQ(str(*full, "sha256"), codec::fileDigests(in / "kavrix")->sha256);
  EXPECT_EQ(str(*full, "tunnel_url"), base + "/release/1.0.8/q7tunnel");
  EXPECT_EQ(str(*full, "tunnel_md5"), codec::md5Hex("tunnel build"));

  httplib::Client http(svc.host, svc.httpPort);
  const auto got = http.Get("/release/1.0.8/kavrix");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(build.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 binary bytes.
  EXPECT_TRUE(got->body == build);
  for (const char* path : {"/release/1.0.8/../../kavrix.db", "/release/1.0.8/kavrix.part", "/release/1.0.9/kavrix"}) {
    const auto missing = http.Get(path);
    // Checks that an answer came at all; a dropped connection would otherwise be read as a status.
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
  }
}

// Sends one report that fits and one that is too large, then reads the kept one back through the
// admin commands.
TEST(CrashReports, KeptPerDeviceCappedAndListed) {
  RunningService svc("127.0.0.223");
  svc.addAccount("crashy");
  auto link = svc.login("crashy");
  ASSERT_TRUE(link);
  const std::string dump = "gzip bytes of a report";
  // The MD5 is passed separately and is computed over the raw bytes, not over their Base64 text.
  auto send = [&](const std::string& bytes, const std::string& md5) {
    return link->call(Json{{"type", "get_user_info"}, {"crash_dmp", codec::base64Encode(bytes)}, {"crash_dmp_md5", md5}}, true);
  };
  const auto kept = send(dump, codec::md5Hex(dump));
  ASSERT_TRUE(kept);
  EXPECT_EQ(str(*kept, "result"), "yes");
  EXPECT_FALSE(kept->contains("msg2"));
  // 2u << 20 is 2097152, so this report is exactly one byte over 2 MB.
  const std::string big((2u << 20) + 1, 'x');
  const auto refused = send(big, codec::md5Hex(big));
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "result"), "yes") << "the profile still comes";
  EXPECT_EQ(str(*refused, "msg2"), "崩溃报告超过 2 MB，服务器未保存");

  std::string listing;
  ASSERT_EQ(svc.admin({"crashes"}, &listing), 0);
  std::istringstream lines(listing);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // One row for two reports: the refused one must not be listed.
  ASSERT_EQ(rows.size(), 1u) << listing;
  EXPECT_NE(rows[0].find("  crashy  " + link->identity.deviceCode + "  " + std::to_string(dump.size()) + "  " +
                         codec::md5Hex(dump)),
            std::string::npos)
      << rows[0];
  const fs::path saved = svc.dir.dir / "saved.dmp";
  // The row starts with the report's number, so the text up to the first space is what the crash
  // command takes.
  ASSERT_EQ(svc.admin({"crash", rows[0].substr(0, rows[0].find(' ')), saved.string()}, &listing), 0) << listing;
  std::ifstream back(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), dump);
  EXPECT_EQ(svc.admin({"crash", "999", saved.string()}, &listing), 1);
}

}  // namespace
}  // namespace kx::service::test
