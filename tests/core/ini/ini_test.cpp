#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/ini/deploy.h"
#include "core/ini/ini_file.h"
#include "core/ini/settings.h"

using namespace kx::ini;
namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  void put(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

const std::string kGbk本机设置 = kx::codec::utf8ToGbk("本机设置");

}  // namespace

// ---------------------------------------------------------------- parsing

TEST(IniDocument, LookupRules) {
  const std::string text =
      "top=ignored\r\n"
      "; comment=no\r\n"
      "[Tunnel]\r\n"
      "  Device Code  =  abc def  \r\n"
      "Empty=\r\n"
      "noequals\r\n"
      "device code=second\r\n"
      "[other]\r\n"
      "key=1\r\n"
      "[TUNNEL]\r\n"
      "late=yes";  // no final line end
  const IniDocument doc = IniDocument::parse(text, Encoding::Utf8);
  struct Case {
    const char *section, *key, *expected;
  };
  const Case cases[] = {
      {"tunnel", "device code", "abc def"},  // case-insensitive, value trimmed, first wins
      {"TUNNEL", "DEVICE CODE", "abc def"},
      {"tunnel", "empty", ""},
      {"tunnel", "late", "yes"},             // a repeated section still counts
      {"other", "key", "1"},
      {"other", "device code", "<none>"},
      {"tunnel", "noequals", "<none>"},
      {"tunnel", "; comment", "<none>"},
      {"", "top", "<none>"},
      {"tunnel", "top", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(doc.get(c.section, c.key, "<none>"), c.expected) << c.section << "/" << c.key;
  EXPECT_EQ(doc.serialize(), text);  // parsing alone changes nothing
  EXPECT_EQ(doc.sections(), (std::vector<std::string>{"Tunnel", "other"}));
  EXPECT_EQ(doc.keys("tunnel"), (std::vector<std::string>{"Device Code", "Empty", "late"}));
}

TEST(IniDocument, GbkNamesWithAsciiTrailBytes) {
  // GBK trail bytes may be ']' or ASCII letters; case folding must not merge distinct characters.
  const std::string withBracket = kx::codec::gbkToUtf8("\xF1\x5D");  // trail byte 0x5D
  const std::string upper = kx::codec::gbkToUtf8("\x81\x41");       // trail byte 'A'
  const std::string lower = kx::codec::gbkToUtf8("\x81\x61");       // trail byte 'a'
  ASSERT_EQ(kx::codec::utf8ToGbk(withBracket), "\xF1\x5D");
  ASSERT_EQ(kx::codec::utf8ToGbk(upper), "\x81\x41");
  ASSERT_EQ(kx::codec::utf8ToGbk(lower), "\x81\x61");
  IniDocument doc(Encoding::Gbk);
  ASSERT_TRUE(doc.set("节" + withBracket, upper, "U"));
  ASSERT_TRUE(doc.set("节" + withBracket, lower, "L"));
  const IniDocument back = IniDocument::parse(doc.serialize(), Encoding::Gbk);
  EXPECT_EQ(back.get("节" + withBracket, upper), "U");  // not folded together with the 'a' form
  EXPECT_EQ(back.get("节" + withBracket, lower), "L");
}

TEST(IniDocument, RefusesWhatWouldChangeTheStructure) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string section, key, value;
  };
  const Case cases[] = {
      {"s", "k", "v\r\n[evil]\r\nx=1"}, {"s", "k", "v\nx"}, {"s", "k", nul}, {"s\n", "k", "v"},
      {"s]x", "k", "v"},                {"s", "a=b", "v"}, {"s", "[x", "v"}, {"s", ";x", "v"},
      {"", "k", "v"},                   {"s", " ", "v"},
  };
  for (const Case& c : cases) {
    IniDocument doc(Encoding::Gbk);
    EXPECT_FALSE(doc.set(c.section, c.key, c.value)) << c.section << "/" << c.key << "/" << c.value;
    EXPECT_EQ(doc.serialize(), "");
  }
}

TEST(IniDocument, EditsKeepEverythingElse) {
  const std::string text = "; head\n[a]\nx = 1 ; not a comment\n\n[b]\ny=2\n\n; tail\n";
  IniDocument doc = IniDocument::parse(text, Encoding::Utf8);
  ASSERT_TRUE(doc.set("A", "X", "9"));   // in place, spelling and spacing kept
  ASSERT_TRUE(doc.set("a", "new", "n"));  // after the section's last line, before the blank
  ASSERT_TRUE(doc.set("c", "z", "3"));    // new section at the end
  EXPECT_EQ(doc.serialize(), "; head\n[a]\nx = 9\nnew=n\n\n[b]\ny=2\n\n; tail\n[c]\nz=3\n");
  EXPECT_TRUE(doc.remove("B", "Y"));
  EXPECT_FALSE(doc.remove("b", "y"));
  EXPECT_EQ(doc.get("b", "y", "gone"), "gone");

  IniDocument open = IniDocument::parse("[a]\r\nx=1", Encoding::Utf8);  // no final line end
  ASSERT_TRUE(open.set("a", "y", "2"));
  EXPECT_EQ(open.serialize(), "[a]\r\nx=1\r\ny=2\r\n");
}

// ---------------------------------------------------------------- files

TEST_F(TempDir, GbkOnDiskAndAtomicRewrite) {
  const fs::path file = dir_ / "config.ini";
  put(file, "; keep me\r\n[" + kGbk本机设置 + "]\r\n" + kx::codec::utf8ToGbk("开机自启") + "=" +
                kx::codec::utf8ToGbk("真") + "\r\n[隧道配置]\r\nother=\xFF\xFE junk\r\n");
  ::chmod(file.c_str(), 0640);
  const std::string original = slurp(file);
  std::ifstream held(file, std::ios::binary);  // a reader that opened the file before the edit

  IniFile ini(file);
  EXPECT_EQ(ini.get("本机设置", "开机自启"), "真");
  ASSERT_TRUE(ini.set("本机设置", "二维码", "zint"));
  ASSERT_TRUE(ini.set("本机设置", "开机自启", "假"));

  const std::string disk = slurp(file);
  EXPECT_EQ(disk, "; keep me\r\n[" + kGbk本机设置 + "]\r\n" + kx::codec::utf8ToGbk("开机自启") + "=" +
                      kx::codec::utf8ToGbk("假") + "\r\n" + kx::codec::utf8ToGbk("二维码") +
                      "=zint\r\n[隧道配置]\r\nother=\xFF\xFE junk\r\n");
  std::ostringstream seen;
  seen << held.rdbuf();
  EXPECT_EQ(seen.str(), original);  // replaced whole, never rewritten in place
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0640u);  // mode kept
  EXPECT_EQ(entries(), 1u);                // no temporary file left
}

TEST_F(TempDir, MissingFileReadsEmptyAndIsCreated) {
  IniFile ini(dir_ / "config.ini");
  EXPECT_EQ(ini.get("本机设置", "开机自启", "none"), "none");
  EXPECT_TRUE(ini.lastError().empty());
  EXPECT_TRUE(ini.remove("本机设置", "开机自启"));
  EXPECT_FALSE(fs::exists(dir_ / "config.ini"));
  ASSERT_TRUE(ini.set("本机设置", "开机自启", "真"));
  EXPECT_EQ(slurp(dir_ / "config.ini"), "[" + kGbk本机设置 + "]\r\n" + kx::codec::utf8ToGbk("开机自启=真") + "\r\n");
}

TEST_F(TempDir, SeesChangesOfAnotherWriter) {
  const fs::path file = dir_ / "config.ini";
  IniFile ini(file);
  IniFile other(file);
  ASSERT_TRUE(ini.set("s", "k", "1"));
  ASSERT_TRUE(other.set("s", "k", "2"));  // another process, in effect
  EXPECT_EQ(ini.get("s", "k"), "2");
  put(file, "[s]\nk=3333\n");             // rewritten in place, different size
  EXPECT_EQ(ini.get("s", "k"), "3333");
  ASSERT_TRUE(ini.set("s", "j", "x"));    // the edit starts from what is on disk
  EXPECT_EQ(slurp(file), "[s]\nk=3333\nj=x\n");
  fs::remove(file);
  EXPECT_EQ(ini.get("s", "k", "gone"), "gone");
}

TEST_F(TempDir, BrokenFilesReadAndSurviveEdits) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string longLine(200000, 'x');
  const std::string content = junk + "\n[s]\r\nlong=" + longLine + std::string("\n\0\0[s2\n=novalue\n[]\nk=v", 22);
  const fs::path file = dir_ / "config.ini";
  put(file, content);
  IniFile ini(file);
  EXPECT_EQ(ini.get("s", "long"), longLine);
  EXPECT_EQ(ini.get("s", "k"), "v");  // "[s2" and "[]" are not headers
  ASSERT_TRUE(ini.set("s", "added", "1"));
  const std::string disk = slurp(file);
  EXPECT_EQ(disk.substr(0, content.size()), content);  // every old byte survives
  EXPECT_EQ(IniFile(file).get("S", "ADDED"), "1");
}

TEST_F(TempDir, UnreadableFileIsNeverOverwritten) {
  const fs::path file = dir_ / "config.ini";
  fs::create_directory(file);  // something that cannot be read as a file
  IniFile ini(file);
  EXPECT_EQ(ini.get("s", "k", "d"), "d");
  EXPECT_FALSE(ini.lastError().empty());
  EXPECT_FALSE(ini.set("s", "k", "v"));
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(TempDir, OneObjectManyThreads) {
  IniFile ini(dir_ / "config.ini");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ini, t] {
      for (int i = 0; i < 25; ++i) ini.set("s", "k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const IniFile fresh(dir_ / "config.ini");
  EXPECT_EQ(fresh.keys("s").size(), 100u);
  EXPECT_EQ(fresh.get("s", "k3_24"), "24");
}

// ---------------------------------------------------------------- local settings

TEST_F(TempDir, EmptyFileGivesTheDefaults) {
  put(dir_ / "config.ini", "");
  const LocalSettings s = readLocalSettings(IniFile(dir_ / "config.ini"));
  EXPECT_FALSE(s.autostart);
  EXPECT_FALSE(s.serviceOnly);
  EXPECT_EQ(s.closeAction, CloseAction::HideToTray);
  EXPECT_TRUE(s.disableDpiScaling);
  EXPECT_TRUE(s.styledMessageBoxes);
  EXPECT_EQ(s.qrRenderer, QrRenderer::Js);
  EXPECT_TRUE(s.dockDetailWindow);
  EXPECT_EQ(s.mainOpacity, 100);
  EXPECT_EQ(s.childOpacity, 100);
  EXPECT_FALSE(s.shareLocalAccess) << "the room stays the visitor's own unless asked";
}

TEST_F(TempDir, StoredValuesAndOddValues) {
  IniFile ini(dir_ / "config.ini");
  struct Case {
    std::string_view key, value;
    LocalSettings expected;
  };
  auto with = [](auto change) {
    LocalSettings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {kKeyAutostart, "真", with([](LocalSettings& s) { s.autostart = true; })},
      {kKeyAutostart, "true", LocalSettings{}},
      {kKeyServiceOnly, "真", with([](LocalSettings& s) { s.serviceOnly = true; })},
      {kKeyCloseAction, "退出软件", with([](LocalSettings& s) { s.closeAction = CloseAction::Exit; })},
      {kKeyCloseAction, "隐藏托盘", LocalSettings{}},
      {kKeyCloseAction, "最小化到托盘", LocalSettings{}},
      {kKeyCloseAction, "", LocalSettings{}},
      {kKeyDisableDpiScaling, "假", with([](LocalSettings& s) { s.disableDpiScaling = false; })},
      {kKeyDisableDpiScaling, "", with([](LocalSettings& s) { s.disableDpiScaling = false; })},
      {kKeyStyledMessageBoxes, "0", with([](LocalSettings& s) { s.styledMessageBoxes = false; })},
      {kKeyQrRenderer, "zint", with([](LocalSettings& s) { s.qrRenderer = QrRenderer::Zint; })},
      {kKeyQrRenderer, "other", LocalSettings{}},
      {kKeyDockDetailWindow, "假", with([](LocalSettings& s) { s.dockDetailWindow = false; })},
      {kKeyMainOpacity, "85", with([](LocalSettings& s) { s.mainOpacity = 85; })},
      {kKeyMainOpacity, "0", LocalSettings{}},  // would make the window invisible
      {kKeyChildOpacity, "abc", LocalSettings{}},
      {kKeyChildOpacity, "70", with([](LocalSettings& s) { s.childOpacity = 70; })},
      {kKeyShareLocalAccess, "真", with([](LocalSettings& s) { s.shareLocalAccess = true; })},
      {kKeyShareLocalAccess, "1", LocalSettings{}},  // exposing the room takes the exact "真"
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "config.ini");
    ASSERT_TRUE(ini.set(kLocalSection, c.key, c.value));
    EXPECT_EQ(readLocalSettings(ini), c.expected) << c.key << "=" << c.value;
  }
}

TEST_F(TempDir, WritersUseTheStoredTexts) {
  IniFile ini(dir_ / "config.ini");
  ASSERT_TRUE(writeAutostart(ini, false));
  ASSERT_TRUE(writeServiceOnly(ini, true));
  ASSERT_TRUE(writeCloseAction(ini, CloseAction::Exit));
  ASSERT_TRUE(writeDisableDpiScaling(ini, false));
  ASSERT_TRUE(writeStyledMessageBoxes(ini, true));
  ASSERT_TRUE(writeQrRenderer(ini, QrRenderer::Js));
  ASSERT_TRUE(writeDockDetailWindow(ini, true));
  ASSERT_TRUE(writeMainOpacity(ini, 95));
  EXPECT_FALSE(writeChildOpacity(ini, 69));
  ASSERT_TRUE(writeChildOpacity(ini, 70));
  ASSERT_TRUE(writeShareLocalAccess(ini, true));
  const std::pair<std::string_view, std::string_view> expected[] = {
      {kKeyAutostart, "假"},  {kKeyServiceOnly, "真"}, {kKeyCloseAction, "退出软件"}, {kKeyDisableDpiScaling, "假"},
      {kKeyStyledMessageBoxes, "真"}, {kKeyQrRenderer, "js"}, {kKeyDockDetailWindow, "真"}, {kKeyMainOpacity, "95"},
      {kKeyChildOpacity, "70"}, {kKeyShareLocalAccess, "真"},
  };
  for (auto [key, value] : expected) EXPECT_EQ(ini.get("本机设置", key), value) << key;
  ASSERT_TRUE(writeCloseAction(ini, CloseAction::HideToTray));
  EXPECT_EQ(ini.get("本机设置", "点击关闭"), "隐藏托盘");
  ASSERT_TRUE(writeQrRenderer(ini, QrRenderer::Zint));
  EXPECT_EQ(ini.get("本机设置", "二维码"), "zint");
}

TEST(Opacity, CustomInput) {
  const std::pair<const char*, int> accepted[] = {{"70", 70}, {"100", 100}, {" 85 ", 85}, {"070", 70}};
  for (auto [text, percent] : accepted) {
    const OpacityInput in = parseOpacity(text);
    EXPECT_TRUE(in.ok()) << text;
    EXPECT_EQ(in.percent, percent) << text;
  }
  for (const char* text : {"69", "101", "abc", "80.5", "", "-80", "+80", "1000", "8 0", "９０"}) {
    EXPECT_EQ(parseOpacity(text).error, "不透明度范围 70 - 100，请填写整数") << text;
  }
  EXPECT_EQ(opacityAlpha(100), 255);
  EXPECT_EQ(opacityAlpha(70), 178);  // 178.5 truncated
  EXPECT_EQ(opacityAlpha(95), 242);
}

// ---------------------------------------------------------------- secrets

namespace {
const std::string kAccountKey = "0123456789abcdefACCOUNTK";  // 24
const std::string kDeviceKey = "fedcba9876543210DEVC";       // 20
}  // namespace

TEST_F(TempDir, AccountFileRoundTripAndFormat) {
  const AccountStore store(dir_ / "user.dat", kAccountKey);
  EXPECT_EQ(store.read().username, "");  // missing file
  ASSERT_TRUE(store.save("张三", "p/w\"x"));
  const StoredAccount back = store.read();
  EXPECT_EQ(back.username, "张三");
  EXPECT_EQ(back.password, "p/w\"x");

  const std::string raw = slurp(dir_ / "user.dat");
  EXPECT_EQ(raw.size() % 8, 0u);
  EXPECT_FALSE(kx::codec::base64Decode(raw).has_value());  // raw envelope bytes, not Base64 text
  const auto plain = kx::crypto::envelopeDecrypt(raw, kAccountKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, kx::codec::utf8ToGbk(R"({"username":"张三","password":"p\/w\"x"})"));
  struct stat st {};
  ::stat((dir_ / "user.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(AccountStore(dir_ / "user.dat", "ZYXWVUTSRQPONMLKWRONGKEY").read().password, "");
  std::string corrupt = raw;
  corrupt[corrupt.size() / 2] ^= 0x01;
  put(dir_ / "user.dat", corrupt);
  EXPECT_EQ(store.read().username, "");
  put(dir_ / "user.dat", kx::crypto::envelopeEncrypt("not json", kAccountKey));
  EXPECT_EQ(store.read().username, "");
  put(dir_ / "user.dat", kx::crypto::envelopeEncrypt("[1,2]", kAccountKey));
  EXPECT_EQ(store.read().username, "");

  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(dir_ / "user.dat"));
  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(AccountStore(dir_ / "user.dat", "short").save("a", "b"));
}

TEST_F(TempDir, DeviceCodeRoundTripAndDefaults) {
  IniFile ini(dir_ / "config.ini");
  DeviceCodeStore codes(ini, kDeviceKey);
  EXPECT_EQ(codes.read("none"), "none");
  ASSERT_TRUE(codes.write("设备-ABC123"));
  EXPECT_EQ(codes.read("none"), "设备-ABC123");

  const std::string stored = ini.get("隧道配置", "设备码");
  const auto sealed = kx::codec::base64Decode(stored);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(kx::crypto::envelopeDecrypt(*sealed, kDeviceKey).value_or(""), kx::codec::utf8ToGbk("设备-ABC123"));

  for (const char* garbage : {"!!!not base64", "QUJD", ""}) {
    ASSERT_TRUE(ini.set("隧道配置", "设备码", garbage));
    EXPECT_EQ(codes.read("fallback"), "fallback") << garbage;
  }
  ASSERT_TRUE(codes.write(""));
  EXPECT_EQ(ini.find("隧道配置", "设备码").value_or("<absent>"), "");
  IniFile ini2(dir_ / "config.ini");
  DeviceCodeStore weak(ini2, "tooshort");
  EXPECT_FALSE(weak.write("abc"));
}

TEST_F(TempDir, TunnelSecretIsEncipheredBesideTheDeviceCode) {
  IniFile ini(dir_ / "config.ini");
  DeviceCodeStore codes(ini, kDeviceKey);
  DeviceCodeStore secrets(ini, kDeviceKey, kKeyTunnelSecret);
  const std::string secret(64, 'e');
  ASSERT_TRUE(codes.write("ABC123"));
  ASSERT_TRUE(secrets.write(secret));
  EXPECT_EQ(codes.read(), "ABC123");
  EXPECT_EQ(secrets.read(), secret);
  const std::string stored = ini.get("隧道配置", "隧道密钥");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("eeee"), std::string::npos);
  const auto sealed = kx::codec::base64Decode(stored);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(kx::crypto::envelopeDecrypt(*sealed, kDeviceKey).value_or(""), secret);

  ASSERT_TRUE(codes.write(""));
  EXPECT_EQ(secrets.read(), secret) << "each value has its own key";
}

// ---------------------------------------------------------------- deploy.ini

namespace {

const kx::crypto::RsaKeyPair& testKey() {
  static const kx::crypto::RsaKeyPair pair = kx::crypto::generateRsaKeyPair(1024);
  return pair;
}

std::string escaped(std::string pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\r') continue;
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

}  // namespace

class Deploy : public TempDir {
 protected:
  std::map<std::string, std::string> values() const {
    return {{"terminal_host", "terminal.example.test"},
            {"alt_domain", "example.test"},
            {"server_public_key", escaped(testKey().publicPem)},
            {"p2p_public_key", escaped(testKey().publicPem)},
            {"heartbeat_key", "HEARTBEAT-key-21chars"},
            {"scrambler_key", "scramble-11"},
            {"account_file_key", kAccountKey},
            {"device_code_key", kDeviceKey},
            {"reference_host", "www.example.test"},
            {"support_group", "123456789"},
            {"download_url", "https://download.example.test/kavrix/"}};
  }
  fs::path write(const std::map<std::string, std::string>& kv) {
    std::string text = "\xEF\xBB\xBF# written by hand\n[service]\n";
    for (const auto& [k, v] : kv) text += k + " = " + v + "\n";
    put(dir_ / "deploy.ini", text);
    return dir_ / "deploy.ini";
  }
};

TEST_F(Deploy, LoadsEscapedPemAndPemFiles) {
  ASSERT_FALSE(testKey().publicPem.empty());
  auto kv = values();
  put(dir_ / "p2p.pem", testKey().publicPem);
  kv["p2p_public_key"] = "p2p.pem";  // relative to deploy.ini's folder
  const DeployLoad load = loadDeploySettings(write(kv));
  ASSERT_TRUE(load.settings) << load.error;
  const DeploySettings& s = *load.settings;
  EXPECT_EQ(s.terminalHost, "terminal.example.test");
  EXPECT_EQ(s.heartbeatKey, "HEARTBEAT-key-21chars");
  EXPECT_NE(s.serverPublicKey.find("-----BEGIN PUBLIC KEY-----\n"), std::string::npos);
  EXPECT_EQ(s.serverPublicKey.find("\\n"), std::string::npos);
  EXPECT_EQ(s.p2pPublicKey, testKey().publicPem);
  EXPECT_FALSE(kx::crypto::rsaPublicEncrypt(s.serverPublicKey, "x").empty());

  kv["p2p_public_key"] = (dir_ / "p2p.pem").string();  // absolute path too
  EXPECT_TRUE(loadDeploySettings(write(kv)).settings);
}

TEST_F(Deploy, ErrorsNameTheKeyAndTheFile) {
  const fs::path file = dir_ / "deploy.ini";
  struct Case {
    const char* key;
    const char* value;  // nullptr: key removed
    const char* errorPart;
  };
  const Case cases[] = {
      {"heartbeat_key", nullptr, "缺少 heartbeat_key"},
      {"terminal_host", "", "缺少 terminal_host"},
      {"download_url", nullptr, "缺少 download_url"},
      {"heartbeat_key", "twenty-chars-only-20", "heartbeat_key 格式错误"},
      {"scrambler_key", "too-long-scrambler", "scrambler_key 格式错误"},
      {"account_file_key", "short", "account_file_key 格式错误"},
      {"device_code_key", "设备码密钥设备码密钥设备码密钥设备码密", "device_code_key 格式错误"},
      {"server_public_key", "-----BEGIN PUBLIC KEY-----\\nAAAA\\n-----END PUBLIC KEY-----", "server_public_key 格式错误"},
      {"server_public_key", "-----BEGIN PRIVATE KEY-----\\nAAAA", "server_public_key 格式错误"},
      {"p2p_public_key", "missing.pem", "p2p_public_key 指向的公钥文件"},
      {"terminal_host", "host with space", "terminal_host 格式错误"},
      {"download_url", "ftp://x", "download_url 格式错误"},
  };
  for (const Case& c : cases) {
    auto kv = values();
    if (c.value) kv[c.key] = c.value;
    else kv.erase(c.key);
    const DeployLoad load = loadDeploySettings(write(kv));
    EXPECT_FALSE(load.settings) << c.key;
    EXPECT_NE(load.error.find(c.errorPart), std::string::npos) << load.error;
    EXPECT_NE(load.error.find(file.string()), std::string::npos) << load.error;
  }
  const DeployLoad none = loadDeploySettings(dir_ / "absent.ini");
  EXPECT_NE(none.error.find("不存在"), std::string::npos);
}

TEST_F(Deploy, WriterRoundTrips) {
  const DeployLoad load = loadDeploySettings(write(values()));
  ASSERT_TRUE(load.settings) << load.error;
  const fs::path out = dir_ / "sub-deploy.ini";
  std::string error;
  ASSERT_TRUE(writeDeployIni(out, *load.settings, &error)) << error;
  const DeployLoad again = loadDeploySettings(out);
  ASSERT_TRUE(again.settings) << again.error;
  EXPECT_EQ(*again.settings, *load.settings);
  struct stat st {};
  ::stat(out.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DeploySettings bad = *load.settings;
  bad.accountFileKey = "0123456789";  // shorter than 16: the envelope would yield nothing
  EXPECT_FALSE(writeDeployIni(dir_ / "bad.ini", bad, &error));
  EXPECT_NE(error.find("account_file_key"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "bad.ini"));
}
