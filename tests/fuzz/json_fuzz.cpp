// The one JSON reader on arbitrary text, and on the same text wrapped in as many brackets as the
// first two bytes ask for (up to 262 140 levels): depth is what once overflowed the stack, and
// random mutation alone rarely grows an input that deep. Whatever is accepted must survive the
// copy and comparison (both recursive) and read back from the writer's text.
#include "core/json/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(std::string_view text) {
  const auto value = kx::json::parse(text);
  if (!value) return;
  const kx::json::Json copy = *value;
  if (copy != *value) __builtin_trap();
  const std::string written = kx::json::write(copy);
  const auto back = kx::json::parse(written);
  if (!back || kx::json::write(*back) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  if (size < 3) return 0;
  const std::size_t depth = (std::size_t{data[0]} << 8 | data[1]) * 4;
  const std::string_view body = in.substr(2);
  // Objects and arrays alternate where the body says so, to reach both kinds of container.
  const bool objects = (data[0] & 1) != 0;
  std::string text;
  text.reserve(depth * 6 + body.size() + depth);
  for (std::size_t i = 0; i < depth; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
  text += body;
  for (std::size_t i = depth; i-- > 0;) text += objects && i % 2 ? '}' : ']';
  check(text);
  return 0;
}
