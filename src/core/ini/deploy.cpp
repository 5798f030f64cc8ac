/*
 * Loads, checks and writes the settings an installation needs to reach its service. Loading reads
 * the INI file, reports absent keys, resolves each public key from inline text or a separate PEM
 * file, and then runs the same validation that writing runs before it touches the disk. Failures
 * come back as a Chinese message naming the file and, where one is at fault, the key; the first
 * problem found ends the work. Inline PEM text is escaped on writing and unescaped on loading,
 * because an INI value must stay on one line.
 */
#include "core/ini/deploy.h"

#include <algorithm>
#include <string_view>

#include "core/crypto/crypto.h"
#include "core/ini/ini_file.h"

namespace kx::ini {
namespace {

// Both limits go to readFileLimited, which refuses a larger file instead of cutting it short.
constexpr size_t kMaxDeployBytes = 1u << 20;
constexpr size_t kMaxPemBytes = 64 * 1024;

std::string where(const std::filesystem::path& file) { return "部署配置 " + file.string(); }

std::string malformed(const std::filesystem::path& file, std::string_view key, std::string_view why) {
  return where(file) + " 中的 " + std::string(key) + " 格式错误：" + std::string(why);
}

// Bytes of multi-byte characters fail whether char is signed or not: they are either negative or
// above 0x7E.
bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The strict lower bound excludes the space too. A slash is refused, so a URL does not pass, but a
// colon is allowed.
bool hostLike(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c <= 0x7E && c != '/'; });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Scans left to right and consumes both characters of a known escape, so an escaped backslash
// followed by n gives a backslash and an n, not a line break. An unknown escape or a backslash at
// the end is kept as written.
std::string unescapePem(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (n == 'r') {
        ++i;
        continue;
      }
      if (n == '\\') {
        out += '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Inverse of unescapePem except that carriage returns are dropped, so CRLF text comes back with
// LF. Backslashes are doubled to keep them apart from the escapes added here.
std::string escapePem(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// Empty when the text holds a usable RSA public key in a BEGIN ... PUBLIC KEY block.
std::string pemProblem(std::string_view pem) {
  // BEGIN and END must be of the same kind; a header of one form with a footer of the other is not
  // accepted.
  const bool spki = pem.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos &&
                    pem.find("-----END PUBLIC KEY-----") != std::string_view::npos;
  const bool pkcs1 = pem.find("-----BEGIN RSA PUBLIC KEY-----") != std::string_view::npos &&
                     pem.find("-----END RSA PUBLIC KEY-----") != std::string_view::npos;
  if (!spki && !pkcs1) return "没有 BEGIN PUBLIC KEY 公钥块";
  // A trial encryption catches a key that has its markers but cannot be used.
  if (crypto::rsaPublicEncrypt(pem, "kavrix").empty()) return "公钥无法使用";
  return {};
}

// Ties an INI key to its settings field through a member pointer, so validate can check the shared
// keys in one loop. The length is exact, in bytes.
struct KeyRule {
  const char* key;
  std::string DeploySettings::*field;
  size_t exactLength;
};

const KeyRule kSharedKeys[] = {
    {"heartbeat_key", &DeploySettings::heartbeatKey, 21},
    {"scrambler_key", &DeploySettings::scramblerKey, 11},
    {"account_file_key", &DeploySettings::accountFileKey, 24},
    {"device_code_key", &DeploySettings::deviceCodeKey, 20},
};

// Returns the first problem found, or an empty string when the settings are acceptable. Each check
// for an empty value comes before the format check so that a missing key is not reported as
// malformed.
std::string validate(const DeploySettings& s, const std::filesystem::path& file) {
  const std::pair<const char*, const std::string*> hosts[] = {
      {"terminal_host", &s.terminalHost}, {"alt_domain", &s.altDomain}, {"reference_host", &s.referenceHost}};
  for (auto [key, value] : hosts) {
    if (value->empty()) return where(file) + " 缺少 " + key;
    if (!hostLike(*value)) return malformed(file, key, "应为主机名，不能含空白、斜杠或非 ASCII 字符");
  }
  for (auto [key, value] : {std::pair{"server_public_key", &s.serverPublicKey}, std::pair{"p2p_public_key", &s.p2pPublicKey}}) {
    if (value->empty()) return where(file) + " 缺少 " + key;
    if (const std::string why = pemProblem(*value); !why.empty()) return malformed(file, key, why);
  }
  for (const KeyRule& rule : kSharedKeys) {
    const std::string& v = s.*rule.field;
    if (v.empty()) return where(file) + " 缺少 " + rule.key;
    // A space at either end is refused because the INI parser trims blanks around values, and the
    // key would come back shorter than it was written. front() and back() rely on the empty check
    // above.
    if (v.size() != rule.exactLength || !printableAscii(v) || v.front() == ' ' || v.back() == ' ') {
      return malformed(file, rule.key, "应为 " + std::to_string(rule.exactLength) + " 个 ASCII 可打印字符");
    }
  }
  if (s.supportGroup.empty()) return where(file) + " 缺少 support_group";
  if (s.downloadUrl.empty()) return where(file) + " 缺少 download_url";
  if (!startsWithNoCase(s.downloadUrl, "http://") && !startsWithNoCase(s.downloadUrl, "https://")) {
    return malformed(file, "download_url", "应以 http:// 或 https:// 开头");
  }
  if (!printableAscii(s.downloadUrl) || s.downloadUrl.find(' ') != std::string::npos) {
    return malformed(file, "download_url", "不能含空白或非 ASCII 字符");
  }
  return {};
}

}  // namespace

std::filesystem::path deployIniPath(const std::filesystem::path& runDir) { return runDir / kDeployFileName; }

DeployLoad loadDeploySettings(const std::filesystem::path& deployIni) {
  bool missing = false;
  // The missing flag lets the message tell an absent file from one that cannot be read.
  const auto bytes = readFileLimited(deployIni, kMaxDeployBytes, &missing);
  if (!bytes) return {std::nullopt, where(deployIni) + (missing ? " 不存在" : " 无法读取")};
  const IniDocument doc = IniDocument::parse(*bytes, Encoding::Utf8);

  const char* const required[] = {"terminal_host",  "alt_domain",       "server_public_key", "p2p_public_key",
                                  "heartbeat_key",  "scrambler_key",    "account_file_key",  "device_code_key",
                                  "reference_host", "support_group",    "download_url"};
  // Absent and blank values both read as empty here. Without this pass a blank public key would be
  // taken for a path and reported as an unreadable file.
  for (const char* key : required) {
    if (doc.get(kDeploySection, key).empty()) return {std::nullopt, where(deployIni) + " 缺少 " + key};
  }

  DeploySettings s;
  s.terminalHost = doc.get(kDeploySection, "terminal_host");
  s.altDomain = doc.get(kDeploySection, "alt_domain");
  s.heartbeatKey = doc.get(kDeploySection, "heartbeat_key");
  s.scramblerKey = doc.get(kDeploySection, "scrambler_key");
  s.accountFileKey = doc.get(kDeploySection, "account_file_key");
  s.deviceCodeKey = doc.get(kDeploySection, "device_code_key");
  s.referenceHost = doc.get(kDeploySection, "reference_host");
  s.supportGroup = doc.get(kDeploySection, "support_group");
  s.downloadUrl = doc.get(kDeploySection, "download_url");

  for (auto [key, field] : {std::pair{"server_public_key", &DeploySettings::serverPublicKey},
                            std::pair{"p2p_public_key", &DeploySettings::p2pPublicKey}}) {
    const std::string value = doc.get(kDeploySection, key);
    // The marker decides between inline text and a path. Only inline text is unescaped; a PEM file
    // is taken as it is.
    if (value.find("-----BEGIN") != std::string::npos) {
      s.*field = unescapePem(value);
      continue;
    }
    std::filesystem::path pemPath(value);
    // Resolves against the INI file's folder, not the working directory: "keys/a.pem" in
    // /srv/x/deploy.ini means /srv/x/keys/a.pem.
    if (pemPath.is_relative()) pemPath = deployIni.parent_path() / pemPath;
    const auto pem = readFileLimited(pemPath, kMaxPemBytes);
    if (!pem) {
      return {std::nullopt, where(deployIni) + " 中的 " + key + " 指向的公钥文件 " + pemPath.string() + " 无法读取"};
    }
    s.*field = *pem;
  }

  if (std::string error = validate(s, deployIni); !error.empty()) return {std::nullopt, std::move(error)};
  return {std::move(s), {}};
}

bool writeDeployIni(const std::filesystem::path& deployIni, const DeploySettings& settings, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  // Validation runs first, so rejected settings leave an existing file untouched.
  if (std::string why = validate(settings, deployIni); !why.empty()) return fail(std::move(why));

  // Starts from a fresh document, so keys and comments of an earlier file are not carried over.
  // The "\n" here also sets the line ending for the lines that set adds.
  IniDocument doc = IniDocument::parse("; Kavrix deployment: must match the service it talks to.\n", Encoding::Utf8);
  const std::pair<const char*, std::string> values[] = {
      {"terminal_host", settings.terminalHost},
      {"alt_domain", settings.altDomain},
      {"server_public_key", escapePem(settings.serverPublicKey)},
      {"p2p_public_key", escapePem(settings.p2pPublicKey)},
      {"heartbeat_key", settings.heartbeatKey},
      {"scrambler_key", settings.scramblerKey},
      {"account_file_key", settings.accountFileKey},
      {"device_code_key", settings.deviceCodeKey},
      {"reference_host", settings.referenceHost},
      {"support_group", settings.supportGroup},
      {"download_url", settings.downloadUrl},
  };
  for (const auto& [key, value] : values) {
    // support_group is validated only for being non-empty, so a line break in it is caught here.
    if (!doc.set(kDeploySection, key, value)) return fail(malformed(deployIni, key, "含换行或控制字符"));
  }
  // Holds the keys that protect user.dat and the device code: owner-only.
  std::string why;
  if (!writeFileAtomic(deployIni, doc.serialize(), 0600, &why)) return fail(where(deployIni) + " 无法写入：" + why);
  return true;
}

}  // namespace kx::ini
