/*
 * Reads, edits and writes a game folder's Tolm.cfg and chooses the video card name written into
 * it. A load starts from the defaults, overlays the file's "key = value" lines, and creates the
 * file when it does not exist as a regular file. Every public reader and writer takes the same
 * process-wide mutex and then calls the *_unlocked helpers, so a settings save and a start patch
 * run one whole load-change-save each. choose_videocard takes the first controller whose row
 * reports OK with availability 3, else the first named one, else "UNKNOWN".
 */
#include "launcher/client_config_file.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/device_sources.hpp"

namespace tolm::launcher {
namespace {

constexpr const char* kFileName = "Tolm.cfg";

// Every read-change-write of a Tolm.cfg goes through this lock, so a settings
// save and the play flow's patch never overwrite each other's change.
std::mutex& config_mutex() {
  // The static local is built once in a thread-safe way. std::mutex is not recursive, so code
  // already holding it must call the *_unlocked helpers and not the locking entry points.
  static std::mutex mutex;
  return mutex;
}

using base::is_file;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// The caller must hold config_mutex().
Status save_unlocked(const GameConfig& config) {
  // Every entry is checked before anything is written, so a refused config leaves the file as it
  // was. The key is shown JSON-quoted so its line break is visible in the text.
  for (const auto& [key, value] : config.values) {
    if (has_line_break(key)) {
      return std::unexpected(
          fmt::format("Не удалось сохранить Tolm.cfg: ключ {} содержит перевод строки",
                      base::dump_json(base::Json(key))));
    }
    if (has_line_break(value)) {
      return std::unexpected(fmt::format(
          "Не удалось сохранить Tolm.cfg: значение ключа {} содержит перевод строки", key));
    }
  }
  std::string text;
  // Lines are joined by LF with no break after the last one.
  for (const auto& line : format_config_lines(config)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (auto written = base::write_file_atomic(config.path, text); !written) {
    return std::unexpected(fmt::format("Не удалось сохранить Tolm.cfg: {}", written.error()));
  }
  return {};
}

// Lines end at LF, CR LF or a lone CR, so that nothing read from the file
// holds a line break: a value from the file never keeps a save from writing.
void parse_into(std::string_view text, GameConfig& config) {
  std::size_t start = 0;
  // Using `<=` lets an empty text, or a text ending in a break, still run one pass over the empty
  // final line.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Lines without '=' are skipped. The split is at the first '=', so "a=b=c" gives key "a" and
    // value "b=c".
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      const auto key = base::trim_unicode(line.substr(0, eq));
      const auto value = base::trim_unicode(line.substr(eq + 1));
      // A later line for the same key overrides an earlier one and the default, and keys that are
      // not among the defaults are kept too.
      if (!key.empty()) config.values.insert_or_assign(std::string(key), std::string(value));
    }
    if (last) break;
    // For example, in "a=1\r\nb=2" the CR at 3 is followed by LF, so the next line starts at 5; a
    // lone CR or LF skips one.
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
}

Result<GameConfig> load_unlocked(const std::filesystem::path& game_dir) {
  GameConfig config;
  config.path = game_dir / kFileName;
  // The defaults go in first, so a key missing from the file still has a value.
  for (const auto& [key, value] : game_config_defaults()) {
    config.values.emplace(std::string(key), std::string(value));
  }
  if (is_file(config.path)) {
    auto text = base::read_file(config.path);
    if (!text)
      return std::unexpected(fmt::format("Не удалось прочитать Tolm.cfg: {}", text.error()));
    // A file that is not valid UTF-8 is refused whole rather than partly parsed.
    if (!base::is_valid_utf8(*text)) {
      return std::unexpected(
          fmt::format("Не удалось прочитать Tolm.cfg: {}: текст не в UTF-8", config.path.string()));
    }
    parse_into(*text, config);
  }
  // Only an absent file is written here, and it holds the defaults; an existing file is read and
  // never rewritten.
  if (!is_file(config.path)) {
    TOLM_CHECK(save_unlocked(config));
  }
  return config;
}

std::string optional_text(const std::optional<std::string>& value) {
  // The log shows "-" for an absent field and a JSON-quoted text otherwise.
  return value ? base::dump_json(base::Json(*value)) : std::string("-");
}

std::string optional_number(const std::optional<std::uint16_t>& value) {
  return value ? std::to_string(*value) : std::string("-");
}

bool is_ok_status(const std::optional<std::string>& status) {
  // Exactly two characters, "OK" in any letter case; "OK " or an absent status fail.
  if (!status || status->size() != 2) return false;
  return ((*status)[0] == 'O' || (*status)[0] == 'o') &&
         ((*status)[1] == 'K' || (*status)[1] == 'k');
}

// One connect and one listing per call. A row without a name fails the whole listing, which makes
// choose_videocard fall back to "UNKNOWN".
class SystemVideocardSource final : public VideocardSource {
 public:
  Result<std::vector<VideocardRow>> video_controllers() override {
    auto& source = platform::system_device_source();
    TOLM_CHECK(source.connect());
    TOLM_TRY(rows, source.video_controllers());
    std::vector<VideocardRow> out;
    for (const auto& row : *rows) {
      if (!row.name) return std::unexpected(std::string("Name отсутствует"));
      // The system lists controllers that have a driver bound: running.
      out.push_back(VideocardRow{*row.name, std::string("OK"), 3});
    }
    return out;
  }
};

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& game_config_defaults() {
  static const std::vector<std::pair<std::string_view, std::string_view>> defaults = {
      {"audio", "1"},
      {"bit", "32"},
      {"cdnserverip", "127.0.0.1:3000"},
      {"cdnserverport", "7777"},
      {"channelserverip", "127.0.0.1"},
      {"channelserverport", "12003"},
      {"character", "0"},
      {"glarerender", "0"},
      {"gpuskinning", "0"},
      {"grassrenderrange", "0"},
      {"height", "768"},
      {"heightfield", "0"},
      {"id", "Rainbow"},
      {"lakewater", "0"},
      {"object", "0"},
      {"objectload", "1"},
      {"ocean", "1"},
      {"secsysparam", "TolmKRTest.ini"},
      {"sectorrendersize", "3"},
      {"sehserverip1", "127.0.0.1:3000"},
      {"sehserverip2", "127.0.0.1:3000"},
      {"service", "1"},
      {"shaderversion", "2"},
      {"shadowmap", "0"},
      {"sky", "0"},
      {"supportshader", "3"},
      {"texture", "0"},
      {"tree", "0"},
      {"treenormalmap", "0"},
      {"videocard", "UNKNOWN"},
      {"volumecloud", "0"},
      {"vsync", "0"},
      {"waterreflection", "0"},
      {"width", "1024"},
      {"windowmode", "1"},
  };
  return defaults;
}

const std::vector<std::string_view>& editable_setting_keys() {
  // Only these 18 keys are taken from the page's values; any other key it sends is ignored.
  static const std::vector<std::string_view> keys = {
      "width",      "height",      "bit",         "texture",       "audio",
      "ocean",      "heightfield", "object",      "sky",           "character",
      "tree",       "shadowmap",   "glarerender", "treenormalmap", "waterreflection",
      "windowmode", "vsync",       "gpuskinning"};
  return keys;
}

Result<GameConfig> load_game_config(const std::filesystem::path& game_dir) {
  std::lock_guard lock(config_mutex());
  return load_unlocked(game_dir);
}

void set_game_config_value(GameConfig& config, std::string key, std::string value) {
  config.values.insert_or_assign(std::move(key), std::move(value));
}

// Output follows the map's byte order of keys. Reading trims around '=', so "key = value" reads
// back as the same pair, although a value's own leading or trailing blanks are lost.
std::vector<std::string> format_config_lines(const GameConfig& config) {
  std::vector<std::string> lines;
  lines.reserve(config.values.size());
  for (const auto& [key, value] : config.values)
    lines.push_back(fmt::format("{} = {}", key, value));
  return lines;
}

Status save_game_config(const GameConfig& config) {
  std::lock_guard lock(config_mutex());
  return save_unlocked(config);
}

Result<SettingsPayload> get_settings(LauncherState& state, const std::string& client_key) {
  // The folder is looked up first, and a client with no folder gets that error. Loading may create
  // the file with its defaults.
  TOLM_TRY(dir, client_game_dir(state, client_key));
  TOLM_TRY(config, load_game_config(*dir));
  base::log_info("get_settings: client_key={}", client_key);
  return SettingsPayload{dir->string(), config->values};
}

base::Json settings_payload_json(const SettingsPayload& payload) {
  base::Json values = base::Json::object();
  for (const auto& [key, value] : payload.values) values[key] = value;
  base::Json out = base::Json::object();
  out["gameDir"] = payload.game_dir;
  out["values"] = std::move(values);
  return out;
}

Status save_settings(LauncherState& state, const std::string& client_key,
                     const std::map<std::string, std::string>& values) {
  // The folder is looked up before the lock is taken. Load, apply and save then happen under one
  // hold, so a patch made at the same time is not lost.
  TOLM_TRY(dir, client_game_dir(state, client_key));
  std::lock_guard lock(config_mutex());
  TOLM_TRY(config, load_unlocked(*dir));
  for (const auto key : editable_setting_keys()) {
    if (const auto it = values.find(std::string(key)); it != values.end()) {
      set_game_config_value(*config, it->first, it->second);
    }
  }
  TOLM_CHECK(save_unlocked(*config));
  // The count logged is of all values sent, including keys that were ignored.
  base::log_info("save_settings: client_key={}, {} ключей", client_key, values.size());
  return {};
}

std::string default_videocard() {
  return "UNKNOWN";
}

std::string replace_byte(std::string text, char from, char to) {
  for (auto& c : text) {
    if (c == from) c = to;
  }
  return text;
}

std::string choose_videocard(VideocardSource& source) {
  auto rows = source.video_controllers();
  if (!rows) {
    base::log_error("videocard: запрос /sys/class/drm + libpci failed: {}", rows.error());
    return default_videocard();
  }
  base::log_info("videocard: /sys/class/drm + libpci: {} записей", rows->size());
  const VideocardRow* fallback = nullptr;
  const VideocardRow* chosen = nullptr;
  for (const auto& row : *rows) {
    // Rows with an empty name are not considered at all, not even as the fallback.
    if (row.name.empty()) continue;
    if (!fallback) fallback = &row;
    const bool good = is_ok_status(row.status) && row.availability == std::uint16_t{3};
    base::log_info("videocard: '{}' status={} availability={}{}", row.name,
                   optional_text(row.status), optional_number(row.availability),
                   good ? " ← выбрана" : "");
    // The first good row wins and stops the loop, so later rows are neither logged nor considered.
    if (good) {
      chosen = &row;
      break;
    }
  }
  const VideocardRow* pick = chosen ? chosen : fallback;
  if (!pick) return default_videocard();
  // Only spaces change: "Radeon RX 580" is written as "Radeon_RX_580".
  return replace_byte(pick->name, ' ', '_');
}

VideocardSource& system_videocard_source() {
  static SystemVideocardSource source;
  return source;
}

Status patch_game_config(const std::filesystem::path& game_dir, const StartArg& ticket,
                         VideocardSource& source) {
  // The three keys are set on the freshly loaded file under one lock, so every other setting in it
  // is kept; the port is written as decimal text.
  std::lock_guard lock(config_mutex());
  TOLM_TRY(config, load_unlocked(game_dir));
  set_game_config_value(*config, "channelserverip", ticket.server_ip);
  set_game_config_value(*config, "channelserverport", std::to_string(ticket.server_port));
  set_game_config_value(*config, "videocard", choose_videocard(source));
  return save_unlocked(*config);
}

}  // namespace tolm::launcher
