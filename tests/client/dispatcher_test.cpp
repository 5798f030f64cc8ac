// What every received frame goes through: opening, the msg box and msg2 notice conventions,
// the auto marker and the handler registry.
#include "fixtures.h"
#include "client/link/dispatcher.h"
#include "core/codec/codec.h"
#include "core/proto/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace kx::client {
namespace {

using testing::Box;
using testing::Notice;

// Feeds frames to Dispatcher::process and compares what comes out: message boxes, notices and the
// handler that ran. Each table case names how its payload is packed, and the test builds a fresh
// ClientContext, puts a recording handler on every type the dispatcher lists, packs the payload
// and processes it. Processing is finished when the call returns, so the results are read directly
// afterwards. Two further tests check that the expected types are registered and that an exception
// in a handler stays inside the dispatcher.
struct Handled {
  std::string type;
  bool autoSent = false;
  bool operator==(const Handled&) const = default;
};

// How the payload becomes a frame: sealed with the context's link key, sent unsealed, sealed with
// a different key, or passed on byte for byte.
enum class FrameKind { Sealed, Plain, WrongKey, Raw };

// The boxes and notices are the complete expected lists, so an extra one fails the case. An empty
// handled means that no handler may run.
struct DispatchCase {
  const char* name;
  FrameKind kind;
  std::string payload;  // JSON (sealed or plain) or raw bytes
  std::vector<Box> boxes;
  std::vector<Notice> notices;
  std::optional<Handled> handled;
};
// GoogleTest calls this to print a parameter, so a failure shows the case name and not the payload
// bytes.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// The deploy directory is written once for the whole table, and each case creates its own context
// from it.
class DispatchTable : public ::testing::TestWithParam<DispatchCase> {
protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    testing::writeTestDeploy(dir_->path(), "127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testing::TempDir* dir_;
};
testing::TempDir* DispatchTable::dir_ = nullptr;

TEST_P(DispatchTable, AppliesTheConventions) {
  const auto& c = GetParam();
  testing::RecordingUi ui;
  std::string error;
  auto ctx = ClientContext::create(dir_->path(), ui, nullptr, error);
  ASSERT_TRUE(ctx) << error;
  Dispatcher dispatcher(*ctx);
  std::vector<Handled> handled;
  // Covers every registered type, so a frame that reaches the wrong handler is noticed as well as
  // one that reaches none.
  for (const auto& type : dispatcher.types())
    dispatcher.on(type, [&](const Reply& r) { handled.push_back({r.type, r.autoSent}); });

  std::string body;
  switch (c.kind) {
    case FrameKind::Sealed: body = proto::sealReply(c.payload, ctx->linkKey()); break;
    // The payloads are written in UTF-8, so a plain one has to be converted or its Chinese text
    // would not match after decoding.
    case FrameKind::Plain: body = codec::utf8ToGbk(c.payload); break;  // the wire is GBK
    case FrameKind::WrongKey: body = proto::sealReply(c.payload, proto::linkKeyFor("12345678")); break;
    case FrameKind::Raw: body = c.payload; break;
  }
  // If the deploy happened to have this key number, the wrong key would be the right one and the
  // frame would rightly be accepted, so the case is skipped.
  if (c.kind == FrameKind::WrongKey && ctx->clientKeyNumber() == "12345678") GTEST_SKIP();
  dispatcher.process(body);

  EXPECT_EQ(ui.boxes(), c.boxes);
  EXPECT_EQ(ui.notices(), c.notices);
  if (c.handled) {
    // Exactly one handler may run, and it must see the type without its [AutoSend] prefix, which
    // survives only as the autoSent flag.
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], *c.handled);
  } else {
    EXPECT_TRUE(handled.empty());
  }
}

// An automatic reply loses its msg box but keeps its msg2 notice. Unsealed frames count only for
// auth: a refusal shows its msg, "yes" is ignored, and neither reaches a handler. Notice colour 1
// is red and 0 green, and both may come as numbers or texts; the odd colour "x" falls back to
// orange, and a time of 0 becomes 3 seconds. The kill marker is cut out of the text and sets the
// flag of the box.
INSTANTIATE_TEST_SUITE_P(
    Frames, DispatchTable,
    ::testing::Values(
        DispatchCase{"AutoReplyShowsNoBoxButItsNotice", FrameKind::Sealed,
                     R"({"type":"[AutoSend]get_user_info","result":"no","msg":"不该弹框","msg2":"流量不足","msg2_color":"1","msg2_time":"5"})",
                     {}, {{"流量不足", NoticeColour::Red, 5}}, Handled{"get_user_info", true}},
        DispatchCase{"UserReplyShowsItsMsg", FrameKind::Sealed, R"({"type":"login","result":"no","msg":"密码错误"})",
                     {{"密码错误", "提示", false}}, {}, Handled{"login", false}},
        DispatchCase{"AutoLoginIsHandledAsLogin", FrameKind::Sealed, R"({"type":"[AutoSend]login","result":"yes"})", {},
                     {}, Handled{"login", true}},
        DispatchCase{"PlainAuthYesIsIgnored", FrameKind::Plain, R"({"type":"auth","result":"yes","timestamp":"1"})", {},
                     {}, std::nullopt},
        DispatchCase{"PlainAuthRefusalShowsItsMsg", FrameKind::Plain,
                     R"({"type":"auth","result":"no","msg":"版本过旧"})", {{"版本过旧", "提示", false}}, {},
                     std::nullopt},
        DispatchCase{"SealedAuthReachesItsHandler", FrameKind::Sealed,
                     R"({"type":"auth","result":"yes","timestamp":"1700000000000"})", {}, {}, Handled{"auth", false}},
        DispatchCase{"KillMarkerIsRemovedAndFlagged", FrameKind::Sealed,
                     R"({"type":"check_version","msg":"请更新【kill】客户端"})", {{"请更新客户端", "提示", true}}, {},
                     Handled{"check_version", false}},
        DispatchCase{"ZeroSecondsAndOddColourNotice", FrameKind::Sealed,
                     R"({"type":"[AutoSend]check_version","msg2":"有新版本","msg2_color":"x","msg2_time":"0"})", {},
                     {{"有新版本", NoticeColour::Orange, 3}}, Handled{"check_version", true}},
        DispatchCase{"NumbersInsteadOfTexts", FrameKind::Sealed,
                     R"({"type":"logout","msg2":"已下线","msg2_color":0,"msg2_time":2})", {},
                     {{"已下线", NoticeColour::Green, 2}}, Handled{"logout", false}},
        DispatchCase{"UnknownTypeStillShowsItsMsg", FrameKind::Sealed, R"({"type":"no_such_type","msg":"你好"})",
                     {{"你好", "提示", false}}, {}, std::nullopt},
        DispatchCase{"WrongKeyIsDropped", FrameKind::WrongKey, R"({"type":"login","msg":"x"})", {}, {},
                     std::nullopt},
        DispatchCase{"PlainNonAuthIsDropped", FrameKind::Plain, R"({"type":"login","msg":"x"})", {}, {},
                     std::nullopt},
        DispatchCase{"GarbageIsDropped", FrameKind::Raw, std::string("\x01\x02garbage\xff\x00", 12), {}, {},
                     std::nullopt},
        DispatchCase{"SealedNonObjectIsDropped", FrameKind::Sealed, R"(["login"])", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// No handler is attached here, so knows must answer from the types the dispatcher registers by
// itself.
TEST(Dispatcher, RegistersEveryTypeOfTheTable) {
  testing::TempDir dir;
  testing::writeTestDeploy(dir.path(), "127.0.0.1");
  testing::RecordingUi ui;
  std::string error;
  auto ctx = ClientContext::create(dir.path(), ui, nullptr, error);
  ASSERT_TRUE(ctx) << error;
  Dispatcher dispatcher(*ctx);
  for (const char* t : {"auth", "login", "logout", "get_user_info", "check_version", "update_info", "get_nat_info",
                        "apply_p2p_connect", "close_p2p", "get_online_p2p_list", "close_online_p2p", "kick_sn"})
    EXPECT_TRUE(dispatcher.knows(t)) << t;
}

// Two ways to fail: reading a key the message lacks, which throws from the JSON library, and a
// plain std::runtime_error. Neither may leave process, or one bad reply would end its caller.
TEST(Dispatcher, AThrowingHandlerDoesNotEscape) {
  testing::TempDir dir;
  testing::writeTestDeploy(dir.path(), "127.0.0.1");
  testing::RecordingUi ui;
  std::string error;
  auto ctx = ClientContext::create(dir.path(), ui, nullptr, error);
  ASSERT_TRUE(ctx) << error;
  Dispatcher dispatcher(*ctx);
  dispatcher.on("login", [](const Reply& r) { (void)r.message.at("missing").get<std::string>(); });
  EXPECT_NO_THROW(dispatcher.process(proto::sealReply(R"({"type":"login"})", ctx->linkKey())));
  dispatcher.on("login", [](const Reply&) { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(dispatcher.process(proto::sealReply(R"({"type":"login"})", ctx->linkKey())));
}

}  // namespace
}  // namespace kx::client
