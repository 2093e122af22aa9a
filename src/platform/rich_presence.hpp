#pragma once
// The rich-presence client: a connection to the local chat client that sets
// the activity shown on the user's profile. On Linux the local connection is
// the Unix socket "discord-ipc-N" in the user's runtime folder, spoken in
// frames of a little-endian opcode, a little-endian length and JSON.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::platform {

class RichPresenceClient {
 public:
  virtual ~RichPresenceClient() = default;
  // Sends SET_ACTIVITY for process `pid` and waits for its answer.
  virtual Status set_activity(const base::Json& activity, std::int64_t pid) = 0;
  virtual void close() = 0;
};

class RichPresenceConnector {
 public:
  virtual ~RichPresenceConnector() = default;
  // Connects and completes the handshake.
  virtual Result<std::unique_ptr<RichPresenceClient>> connect() = 0;
};

struct DiscordIpcOptions {
  std::string client_id;  // the application id, 19 digits
  // Where the sockets are; empty: discord_ipc_folder() at each connect.
  std::filesystem::path folder;
  // Every wait on the socket (connect, write, answer) ends after this.
  std::chrono::milliseconds io_timeout{5000};
};

// $XDG_RUNTIME_DIR, else $TMPDIR, $TMP, $TEMP, else /tmp: the first that is set.
std::filesystem::path discord_ipc_folder();

// Tries "discord-ipc-0" to "discord-ipc-9" in turn. A socket that another
// user owns is never used.
std::unique_ptr<RichPresenceConnector> make_discord_ipc_connector(DiscordIpcOptions options);

// Frame opcodes.
enum class IpcOp : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// One frame as it goes over the socket.
std::string encode_ipc_frame(IpcOp op, std::string_view json);

}  // namespace tolm::platform
