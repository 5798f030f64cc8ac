#pragma once
// deploy.ini: what an installation shares with the service it talks to (hosts, public keys,
// shared keys, file keys). UTF-8, section [service]. No key is built into code.
#include <filesystem>
#include <optional>
#include <string>

namespace kx::ini {

inline constexpr char kDeployFileName[] = "deploy.ini";
inline constexpr char kDeploySection[] = "service";

struct DeploySettings {
  std::string terminalHost;     ///< terminal_host: primary terminal server host
  std::string altDomain;        ///< alt_domain: the alternates are "s" + n + "." + this
  std::string serverPublicKey;  ///< server_public_key: PEM text (already unescaped / read from file)
  std::string p2pPublicKey;     ///< p2p_public_key: PEM text
  std::string heartbeatKey;     ///< heartbeat_key: 21 ASCII characters
  std::string scramblerKey;     ///< scrambler_key: default scrambler key, 11 ASCII characters
  std::string accountFileKey;   ///< account_file_key: 24 ASCII characters (user.dat)
  std::string deviceCodeKey;    ///< device_code_key: 20 ASCII characters (设备码)
  std::string referenceHost;    ///< reference_host: the public web host of the network diagnosis
  std::string supportGroup;     ///< support_group: support group number
  std::string downloadUrl;      ///< download_url: http:// or https:// address of the download site

  bool operator==(const DeploySettings&) const = default;
};

struct DeployLoad {
  std::optional<DeploySettings> settings;
  std::string error;  ///< Chinese, names the file and the missing or malformed key
};

/// The deploy.ini of a run directory.
std::filesystem::path deployIniPath(const std::filesystem::path& runDir);

/// Reads and checks every key. A public key is either PEM text with literal "\n" escapes or the
/// path of a PEM file (relative paths are taken from the deploy.ini's folder).
DeployLoad loadDeploySettings(const std::filesystem::path& deployIni);

/// Writes a complete deploy.ini (the service's init); PEM texts are stored inline with "\n"
/// escapes. Refuses settings that loadDeploySettings would reject; error says why.
bool writeDeployIni(const std::filesystem::path& deployIni, const DeploySettings& settings,
                    std::string* error = nullptr);

}  // namespace kx::ini
