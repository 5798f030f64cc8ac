#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

namespace kx::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr std::size_t kPiece = 117;  // largest PKCS#1 v1.5 block of a 1024-bit modulus, kept for every key size

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The DER inside the first PEM block; line breaks and other whitespace in the body are skipped.
std::optional<std::string> pemBody(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  const auto b = pem.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto labelStart = b + kBegin.size();
  const auto labelEnd = pem.find(kDashes, labelStart);
  if (labelEnd == std::string_view::npos) return std::nullopt;
  const std::string end = "-----END " + std::string(pem.substr(labelStart, labelEnd - labelStart)) + "-----";
  const auto bodyStart = labelEnd + kDashes.size();
  const auto e = pem.find(end, bodyStart);
  if (e == std::string_view::npos) return std::nullopt;
  return codec::base64Decode(pem.substr(bodyStart, e - bodyStart));
}

Pkey readPublicKey(std::string_view pemText) {
  const auto der = pemBody(normalizePublicPem(pemText));
  if (!der || der->empty() || der->size() > LONG_MAX) return nullptr;
  // SubjectPublicKeyInfo first, then PKCS#1 RSAPublicKey, whatever the marker says.
  const unsigned char* p = bytes(*der);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    p = bytes(*der);
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  }
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
  return key;
}

// Never let OpenSSL prompt on the terminal for an encrypted private key.
int noPassphrase(char*, int, int, void*) { return -1; }

Pkey readPrivateKey(std::string_view pem) {
  if (pem.size() > INT_MAX) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace

std::string normalizePublicPem(std::string_view pem) {
  std::string text(pem);
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
  if (text.find("-----BEGIN") == std::string::npos)
    text = "-----BEGIN PUBLIC KEY-----\r\n" + text + "\r\n-----END PUBLIC KEY-----\r\n";
  return text;
}

std::string rsaPublicEncrypt(std::string_view pem, std::string_view data) {
  if (data.empty()) return {};
  Pkey key = readPublicKey(pem);
  if (!key) return {};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return {};
  const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  std::string out;
  out.reserve((data.size() + kPiece - 1) / kPiece * modulus);
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    const std::string_view piece = data.substr(off, kPiece);
    std::string block(modulus, '\0');
    std::size_t len = block.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len, bytes(piece),
                         piece.size()) <= 0)
      return {};
    block.resize(len);
    out += block;
  }
  return out;
}

std::optional<std::string> rsaPrivateDecrypt(std::string_view privatePem, std::string_view data) {
  Pkey key = readPrivateKey(privatePem);
  if (!key) return std::nullopt;
  const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (modulus == 0 || data.empty() || data.size() % modulus != 0) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  std::string out;
  for (std::size_t off = 0; off < data.size(); off += modulus) {
    std::string block(modulus, '\0');
    std::size_t len = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                         bytes(data.substr(off, modulus)), modulus) <= 0)
      return std::nullopt;
    out.append(block, 0, len);
  }
  return out;
}

namespace {

bool useOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

}  // namespace

std::string rsaOaepEncrypt(std::string_view pem, std::string_view data) {
  if (data.empty()) return {};
  Pkey key = readPublicKey(pem);
  if (!key) return {};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !useOaep(ctx.get())) return {};
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())), '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(data), data.size()) <= 0)
    return {};
  out.resize(len);
  return out;
}

std::optional<std::string> rsaOaepDecrypt(std::string_view privatePem, std::string_view data) {
  Pkey key = readPrivateKey(privatePem);
  if (!key) return std::nullopt;
  const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  if (modulus == 0 || data.size() != modulus) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !useOaep(ctx.get())) return std::nullopt;
  std::string out(modulus, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(data), data.size()) <= 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

RsaKeyPair generateRsaKeyPair(int bits) {
  if (bits < 1024 || bits > 16384) return {};  // under 1024 bits a 117-byte piece no longer fits
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0)
    return {};
  Pkey key(raw);
  Bio pub(BIO_new(BIO_s_mem())), priv(BIO_new(BIO_s_mem()));
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  RsaKeyPair pair;
  for (char c : bioText(pub.get())) {
    if (c == '\n') pair.publicPem += '\r';
    pair.publicPem += c;
  }
  pair.privatePem = bioText(priv.get());
  return pair;
}

}  // namespace kx::crypto
