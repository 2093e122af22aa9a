#pragma once
// Tolm.cfg, the game client's settings file: loaded over 35 defaults, edited by
// the settings commands, and patched with the game server and the video card
// before every start of the client. Lines are "key = value" in byte order of
// the keys, joined by LF.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "launcher/launcher_state.hpp"
#include "launcher/login_ticket.hpp"

namespace tolm::launcher {

struct GameConfig {
  std::filesystem::path path;
  std::map<std::string, std::string> values;  // std::string compares bytes
};

// The 35 keys with their defaults, in the order in which they are written.
const std::vector<std::pair<std::string_view, std::string_view>>& game_config_defaults();
// The 18 keys the page may change, in the order save_settings applies them.
const std::vector<std::string_view>& editable_setting_keys();

// Reads the file over the defaults; creates it holding the defaults when it is
// not a regular file. An existing file is never rewritten here.
Result<GameConfig> load_game_config(const std::filesystem::path& game_dir);
void set_game_config_value(GameConfig& config, std::string key, std::string value);
std::vector<std::string> format_config_lines(const GameConfig& config);
// Replaces the file atomically. A key or value holding CR or LF is refused
// (the format has no escaping, so it would read back as lines of its own).
Status save_game_config(const GameConfig& config);

struct SettingsPayload {
  std::string game_dir;
  std::map<std::string, std::string> values;
};

// Bodies of launcher_get_settings and launcher_save_settings.
Result<SettingsPayload> get_settings(LauncherState& state, const std::string& client_key);
// {"gameDir":…,"values":{…}}
base::Json settings_payload_json(const SettingsPayload& payload);
Status save_settings(LauncherState& state, const std::string& client_key,
                     const std::map<std::string, std::string>& values);

// One video controller as the system reports it.
struct VideocardRow {
  std::string name;
  std::optional<std::string> status;
  std::optional<std::uint16_t> availability;  // 3: running at full power
};

// Where the controllers come from; an error is a display text for the log.
class VideocardSource {
 public:
  virtual ~VideocardSource() = default;
  virtual Result<std::vector<VideocardRow>> video_controllers() = 0;
};

// This machine's controllers (from the device source; a controller the system
// lists counts as running).
VideocardSource& system_videocard_source();

std::string default_videocard();  // "UNKNOWN"
std::string replace_byte(std::string text, char from, char to);
// The controller to name in the file, logging each row looked at.
std::string choose_videocard(VideocardSource& source);

// Writes channelserverip, channelserverport and videocard in one write.
Status patch_game_config(const std::filesystem::path& game_dir, const StartArg& ticket,
                         VideocardSource& source = system_videocard_source());

}  // namespace tolm::launcher
