#include "launcher/persisted_clients.hpp"

#include "base/utf8.hpp"
#include "launcher/game_folder.hpp"

namespace tolm::launcher {

namespace {

// A text field that may be a string, null or missing.
Result<std::optional<std::string>> optional_text(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fail("{}: ожидалась строка или null", key);
  return it->get<std::string>();
}

Result<PersistedClient> read_persisted_client(const base::Json& value) {
  if (!value.is_object()) return fail("ожидался объект");
  PersistedClient client;
  TOLM_TRY(game_dir, optional_text(value, "game_dir"));
  TOLM_TRY(client_url, optional_text(value, "client_url"));
  TOLM_TRY(configs_url, optional_text(value, "configs_url"));
  client.game_dir = std::move(*game_dir);
  client.client_url = std::move(*client_url);
  client.configs_url = std::move(*configs_url);
  if (auto it = value.find("needs_config_repatch"); it != value.end()) {
    if (!it->is_boolean()) return fail("needs_config_repatch: ожидалось логическое значение");
    client.needs_config_repatch = it->get<bool>();
  }
  return client;
}

base::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

}  // namespace

Result<Persisted> read_persisted(const base::Json& value) {
  if (!value.is_object()) return fail("ожидался объект");
  Persisted persisted;
  auto it = value.find("clients");
  if (it == value.end()) return persisted;
  if (!it->is_object()) return fail("clients: ожидался объект");
  for (const auto& [key, entry] : it->items()) {
    auto client = read_persisted_client(entry);
    if (!client) return fail("clients.{}: {}", key, client.error());
    persisted.clients.insert_or_assign(key, std::move(*client));
  }
  return persisted;
}

base::Json persisted_to_json(const Persisted& persisted) {
  base::Json clients = base::Json::object();
  for (const auto& [key, client] : persisted.clients) {
    base::Json entry = base::Json::object();
    entry["game_dir"] = optional_text_json(client.game_dir);
    entry["client_url"] = optional_text_json(client.client_url);
    entry["configs_url"] = optional_text_json(client.configs_url);
    entry["needs_config_repatch"] = client.needs_config_repatch;
    clients[key] = std::move(entry);
  }
  base::Json json = base::Json::object();
  json["clients"] = std::move(clients);
  return json;
}

void load_persisted_clients(LauncherState& state, const base::Json& value) {
  auto persisted = read_persisted(value);
  if (!persisted) return;  // unreadable: nothing restored, overwritten at the next save
  std::lock_guard lock(state.clients_mutex);
  for (auto& [key, stored] : persisted->clients) {
    if (!stored.game_dir) continue;
    if (state.clients.contains(key)) continue;
    ClientRecord record;
    record.game_dir = std::filesystem::path(*stored.game_dir);
    record.client_url = std::move(stored.client_url);
    record.configs_url = std::move(stored.configs_url);
    record.needs_config_repatch = stored.needs_config_repatch;
    state.clients.emplace(key, std::move(record));
  }
}

void save_persisted_clients(LauncherState& state, base::Store& store) {
  // One lock from the copy to the store update: two saves racing each other
  // cannot put the older copy in the store last. The store's own save writes
  // the content as of its start, after any save before it, so the file gets
  // the newest copy too; the file write itself runs outside this lock.
  {
    std::lock_guard persist_lock(state.persist_mutex);
    Persisted persisted;
    {
      std::lock_guard lock(state.clients_mutex);
      for (const auto& [key, record] : state.clients) {
        if (!record.game_dir) continue;
        persisted.clients.emplace(
            key, PersistedClient{record.game_dir->string(), record.client_url, record.configs_url,
                                 record.needs_config_repatch});
      }
    }
    store.set(kClientsStoreKey, persisted_to_json(persisted));
  }
  (void)store.save();  // a failed save is dropped; the value stays set in the store
}

std::optional<std::string> read_pending_game_dir(const base::Store& store) {
  auto value = store.get(kPendingGameDirStoreKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void set_pending_game_dir(LauncherState& state, const std::optional<std::string>& dir) {
  if (!dir) return;
  if (base::trim_unicode(*dir).empty()) return;
  std::filesystem::path path(*dir);
  if (!is_game_dir(path)) return;
  std::lock_guard lock(state.pending_game_dir_mutex);
  state.pending_game_dir = std::move(path);
}

}  // namespace tolm::launcher
