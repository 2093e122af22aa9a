#pragma once
// What the launcher keeps of each client across restarts (store key "clients")
// and the game folder left by the import of the previous launcher's data
// (store key "pendingGameDir").
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/store.hpp"
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

inline constexpr const char* kClientsStoreKey = "clients";
inline constexpr const char* kPendingGameDirStoreKey = "pendingGameDir";

struct PersistedClient {
  std::optional<std::string> game_dir;
  std::optional<std::string> client_url;
  std::optional<std::string> configs_url;
  bool needs_config_repatch = false;
};

struct Persisted {
  std::map<std::string, PersistedClient> clients;
};

// All or nothing: a value of the wrong JSON type anywhere makes the whole value
// unreadable. A missing "clients" means none; texts may be null or missing;
// unknown keys are ignored.
Result<Persisted> read_persisted(const base::Json& value);

// Every client with all four keys, in the order game_dir, client_url,
// configs_url, needs_config_repatch.
base::Json persisted_to_json(const Persisted& persisted);

// Restores the records that have a folder and whose key has no record yet.
// An unreadable value restores nothing.
void load_persisted_clients(LauncherState& state, const base::Json& value);

// Writes every record that has a folder under "clients" and saves the store; a
// failed save is dropped. Callers must not hold clients_mutex.
void save_persisted_clients(LauncherState& state, base::Store& store);

// The stored "pendingGameDir" text; a value of another JSON type is ignored.
std::optional<std::string> read_pending_game_dir(const base::Store& store);

// Keeps the folder as pending when it is a game folder; absent or blank texts
// are ignored.
void set_pending_game_dir(LauncherState& state, const std::optional<std::string>& dir);

}  // namespace tolm::launcher
