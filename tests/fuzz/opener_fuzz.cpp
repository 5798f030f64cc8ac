// Received terminal frames: the opener on arbitrary bytes (also as the client's opener of a link
// whose strong-key offer is unanswered), the service's signature check on whatever opens, and
// the hello's key members. Random bytes almost never pass the GCM tag, so the input is also
// sealed under the link key to drive the parse of chosen plaintext.
#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/proto/envelope.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check(const kx::proto::Opened& opened) {
  using Kind = kx::proto::Opened::Kind;
  if (opened.kind == Kind::Invalid) {
    if (!opened.message.is_object() || !opened.message.empty()) __builtin_trap();
    return;
  }
  if (!opened.message.is_object()) __builtin_trap();
  kx::proto::verifySignature(opened.message);
  kx::proto::stripAutoSend(kx::json::str(opened.message, "type"));
  // What the service writes back must read back to the same text.
  const std::string text = kx::json::write(opened.message);
  const auto again = kx::json::parse(text);
  if (!again || kx::json::write(*again) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = kx::proto::linkKeyFor("12345678");
  const std::string body(reinterpret_cast<const char*>(data), size);

  static const kx::crypto::RsaKeyPair rsa = kx::crypto::generateRsaKeyPair(2048);
  check(kx::proto::openFrame(body, key));
  if (auto plain = kx::json::parse(kx::codec::gbkToUtf8(body))) {
    kx::proto::verifySignature(*plain);
    if (plain->is_object()) {
      const auto strong = kx::proto::recoverStrongKey(kx::json::str(*plain, "skey"), rsa.privatePem);
      if (strong && strong->size() != kx::proto::kStrongKeySize) __builtin_trap();
    }
  }
  if (kx::proto::isKeyNumber(body) && kx::proto::linkKeyFor(body).size() != 32) __builtin_trap();

  {
    // A fresh offer (an RSA encryption) only once the last input settled the key, which random
    // input almost never does.
    static kx::proto::ClientLinkKeys link(key);
    if (link.mode() != kx::proto::ClientLinkKeys::Mode::Pending) link.renew(rsa.publicPem);
    const kx::proto::Opened opened = link.open(body);
    check(opened);
    // A frame that opens settles the connection's key; anything else leaves the offer open.
    const bool settled = link.mode() != kx::proto::ClientLinkKeys::Mode::Pending;
    if (settled != (opened.kind == kx::proto::Opened::Kind::Sealed)) __builtin_trap();
  }

  const std::string sealed = kx::crypto::seal(body, key, "123456654321");
  const auto opened = kx::proto::openFrame(sealed, key);
  check(opened);
  if (size > 0 && opened.kind == kx::proto::Opened::Kind::Invalid && kx::json::parse(kx::codec::gbkToUtf8(body))) {
    // A JSON object under a good tag must open (arrays and scalars may not).
    if (kx::json::parse(kx::codec::gbkToUtf8(body))->is_object()) __builtin_trap();
  }
  return 0;
}
