#pragma once
// Text and byte codecs shared by every program. Byte strings are std::string holding raw bytes;
// text inside the programs is UTF-8, the wire and the settings file use GBK (code page 936).
#include <optional>
#include <string>
#include <string_view>

namespace kx::codec {

/// UTF-8 -> GBK. A character GBK cannot hold becomes '?'; invalid UTF-8 bytes become '?'.
std::string utf8ToGbk(std::string_view utf8);
/// GBK -> UTF-8. An invalid or truncated GBK sequence becomes U+FFFD for its lead byte.
std::string gbkToUtf8(std::string_view gbk);

/// RFC 4648 standard alphabet with '=' fill.
std::string base64Encode(std::string_view bytes);
/// Strict decoding (ASCII whitespace is skipped); nullopt for anything else malformed.
std::optional<std::string> base64Decode(std::string_view text);

/// Lower-case hexadecimal, two digits a byte, high nibble first.
std::string hexEncode(std::string_view bytes);
/// Either case accepted; nullopt on odd length or a non-hex digit.
std::optional<std::string> hexDecode(std::string_view hex);

/// The 16 raw digest bytes.
std::string md5(std::string_view bytes);
/// Lower-case hexadecimal MD5 digest (32 characters).
std::string md5Hex(std::string_view bytes);

/// Percent-encoding of the bytes of UTF-8 text: unreserved characters (A-Z a-z 0-9 - _ . ~)
/// stay, every other byte becomes %XX (upper-case hex).
std::string urlEncode(std::string_view utf8);
/// Reverse of urlEncode; '+' is taken as a space. Malformed escapes stay as they are.
std::string urlDecode(std::string_view text);

/// One gzip member (RFC 1952) of the bytes.
std::string gzipCompress(std::string_view bytes, int level = 6);
/// Decompresses gzip (one or more members) or zlib data; nullopt when corrupt or truncated.
/// maxOutput bounds the result so a hostile bomb cannot exhaust memory.
std::optional<std::string> gzipDecompress(std::string_view bytes, size_t maxOutput = 256u << 20);

}  // namespace kx::codec
