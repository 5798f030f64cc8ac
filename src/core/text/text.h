#pragma once
// Display formats, clocks and the page-label rule shared by every window and by the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx::text {

/// Plain decimal digits, nothing else, at most `max`; nullopt otherwise.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, std::uint64_t max = UINT64_MAX);

/// 其他程序集.流量单位转换: bytes -> "1.5 KB", "-2 KB", "512 B" ... (largest unit >= 1 among
/// TB, GB, MB, KB; each unit is the previous rounded value / 1024, rounded half up to `decimals`
/// places (0-18) in exact decimal arithmetic; trailing zeros dropped; a negative count is "-" and
/// its absolute value). The count arrives as text from the wire: [+-]digits[.digits] with
/// surrounding blanks; anything else reads as 0.
std::string formatTraffic(std::string_view bytes, int decimals);
std::string formatTraffic(std::int64_t bytes, int decimals);

enum class DurationForm {
  HoursLong,     ///< "01 小时 02 分钟 05 秒"
  HoursCompact,  ///< "01h 02min"
  DaysCompact,   ///< "1d 1h 1m 1s"
  DaysPadded,    ///< "01:01:01:01"
};
/// 其他程序集.时长单位转换. A negative span is "-" followed by the form of its absolute value.
std::string formatDuration(std::int64_t seconds, DurationForm form);

/// Milliseconds since 1970-01-01 08:00:00 local time (equals Unix epoch ms under UTC+8).
std::int64_t localEpochMillis();
/// The 13-digit text of that clock: whole seconds, then the millisecond field padded to 3 digits.
std::string timestamp13();
std::string timestamp13(std::int64_t millis);
/// Seconds of the same clock as text (10 digits).
std::string timestamp10();

/// 其他程序集.取现行时间A: "yyyy-MM-dd hh:mm:ss" (24-hour clock); with dateOnly, "yyyy-MM-dd".
std::string currentTimeA(bool dateOnly = false);

/// 其他程序集.取当前页数 / 取最大页数: the parts of a "current / count" caption, "1" when the
/// caption does not split at " / " into exactly two parts.
std::string currentPage(std::string_view caption);
std::string pageCount(std::string_view caption);
/// 其他程序集.判断页数: the page to show for previous / next / refresh / jump (jump 0 = none).
/// Previous never goes below 1 and next never beyond the count, even from an out-of-range caption.
std::string decidePage(bool previous, std::string_view caption, bool refresh, std::int64_t jump = 0);

/// 其他程序集.检测父子级目录: creates every missing directory along the path (a trailing name
/// without a slash counts as a directory too). False when one cannot be created.
bool ensureDirectories(std::string_view path);

}  // namespace kx::text
