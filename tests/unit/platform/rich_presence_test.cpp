/*
 * Tests the rich-presence IPC client against a fake peer listening in a temporary folder. Each
 * test builds a connector from a client id, that folder and a timeout. connect() performs the
 * handshake, set_activity sends a command and waits for its answer, and close sends a final frame.
 * The tests cover the frame byte layout, the order and content of frames, answering pings, passing
 * on error events, timeouts on every wait, a peer that disappears, a missing socket, and how the
 * socket folder is chosen from environment variables.
 */
#include "platform/rich_presence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_ipc_peer.hpp"
#include "support/temp_dir.hpp"

namespace tolm::platform {
namespace {

using base::Json;
using test::FakeIpcPeer;
using test::TempDir;

TEST(IpcFrame, IsOpcodeAndLengthLittleEndianThenTheJson) {
  // The header is a 4-byte opcode and a 4-byte length, both little-endian: frame is op 1, "{}" has
  // length 2, and the JSON follows directly.
  EXPECT_EQ(encode_ipc_frame(IpcOp::frame, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  // A 300-byte body gives length 0x012C, stored as 2c 01 00 00, after the handshake's opcode 0.
  EXPECT_EQ(encode_ipc_frame(IpcOp::handshake, std::string(300, 'x')).substr(0, 8),
            std::string("\0\0\0\0\x2c\x01\0\0", 8));
}

class IpcTest : public ::testing::Test {
 protected:
  // The default timeout is long enough not to interfere; the timeout test passes 100 ms instead.
  std::unique_ptr<RichPresenceConnector> connector(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return make_discord_ipc_connector({"1234567890123456789", temp.path(), timeout});
  }
  TempDir temp;
};

TEST_F(IpcTest, HandshakesAndSetsTheActivity) {
  FakeIpcPeer peer(temp.path(), 3);
  auto client = connector()->connect();
  ASSERT_TRUE(client) << client.error();
  const Json activity = {{"name", "Tolm Project"}};
  ASSERT_TRUE((*client)->set_activity(activity, 4242));
  ASSERT_TRUE((*client)->set_activity(activity, 4242));
  (*client)->close();
  // Four frames are expected: the handshake (op 0), two SET_ACTIVITY commands (op 1), and the
  // close (op 2).
  ASSERT_TRUE(peer.wait_until([](const auto& frames) { return frames.size() == 4; }));
  const auto frames = peer.frames();
  EXPECT_EQ(frames[0].op, 0u);
  EXPECT_EQ(frames[0].body, Json::parse(R"({"v":1,"client_id":"1234567890123456789"})"));
  EXPECT_EQ(frames[1].op, 1u);
  EXPECT_EQ(frames[1].body["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(frames[1].body["args"]["pid"], 4242);
  EXPECT_EQ(frames[1].body["args"]["activity"], activity);
  // Each command carries its own nonce, so two identical calls are still told apart.
  EXPECT_NE(frames[1].body["nonce"], frames[2].body["nonce"]);
  EXPECT_EQ(frames[3].op, 2u);
}

TEST_F(IpcTest, AnswersPingsOnTheWay) {
  FakeIpcPeer peer(temp.path());
  peer.set_ping_first(true);
  auto client = connector()->connect();
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE((*client)->set_activity(Json::object(), 1));
  const auto frames = peer.frames();
  ASSERT_GE(frames.size(), 3u);
  // The peer pings right after the handshake, and the client answers with a pong (op 4) before its
  // own command goes out.
  EXPECT_EQ(frames[1].op, 4u);  // the pong after the handshake's ping
}

TEST_F(IpcTest, AnErrorEventFailsWithThePeersMessage) {
  FakeIpcPeer peer(temp.path());
  peer.reject_activities("details too long");
  auto client = connector()->connect();
  ASSERT_TRUE(client);
  auto set = (*client)->set_activity(Json::object(), 1);
  ASSERT_FALSE(set);
  // The text of the peer's error event becomes the failure text unchanged.
  EXPECT_EQ(set.error(), "details too long");
}

TEST_F(IpcTest, EveryWaitEndsAtTheTimeOut) {
  FakeIpcPeer peer(temp.path());
  peer.set_silent(true);
  // A silent peer makes the handshake wait time out, so connect fails rather than hanging.
  auto client = connector(std::chrono::milliseconds(100))->connect();
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().find("время ожидания истекло"), std::string::npos) << client.error();

  peer.set_silent(false);
  auto second = connector(std::chrono::milliseconds(100))->connect();
  ASSERT_TRUE(second) << second.error();
  // The peer goes quiet after a successful handshake, so this time the command's wait for an
  // answer is the one that times out.
  peer.set_silent(true);
  auto set = (*second)->set_activity(Json::object(), 1);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "время ожидания истекло");
}

TEST_F(IpcTest, APeerThatWentAwayFailsTheNextCommand) {
  auto peer = std::make_unique<FakeIpcPeer>(temp.path());
  auto client = connector()->connect();
  ASSERT_TRUE(client);
  // Destroying the fake peer closes its end of the socket; the client only notices at its next
  // command.
  peer.reset();
  EXPECT_FALSE((*client)->set_activity(Json::object(), 1));
}

TEST_F(IpcTest, WithoutASocketConnectSaysWhere) {
  auto client = connector()->connect();
  ASSERT_FALSE(client);
  // With no socket present, the error names the folder that was searched.
  EXPECT_NE(client.error().find(temp.path().string()), std::string::npos) << client.error();
  // A plain file of that name is not a socket.
  test::write_file(temp / "discord-ipc-0", "");
  EXPECT_FALSE(connector()->connect());
}

// The folder is XDG_RUNTIME_DIR if it is set, then TMPDIR; once TMPDIR, TMP and TEMP are all unset
// it falls back to /tmp.
TEST(IpcFolder, FollowsTheRuntimeFolderThenTheTemporaryOnes) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  test::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(discord_ipc_folder(), "/run/user/1000");
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(discord_ipc_folder(), "/var/tmp/x");
  test::ScopedEnv no_tmpdir("TMPDIR", nullptr);
  test::ScopedEnv no_tmp("TMP", nullptr);
  test::ScopedEnv no_temp("TEMP", nullptr);
  EXPECT_EQ(discord_ipc_folder(), "/tmp");
}

}  // namespace
}  // namespace tolm::platform
