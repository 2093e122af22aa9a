/*
 * Implements the per-client state operations on LauncherState: each reads or changes a
 * ClientRecord in clients under clients_mutex, most in two overloads, one taking the key and one
 * taking a record found once with find_client. Key-based setters create the record for an unknown
 * key, while readers treat an unknown key as missing and create nothing. Runs are serialized per
 * key by a ClientRunSlot: lock_client_run takes its run mutex and lets callers waiting for it see
 * the holder's progress through SharedProgressChannel. start_client_run then reads the folder and
 * control block once for the whole run, and snapshots fold the rest phases into "ready" or
 * "no-dir".
 */
#include "launcher/launcher_state.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "launcher/persisted_clients.hpp"

namespace tolm::launcher {

namespace {

constexpr const char* kNoGameDir = "Папка с игрой не выбрана";

}  // namespace

const char* client_phase_text(ClientPhase phase) {
  switch (phase) {
    case ClientPhase::kNoDir:
      return "no-dir";
    case ClientPhase::kReady:
      return "ready";
    case ClientPhase::kChecking:
      return "checking";
    case ClientPhase::kPlaying:
      return "playing";
    case ClientPhase::kError:
      return "error";
  }
  // Reached only for a value outside the five enumerators; such a value reads as "no-dir".
  return "no-dir";
}

ClientRecord& client_entry_or_default(std::map<std::string, ClientRecord>& clients,
                                      const std::string& client_key) {
  // try_emplace builds a default record only when the key is absent and leaves an existing one
  // untouched. std::map never moves its nodes, so the reference stays valid.
  return clients.try_emplace(client_key).first->second;
}

ClientRecord* find_client(LauncherState& state, const std::string& client_key) {
  // with_client answers an optional pointer; value_or maps an unknown key to null. The pointer is
  // used after the lock is released, which relies on records never being removed.
  return with_client(state, client_key, [](ClientRecord& record) { return &record; })
      .value_or(nullptr);
}

namespace {

ClientRecord& new_or_known_client(LauncherState& state, const std::string& client_key) {
  return with_new_or_known_client(state, client_key,
                                  [](ClientRecord& record) -> ClientRecord& { return record; });
}

}  // namespace

std::optional<std::string> client_url_or_stored(LauncherState& state, const std::string& client_key,
                                                const std::optional<std::string>& given) {
  // A given value made only of Unicode whitespace counts as not given. A value that passes is
  // returned untrimmed.
  if (given && !base::trim_unicode(*given).empty()) return given;
  // Passes nullopt so the record overload skips the given-value check already done here.
  return client_url_or_stored(state, find_client(state, client_key), std::nullopt);
}

std::optional<std::string> client_url_or_stored(LauncherState& state, const ClientRecord* record,
                                                const std::optional<std::string>& given) {
  if (given && !base::trim_unicode(*given).empty()) return given;
  if (record == nullptr) return std::nullopt;
  // The copy is made under the lock so it cannot interleave with remember_client_urls writing the
  // same field.
  std::lock_guard lock(state.clients_mutex);
  return record->client_url;
}

Result<std::filesystem::path> client_game_dir(LauncherState& state, const std::string& client_key) {
  return client_game_dir(state, find_client(state, client_key));
}

Result<std::filesystem::path> client_game_dir(LauncherState& state, const ClientRecord* record) {
  std::optional<std::filesystem::path> dir;
  if (record != nullptr) {
    std::lock_guard lock(state.clients_mutex);
    // Only the optional path is copied under the lock; the Result is built after it is released.
    dir = record->game_dir;
  }
  if (!dir) return fail(kNoGameDir);
  return *dir;
}

void remember_client_urls(LauncherState& state, base::Store& store, const std::string& client_key,
                          const std::optional<std::string>& client_url,
                          const std::optional<std::string>& configs_url) {
  remember_client_urls(state, store, new_or_known_client(state, client_key), client_url,
                       configs_url);
}

void remember_client_urls(LauncherState& state, base::Store& store, ClientRecord& record,
                          const std::optional<std::string>& client_url,
                          const std::optional<std::string>& configs_url) {
  bool changed = false;
  {
    std::lock_guard lock(state.clients_mutex);
    // Only an exactly empty string is skipped here, so a whitespace-only URL is stored.
    if (client_url && !client_url->empty()) {
      record.client_url = *client_url;
      changed = true;
    }
    if (configs_url && !configs_url->empty()) {
      record.configs_url = *configs_url;
      changed = true;
    }
  }
  // Saved after clients_mutex is released, keeping the rule that no state lock is held across a
  // store save.
  if (changed) save_persisted_clients(state, store);
}

std::shared_ptr<files::RunControl> client_control(LauncherState& state,
                                                  const std::string& client_key) {
  return client_control(state, find_client(state, client_key));
}

std::shared_ptr<files::RunControl> client_control(LauncherState& state,
                                                  const ClientRecord* record) {
  // The fresh block is not stored anywhere, so pause and cancel never reach it.
  if (record == nullptr) return std::make_shared<files::RunControl>();
  std::lock_guard lock(state.clients_mutex);
  // Returns a copy of the shared_ptr, so the caller keeps this block even after cancel_client_run
  // replaces the record's pointer.
  return record->control;
}

void set_client_phase(LauncherState& state, const std::string& client_key, ClientPhase phase,
                      std::optional<std::string> error) {
  // Creates the record for an unknown key; it has no folder, so its snapshot reads "no-dir" while
  // the phase is ready.
  set_client_phase(state, new_or_known_client(state, client_key), phase, std::move(error));
}

void set_client_phase(LauncherState& state, ClientRecord& record, ClientPhase phase,
                      std::optional<std::string> error) {
  std::lock_guard lock(state.clients_mutex);
  record.phase = phase;
  record.error = std::move(error);
}

void set_paused(LauncherState& state, const std::string& client_key, bool paused) {
  // The notifier's own lock is taken under clients_mutex, never the other way.
  with_client(state, client_key, [paused](const ClientRecord& record) {
    if (paused) {
      record.control->pause();
    } else {
      record.control->resume();
    }
  });
}

void cancel_client_run(ClientRecord& record) {
  // The running work still holds the old block and sees the cancel; the next client_control call
  // gets the fresh one.
  record.control->cancel();
  record.control = std::make_shared<files::RunControl>();
}

namespace {

// Sends to the run's own channel and to every call waiting for its lock.
class SharedProgressChannel final : public files::ProgressChannel {
 public:
  SharedProgressChannel(std::shared_ptr<ClientRunSlot> slot,
                        std::shared_ptr<files::ProgressChannel> own)
      : slot_(std::move(slot)), own_(std::move(own)) {}

  bool send(const files::ProgressMessage& message) override {
    {
      // Sends only queue the message for a page, so they may run under the
      // lock; it keeps a new waiter from seeing messages out of order.
      std::lock_guard lock(slot_->progress_mutex);
      slot_->last_message = message;
      // Waiters' send results are ignored, so one closed waiter does not stop delivery to the
      // others or to own.
      for (const auto& waiting : slot_->waiting) (void)waiting->send(message);
    }
    // Answers only the run's own channel's result, or false when there is none.
    return own_ ? own_->send(message) : false;
  }

 private:
  std::shared_ptr<ClientRunSlot> slot_;
  std::shared_ptr<files::ProgressChannel> own_;
};

}  // namespace

ClientRunLock::~ClientRunLock() {
  // Skips a moved-from lock (null slot) or one that does not own the mutex, so only the run that
  // held it clears the message.
  if (!slot_ || !lock_.owns_lock()) return;
  std::lock_guard lock(slot_->progress_mutex);
  slot_->last_message.reset();
}

std::shared_ptr<files::ProgressChannel> ClientRunLock::shared_progress(
    std::shared_ptr<files::ProgressChannel> own) const {
  return std::make_shared<SharedProgressChannel>(slot_, std::move(own));
}

std::optional<files::ProgressMessage> ClientRunLock::last_message() const {
  std::lock_guard lock(slot_->progress_mutex);
  return slot_->last_message;
}

ClientRunLock lock_client_run(LauncherState& state, const std::string& client_key,
                              std::shared_ptr<files::ProgressChannel> waiting) {
  std::shared_ptr<ClientRunSlot> slot;
  {
    std::lock_guard guard(state.run_locks_mutex);
    // operator[] inserts a null pointer for a new key, which is replaced by a fresh slot. The slot
    // is copied out so it stays alive after run_locks_mutex is released.
    auto& entry = state.run_locks[client_key];
    if (!entry) entry = std::make_shared<ClientRunSlot>();
    slot = entry;
  }
  // Tried first so an uncontended call registers no waiter and replays nothing.
  std::unique_lock lock(slot->run, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (waiting) {
      std::lock_guard progress(slot->progress_mutex);
      // Replay and registration happen under the same progress_mutex that
      // SharedProgressChannel::send takes. Each message of the holder therefore either becomes the
      // replayed last message or reaches the waiter after registration, never both and never
      // neither.
      if (slot->last_message) (void)waiting->send(*slot->last_message);
      slot->waiting.push_back(waiting);
    }
    // Blocks with no other lock held, as ClientRunSlot requires.
    lock.lock();
    if (waiting) {
      std::lock_guard progress(slot->progress_mutex);
      // Removed as soon as the lock is held, so the waiter gets nothing more from the run that
      // just ended.
      std::erase(slot->waiting, waiting);
    }
  }
  return ClientRunLock(std::move(slot), std::move(lock));
}

Result<ClientRun> start_client_run(LauncherState& state, const std::string& client_key,
                                   ClientRunLock lock,
                                   std::shared_ptr<files::ProgressChannel> channel,
                                   base::Clock& clock) {
  // The reporter is built first; on either failure below, the lock is destroyed on return, freeing
  // the run mutex and clearing the last message.
  auto reporter = files::new_progress_reporter(lock.shared_progress(std::move(channel)), clock);
  ClientRecord* const record = find_client(state, client_key);
  if (record == nullptr) return fail(kNoGameDir);
  TOLM_TRY(game_dir, client_game_dir(state, record));
  auto control = client_control(state, record);
  return ClientRun{.key = client_key,
                   .record = *record,
                   .lock = std::move(lock),
                   .game_dir = std::move(*game_dir),
                   .control = std::move(control),
                   .reporter = std::move(reporter)};
}

ClientSnapshot build_state_snapshot(LauncherState& state, const std::string& client_key) {
  ClientSnapshot snapshot;
  snapshot.client_key = client_key;
  with_client(state, client_key, [&snapshot](const ClientRecord& record) {
    // Phases other than ready and no-dir pass through. At rest the folder decides: kReady without
    // a folder reads kNoDir, and kNoDir with a folder reads kReady.
    const bool at_rest = record.phase == ClientPhase::kReady || record.phase == ClientPhase::kNoDir;
    snapshot.phase = !at_rest          ? record.phase
                     : record.game_dir ? ClientPhase::kReady
                                       : ClientPhase::kNoDir;
    if (record.game_dir) snapshot.game_dir = record.game_dir->string();
    snapshot.error = record.error;
    // paused is read with an atomic load.
    snapshot.paused = record.control->paused.load();
  });
  return snapshot;
}

base::Json state_snapshot_to_json(const ClientSnapshot& snapshot) {
  base::Json json = base::Json::object();
  json["clientKey"] = snapshot.client_key;
  json["phase"] = client_phase_text(snapshot.phase);
  // Absent values are written as JSON null, so every key is always present.
  json["gameDir"] = snapshot.game_dir ? base::Json(*snapshot.game_dir) : base::Json(nullptr);
  json["error"] = snapshot.error ? base::Json(*snapshot.error) : base::Json(nullptr);
  json["paused"] = snapshot.paused;
  return json;
}

}  // namespace tolm::launcher
