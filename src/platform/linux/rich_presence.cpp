/*
 * Sets a rich-presence activity by speaking a length-prefixed JSON protocol over a local Unix
 * socket. The connector tries numbered socket paths in one folder. It connects to each under a
 * deadline and keeps the first IpcClient whose handshake succeeds. Every message is a frame: an
 * 8-byte little-endian header (op, then body length) followed by a JSON body. While reading, the
 * client answers pings and matches replies to commands by a counting nonce. Sockets are
 * non-blocking, and the poll-based helpers hold every call to one deadline.
 */
#include "platform/rich_presence.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tolm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Frames larger than this are refused: the answers we wait for are small.
constexpr std::uint32_t kMaxFrameBytes = 1 << 20;
// Frames read while waiting for one answer (events, pings) before giving up.
constexpr int kMaxFramesPerAnswer = 64;

// Appends the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01; get_u32
// reverses this.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Reads the same little-endian order as put_u32, whatever the host's byte order; the caller must
// supply at least four readable bytes.
std::uint32_t get_u32(const unsigned char* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
         std::uint32_t(in[3]) << 24;
}

// Waits for `events` on the socket until the deadline.
Status wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remainder below one millisecond from becoming a zero timeout, which
    // would end the wait before the deadline has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("время ожидания истекло");
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(base::system_error_text(errno));
    }
    if (ready == 0) return fail("время ожидания истекло");
    // Hang-up and error count as ready, so the following send or recv reports the actual failure;
    // a wake that matches none of these polls again with the time left.
    if (entry.revents & (events | POLLHUP | POLLERR)) return {};
  }
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // A partial send drops only what was written, and the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // With a full buffer it waits for room, under the same deadline as the whole call.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TOLM_CHECK(wait_for(fd, POLLOUT, deadline));
      continue;
    }
    return fail(base::system_error_text(errno));
  }
  return {};
}

Status read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got > 0) {
      out += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    // recv returns 0 only once the peer has closed its end, so the remaining bytes can never
    // arrive.
    if (got == 0) return fail("соединение закрыто");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TOLM_CHECK(wait_for(fd, POLLIN, deadline));
      continue;
    }
    return fail(base::system_error_text(errno));
  }
  return {};
}

struct Frame {
  std::uint32_t op = 0;
  base::Json body;
};

Result<Frame> read_frame(int fd, Clock::time_point deadline) {
  unsigned char header[8];
  TOLM_CHECK(read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline));
  Frame frame;
  frame.op = get_u32(header);
  const std::uint32_t length = get_u32(header + 4);
  // The length is checked before the buffer is allocated, so a header claiming some gigabytes is
  // refused rather than allocated; the limit 1 << 20 is 1048576 bytes.
  if (length > kMaxFrameBytes) return fail("слишком длинный ответ ({} байт)", length);
  std::string text(length, '\0');
  TOLM_CHECK(read_exact(fd, text.data(), text.size(), deadline));
  auto body = base::parse_json_strict(text);
  if (!body) return fail("ответ не JSON: {}", body.error());
  frame.body = std::move(*body);
  return frame;
}

// Gives an empty string when the value is not an object, lacks the key, or holds a non-string
// there, so callers compare the result directly.
std::string text_member(const base::Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The error text the peer put into a close frame or an ERROR event.
std::string peer_error(const base::Json& body) {
  // Tries "message" at the top, then inside "data"; e.g. {"data":{"message":"x"}} gives "x", and a
  // body with neither comes back as its whole JSON text.
  std::string message = text_member(body, "message");
  if (message.empty() && body.is_object()) {
    if (const auto data = body.find("data"); data != body.end()) {
      message = text_member(*data, "message");
    }
  }
  return message.empty() ? base::dump_json(body) : message;
}

// Owns one connected socket; each public call gets its own deadline of timeout_ from its start,
// shared by every send and read it makes.
class IpcClient final : public RichPresenceClient {
 public:
  IpcClient(base::UniqueFd fd, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), timeout_(timeout) {}
  ~IpcClient() override { close(); }

  Status handshake(const std::string& client_id) {
    const auto deadline = Clock::now() + timeout_;
    base::Json hello = {{"v", 1}, {"client_id", client_id}};
    TOLM_CHECK(send(IpcOp::handshake, hello, deadline));
    // Reads at most kMaxFramesPerAnswer frames for a READY or ERROR event; other frames are
    // skipped (receive already answers pings), and running out of frames or time fails.
    for (int i = 0; i < kMaxFramesPerAnswer; ++i) {
      TOLM_TRY(frame, receive(deadline));
      if (frame->op == static_cast<std::uint32_t>(IpcOp::frame) &&
          text_member(frame->body, "evt") == "READY") {
        return {};
      }
      if (frame->op == static_cast<std::uint32_t>(IpcOp::frame) &&
          text_member(frame->body, "evt") == "ERROR") {
        return fail("отказ: {}", peer_error(frame->body));
      }
    }
    return fail("нет ответа на рукопожатие");
  }

  Status set_activity(const base::Json& activity, std::int64_t pid) override {
    if (fd_.get() < 0) return fail("соединение закрыто");
    const auto deadline = Clock::now() + timeout_;
    // The counter starts at 0, so the first command carries nonce "1" and the second "2"; the
    // reply is recognised by this value.
    const std::string nonce = std::to_string(++next_nonce_);
    base::Json command = base::Json::object();
    command["cmd"] = "SET_ACTIVITY";
    command["args"] = {{"pid", pid}, {"activity", activity}};
    command["nonce"] = nonce;
    TOLM_CHECK(send(IpcOp::frame, command, deadline));
    for (int i = 0; i < kMaxFramesPerAnswer; ++i) {
      TOLM_TRY(frame, receive(deadline));
      // Frames without this command's nonce, such as unrelated events, are skipped.
      if (frame->op != static_cast<std::uint32_t>(IpcOp::frame)) continue;
      if (text_member(frame->body, "nonce") != nonce) continue;
      if (text_member(frame->body, "evt") == "ERROR") return fail(peer_error(frame->body));
      // Any matching frame whose event is not ERROR counts as success.
      return {};
    }
    return fail("нет ответа на SET_ACTIVITY");
  }

  void close() override {
    // A negative descriptor means already closed, so a repeated close, or the destructor after
    // close, does nothing.
    if (fd_.get() < 0) return;
    // A polite goodbye, not waited for.
    const std::string bye = encode_ipc_frame(IpcOp::close, "{}");
    (void)::send(fd_.get(), bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Resetting the descriptor makes later set_activity calls fail at their first check.
    fd_.reset();
  }

 private:
  Status send(IpcOp op, const base::Json& body, Clock::time_point deadline) {
    return send_all(fd_.get(), encode_ipc_frame(op, base::dump_json(body)), deadline);
  }

  // The next frame that is not a ping (pings are answered on the way); a
  // close frame is the peer's refusal.
  Result<Frame> receive(Clock::time_point deadline) {
    for (;;) {
      auto frame = read_frame(fd_.get(), deadline);
      if (!frame) return frame;
      // The ping's body goes back unchanged as the pong, and reading continues toward the answer
      // the caller waits for.
      if (frame->op == static_cast<std::uint32_t>(IpcOp::ping)) {
        TOLM_CHECK(send(IpcOp::pong, frame->body, deadline));
        continue;
      }
      if (frame->op == static_cast<std::uint32_t>(IpcOp::close)) {
        return fail("соединение закрыто: {}", peer_error(frame->body));
      }
      return frame;
    }
  }

  base::UniqueFd fd_;
  std::chrono::milliseconds timeout_;
  // Only set_activity advances it.
  std::uint64_t next_nonce_ = 0;
};

// Connects to one socket path, or says why not.
Result<base::UniqueFd> connect_socket(const std::filesystem::path& path,
                                      Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The check uses >= so that the text and its terminating NUL fit, since the memcpy copies size +
  // 1 bytes.
  if (text.size() >= sizeof address.sun_path) return fail("{}: слишком длинный путь", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  // Non-blocking, so the connect and all later reads and writes can be held to the deadline
  // through wait_for.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("{}: {}", text, base::system_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking Unix connect may report EAGAIN or EINPROGRESS while pending; only then does
    // it wait for writability and take the outcome from SO_ERROR.
    if (errno != EAGAIN && errno != EINPROGRESS) {
      return fail("{}: {}", text, base::system_error_text(errno));
    }
    if (auto ready = wait_for(fd.get(), POLLOUT, deadline); !ready) {
      return fail("{}: {}", text, ready.error());
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return fail("{}: {}", text, base::system_error_text(error != 0 ? error : errno));
    }
  }
  // Only a peer of this user may see what we send.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return fail("{}: {}", text, base::system_error_text(errno));
  }
  if (peer.uid != ::getuid()) return fail("{}: сокет другого пользователя", text);
  return fd;
}

class IpcConnector final : public RichPresenceConnector {
 public:
  explicit IpcConnector(DiscordIpcOptions options) : options_(std::move(options)) {}

  // Tries discord-ipc-0 through discord-ipc-9 in order and returns the first that connects and
  // completes the handshake; each attempt gets a fresh deadline.
  Result<std::unique_ptr<RichPresenceClient>> connect() override {
    const std::filesystem::path folder =
        options_.folder.empty() ? discord_ipc_folder() : options_.folder;
    std::string last_error;
    for (int n = 0; n < 10; ++n) {
      const auto path = folder / ("discord-ipc-" + std::to_string(n));
      std::error_code ignored;
      // Missing paths and paths that are not sockets are skipped without recording an error.
      if (!std::filesystem::is_socket(path, ignored)) continue;
      const auto deadline = Clock::now() + options_.io_timeout;
      auto fd = connect_socket(path, deadline);
      if (!fd) {
        // Only the last failure's text is kept; it overwrites earlier ones.
        last_error = fd.error();
        continue;
      }
      auto client = std::make_unique<IpcClient>(std::move(*fd), options_.io_timeout);
      if (auto shaken = client->handshake(options_.client_id); !shaken) {
        last_error = fmt::format("{}: {}", path.string(), shaken.error());
        continue;
      }
      return client;
    }
    // A recorded error means some socket existed but failed; otherwise none was found, and the
    // message names the folder.
    if (!last_error.empty()) return fail(std::move(last_error));
    return fail("нет сокета discord-ipc в {}", folder.string());
  }

 private:
  DiscordIpcOptions options_;
};

}  // namespace

std::filesystem::path discord_ipc_folder() {
  // The first variable with a non-empty value wins; with none, "/tmp" is used.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "/tmp";
}

std::unique_ptr<RichPresenceConnector> make_discord_ipc_connector(DiscordIpcOptions options) {
  return std::make_unique<IpcConnector>(std::move(options));
}

std::string encode_ipc_frame(IpcOp op, std::string_view json) {
  std::string frame;
  // Eight header bytes plus the body, so the appends below do not reallocate.
  frame.reserve(8 + json.size());
  put_u32(frame, static_cast<std::uint32_t>(op));
  put_u32(frame, static_cast<std::uint32_t>(json.size()));
  frame += json;
  return frame;
}

}  // namespace tolm::platform
