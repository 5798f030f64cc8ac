/*
 * Converts byte strings between GBK and UTF-8 and to and from Base64, hex, percent-encoding and
 * gzip, and computes MD5 digests. The functions are independent of each other except that md5Hex
 * and urlDecode build on the hex ones, and the converters kept between calls are per thread.
 * Failure shows in three ways: Base64, hex and gzip decoding return nullopt, text conversion and
 * urlDecode substitute or keep what they cannot read, and an encoder or digest whose library call
 * fails returns an empty string.
 */
#include "core/codec/codec.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cerrno>

namespace kx::codec {
namespace {

// iconv descriptors are not thread-safe; each thread keeps its own pair.
class Converter {
public:
  // iconv_open reports failure as -1 cast to iconv_t, not as null. run then returns an empty
  // string for whatever it is given.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts, handing each unconvertible input unit to onBad (which appends a replacement
  // and returns how many input bytes to skip).
  template <typename OnBad>
  std::string run(std::string_view in, OnBad onBad) {
    std::string out;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return out;
    // The descriptor is reused across calls, so any state left by the previous text is cleared
    // first.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.reserve(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    std::array<char, 4096> buf;
    while (srcLeft > 0) {
      char* dst = buf.data();
      size_t dstLeft = buf.size();
      size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      // Comes before the result is tested, because iconv also delivers what it converted ahead of
      // an error.
      out.append(buf.data(), buf.size() - dstLeft);
      if (r != static_cast<size_t>(-1)) break;
      // The 4096-byte buffer is full. src and srcLeft have already moved on, so the next round
      // continues where this one stopped.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated at the end): replace and move on.
      size_t skip = onBad(std::string_view(src, srcLeft), out);
      // Guarantees progress and keeps srcLeft from wrapping below zero, whatever onBad answers.
      if (skip == 0 || skip > srcLeft) skip = 1;
      src += skip;
      srcLeft -= skip;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

private:
  iconv_t cd_;
};

// Length announced by the lead byte: 0xE4 gives 3. A stray continuation byte or an invalid lead
// counts as 1.
size_t utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string utf8ToGbk(std::string_view utf8) {
  // CP936 is Windows' GBK: it has the euro sign at 0x80 that plain GBK lacks.
  thread_local Converter conv("CP936", "UTF-8");
  // A four-byte emoji becomes one question mark. A character cut off after two of its three bytes
  // becomes two, since each remaining byte is then replaced singly.
  return conv.run(utf8, [](std::string_view rest, std::string& out) {
    out.push_back('?');
    size_t n = utf8SequenceLength(static_cast<unsigned char>(rest[0]));
    // Skip a whole (valid-looking) character that GBK cannot hold, otherwise one byte.
    for (size_t i = 1; i < n; ++i)
      if (i >= rest.size() || (static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return size_t{1};
    return n;
  });
}

std::string gbkToUtf8(std::string_view gbk) {
  thread_local Converter conv("UTF-8", "CP936");
  // Inserts U+FFFD and drops one byte only, so the byte after a broken lead is tried again: 0x81
  // 0x20 gives the replacement character and a space.
  return conv.run(gbk, [](std::string_view, std::string& out) {
    out.append("\xEF\xBF\xBD");
    return size_t{1};
  });
}

std::string base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 1 byte gives 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWFu", T (19) and W
// (22) make 12 bits with the value 1238; shifted right by 4 that is 77, the letter M, and 4 bits
// remain for the next byte.
std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0, quad = 0, pad = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      ++quad;
      continue;
    }
    if (pad || table[c] < 0) return std::nullopt;  // data after '=' or a foreign character
    // Bits already emitted drift out at the top; unsigned overflow is well defined and the mask
    // below removes the rest.
    acc = (acc << 6) | static_cast<unsigned>(table[c]);
    bits += 6;
    ++quad;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Padding is required and counts towards the group of four: "QQ==" passes, "QQ" does not.
  if (quad % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Accepts both letter cases. Empty input gives an empty string, while an odd length or a foreign
// character gives nullopt.
std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Returns the 16 raw bytes, which may include zeros, so the length is passed explicitly.
std::string md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string md5Hex(std::string_view bytes) { return hexEncode(md5(bytes)); }

// Works byte by byte, so a three-byte UTF-8 character becomes three escapes. A space becomes %20
// and a plus sign %2B, which urlDecode turns back correctly although it reads a bare plus as a
// space.
std::string urlEncode(std::string_view utf8) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size() * 3);
  for (unsigned char c : utf8) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

std::string urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size()) {
      auto byte = hexDecode(text.substr(i + 1, 2));
      if (byte) {
        out += *byte;
        i += 2;
      } else {
        out.push_back(c);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string gzipCompress(std::string_view bytes, int level) {
  z_stream zs{};
  // 15 window bits + 16 selects a gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives room for the worst case, so the single Z_FINISH call below can complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string{};
}

// Inflates member after member into one string. maxOutput limits the total over all members, and
// going over it yields nullopt, not a shortened result.
std::optional<std::string> gzipDecompress(std::string_view bytes, size_t maxOutput) {
  std::string out;
  const auto* next = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  bool any = false;
  // Concatenated gzip members form one stream (RFC 1952 2.2).
  while (left > 0) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;  // +32: gzip or zlib header
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(left);
    std::array<char, 16384> buf;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&zs);
        return std::nullopt;
      }
      out.append(buf.data(), buf.size() - zs.avail_out);
      // Tested after each chunk, so out exceeds the limit by at most one 16384-byte buffer before
      // the input is refused.
      if (out.size() > maxOutput) {
        inflateEnd(&zs);
        return std::nullopt;
      }
      // Free output space means inflate had nothing more to deliver. With a full buffer, output
      // may still be pending, so the loop goes round again.
      if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {  // input ended mid-stream
        inflateEnd(&zs);
        return std::nullopt;
      }
    } while (rc != Z_STREAM_END);
    // zlib leaves what follows the member unread: with 100 bytes left and 30 unread, the member
    // took 70 and the next one starts there.
    size_t used = left - zs.avail_in;
    inflateEnd(&zs);
    next += used;
    left -= used;
    any = true;
    // Trailing zero padding after the last member is tolerated, as gzip(1) does.
    bool onlyZeros = true;
    // Also true when nothing is left. Any other trailing data is taken for a further member, and
    // if it is not one the whole result is refused.
    for (size_t i = 0; i < left && onlyZeros; ++i) onlyZeros = next[i] == 0;
    if (onlyZeros) break;
  }
  // Reached with empty input, which is not a valid stream; a member with empty content gives an
  // empty string instead.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace kx::codec
