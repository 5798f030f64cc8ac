/*
 * Pins down the JSON text layer from both sides: the exact bytes the writer emits, and which texts
 * the parser takes or refuses. Most tests walk a table of inputs and expected results, with a
 * label or the input printed on failure so the failing row can be found. The writer doubles as a
 * measuring tool, since parsed values and split records are written back and compared as text. Two
 * small builders produce texts of a chosen depth or member count, so the limits can be probed
 * exactly at the bound and one past it.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

using kx::json::Json;
using namespace kx::json;

TEST(JsonWrite, EscapesOnlyTheWireSet) {
  // Inputs holding a NUL byte carry an explicit length, because building the string from a plain
  // literal would stop at the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x7f", 3), std::string("\"\x01\x1f\x7f\"", 5)},  // raw, not \u0001
      {std::string("nul\0x", 5), std::string("\"nul\0x\"", 7)},
      {"端口映射：心跳", "\"端口映射：心跳\""},  // UTF-8 passes through, no \u escapes
      {"", R"("")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(write(Json(in)), out) << in;
}

TEST(JsonWrite, CompactInInsertionOrder) {
  Json v = Json::object();
  v["z"] = "1";
  v["a"] = 2;
  v["m"] = Json::array({true, nullptr, -3, 1.5, Json::object(), Json::array()});
  // Indexing the absent "n" creates it and turns it into an object. The slash in the key shows
  // that keys are escaped like values.
  v["n"]["k/"] = "v";
  // The largest 64-bit unsigned value: going through a signed integer would print -1, and going
  // through a double would lose digits.
  v["u"] = std::uint64_t{18446744073709551615u};
  EXPECT_EQ(write(v), R"({"z":"1","a":2,"m":[true,null,-3,1.5,{},[]],"n":{"k\/":"v"},"u":18446744073709551615})");
  EXPECT_EQ(write(Json::object()), "{}");
  EXPECT_EQ(write(Json(0.1)), Json(0.1).dump());
}

TEST(JsonWrite, DeepNestingDoesNotRecurse) {
  Json v = Json::array();
  Json* inner = &v;
  for (int i = 0; i < 200000; ++i) {
    inner->push_back(Json::array());
    // The pointer stays valid because each array receives exactly one element, so its storage is
    // not reallocated after the address is taken.
    inner = &(*inner)[0];
  }
  const std::string text = write(v);
  // 200000 pushes plus the outermost array give 200001 arrays, each written as two brackets.
  EXPECT_EQ(text.size(), 2u * 200001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(JsonParse, RoundTripsTheWriterIncludingRawControls) {
  Json v = Json::object();
  // The bytes 0x01 and 0x1b are written raw, so the parser must accept control characters inside
  // strings, which standard JSON forbids.
  v["s"] = "a/\x01\t\"\\中文\x1b";
  v["n"] = 12;
  v["list"] = Json::array({"x", Json::object({{"k", "y"}})});
  const auto back = parse(write(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(write(*back), write(v));
  // Standard escapes are read too.
  EXPECT_EQ(parse(R"({"a":"\u4e2d\/\n"})").value()["a"], "中/\n");
  EXPECT_EQ(parse(" {\"a\" : 1}\r\n").value()["a"], 1);  // surrounding white space is fine
}

TEST(JsonParse, RejectsWhatIsNotOneCompleteValue) {
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "{} {}", "{\"a\":1}x", "nul", "[1,]", "{'a':1}",
                          "{\"a\":1,}", "\"abc", "/* c */ {}", "\x01{}"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // 0xC3 opens a two-byte sequence, but 0x28 is an ordinary "(" and not a continuation byte.
  EXPECT_FALSE(parse("{\"a\":\"\xC3\x28\"}"));  // invalid UTF-8
  EXPECT_TRUE(parse("123"));                    // any complete value counts
}

// Hostile shapes are refused before a value is built: a 100 000-deep frame once overflowed a
// worker's stack when the request was copied, and an object with many thousand members took the
// ordered object's linear key lookup minutes. The bounds must not cut into what the wire carries.
std::string nested(int depth, std::string_view inner = "1") {
  std::string text;
  // Even levels are arrays and odd levels objects, so both kinds count towards depth: nested(3)
  // gives [{"k":[1]}]. The closing loop runs backwards to match each bracket with its opener.
  for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
  return text;
}

std::string members(std::size_t count, std::string_view value = "0") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    // Numbered keys keep the members distinct: members(2) gives {"k0":0,"k1":0}.
    text += "\"k" + std::to_string(i) + "\":";
    text += value;
  }
  return text + "}";
}

TEST(JsonParse, BoundsRefuseHostileShapesAndKeepEverythingElse) {
  // The brackets balance and the text is valid JSON, so depth alone is the reason to refuse it.
  const std::string deepFrame = R"({"timestamp":"1","sign":"x","a":)" + std::string(100000, '[') +
                                std::string(100000, ']') + "}";
  // The first string begins with an escaped quote. A scan that took it for the closing quote would
  // count the 100000 brackets as nesting.
  const std::string bracketsInString = R"({"s":"\")" + std::string(100000, '[') + R"(","t":")" +
                                       std::string(100000, ',') + R"("})";
  // The two quotes bring the text to exactly kMaxTextBytes; the last table row adds one space,
  // harmless elsewhere, to go over.
  const std::string longString = "\"" + std::string(kMaxTextBytes - 2, 'x') + "\"";
  std::string manyElements = "[0";
  for (int i = 0; i < 100000; ++i) manyElements += ",0";
  manyElements += "]";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // An enclosing list adds one level: around nested(kMaxDepth - 1) it lands on the bound, around
  // nested(kMaxDepth) one past it. Two siblings at the bound pass because depth is the deepest
  // path, not a sum.
  const Case cases[] = {
      {"the issue's frame", deepFrame, false},
      {"depth at the bound", nested(kMaxDepth), true},
      {"one level over", nested(kMaxDepth + 1), false},
      {"deep inside a list of shallow values", "[" + nested(kMaxDepth - 1) + "," + nested(kMaxDepth) + "]", false},
      {"siblings do not add up", "[" + nested(kMaxDepth - 1) + "," + nested(kMaxDepth - 1) + "]", true},
      {"brackets and commas in strings", bracketsInString, true},
      {"members at the bound", members(kMaxMembers), true},
      {"one member over", members(kMaxMembers + 1), false},
      {"each object counts its own", "{\"a\":" + members(kMaxMembers) + ",\"b\":" + members(kMaxMembers) + "}", true},
      {"inner commas count for the inner object", members(kMaxMembers, "[0,0,0]"), true},
      {"long lists of values are fine", manyElements, true},
      {"text at the bound", longString, true},
      {"text over the bound", longString + " ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.what;
  // The refusal holds where outside text is split into records too.
  EXPECT_TRUE(splitRecords("{\"a\":" + std::string(100000, '[') + "}").empty());
}

TEST(JsonStr, TextOfMembers) {
  const Json v = parse(R"({"s":"x","i":-7,"u":7,"f":2.5,"t":true,"n":null,"o":{"a":"\/"}})").value();
  EXPECT_EQ(str(v, "s"), "x");
  EXPECT_EQ(str(v, "i"), "-7");
  EXPECT_EQ(str(v, "u"), "7");
  EXPECT_EQ(str(v, "f"), "2.5");
  EXPECT_EQ(str(v, "t"), "true");
  EXPECT_EQ(str(v, "n", "fb"), "fb");
  // An object member comes back as writer output: parsing reduced "\/" to a plain slash, and the
  // escape is put back here.
  EXPECT_EQ(str(v, "o"), R"({"a":"\/"})");
  EXPECT_EQ(str(v, "missing", "fb"), "fb");
  EXPECT_EQ(str(Json::array({1}), "s", "fb"), "fb");
  EXPECT_EQ(str(Json("text"), "s"), "");
}

TEST(JsonMerge, JoinsTwoObjectTexts) {
  // Text that holds no object, whether empty or malformed, contributes no members, so the other
  // side survives alone and two empty inputs still give "{}".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {R"({"name":"a","online_sn":""})", R"({"type":"x","p":1})", R"({"name":"a","online_sn":"","type":"x","p":1})"},
      {R"({"a":1})", "{}", R"({"a":1})"},
      {"{}", R"({"b":2})", R"({"b":2})"},
      {"{ }", R"({"b":2})", R"({"b":2})"},
      {R"({"a":1})", "", R"({"a":1})"},
      {"", "", "{}"},
      {"{}", "{}", "{}"},
      {"not json", R"({"b":2})", R"({"b":2})"},
      {"{\"a\":1}\r\n", " {\"b\":2}", R"({"a":1,"b":2})"},
  };
  for (auto [a, b, want] : cases) EXPECT_EQ(merge(a, b), want) << a << " + " << b;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> want;  // each record written back
};

TEST(JsonSplitRecords, CutsSpansFromBraceToBrace) {
  // A closing brace inside a string does not end a record, yet nesting is not followed: in the
  // nested case the span ends at the inner object's brace, fails to parse and is dropped whole,
  // without {"b":1} being recovered.
  const SplitCase cases[] = {
      {"plain list", R"({"id":"1"}{"id":"2"})", {R"({"id":"1"})", R"({"id":"2"})"}},
      {"garbage between", R"(xx{"id":"1"},  junk {"id":2}tail)", {R"({"id":"1"})", R"({"id":2})"}},
      {"empty spans skipped", R"({}{ }{"a":"b"}{})", {R"({"a":"b"})"}},
      {"unparsable span skipped", R"({"a":}{"b":"c"})", {R"({"b":"c"})"}},
      {"unclosed tail dropped", R"({"a":"1"}{"b":"2")", {R"({"a":"1"})"}},
      {"stray closer", R"(}}{"a":"1"}})", {R"({"a":"1"})"}},
      {"no nesting: nested object lost", R"({"a":{"b":1}}{"c":"d"})", {R"({"c":"d"})"}},
      {"inner brace starts nothing", R"({"a":"{x"})", {R"({"a":"{x"})"}},
      {"closing brace inside a string kept", R"({"t":"a}b","n":"1"}{"id":"2"})",
       {R"({"t":"a}b","n":"1"})", R"({"id":"2"})"}},
      {"escaped quote before brace", R"({"t":"q\"}"}{"id":"2"})", {R"({"t":"q\"}"})", R"({"id":"2"})"}},
      {"unbalanced quote falls back to spans", R"({"a":"x}{"b":"c"})", {R"({"b":"c"})"}},
      {"chinese and slashes", R"([{"name":"房间\/1"}])", {R"({"name":"房间\/1"})"}},
      {"nothing", "", {}},
      {"no braces", "no records here", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : splitRecords(c.text)) got.push_back(write(r));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonSplitRecords, ManyBracesInStringsStayLinearAndFallBack) {
  // More closing braces inside one string than the search crosses: the record is given up, the
  // following record still comes through.
  std::string text = R"({"t":")" + std::string(40, '}') + R"("}{"id":"2"})";
  // The first record is valid JSON by itself and is lost purely to the 40 braces. Its leftover
  // closers are then skipped as stray text until the next opening brace.
  std::vector<std::string> got;
  for (const auto& r : splitRecords(text)) got.push_back(write(r));
  EXPECT_EQ(got, std::vector<std::string>{R"({"id":"2"})"});
}
