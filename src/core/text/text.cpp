/*
 * Turns raw numbers into the texts the program displays, reads the clock, and works out page
 * labels from captions. Byte counts, whether text or int64, become a Decimal that formatDecimal
 * divides down through the units in 128-bit integer arithmetic. The 13- and 10-digit timestamps
 * both start from localEpochMillis(), and the page functions share splitCaption() so that they
 * agree on what a valid caption is. No function keeps state between calls, and bad input gives a
 * neutral result (nullopt, zero, "1" or false) instead of an exception of its own.
 */
#include "core/text/text.h"

#include <charconv>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kx::text {

// from_chars takes neither blanks nor a sign for an unsigned type, and reports overflow through
// ec. It stops quietly at the first non-digit, so "12a" is rejected only by comparing end with the
// end of the input.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}
namespace {

using u128 = unsigned __int128;

// A byte count held exactly as numerator / 10^scale, so that rounding never meets binary
// fractions (1.005-style halves would otherwise round the wrong way).
struct Decimal {
  bool negative = false;
  u128 numerator = 0;
  int scale = 0;
};

// These two limits keep the arithmetic inside 128 bits: 19 integer digits and 18 decimals stay
// below 10^37, while u128 holds about 3.4 * 10^38. Raising either one needs that sum checked
// again, including the scaling in formatDecimal.
constexpr int kMaxDecimals = 18;
constexpr int kMaxIntegerDigits = 19;

u128 pow10(int n) {
  u128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// [+-]digits[.digits]; anything else (or an absurdly large count) reads as 0.
Decimal parseDecimal(std::string_view text) {
  Decimal d;
  std::string_view s = trim(text);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Either side of the dot may be missing, so ".5" and "5." are both accepted, but a lone "." or a
  // bare sign reads as 0. A second dot lands in frac and fails the digit check.
  const auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return {};
  auto digitsOnly = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digitsOnly(whole) || !digitsOnly(frac)) return {};
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  // Leading zeros are already gone, so only significant digits count towards the limit.
  if (whole.size() > static_cast<size_t>(kMaxIntegerDigits)) return {};
  // Decimals past the eighteenth are cut off, not rounded.
  if (frac.size() > static_cast<size_t>(kMaxDecimals)) frac = frac.substr(0, kMaxDecimals);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // Both parts run into one integer: "1.50" has lost its trailing zero by now, giving numerator 15
  // and scale 1.
  for (char c : whole) d.numerator = d.numerator * 10 + static_cast<unsigned>(c - '0');
  for (char c : frac) d.numerator = d.numerator * 10 + static_cast<unsigned>(c - '0');
  d.scale = static_cast<int>(frac.size());
  // Keeps "-0" from being shown with a sign.
  if (d.numerator == 0) d.negative = false;
  return d;
}

// Round-half-up of num / den (both non-negative).
u128 divRound(u128 num, u128 den) { return (num + den / 2) / den; }

// scaled / 10^decimals as text, trailing fractional zeros dropped.
std::string scaledToText(u128 scaled, int decimals) {
  // With scaled 1500 and decimals 3, unit is 1000, whole is 1 and frac is 500, which ends as
  // "1.5".
  const u128 unit = pow10(decimals);
  u128 whole = scaled / unit;
  u128 frac = scaled % unit;
  std::string w;
  // The body runs at least once, so a zero whole part still yields "0".
  do {
    w.insert(w.begin(), static_cast<char>('0' + static_cast<int>(whole % 10)));
    whole /= 10;
  } while (whole != 0);
  if (frac == 0) return w;
  // Filled from the right at full width to keep the leading zeros of the fraction: 1005 with 3
  // decimals must give "1.005", not "1.5".
  std::string f(static_cast<size_t>(decimals), '0');
  for (int i = decimals - 1; i >= 0; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + static_cast<int>(frac % 10));
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  return w + "." + f;
}

std::string formatDecimal(const Decimal& value, int decimals) {
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  const std::string sign = value.negative ? "-" : "";
  // KB in units of 10^-decimals: bytes * 10^decimals / 1024, rounded. Each larger unit is the
  // previous rounded value divided by 1024 and rounded again, as the display always did.
  u128 kb;
  // The two branches avoid a negative power of ten. For 1536 bytes at one decimal, scale 0 takes
  // the second: (15360 + 512) / 1024 = 15, shown as "1.5 KB".
  if (value.scale >= decimals) {
    kb = divRound(value.numerator, pow10(value.scale - decimals) * 1024);
  } else {
    kb = divRound(value.numerator * pow10(decimals - value.scale), 1024);
  }
  const u128 mb = divRound(kb, 1024);
  const u128 gb = divRound(mb, 1024);
  const u128 tb = divRound(gb, 1024);
  // This is the value 1 in the scaled units, so the choice of unit looks at rounded figures. At 0
  // decimals, 1048064 bytes (1023.5 KB) rounds to kb 1024 and mb 1, and is shown as "1 MB".
  const u128 one = pow10(decimals);
  if (tb >= one) return sign + scaledToText(tb, decimals) + " TB";
  if (gb >= one) return sign + scaledToText(gb, decimals) + " GB";
  if (mb >= one) return sign + scaledToText(mb, decimals) + " MB";
  if (kb >= one) return sign + scaledToText(kb, decimals) + " KB";
  // Plain bytes keep their own scale and are not rounded to `decimals`.
  return sign + scaledToText(value.numerator, value.scale) + " B";
}

// Two is a minimum width: 5 gives "05", 123 stays "123".
std::string pad2(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

struct PageCaption {
  bool valid = false;
  std::string current;
  std::string count;
};

// Splits only on a separator with both blanks, so "1/2" is invalid, as is "1 / 2 / 3". The parts
// are not checked for being numbers.
PageCaption splitCaption(std::string_view caption) {
  constexpr std::string_view sep = " / ";
  const auto first = caption.find(sep);
  if (first == std::string_view::npos) return {};
  if (caption.find(sep, first + sep.size()) != std::string_view::npos) return {};
  return {true, std::string(caption.substr(0, first)), std::string(caption.substr(first + sep.size()))};
}

// Leading-integer reading: "12" -> 12, "abc" -> 0, as the captions are read.
std::int64_t toInt(std::string_view s) {
  s = trim(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Stops while v * 10 + 9 still fits, so an overlong number keeps its leading digits instead of
    // overflowing.
    if (v > (INT64_MAX - 9) / 10) break;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::string formatTraffic(std::string_view bytes, int decimals) {
  return formatDecimal(parseDecimal(bytes), decimals);
}

std::string formatTraffic(std::int64_t bytes, int decimals) {
  Decimal d;
  d.negative = bytes < 0;
  // Magnitude without overflowing on INT64_MIN.
  d.numerator = bytes < 0 ? static_cast<u128>(-(bytes + 1)) + 1 : static_cast<u128>(bytes);
  return formatDecimal(d, decimals);
}

std::string formatDuration(std::int64_t seconds, DurationForm form) {
  // A negative span (end before start) keeps its sign in front of the usual fields.
  const std::string sign = seconds < 0 ? "-" : "";
  // Adding 1 before negating keeps INT64_MIN representable; the 1 is added back once the value is
  // unsigned.
  const std::uint64_t abs = seconds < 0 ? static_cast<std::uint64_t>(-(seconds + 1)) + 1
                                        : static_cast<std::uint64_t>(seconds);
  const auto m = static_cast<std::int64_t>((abs / 60) % 60);
  const auto s = static_cast<std::int64_t>(abs % 60);
  switch (form) {
    case DurationForm::HoursLong:
    case DurationForm::HoursCompact: {
      // Hours are not wrapped at 24 in these two forms: 90000 seconds gives "25h 00min".
      const auto h = static_cast<std::int64_t>(abs / 3600);
      if (form == DurationForm::HoursCompact) return sign + pad2(h) + "h " + pad2(m) + "min";
      return sign + pad2(h) + " 小时 " + pad2(m) + " 分钟 " + pad2(s) + " 秒";
    }
    case DurationForm::DaysCompact:
    case DurationForm::DaysPadded: {
      const auto days = static_cast<std::int64_t>(abs / 86400);
      // For 90061 seconds, days is 1 and the 25 whole hours leave 1 here, so the compact form
      // reads "1d 1h 1m 1s".
      const auto h = static_cast<std::int64_t>((abs / 3600) % 24);
      if (form == DurationForm::DaysCompact) {
        return sign + std::to_string(days) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m " +
               std::to_string(s) + "s";
      }
      return sign + pad2(days) + ":" + pad2(h) + ":" + pad2(m) + ":" + pad2(s);
    }
  }
  return {};
}

std::int64_t localEpochMillis() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  // The local wall clock read as if it were UTC, then shifted to count from 08:00 of 1970-01-01.
  const std::int64_t wall = static_cast<std::int64_t>(timegm(&local));
  // Under UTC+8 the wall clock is 8 hours ahead of UTC, so the subtraction gives plain Unix time.
  // In another zone the result differs from it by the zone's distance from UTC+8.
  return (wall - 8 * 3600) * 1000 + now.tv_nsec / 1000000;
}

std::string timestamp13(std::int64_t millis) {
  const std::string sign = millis < 0 ? "-" : "";
  const std::uint64_t abs = millis < 0 ? static_cast<std::uint64_t>(-(millis + 1)) + 1
                                       : static_cast<std::uint64_t>(millis);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03u", static_cast<unsigned>(abs % 1000));
  std::string out = std::to_string(abs / 1000) + ms;
  // The sign does not count towards the 13 characters, and the filling zeros go at the end.
  if (out.size() < 13) out.append(13 - out.size(), '0');
  return sign + out;
}

std::string timestamp13() { return timestamp13(localEpochMillis()); }

std::string timestamp10() {
  const std::int64_t ms = localEpochMillis();
  // Rounds towards minus infinity, so -1 ms belongs to second -1 and not to second 0.
  return std::to_string(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
}

std::string currentTimeA(bool dateOnly) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, dateOnly ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string currentPage(std::string_view caption) {
  const PageCaption p = splitCaption(caption);
  return p.valid ? p.current : "1";
}

std::string pageCount(std::string_view caption) {
  const PageCaption p = splitCaption(caption);
  return p.valid ? p.count : "1";
}

// A non-zero jump outranks refresh, and refresh outranks previous; next is what remains. On "5 /
// 9", jump 7 gives 7 and jump 12 is held to 9.
std::string decidePage(bool previous, std::string_view caption, bool refresh, std::int64_t jump) {
  const PageCaption p = splitCaption(caption);
  if (!p.valid) return "1";
  const std::int64_t current = toInt(p.current);
  const std::int64_t count = toInt(p.count);
  if (jump != 0) {
    if (jump >= count) return std::to_string(count);
    if (current < jump) return std::to_string(jump);
    return std::to_string(current);
  }
  if (refresh) return std::to_string(current);
  // Never step below page 1 or past the last page, even on a caption that is already out of range.
  if (previous) return current <= 1 ? "1" : std::to_string(current - 1);
  return current >= count ? std::to_string(current) : std::to_string(current + 1);
}

bool ensureDirectories(std::string_view path) {
  if (path.empty()) return false;
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::error_code ec;
  // The return value is ignored because it is also false when the directory already existed; ec
  // and the check below decide.
  std::filesystem::create_directories(p, ec);
  if (ec) return false;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace kx::text
