/*
 * Makes one process of the program primary per user. The first start to acquire binds a Unix
 * socket in a private folder and serves it on a background thread. Later starts connect, send
 * their arguments and working folder as one JSON line, wait for a reply line, and end up
 * non-primary. An exclusive flock on a lock file orders simultaneous starts, so only one of them
 * binds. The listener hands each request to a callback, and a byte written to a pipe it also polls
 * stops it.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/unique_fd.hpp"

namespace tolm::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Applies to each single wait in the helpers below, not to a whole message.
constexpr int kIoTimeoutMs = 5000;

std::string errno_text() {
  return base::system_error_text(errno);
}

// The folder must be a real folder of this user that nobody else can enter.
Status prepare_folder(const fs::path& folder) {
  std::error_code ignored;
  // Errors here are ignored; the mkdir below reports any failure.
  fs::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("{}: {}", folder.string(), errno_text());
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR
  // check.
  if (::lstat(folder.c_str(), &info) != 0) return fail("{}: {}", folder.string(), errno_text());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("{}: папка не принадлежит пользователю", folder.string());
  }
  // Any group or other bits trigger a chmod back to 0700; e.g. mode 0755 gives 0755 & 077 = 055.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail("{}: {}", folder.string(), errno_text());
  }
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("{}: путь слишком длинный", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int rc;
  do {
    // After a signal the poll repeats with the full timeout again.
    rc = ::poll(&entry, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // False both on timeout and on poll error; POLLHUP or POLLERR also count as ready.
  return rc > 0;
}

// Each wait for room in the socket has its own time limit.
Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return fail("тайм-аут записи");
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // EAGAIN returns to the wait at the top of the loop.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads up to the first line feed.
Result<std::string> read_line(int fd) {
  std::string data;
  char buffer[4096];
  while (data.find('\n') == std::string::npos) {
    // The size is checked before each read, so a message may pass the limit by up to one 4096-byte
    // buffer before it is refused.
    if (data.size() > kMaxMessageBytes) return fail("сообщение слишком длинное");
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return fail("тайм-аут чтения");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text());
    }
    if (n == 0) return fail("соединение закрыто");
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps the text before the first line feed; anything received after it is dropped.
  data.resize(data.find('\n'));
  return data;
}

}  // namespace

Result<Handover> parse_handover(std::string_view text) {
  auto json = base::parse_json_strict(text);
  if (!json || !json->is_object()) return fail("bad handover");
  Handover handover;
  const auto args = json->find("args");
  if (args == json->end() || !args->is_array()) return fail("bad handover");
  // Every element must be a string; one non-string refuses the whole message, e.g.
  // {"args":["a",1]}.
  for (const auto& arg : *args) {
    if (!arg.is_string()) return fail("bad handover");
    handover.args.push_back(arg.get<std::string>());
  }
  const auto cwd = json->find("cwd");
  // cwd is optional; when it is absent or not a string, the Handover keeps its default.
  if (cwd != json->end() && cwd->is_string()) handover.cwd = cwd->get<std::string>();
  return handover;
}

struct SingleInstance::Listener {
  fs::path socket_path;
  base::UniqueFd socket;
  base::UniqueFd wake_read;
  base::UniqueFd wake_write;
  HandoverCallback on_handover;
  std::thread thread;

  void serve_one(int client) {
    // Taking ownership at once closes the connection on every return below.
    base::UniqueFd connection(client);
    // Only processes of this user may hand anything over.
    ucred peer{};
    socklen_t length = sizeof peer;
    // A connection from a process of another effective user is closed without being read.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      return;
    }
    auto line = read_line(client);
    if (!line) return;
    auto handover = parse_handover(*line);
    if (!handover) return;
    (void)send_all(client, "ok\n");
    // The reply has already gone out, so the sender is not held while the callback runs. The
    // callback runs on the listener thread, one connection at a time, so a slow callback delays
    // the next handover.
    if (on_handover) on_handover(std::move(*handover));
  }

  void loop() {
    for (;;) {
      pollfd entries[2] = {{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      const int rc = ::poll(entries, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe ends the loop before another client is accepted.
      if (entries[1].revents != 0) return;
      if (entries[0].revents & POLLIN) {
        const int client = ::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored, and polling resumes.
        if (client >= 0) serve_one(client);
      }
    }
  }

  void stop() {
    if (thread.joinable()) {
      const char byte = 1;
      // The byte wakes the poll in loop. Joining before the socket is closed keeps the thread from
      // polling a closed descriptor.
      ssize_t ignored = ::write(wake_write.get(), &byte, 1);
      (void)ignored;
      thread.join();
    }
    // The socket file is removed only by the process that bound it, after the thread has ended.
    if (socket) {
      socket.reset();
      ::unlink(socket_path.c_str());
    }
  }
};

fs::path single_instance_folder() {
  const fs::path runtime = base::xdg_runtime_dir();
  if (!runtime.empty()) return runtime / base::kAppIdentifier;
  return base::xdg_cache_home() / base::kAppIdentifier;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const fs::path& folder, const std::vector<std::string>& args, const std::string& cwd,
    HandoverCallback on_handover) {
  TOLM_CHECK(prepare_folder(folder));
  const fs::path socket_path = folder / kSocketName;
  TOLM_TRY(address, socket_address(socket_path));

  // Two processes starting at once decide one after the other.
  const fs::path lock_path = folder / kLockName;
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("{}: {}", lock_path.string(), errno_text());
  // Blocks, retrying after signals, until no other process holds the lock. `lock` is closed on
  // return, after the socket already listens, so a start waiting here then connects to it.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("{}: {}", lock_path.string(), errno_text());
  }

  std::unique_ptr<SingleInstance> instance(new SingleInstance());

  base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return fail("socket: {}", errno_text());
  // A successful connect means a primary is listening; the arguments go to it, and any reply line
  // counts as accepted.
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    base::Json message = base::Json::object();
    message["args"] = args;
    message["cwd"] = cwd;
    if (auto sent = send_all(client.get(), base::dump_json(message) + "\n"); !sent) {
      return fail("передача аргументов запущенному экземпляру: {}", sent.error());
    }
    auto reply = read_line(client.get());
    if (!reply) return fail("передача аргументов запущенному экземпляру: {}", reply.error());
    instance->primary_ = false;
    return instance;
  }
  // ENOENT (no socket file) and ECONNREFUSED (a file nobody listens on) both mean there is no
  // primary; any other error fails.
  if (errno != ENOENT && errno != ECONNREFUSED) {
    return fail("{}: {}", socket_path.string(), errno_text());
  }
  // Nobody listens: a socket left by a process that died is replaced.
  ::unlink(socket_path.c_str());

  auto listener = std::make_unique<Listener>();
  listener->socket_path = socket_path;
  listener->on_handover = std::move(on_handover);
  listener->socket = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->socket) return fail("socket: {}", errno_text());
  if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*address),
             sizeof *address) != 0 ||
      ::listen(listener->socket.get(), 8) != 0) {
    return fail("{}: {}", socket_path.string(), errno_text());
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: {}", errno_text());
  listener->wake_read = base::UniqueFd(pipe_fds[0]);
  listener->wake_write = base::UniqueFd(pipe_fds[1]);
  // The thread gets a raw pointer while the instance owns the Listener; stop() joins the thread
  // before the Listener is destroyed.
  Listener* raw = listener.get();
  listener->thread = std::thread([raw] { raw->loop(); });
  instance->listener_ = std::move(listener);
  instance->primary_ = true;
  return instance;
}

void SingleInstance::release() {
  // Empties listener_, so a second call, or the destructor after an explicit release, does
  // nothing.
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
}

SingleInstance::~SingleInstance() {
  release();
}

}  // namespace tolm::platform
