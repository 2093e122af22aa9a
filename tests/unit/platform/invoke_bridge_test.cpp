#include "platform/invoke_bridge.hpp"
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tolm::platform {
namespace {

using base::Json;

TEST(InvokeBridgeTest, ReadsTheRelaysMessage) {
  const std::string text = R"({"id":42,"cmd":"launcher_play","origin":"https://s","top":true})"
                           "\n"
                           R"({"clientKey":"a","channel":{"__TOLM_CHANNEL__":7}})";
  auto message = parse_invoke_message(text);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->call_id, 42u);
  EXPECT_EQ(message->command, "launcher_play");
  EXPECT_EQ(message->origin, "https://s");
  // The address is the transport's own, never the page's word.
  EXPECT_EQ(message->page_url, "");
  EXPECT_TRUE(message->top_level);
  EXPECT_EQ(message->channel_ids, std::vector<std::uint64_t>{7});
  EXPECT_EQ(message->args["clientKey"], Json("a"));
  EXPECT_TRUE(message->args_text.empty());

  // The head alone, the arguments left for later, then read.
  auto head = parse_invoke_head(text);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->command, "launcher_play");
  EXPECT_EQ(head->args, Json::object());
  EXPECT_EQ(head->args_text, R"({"clientKey":"a","channel":{"__TOLM_CHANNEL__":7}})");
  ASSERT_TRUE(read_invoke_args(*head));
  EXPECT_EQ(head->args, message->args);
  EXPECT_EQ(head->channel_ids, std::vector<std::uint64_t>{7});
  EXPECT_TRUE(head->args_text.empty());
  // No arguments at all: an empty object.
  auto bare = parse_invoke_message(R"({"id":1,"cmd":"x","origin":"u","top":true})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());
}

TEST(InvokeBridgeTest, RefusesMalformedMessages) {
  for (const char* text :
       {"", "[]", R"({"cmd":"x","origin":""})", R"({"id":-1,"cmd":"x","origin":""})",
        R"({"id":1.5,"cmd":"x","origin":""})", R"({"id":1,"cmd":5,"origin":""})",
        R"({"id":1,"cmd":"x"})", R"({"id":1,"cmd":"","origin":""})",
        R"({"id":1,"id":2,"cmd":"x","origin":""})",
        R"({"id":9007199254740992,"cmd":"x","origin":""})"}) {
    EXPECT_FALSE(parse_invoke_message(text)) << text;
  }
  // Without "top" the sender is not the top-level document.
  auto message = parse_invoke_message(R"({"id":1,"cmd":"x","origin":"u"})");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->top_level);
}

// A call's head is read, up to its bound, before anything else: a name no
// command could have, or a head past the bound, is refused from the id
// alone, and never echoed whole.
TEST(InvokeBridgeTest, ACallsHeadIsBoundedAndAnsweredFromItsIdAlonePastTheBound) {
  const auto head = [](const std::string& cmd, const std::string& more = "") {
    return R"({"id":4,"cmd":")" + cmd + R"(","origin":"https://s","top":true)" + more + "}";
  };
  // The longest name reads; the relay's cut one reads as its start and "…".
  const std::string longest(kMaxCommandChars, 'x');
  auto named = parse_invoke_message(head(longest));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->command, longest);
  const std::string start = "plugin:app|" + std::string(kMaxCommandChars - 12, 'x');
  auto cut = parse_invoke_message(head(start, R"(,"cut":true)"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->command, start + "…");
  // Characters, not bytes: a name of Cyrillic letters as long reads too.
  std::string letters;
  for (std::size_t i = 0; i < kMaxCommandChars; ++i) letters += "я";
  EXPECT_TRUE(parse_invoke_message(head(letters)));

  CallPieces pieces;
  for (const std::string& text :
       {head(longest + "x"), head(start + "xx", R"(,"cut":true)"), head(std::string(40000, 'x')),
        R"({"id":4,"cmd":"x","origin":")" + std::string(kMaxHeadBytes, 'o') + R"(","top":true})"}) {
    EXPECT_FALSE(parse_invoke_message(text)) << text.substr(0, 80);
    auto refused = pieces.take(text);
    ASSERT_TRUE(refused.call) << text.substr(0, 80);
    EXPECT_EQ(refused.call->call_id, 4u);
    EXPECT_EQ(refused.call->refusal, "Вызов не прочитан");
  }
  // An id that comes only after the bound is never looked for: nothing runs.
  const std::string late = R"({"pad":")" + std::string(kMaxHeadBytes, 'p') + R"(","id":4})";
  EXPECT_EQ(unreadable_message_id(late), std::nullopt);
  EXPECT_FALSE(pieces.take(late).call);
}

TEST(InvokeBridgeTest, AMessageTooDeepToReadStillGivesItsCallId) {
  const auto deep = [](int depth) {
    return R"({"id":42,"cmd":"x","origin":"u","top":true})"
           "\n"
           R"({"a":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_invoke_message(deep(100)));
  for (const int depth : {127, 200, 1'000'000}) {
    EXPECT_FALSE(parse_invoke_message(deep(depth))) << depth;
    EXPECT_EQ(unreadable_message_id(deep(depth)), 42u) << depth;
  }
  // The id alone, as the relay sends a call it could not walk.
  EXPECT_EQ(unreadable_message_id(R"({"id":7,"origin":"u","top":true})"), 7u);
  // Only the top-level id counts, and only a call id.
  for (const char* text : {"", "[1]", "5", R"({"args":{"id":3}})", R"({"id":-1})", R"({"id":"7"})",
                           R"({"id":[7]})", R"({"id":9007199254740992})", "{\"id\":"}) {
    EXPECT_EQ(unreadable_message_id(text), std::nullopt) << text;
  }
}

TEST(InvokeBridgeTest, AMessageOverItsCapsIsRefusedAndStillGivesItsCallId) {
  // A page's byte array handed over as it is: one key per byte.
  const auto keyed = [](std::size_t count) {
    std::string text = R"({"id":42,"cmd":"plugin:path|join","origin":"u","top":true})"
                       "\n"
                       R"({"paths":["a"],"bytes":{)";
    for (std::size_t i = 0; i < count; ++i)
      text += fmt::format("{}\"{}\":{}", i ? "," : "", i, i & 255);
    return text + "}}";
  };
  const auto at_cap = parse_invoke_message(keyed(kMaxMessageValues - 10));
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->args["bytes"].size(), kMaxMessageValues - 10);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Well within the byte cap, twice the values.
      {keyed(2 * kMaxMessageValues), "bridge message: больше 100000 значений"},
      {R"({"id":42,"cmd":"x","origin":"u","top":true})"
       "\n"
       R"({"a":")" +
           std::string(kMaxMessageBytes, 'a') + R"("})",
       "bridge message: больше 50331648 байт"},
      // The relay's word for a call it did not send on.
      {R"({"id":42,"origin":"u","top":true,"oversize":true})",
       "bridge message: больше 50331648 байт"},
  };
  for (const auto& c : cases) {
    const auto message = parse_invoke_message(c.text);
    ASSERT_FALSE(message) << c.text.substr(0, 60);
    EXPECT_EQ(message.error(), c.error);
    EXPECT_EQ(unreadable_message_id(c.text), 42u);
  }
}

// The relay's pieces of a large call, as they come.
std::string piece(std::uint64_t id, std::uint64_t index, std::string_view text) {
  return fmt::format(R"({{"id":{},"piece":{}}})", id, index) + "\n" + std::string(text);
}
std::string pieced_head(std::uint64_t id, std::uint64_t pieces) {
  return fmt::format(R"({{"id":{},"cmd":"plugin:image|new","origin":"u","top":true,"pieces":{}}})",
                     id, pieces);
}
using Reply = std::optional<std::pair<std::uint64_t, bool>>;

TEST(InvokeBridgeTest, ALargeCallIsJoinedFromItsPiecesEachAskedForInTurn) {
  CallPieces pieces;
  // A whole call passes at once.
  auto whole = pieces.take(R"({"id":1,"cmd":"x","origin":"u","top":true})"
                           "\n{}");
  ASSERT_TRUE(whole.call);
  EXPECT_EQ(whole.call->call_id, 1u);
  EXPECT_EQ(whole.reply, Reply());

  auto head = pieces.take(pieced_head(42, 3));
  EXPECT_FALSE(head.call);
  EXPECT_EQ(head.reply, Reply(std::pair{42, true}));
  auto first = pieces.take(piece(42, 0, R"({"rgba":"AAAA)"));
  EXPECT_FALSE(first.call);
  EXPECT_EQ(first.reply, Reply(std::pair{42, true}));
  EXPECT_EQ(pieces.take(piece(42, 1, "BBBB")).reply, Reply(std::pair{42, true}));
  // The last piece makes the call whole, its arguments still unread.
  auto last = pieces.take(piece(42, 2, R"(CCCC","width":1})"));
  EXPECT_EQ(last.reply, Reply());
  ASSERT_TRUE(last.call);
  EXPECT_EQ(last.call->command, "plugin:image|new");
  EXPECT_TRUE(last.call->top_level);
  EXPECT_TRUE(last.call->refusal.empty());
  ASSERT_TRUE(read_invoke_args(*last.call));
  EXPECT_EQ(last.call->args, Json({{"rgba", "AAAABBBBCCCC"}, {"width", 1}}));
}

TEST(InvokeBridgeTest, PiecesOutOfTurnOrOverTheCapRefuseTheCallAndStopTheRelay) {
  const std::string half(kMaxMessageBytes / 2 + 1, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> then;  // after the head of call 42
    std::string refusal;
  };
  const Case cases[] = {
      {"a piece skipped", {piece(42, 1, "x")}, "Вызов не прочитан"},
      {"over the byte cap",
       {piece(42, 0, half), piece(42, 1, half)},
       "Вызов не прочитан: больше 50331648 байт"},
      // The relay sends one call in pieces at a time.
      {"another call's head", {pieced_head(43, 2)}, "Вызов не прочитан"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallPieces pieces;
    ASSERT_EQ(pieces.take(pieced_head(42, 3)).reply, Reply(std::pair{42, true}));
    CallPieces::Taken taken;
    for (const auto& text : c.then) taken = pieces.take(text);
    ASSERT_TRUE(taken.call);
    EXPECT_EQ(taken.call->refusal, c.refusal);
    EXPECT_EQ(taken.reply->second, false);
  }
  // A piece of no call being joined, or of a document replaced meanwhile: the
  // relay gives it up, and nothing runs.
  CallPieces pieces;
  auto stray = pieces.take(piece(7, 0, "x"));
  EXPECT_FALSE(stray.call);
  EXPECT_EQ(stray.reply, Reply(std::pair{7, false}));
  (void)pieces.take(pieced_head(8, 2));
  pieces.clear();
  EXPECT_EQ(pieces.take(piece(8, 0, "x")).reply, Reply(std::pair{8, false}));
  // More pieces than the cap allows, or pieces announced with arguments.
  for (const std::string& text : {pieced_head(9, kMaxMessageBytes / kPieceChars + 2),
                                  pieced_head(9, 0), pieced_head(9, 2) + "\n{}"}) {
    auto refused = pieces.take(text);
    ASSERT_TRUE(refused.call) << text;
    EXPECT_EQ(refused.call->call_id, 9u);
    EXPECT_FALSE(refused.call->refusal.empty());
    EXPECT_EQ(refused.reply, Reply(std::pair{9, false}));
  }
  EXPECT_EQ(relay_reply_script(42, true),
            "window.__TOLM_RELAY__&&window.__TOLM_RELAY__.next(42,true);");
}

TEST(InvokeBridgeTest, SettlementsAndChannelMessagesKeepTheirOrder) {
  std::vector<std::string> scripts;
  auto responder =
      make_script_responder(5, [&](std::string s) { scripts.push_back(std::move(s)); });
  Channel channel(responder, 9);
  EXPECT_TRUE(channel.send(Json{{"text", "a\u2028b"}}));
  responder->reject("Операция отменена");
  responder->resolve(Json(1));  // a second settlement is dropped
  EXPECT_FALSE(channel.send(Json(2)));
  EXPECT_EQ(
      scripts,
      (std::vector<std::string>{
          R"(window.__TOLM_IPC__&&window.__TOLM_IPC__.channel(9,{"text":"a\u2028b"});)",
          R"(window.__TOLM_IPC__&&window.__TOLM_IPC__.settle(5,false,"Операция отменена");)"}));
}

// An answer larger than a piece is written by the job handed off, and reaches
// the page as pieces of its JSON text, none split inside a character, then
// the settlement that reads them; a small one is settled at once.
TEST(InvokeBridgeTest, ALargeAnswerIsWrittenOffTheSettlingThreadAndSentInPieces) {
  std::vector<std::string> scripts;
  std::vector<std::function<void()>> jobs;
  const auto responder = [&](std::uint64_t id) {
    return make_script_responder(
        id, [&](std::string s) { scripts.push_back(std::move(s)); },
        [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  };
  responder(1)->resolve(Json("small"));
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(scripts, std::vector<std::string>{
                         R"(window.__TOLM_IPC__&&window.__TOLM_IPC__.settle(1,true,"small");)"});
  scripts.clear();

  // Two-byte letters and a line separator across the piece boundaries.
  std::string text;
  while (text.size() < 3 * kAnswerPieceBytes) text += "ж\xE2\x80\xA8x";
  const Json answer = {{"text", text}, {"n", 1}};
  responder(2)->resolve(answer);
  EXPECT_TRUE(scripts.empty());
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_EQ(scripts.back(), "window.__TOLM_IPC__&&window.__TOLM_IPC__.settleParts(2,true);");
  std::string joined;
  const std::string prefix = "window.__TOLM_IPC__&&window.__TOLM_IPC__.part(2,";
  for (std::size_t i = 0; i + 1 < scripts.size(); ++i) {
    const std::string& script = scripts[i];
    ASSERT_TRUE(script.starts_with(prefix)) << script.substr(0, 80);
    ASSERT_TRUE(script.ends_with(");"));
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    auto piece =
        base::parse_json_strict(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_LE(piece->get_ref<const std::string&>().size(), kAnswerPieceBytes);
    joined += piece->get<std::string>();
  }
  EXPECT_EQ(base::parse_json_strict(joined).value_or(Json()), answer);
}

TEST(InvokeBridgeTest, PackagedPagesHaveTheirOwnOrigin) {
  EXPECT_EQ(packaged_page_url("/index.html"), "tolm://localhost/index.html");
  EXPECT_EQ(packaged_page_url("index.html"), "tolm://localhost/index.html");
}

}  // namespace
}  // namespace tolm::platform
