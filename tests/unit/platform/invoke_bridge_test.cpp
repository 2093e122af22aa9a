#include "platform/invoke_bridge.hpp"
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tolm::platform {
namespace {

using base::Json;

TEST(InvokeBridgeTest, ReadsTheRelaysMessage) {
  auto message = parse_invoke_message(
      R"({"id":42,"cmd":"launcher_play","args":{"clientKey":"a","channel":{"__TOLM_CHANNEL__":7}},"url":"https://s/","top":true})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->call_id, 42u);
  EXPECT_EQ(message->command, "launcher_play");
  EXPECT_EQ(message->page_url, "https://s/");
  EXPECT_TRUE(message->top_level);
  EXPECT_EQ(message->channel_ids, std::vector<std::uint64_t>{7});
  EXPECT_EQ(message->args["clientKey"], Json("a"));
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
    return R"({"id":42,"cmd":"x","args":{"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + R"(},"url":"u","top":true})";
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
    std::string text = R"({"id":42,"cmd":"plugin:path|join","args":{"paths":["a"],"bytes":{)";
    for (std::size_t i = 0; i < count; ++i)
      text += fmt::format("{}\"{}\":{}", i ? "," : "", i, i & 255);
    return text + R"(}},"url":"u","top":true})";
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
      {R"({"id":42,"cmd":"x","args":{"a":")" + std::string(kMaxMessageBytes, 'a') +
           R"("},"url":"u","top":true})",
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
