#pragma once
// The launcher's state: one record per game client keyed by the page's
// clientKey, the game folder waiting to be claimed, the phase model and the
// snapshot with which most launcher commands answer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/store.hpp"
#include "files/progress.hpp"
#include "files/run_control.hpp"
#include "launcher/identity.hpp"

namespace tolm::launcher {

// The phase as the page sees it. A record holds kChecking (a file check, or a
// play from its configuration step until the client runs), kPlaying or kError
// while that lasts, and kReady at rest, which reads as kNoDir while the record
// has no folder. The page knows these five; what a play does meanwhile it
// learns from the progress texts.
enum class ClientPhase : std::uint8_t { kNoDir, kReady, kChecking, kPlaying, kError };

// "no-dir", "ready", "checking", "playing", "error".
const char* client_phase_text(ClientPhase phase);

// What the launcher knows of one game client during a run.
struct ClientRecord {
  std::optional<std::filesystem::path> game_dir;
  std::optional<std::string> client_url;
  std::optional<std::string> configs_url;
  std::optional<std::string> error;
  std::shared_ptr<files::RunControl> control = std::make_shared<files::RunControl>();
  std::uint32_t running_count = 0;
  bool needs_config_repatch = false;
  ClientPhase phase = ClientPhase::kReady;
};

struct ClientRunSlot;

// Each field behind its own lock; no operation holds two of them at once and
// none is held across a wait, a file operation, a request or a store save.
// Records are added and never removed during a run. Keys are the page's texts
// exactly (no trimming, no case folding).
struct LauncherState {
  std::mutex identity_mutex;
  std::optional<InstallationIdentity> identity_slot;  // guarded by identity_mutex

  std::mutex clients_mutex;
  std::map<std::string, ClientRecord> clients;  // guarded by clients_mutex

  std::mutex pending_game_dir_mutex;
  std::optional<std::filesystem::path> pending_game_dir;  // guarded by pending_game_dir_mutex

  // Orders writers of the persisted records (see save_persisted_clients).
  std::mutex persist_mutex;

  // One run slot per client key (see lock_client_run); entries are never removed.
  std::mutex run_locks_mutex;
  std::map<std::string, std::shared_ptr<ClientRunSlot>> run_locks;  // guarded by run_locks_mutex
};

struct ClientSnapshot {
  std::string client_key;
  ClientPhase phase = ClientPhase::kNoDir;
  std::optional<std::string> game_dir;
  std::optional<std::string> error;
  bool paused = false;
};

// The get-or-create; the caller holds clients_mutex.
ClientRecord& client_entry_or_default(std::map<std::string, ClientRecord>& clients,
                                      const std::string& client_key);

// Runs `change` on the client's record under clients_mutex and answers what it
// returns (true for nothing); none, without running it, for an unknown key.
template <class F>
auto with_client(LauncherState& state, const std::string& client_key, F&& change) {
  using R = std::invoke_result_t<F, ClientRecord&>;
  using Answer = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  std::lock_guard lock(state.clients_mutex);
  const auto it = state.clients.find(client_key);
  if (it == state.clients.end()) return Answer();
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(change)(it->second);
    return true;
  } else {
    return Answer(std::forward<F>(change)(it->second));
  }
}

// The same on a record looked up before (see find_client).
template <class F>
decltype(auto) with_record(LauncherState& state, ClientRecord& record, F&& change) {
  std::lock_guard lock(state.clients_mutex);
  return std::forward<F>(change)(record);
}

// The same on a record made for an unknown key.
template <class F>
decltype(auto) with_new_or_known_client(LauncherState& state, const std::string& client_key,
                                        F&& change) {
  std::lock_guard lock(state.clients_mutex);
  return std::forward<F>(change)(client_entry_or_default(state.clients, client_key));
}

// The client's record, for a caller that goes back to it step after step and
// so looks it up once; none (null) for an unknown key. Records are never
// removed during a run, so it stays where it is. The overloads below that take
// it lock clients_mutex for each use, as those that take the key do.
ClientRecord* find_client(LauncherState& state, const std::string& client_key);

// The page's client URL when it gives one that is not blank, else the one the
// record keeps (none for an unknown key).
std::optional<std::string> client_url_or_stored(LauncherState& state, const std::string& client_key,
                                                const std::optional<std::string>& given);
std::optional<std::string> client_url_or_stored(LauncherState& state, const ClientRecord* record,
                                                const std::optional<std::string>& given);

// The folder, or "Папка с игрой не выбрана" for an unknown key (a null
// record) or a record without one.
Result<std::filesystem::path> client_game_dir(LauncherState& state, const std::string& client_key);
Result<std::filesystem::path> client_game_dir(LauncherState& state, const ClientRecord* record);

// A given non-empty URL replaces the stored one, untrimmed; absent or empty
// values leave the field alone. Saves the records when anything changed.
void remember_client_urls(LauncherState& state, base::Store& store, const std::string& client_key,
                          const std::optional<std::string>& client_url,
                          const std::optional<std::string>& configs_url);
void remember_client_urls(LauncherState& state, base::Store& store, ClientRecord& record,
                          const std::optional<std::string>& client_url,
                          const std::optional<std::string>& configs_url);

// The record's current block; for an unknown key a fresh block that nothing
// refers to, so pause and cancel cannot reach it.
std::shared_ptr<files::RunControl> client_control(LauncherState& state,
                                                  const std::string& client_key);
std::shared_ptr<files::RunControl> client_control(LauncherState& state, const ClientRecord* record);

// Sets the record's phase and replaces the error text (none clears it).
void set_client_phase(LauncherState& state, const std::string& client_key, ClientPhase phase,
                      std::optional<std::string> error);
void set_client_phase(LauncherState& state, ClientRecord& record, ClientPhase phase,
                      std::optional<std::string> error);

// Pauses or resumes the client's current block. An unknown key is left without
// a record.
void set_paused(LauncherState& state, const std::string& client_key, bool paused);

// Cancels the work holding the record's block and gives the record a fresh
// one for its next run. The caller holds clients_mutex.
void cancel_client_run(ClientRecord& record);

// One client's run lock, and the progress of the run that holds it, which the
// calls waiting for the lock see as well.
struct ClientRunSlot {
  // Held for the whole of a file check or a play of one client, so that two of
  // them never work on the same game folder at once: the second waits until the
  // first ends. The one lock that is held across waits and file work; the
  // state's other locks may be taken while it is held, never the other way round.
  std::mutex run;
  std::mutex progress_mutex;
  std::vector<std::shared_ptr<files::ProgressChannel>> waiting;  // guarded by progress_mutex
  std::optional<files::ProgressMessage> last_message;            // guarded by progress_mutex
};

class ClientRunLock {
 public:
  ClientRunLock(std::shared_ptr<ClientRunSlot> slot, std::unique_lock<std::mutex> lock)
      : slot_(std::move(slot)), lock_(std::move(lock)) {}
  ClientRunLock(ClientRunLock&&) = default;
  ClientRunLock& operator=(ClientRunLock&&) = delete;
  // Forgets the run's last progress message, so that a later waiter is not
  // shown the state of a run that has ended.
  ~ClientRunLock();

  // A channel that sends to `own` and hands each message to the calls waiting
  // for this lock, then and later.
  std::shared_ptr<files::ProgressChannel> shared_progress(
      std::shared_ptr<files::ProgressChannel> own) const;
  // What the run's page shows now: its last message, if any.
  std::optional<files::ProgressMessage> last_message() const;

 private:
  std::shared_ptr<ClientRunSlot> slot_;
  std::unique_lock<std::mutex> lock_;
};

// Waits for the client's run lock. While it waits, `waiting` (when given)
// receives the progress of the run that holds the lock: its last message at
// once, then every message it sends until it ends.
[[nodiscard]] ClientRunLock lock_client_run(
    LauncherState& state, const std::string& client_key,
    std::shared_ptr<files::ProgressChannel> waiting = nullptr);

// One file check or play of a client once its run lock is held: what it works
// on, read from the state once under that lock so that every step sees the
// same folder and the same pause and cancel block.
struct ClientRun {
  std::string key;
  // Records are never removed during a run, so it outlives the run.
  ClientRecord& record;
  ClientRunLock lock;
  std::filesystem::path game_dir;
  std::shared_ptr<files::RunControl> control;
  // Sends to the caller's channel and to the calls waiting for the lock.
  files::ProgressReporter reporter;
};

// Reads the folder, then the block. An unknown client or one without a folder
// gets "Папка с игрой не выбрана" and its lock is let go.
[[nodiscard]] Result<ClientRun> start_client_run(LauncherState& state,
                                                 const std::string& client_key, ClientRunLock lock,
                                                 std::shared_ptr<files::ProgressChannel> channel,
                                                 base::Clock& clock);

// Reads one record under one lock; an unknown key reads as "no-dir" and no
// record is created.
ClientSnapshot build_state_snapshot(LauncherState& state, const std::string& client_key);

// {"clientKey":…,"phase":…,"gameDir":…,"error":…,"paused":…}
base::Json state_snapshot_to_json(const ClientSnapshot& snapshot);

}  // namespace tolm::launcher
