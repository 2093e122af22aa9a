/*
 * Keeps a stack of server texts for the chat client's rich presence, and a detached worker thread
 * that sends a fresh snapshot of it as an activity whenever it is woken. The controller and the
 * worker share one Shared block under one mutex. push, pop and wake change the stack and raise a
 * pending-wake count; the worker's receive takes one wake at a time. While unconnected, receive
 * also returns after the retry interval so the worker can reconnect, and a failed send drops the
 * connection. A process-wide controller made once by init_presence backs the free presence_*
 * functions.
 */
#include "shell/clients/presence.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace tolm::shell {

namespace {

constexpr std::string_view kProductName = "Tolm Project";
constexpr std::string_view kSeparator = " \xC2\xB7 ";  // blank, U+00B7, blank
constexpr std::string_view kInLauncher = "В лаунчере";
constexpr std::string_view kServerPrefix = "Сервер ";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Seconds since the Unix epoch, clamped to 0 for a clock set before it.
std::int64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : seconds;
}

// An origin that does not parse as a URL is used whole as the host.
std::string host_of(std::string_view origin) {
  auto url = base::parse_url(origin);
  return url ? url->host : std::string(origin);
}

// The first `limit` code points, the last of them "…" when the text was cut.
std::string cut(std::string_view text, std::size_t limit) {
  if (base::count_code_points(text) <= limit) return std::string(text);
  if (limit == 0) return {};
  // Example: limit 5 and a 7-code-point text keep 4 code points plus the ellipsis, 5 in all.
  std::string out(base::take_code_points(text, limit - 1));
  out += kEllipsis;
  return out;
}

}  // namespace

// The worker thread and the controller each hold a shared_ptr to this block, so it lives as long
// as either. settings and start_time are set before the thread starts; the fields from mutex on
// are used only under it.
struct PresenceController::Shared {
  PresenceSettings settings;
  std::int64_t start_time = 0;

  mutable std::mutex mutex;
  std::condition_variable woken;
  std::uint64_t pending = 0;  // wakes sent and not yet taken
  bool closed = false;
  struct Entry {
    PresenceEntry id;
    std::string text;
  };
  std::vector<Entry> stack;
  // Ids start at 1 and only grow, so popping an id whose entry is already gone matches nothing.
  PresenceEntry next_entry = 1;

  mutable std::condition_variable finished;
  bool done = false;
};

namespace {

using Shared = PresenceController::Shared;

// Copies the texts under the lock so the worker sends them without holding it while push and pop
// go on.
PresenceSnapshot take_snapshot(const Shared& shared) {
  std::lock_guard lock(shared.mutex);
  PresenceSnapshot snapshot;
  snapshot.start_time = shared.start_time;
  for (const auto& entry : shared.stack) snapshot.texts.push_back(entry.text);
  return snapshot;
}

enum class Woken { wake, timeout, closed };

// One wake message, or the end of the wait, or a closed channel with no
// message left.
Woken receive(Shared& shared, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(shared.mutex);
  const auto ready = [&] { return shared.pending > 0 || shared.closed; };
  if (limit) {
    if (!shared.woken.wait_for(lock, *limit, ready)) return Woken::timeout;
  } else {
    shared.woken.wait(lock, ready);
  }
  // After a close, waiting wakes are still taken one by one; closed is reported only once none is
  // left.
  if (shared.pending == 0) return Woken::closed;
  --shared.pending;
  return Woken::wake;
}

using Client = std::unique_ptr<platform::RichPresenceClient>;

Client presence_connect(Shared& shared) {
  auto client = shared.settings.connector->connect();
  if (!client) {
    base::log_warn("discord presence: connect: {}", client.error());
    return nullptr;
  }
  base::log_info("discord presence: подключено");
  return std::move(*client);
}

bool presence_set_activity(Shared& shared, platform::RichPresenceClient& client,
                           const std::vector<std::string>& texts, std::int64_t start) {
  const std::string& origin = shared.settings.site_origin;
  const std::string details = presence_details(texts, host_of(origin));
  if (auto sent = client.set_activity(presence_activity(texts, start, origin), shared.settings.pid);
      !sent) {
    base::log_warn("discord presence: set_activity: {}", sent.error());
    return false;
  }
  base::log_info("discord presence: activity ok ({})", details);
  return true;
}

// Tries once to connect and send the current stack before any wake. After that, each wake, or each
// retry interval while unconnected, reconnects if needed and sends a fresh snapshot.
void run_presence_worker(Shared& shared, std::int64_t start) {
  Client client = presence_connect(shared);
  if (client) {
    const auto snapshot = take_snapshot(shared);
    if (!presence_set_activity(shared, *client, snapshot.texts, start)) {
      client->close();
      client.reset();
    }
  }
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    // Only a missing connection bounds the wait; a connected worker sleeps until it is woken or
    // closed.
    if (!client) limit = shared.settings.retry_interval;
    if (receive(shared, limit) == Woken::closed) break;
    const auto snapshot = take_snapshot(shared);
    if (!client) {
      client = presence_connect(shared);
      // A failed reconnect waits for the next wake or interval, dropping the snapshot just taken.
      if (!client) continue;
    }
    const std::int64_t from = snapshot.start_time < 1 ? start : snapshot.start_time;
    if (!presence_set_activity(shared, *client, snapshot.texts, from)) {
      client->close();
      client.reset();
    }
  }
  if (client) client->close();
}

// Takes ownership of the heap-held shared_ptr that start made. done is set under the mutex before
// finished is signalled, so wait_worker_done cannot miss it.
void* presence_thread_main(void* data) {
  std::unique_ptr<std::shared_ptr<Shared>> owned(static_cast<std::shared_ptr<Shared>*>(data));
  std::shared_ptr<Shared> shared = std::move(*owned);
  // Linux thread names hold 15 characters.
  const std::string name(kPresenceThreadName.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), name.c_str());
  run_presence_worker(*shared, shared->start_time);
  {
    std::lock_guard lock(shared->mutex);
    shared->done = true;
  }
  shared->finished.notify_all();
  return nullptr;
}

}  // namespace

// Example: a 12-code-point host makes the suffix 15 code points (separator 3); with the
// 7-code-point prefix, fixed is 22 and room 106. A 200-code-point server text is then cut to 105
// code points plus the ellipsis. The final cut only shortens anything when prefix and suffix alone
// exceed the limit.
std::string presence_details(const std::vector<std::string>& texts, std::string_view host) {
  const std::string suffix = std::string(kSeparator) + std::string(host);
  std::string details;
  if (texts.empty()) {
    details = std::string(kInLauncher) + suffix;
  } else {
    const std::string server = base::to_valid_utf8(texts.back());
    const std::size_t fixed = base::count_code_points(kServerPrefix) +
                              base::count_code_points(base::to_valid_utf8(suffix));
    const std::size_t room = fixed < kDetailsMaxLength ? kDetailsMaxLength - fixed : 0;
    details = std::string(kServerPrefix) + cut(server, room) + suffix;
  }
  return cut(base::to_valid_utf8(details), kDetailsMaxLength);
}

// The origin is the link of the details, the image and both buttons; the second button's label is
// the host, cut to the button limit.
base::Json presence_activity(const std::vector<std::string>& texts, std::int64_t start,
                             std::string_view site_origin) {
  const std::string origin(site_origin);
  const std::string host = host_of(origin);
  base::Json activity = base::Json::object();
  activity["name"] = kProductName;
  activity["details"] = presence_details(texts, host);
  activity["details_url"] = origin;
  activity["timestamps"] = {{"start", start}};
  base::Json assets = base::Json::object();
  assets["large_image"] = "logo";
  assets["large_text"] = kProductName;
  assets["large_url"] = origin;
  activity["assets"] = std::move(assets);
  base::Json play = base::Json::object();
  play["label"] = "Играть";
  play["url"] = origin;
  base::Json site = base::Json::object();
  site["label"] = cut(base::to_valid_utf8(host), kButtonLabelMaxLength);
  site["url"] = origin;
  activity["buttons"] = base::Json::array({std::move(play), std::move(site)});
  return activity;
}

PresenceController::PresenceController(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {}

// If pthread_create fails, argument still owns the heap shared_ptr and frees it, and the returned
// error code becomes the system's text.
Result<std::shared_ptr<PresenceController>> PresenceController::start(PresenceSettings settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = std::move(settings);
  shared->start_time = unix_now();

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto argument = std::make_unique<std::shared_ptr<Shared>>(shared);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, &presence_thread_main, argument.get());
  pthread_attr_destroy(&attributes);
  if (created != 0) return fail(base::system_error_text(created));
  (void)argument.release();  // the thread owns it now
  return std::make_shared<PresenceController>(std::move(shared));
}

// pending rises under the lock before the notify, so a wake that races the worker's check is not
// lost.
std::optional<PresenceEntry> PresenceController::push(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  PresenceEntry id;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_entry++;
    shared_->stack.push_back({id, std::string(trimmed)});
    ++shared_->pending;
  }
  shared_->woken.notify_one();
  return id;
}

void PresenceController::pop(std::optional<PresenceEntry> entry) {
  {
    std::lock_guard lock(shared_->mutex);
    auto& stack = shared_->stack;
    // A null entry, or an id already removed, leaves the stack as it is.
    if (entry) std::erase_if(stack, [&](const Shared::Entry& e) { return e.id == *entry; });
    ++shared_->pending;
  }
  shared_->woken.notify_one();
}

PresenceSnapshot PresenceController::snapshot() const {
  return take_snapshot(*shared_);
}

void PresenceController::wake() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->pending;
  }
  shared_->woken.notify_one();
}

std::int64_t PresenceController::start_time() const {
  return shared_->start_time;
}

void PresenceController::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->woken.notify_one();
}

bool PresenceController::wait_worker_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->finished.wait_for(lock, timeout, [&] { return shared_->done; });
}

namespace {

std::mutex& global_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Set once and never reset: the controller lives until the process ends.
std::shared_ptr<PresenceController>& global_controller() {
  static std::shared_ptr<PresenceController> controller;
  return controller;
}

// Copies the pointer under the lock, so the caller uses the controller without holding
// global_mutex.
std::shared_ptr<PresenceController> current() {
  std::lock_guard lock(global_mutex());
  return global_controller();
}

}  // namespace

// start runs under global_mutex, so racing first calls create only one worker; the wake is sent
// after the lock is released. A failed start logs, writes to stderr, flushes and exits through
// std::_Exit, which skips exit handlers.
void init_presence(PresenceSettings settings) {
  std::shared_ptr<PresenceController> controller;
  {
    std::lock_guard lock(global_mutex());
    if (!global_controller()) {
      auto started = PresenceController::start(std::move(settings));
      if (!started) {
        const std::string message =
            fmt::format("{} thread: {}", kPresenceThreadName, started.error());
        base::log_error(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
      }
      global_controller() = *started;
    }
    controller = global_controller();
  }
  controller->wake();
}

std::optional<PresenceEntry> presence_push(std::string_view text) {
  if (auto controller = current()) return controller->push(text);
  return std::nullopt;
}

void presence_pop(std::optional<PresenceEntry> entry) {
  if (auto controller = current()) controller->pop(entry);
}

PresenceSnapshot presence_snapshot() {
  if (auto controller = current()) return controller->snapshot();
  return {{}, unix_now()};
}

PresenceSettings default_presence_settings(std::string site_origin) {
  PresenceSettings settings;
  settings.site_origin = std::move(site_origin);
  platform::DiscordIpcOptions options;
  options.client_id = std::string(kDiscordApplicationId);
  settings.connector = platform::make_discord_ipc_connector(std::move(options));
  // This process's id, sent with each activity.
  settings.pid = static_cast<std::int64_t>(::getpid());
  return settings;
}

}  // namespace tolm::shell
