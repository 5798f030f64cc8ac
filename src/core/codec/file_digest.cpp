#include "core/codec/file_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace kx::codec {

namespace {

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hexOf(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2u);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<FileDigests> fileDigests(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md5(EVP_MD_CTX_new()), sha(EVP_MD_CTX_new());
  if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  FileDigests d;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    d.size += n;
    EVP_DigestUpdate(md5.get(), buf.data(), n);
    EVP_DigestUpdate(sha.get(), buf.data(), n);
  }
  if (in.bad()) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(md5.get(), out, &n) != 1) return std::nullopt;
  d.md5 = hexOf(out, n);
  if (EVP_DigestFinal_ex(sha.get(), out, &n) != 1) return std::nullopt;
  d.sha256 = hexOf(out, n);
  return d;
}

}  // namespace kx::codec
