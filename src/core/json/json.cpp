#include "core/json/json.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace kx::json {
namespace {

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;  // other control characters and non-ASCII go raw, as the peer does
    }
  }
  out += '"';
}

template <typename Int>
void writeInteger(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void writeScalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: writeInteger(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: writeInteger(out, v.get<std::uint64_t>()); break;
    default: out += v.dump(); break;  // floats (round-trip precision, non-finite as null)
  }
}

// Raw control characters inside strings are legal on this wire (the writer emits them as they
// are) but not in standard JSON; turn them into \u escapes so the parser takes them.
std::string escapeRawControls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false, escaped = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!inString) {
      inString = c == '"';
      out += c;
    } else if (escaped) {
      escaped = false;
      out += c;
    } else if (c == '\\') {
      escaped = true;
      out += c;
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (u < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// An object text with at least one character between its braces that is not white space.
bool nonEmptyObjectText(std::string_view s) {
  s = trim(s);
  return s.size() >= 2 && s.front() == '{' && s.back() == '}' && !trim(s.substr(1, s.size() - 2)).empty();
}

// From the '{' at open: the first '}' outside strings, giving up at a '{' outside strings (records
// are flat) or after crossing maxCrossed '}' inside strings, which keeps the whole split linear.
std::size_t closeOutsideStrings(std::string_view text, std::size_t open, int maxCrossed) {
  bool inString = false, escaped = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      else if (c == '}' && --maxCrossed < 0) return std::string_view::npos;
    } else if (c == '"') {
      inString = true;
    } else if (c == '}') {
      return i;
    } else if (c == '{') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

struct Shape {
  bool withinBounds = true;
  bool rawControls = false;  // inside strings
};

// One pass outside strings before the parser sees the text, so that a hostile value is never
// built at all. Brackets that do not match are left for the parser to reject.
Shape scanShape(std::string_view text) {
  Shape shape;
  std::array<bool, kMaxDepth + 1> isObject{};
  std::array<std::size_t, kMaxDepth + 1> commas{};
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      else if (static_cast<unsigned char>(c) < 0x20) shape.rawControls = true;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[':
        if (++depth > kMaxDepth) return {false, false};
        isObject[depth] = c == '{';
        commas[depth] = 0;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth > 0 && isObject[depth] && ++commas[depth] >= kMaxMembers) return {false, false};
        break;
      default: break;
    }
  }
  return shape;
}

std::optional<Json> parseObject(std::string_view span) {
  auto value = parse(span);
  if (value && value->is_object()) return value;
  return std::nullopt;
}

}  // namespace

std::string write(const Json& value) {
  // Iterative so that hostile nesting depth cannot exhaust the stack.
  struct Level {
    Json::const_iterator it, end;
    bool object;
    bool first;
  };
  std::string out;
  std::vector<Level> stack;
  auto enter = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
        return;
      }
      out += v.is_object() ? '{' : '[';
      stack.push_back({v.cbegin(), v.cend(), v.is_object(), true});
    } else {
      writeScalar(out, v);
    }
  };
  enter(value);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.it == level.end) {
      out += level.object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!level.first) out += ',';
    level.first = false;
    if (level.object) {
      writeString(out, level.it.key());
      out += ':';
    }
    const Json& child = *level.it;
    ++level.it;
    enter(child);  // may grow the stack; level is not used after this
  }
  return out;
}

std::optional<Json> parse(std::string_view text) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  const auto shape = scanShape(text);
  if (!shape.withinBounds) return std::nullopt;
  try {
    const bool hasControl = shape.rawControls;
    std::string rewritten;
    if (hasControl) {
      rewritten = escapeRawControls(text);
      text = rewritten;
    }
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {  // allocation failure; nothing else throws with exceptions off
    return std::nullopt;
  }
}

std::string str(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(std::string(key));
  if (it == object.end()) return std::string(fallback);
  const Json& v = *it;
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::object:
    case Json::value_t::array: return write(v);
    default: return std::string(fallback);
  }
}

std::string merge(std::string_view a, std::string_view b) {
  const bool useA = nonEmptyObjectText(a), useB = nonEmptyObjectText(b);
  if (useA && useB) {
    a = trim(a);
    b = trim(b);
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.substr(0, a.size() - 1));
    out += ',';
    out.append(b.substr(1));
    return out;
  }
  if (useA) return std::string(a);
  if (useB) return std::string(b);
  return "{}";
}

std::vector<Json> splitRecords(std::string_view text) {
  constexpr int kMaxBracesInStrings = 16;
  std::vector<Json> records;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;  // an unfinished record at the end is dropped
    // A '}' inside a string value would cut the record short and lose it: take the record up to
    // the first '}' outside strings when that parses.
    const std::size_t whole = closeOutsideStrings(text, open, kMaxBracesInStrings);
    if (whole != std::string_view::npos && whole != close) {
      if (auto record = parseObject(text.substr(open, whole - open + 1))) {
        records.push_back(std::move(*record));
        pos = whole + 1;
        continue;
      }
    }
    const std::string_view span = text.substr(open, close - open + 1);
    if (!trim(span.substr(1, span.size() - 2)).empty()) {
      if (auto record = parseObject(span)) records.push_back(std::move(*record));
    }
    pos = close + 1;
  }
  return records;
}

}  // namespace kx::json
