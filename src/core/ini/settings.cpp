/*
 * Translates between the words stored in config.ini and typed settings, and keeps the account and
 * the device code enciphered. Choices are compared with fixed words, so an unknown word falls to
 * one definite side, while opacities are range-checked both when read and when written. Both
 * secrets take the same route: UTF-8 to GBK, then the envelope, and the reverse on reading. The
 * account's envelope is a file of its own in raw bytes; the device code's goes through Base64
 * because an INI value cannot carry line breaks or NUL.
 */
#include "core/ini/settings.h"

#include <cerrno>
#include <system_error>

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"

namespace kx::ini {
namespace {

constexpr size_t kMaxAccountFileBytes = 64 * 1024;

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool writeFlag(IniFile& ini, std::string_view key, bool on) {
  return ini.set(kLocalSection, key, on ? kTrue : kFalse);
}

bool writeOpacity(IniFile& ini, std::string_view key, int percent) {
  if (percent < 70 || percent > 100) return false;
  return ini.set(kLocalSection, key, std::to_string(percent));
}

// The fallback "100" passes the parser like stored text, so an absent key needs no branch of its
// own. A stored "65" is refused by parseOpacity and also gives 100.
int storedOpacity(const IniFile& ini, std::string_view key) {
  const OpacityInput in = parseOpacity(ini.get(kLocalSection, key, "100"));
  return in.ok() ? in.percent : 100;
}

}  // namespace

LocalSettings readLocalSettings(const IniFile& ini) {
  LocalSettings s;
  auto get = [&](std::string_view key, std::string_view fallback) { return ini.get(kLocalSection, key, fallback); };
  s.autostart = get(kKeyAutostart, "") == kTrue;
  s.serviceOnly = get(kKeyServiceOnly, "") == kTrue;
  s.closeAction = get(kKeyCloseAction, "") == kCloseExit ? CloseAction::Exit : CloseAction::HideToTray;
  // With kTrue as fallback an absent key compares equal and the setting stays on; the flags read
  // with "" turn off in that case.
  s.disableDpiScaling = get(kKeyDisableDpiScaling, kTrue) == kTrue;
  s.styledMessageBoxes = get(kKeyStyledMessageBoxes, kTrue) == kTrue;
  s.qrRenderer = get(kKeyQrRenderer, "") == kQrZint ? QrRenderer::Zint : QrRenderer::Js;
  s.dockDetailWindow = get(kKeyDockDetailWindow, kTrue) == kTrue;
  s.mainOpacity = storedOpacity(ini, kKeyMainOpacity);
  s.childOpacity = storedOpacity(ini, kKeyChildOpacity);
  s.shareLocalAccess = get(kKeyShareLocalAccess, "") == kTrue;
  return s;
}

bool writeAutostart(IniFile& ini, bool on) { return writeFlag(ini, kKeyAutostart, on); }
bool writeServiceOnly(IniFile& ini, bool on) { return writeFlag(ini, kKeyServiceOnly, on); }
bool writeDisableDpiScaling(IniFile& ini, bool on) { return writeFlag(ini, kKeyDisableDpiScaling, on); }
bool writeStyledMessageBoxes(IniFile& ini, bool on) { return writeFlag(ini, kKeyStyledMessageBoxes, on); }
bool writeDockDetailWindow(IniFile& ini, bool on) { return writeFlag(ini, kKeyDockDetailWindow, on); }
bool writeShareLocalAccess(IniFile& ini, bool on) { return writeFlag(ini, kKeyShareLocalAccess, on); }

bool writeCloseAction(IniFile& ini, CloseAction action) {
  return ini.set(kLocalSection, kKeyCloseAction, action == CloseAction::Exit ? kCloseExit : kCloseHide);
}

bool writeQrRenderer(IniFile& ini, QrRenderer renderer) {
  return ini.set(kLocalSection, kKeyQrRenderer, renderer == QrRenderer::Zint ? kQrZint : kQrJs);
}

bool writeMainOpacity(IniFile& ini, int percent) { return writeOpacity(ini, kKeyMainOpacity, percent); }
bool writeChildOpacity(IniFile& ini, int percent) { return writeOpacity(ini, kKeyChildOpacity, percent); }

OpacityInput parseOpacity(std::string_view text) {
  const std::string_view t = trimAscii(text);
  OpacityInput in;
  // Three characters at most keep value at or below 999, so the loop cannot overflow. "070"
  // therefore passes as 70, while "0100" is refused.
  bool digits = !t.empty() && t.size() <= 3;
  int value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  // On refusal percent stays 0, so callers must check ok() before using it.
  if (!digits || value < 70 || value > 100) {
    in.error = std::string(kOpacityRefusal);
    return in;
  }
  in.percent = value;
  return in;
}

// Multiplying first keeps the integer division exact enough: 85 gives 21675 / 100 = 216, whereas
// dividing first would give 0 for everything below 100.
int opacityAlpha(int percent) { return percent * 255 / 100; }

bool AccountStore::save(std::string_view username, std::string_view password) const {
  try {
    json::Json doc = json::Json::object();
    doc["username"] = std::string(username);
    doc["password"] = std::string(password);
    const std::string sealed = crypto::envelopeEncrypt(codec::utf8ToGbk(json::write(doc)), key_);
    if (sealed.empty()) return false;
    // The password is recoverable by anyone holding the key: keep the file to its owner.
    return writeFileAtomic(file_, sealed, 0600);
  } catch (...) {
    return false;
  }
}

StoredAccount AccountStore::read() const {
  try {
    const auto bytes = readFileLimited(file_, kMaxAccountFileBytes);
    if (!bytes) return {};
    const auto plain = crypto::envelopeDecrypt(*bytes, key_);
    if (!plain) return {};
    const auto doc = json::parse(codec::gbkToUtf8(*plain));
    // parse() accepts any JSON value, including a bare number or array, so the type is checked
    // before members are looked up.
    if (!doc || !doc->is_object()) return {};
    return {json::str(*doc, "username"), json::str(*doc, "password")};
  } catch (...) {
    return {};
  }
}

bool AccountStore::clear() const {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  // Removing a file that does not exist returns false without setting ec, so the error code, not
  // the return value, tells whether the file is gone.
  return !ec;
}

bool DeviceCodeStore::write(std::string_view code) {
  // Clearing skips the envelope, so it works whatever the key is; read() then finds an empty value
  // and returns its fallback.
  if (code.empty()) return ini_.set(kTunnelSection, name_, "");
  const std::string sealed = crypto::envelopeEncrypt(codec::utf8ToGbk(code), key_);
  if (sealed.empty()) return false;
  return ini_.set(kTunnelSection, name_, codec::base64Encode(sealed));
}

std::string DeviceCodeStore::read(std::string_view fallback) const {
  const std::string stored = ini_.get(kTunnelSection, name_);
  if (stored.empty()) return std::string(fallback);
  const auto sealed = codec::base64Decode(stored);
  if (!sealed) return std::string(fallback);
  const auto plain = crypto::envelopeDecrypt(*sealed, key_);
  if (!plain || plain->empty()) return std::string(fallback);
  return codec::gbkToUtf8(*plain);
}

}  // namespace kx::ini
