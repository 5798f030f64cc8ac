#pragma once
// JSON as the service speaks it: compact, members in insertion order, and an escaping rule of
// its own (only \b \t \n \f \r " / \ are escaped, '/' as "\/"; everything else goes as it is,
// so Chinese text is written raw). Text here is UTF-8; the wire converts to GBK.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::json {

using Json = nlohmann::ordered_json;

/// What parse() refuses before building anything. The text bound is what the largest pack body
/// (4 MiB of GBK) can become in UTF-8, so no message the wire can carry is refused by size. The
/// messages nest a few levels and carry a few dozen members; the depth bound keeps the copy and
/// compare of a value (both recursive) off the end of the stack, and the member bound keeps the
/// ordered object's linear key lookup from turning one frame into minutes of work.
inline constexpr std::size_t kMaxTextBytes = 6u << 20;
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxMembers = 512;

/// The compact text with the wire's escaping rule.
std::string write(const Json& value);
/// Parses without throwing; nullopt for anything that is not one complete JSON value, or that is
/// longer, deeper or has objects with more members than the bounds above. Raw control characters
/// inside strings are accepted, since write() emits them that way. Every reader of outside JSON
/// goes through here.
std::optional<Json> parse(std::string_view text);
/// Text member of an object, or fallback when absent. Numbers and booleans are given as text
/// (the service is not consistent about quoting); null reads as fallback; a nested object or
/// array gives its compact text.
std::string str(const Json& object, std::string_view key, std::string_view fallback = {});

/// 其他程序集.JSON合并: a without its last character, ",", b without its first. Both must be
/// non-empty objects ("{}" counts as empty); otherwise the non-empty one is returned as it is
/// ("{}" when neither is).
std::string merge(std::string_view a, std::string_view b);

/// Record splitting of list replies: every span from a '{' to the next '}' (both kept, no
/// nesting, empty spans skipped) parsed as one object; spans that do not parse are skipped.
/// A '}' inside a string value does not cut its record short when the longer span parses.
std::vector<Json> splitRecords(std::string_view text);

}  // namespace kx::json
