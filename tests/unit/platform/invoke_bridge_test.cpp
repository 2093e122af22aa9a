#include "platform/invoke_bridge.hpp"
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tolm::platform {
namespace {

using base::Json;

TEST(InvokeBridgeTest, ReadsTheRelaysMessage) {
  const std::string text = R"({"id":42,"cmd":"launcher_play","url":"https://s/","top":true})"
                           "\n"
                           R"({"clientKey":"a","channel":{"__TOLM_CHANNEL__":7}})";
  auto message = parse_invoke_message(text);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->call_id, 42u);
  EXPECT_EQ(message->command, "launcher_play");
  EXPECT_EQ(message->page_url, "https://s/");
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
  auto bare = parse_invoke_message(R"({"id":1,"cmd":"x","url":"u","top":true})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());
}

TEST(InvokeBridgeTest, RefusesMalformedMessages) {
  for (const char* text :
       {"", "[]", R"({"cmd":"x","url":""})", R"({"id":-1,"cmd":"x","url":""})",
        R"({"id":1.5,"cmd":"x","url":""})", R"({"id":1,"cmd":5,"url":""})", R"({"id":1,"cmd":"x"})",
        R"({"id":1,"id":2,"cmd":"x","url":""})", R"({"id":9007199254740992,"cmd":"x","url":""})"}) {
    EXPECT_FALSE(parse_invoke_message(text)) << text;
  }
  // Without "top" the sender is not the top-level document.
  auto message = parse_invoke_message(R"({"id":1,"cmd":"x","url":"u"})");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->top_level);
}

TEST(InvokeBridgeTest, AMessageTooDeepToReadStillGivesItsCallId) {
  const auto deep = [](int depth) {
    return R"({"id":42,"cmd":"x","url":"u","top":true})"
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
  EXPECT_EQ(unreadable_message_id(R"({"id":7,"url":"u","top":true})"), 7u);
  // Only the top-level id counts, and only a call id.
  for (const char* text : {"", "[1]", "5", R"({"args":{"id":3}})", R"({"id":-1})", R"({"id":"7"})",
                           R"({"id":[7]})", R"({"id":9007199254740992})", "{\"id\":"}) {
    EXPECT_EQ(unreadable_message_id(text), std::nullopt) << text;
  }
}

TEST(InvokeBridgeTest, AMessageOverItsCapsIsRefusedAndStillGivesItsCallId) {
  // A page's byte array handed over as it is: one key per byte.
  const auto keyed = [](std::size_t count) {
    std::string text = R"({"id":42,"cmd":"plugin:path|join","url":"u","top":true})"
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
      {R"({"id":42,"cmd":"x","url":"u","top":true})"
       "\n"
       R"({"a":")" +
           std::string(kMaxMessageBytes, 'a') + R"("})",
       "bridge message: больше 50331648 байт"},
      // The relay's word for a call it did not send on.
      {R"({"id":42,"url":"u","top":true,"oversize":true})", "bridge message: больше 50331648 байт"},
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
  return fmt::format(R"({{"id":{},"cmd":"plugin:image|new","url":"u","top":true,"pieces":{}}})", id,
                     pieces);
}
using Reply = std::optional<std::pair<std::uint64_t, bool>>;

TEST(InvokeBridgeTest, ALargeCallIsJoinedFromItsPiecesEachAskedForInTurn) {
  CallPieces pieces;
  // A whole call passes at once.
  auto whole = pieces.take(R"({"id":1,"cmd":"x","url":"u","top":true})"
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

TEST(InvokeBridgeTest, PackagedPagesHaveTheirOwnOrigin) {
  EXPECT_EQ(packaged_page_url("/index.html"), "tolm://localhost/index.html");
  EXPECT_EQ(packaged_page_url("index.html"), "tolm://localhost/index.html");
}

}  // namespace
}  // namespace tolm::platform
