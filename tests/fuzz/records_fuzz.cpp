// List reply text: record splitting on arbitrary text, and the writer's output of every record
// must parse back to the same text (the wire's escaping is our own).
#include "core/codec/codec.h"
#include "core/json/json.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kx::codec::gbkToUtf8(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& record : kx::json::splitRecords(text)) {
    if (!record.is_object() || record.empty()) __builtin_trap();
    const std::string written = kx::json::write(record);
    const auto back = kx::json::parse(written);
    if (!back || kx::json::write(*back) != written) __builtin_trap();
  }
  const auto half = text.size() / 2;
  kx::json::merge(std::string_view(text).substr(0, half), std::string_view(text).substr(half));
  return 0;
}
