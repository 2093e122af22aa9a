// The presence socket's frames: the input is everything the local chat client
// sends, on a socket of this process. The handshake and one SET_ACTIVITY
// succeed exactly when a reader of the frame grammar (little-endian opcode
// and length, at most 1 MiB of strict JSON; pings skipped, a close frame a
// refusal, at most 64 other frames per answer) finds the answer in it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "platform/rich_presence.hpp"

using namespace tolm;

namespace {

constexpr std::uint32_t kLongest = 1 << 20;
constexpr int kFramesPerAnswer = 64;

// The listening socket, made once: the connector looks for it by name.
struct Listener {
  std::filesystem::path folder;
  int fd = -1;
};

const Listener& listener() {
  static const Listener made = [] {
    Listener l;
    l.folder = fuzz::fresh_scratch_folder();
    const std::string path = (l.folder / "discord-ipc-0").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) fuzz::property_failed("harness: socket path", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0 ||
        ::bind(l.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(l.fd, 4) != 0) {
      fuzz::property_failed("harness: listening socket", path);
    }
    return l;
  }();
  return made;
}

// Takes one connection, sends it the input and ends the sending side; gives
// the connection, or -1 when none came.
int serve(std::string_view bytes) {
  pollfd entry{listener().fd, POLLIN, 0};
  if (::poll(&entry, 1, 10'000) != 1) return -1;
  const int connection = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return -1;
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(connection, SHUT_WR);
  return connection;
}

struct Frame {
  std::uint32_t op = 0;
  base::Json body;
};

std::uint32_t u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string text_member(const base::Json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The peer's side as the grammar reads it.
class Peer {
 public:
  explicit Peer(std::string_view bytes) : rest_(bytes) {}

  // The next frame that is neither a ping nor a close; none ends the talk.
  std::optional<Frame> answer() {
    for (;;) {
      if (rest_.size() < 8) return std::nullopt;
      Frame frame{u32(rest_), {}};
      const std::uint32_t length = u32(rest_.substr(4));
      if (length > kLongest || rest_.size() - 8 < length) return std::nullopt;
      auto body = base::parse_json_strict(rest_.substr(8, length));
      rest_.remove_prefix(8 + length);
      if (!body) return std::nullopt;
      frame.body = std::move(*body);
      if (frame.op == 3) continue;
      if (frame.op == 2) return std::nullopt;
      return frame;
    }
  }

  bool handshake() {
    for (int i = 0; i < kFramesPerAnswer; ++i) {
      const auto frame = answer();
      if (!frame) return false;
      if (frame->op != 1) continue;
      const std::string event = text_member(frame->body, "evt");
      if (event == "READY") return true;
      if (event == "ERROR") return false;
    }
    return false;
  }

  bool activity_set(const std::string& nonce) {
    for (int i = 0; i < kFramesPerAnswer; ++i) {
      const auto frame = answer();
      if (!frame) return false;
      if (frame->op != 1 || text_member(frame->body, "nonce") != nonce) continue;
      return text_member(frame->body, "evt") != "ERROR";
    }
    return false;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  Peer peer(bytes);
  const bool shaken = peer.handshake();
  const bool set = shaken && peer.activity_set("1");

  int connection = -1;
  std::thread server([&] { connection = serve(bytes); });
  platform::DiscordIpcOptions options;
  options.client_id = "1234567890123456789";
  options.folder = listener().folder;
  options.io_timeout = std::chrono::seconds(20);
  auto client = platform::make_discord_ipc_connector(options)->connect();
  std::optional<Status> activity;
  if (client) {
    activity = (*client)->set_activity(base::Json::object({{"state", "x"}}), 1);
    (*client)->close();
  }
  server.join();
  if (connection < 0) fuzz::property_failed("harness: no connection came");
  ::close(connection);

  fuzz::require(client.has_value() == shaken,
                shaken ? "the handshake ends as the grammar reads the answer (refused)"
                       : "the handshake ends as the grammar reads the answer (taken)",
                fuzz::quoted(bytes) + "\n" + (client ? "" : client.error()));
  if (activity) {
    fuzz::require(activity->has_value() == set,
                  set ? "SET_ACTIVITY ends as the grammar reads the answer (refused)"
                      : "SET_ACTIVITY ends as the grammar reads the answer (taken)",
                  fuzz::quoted(bytes) + "\n" + (*activity ? "" : activity->error()));
  }
  return 0;
}
