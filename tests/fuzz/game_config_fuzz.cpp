// Tolm.cfg: a file that reads, saved and read again, gives the same settings,
// and a save writes nothing but "key = value" lines.
#include <algorithm>

#include "fuzz_support.hpp"
#include "launcher/client_config_file.hpp"

using namespace tolm;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& game_dir = fuzz::fresh_scratch_folder();
  fuzz::write_bytes(game_dir / "Tolm.cfg", fuzz::as_text(data, size));
  const auto config = launcher::load_game_config(game_dir);
  if (!config) return 0;
  fuzz::require(config->values.size() >= launcher::game_config_defaults().size(),
                "every default key is there");

  const auto saved = launcher::save_game_config(*config);
  if (!saved) return 0;  // a key or value with a line break is refused
  const std::string text = fuzz::read_bytes(game_dir / "Tolm.cfg");
  std::size_t lines = 0;
  for (std::size_t start = 0; start <= text.size(); ++lines) {
    const auto end = std::min(text.find('\n', start), text.size());
    fuzz::require(text.substr(start, end - start).find(" = ") != std::string::npos,
                  "every saved line is a setting", fuzz::quoted(text));
    start = end + 1;
  }
  fuzz::require(lines == config->values.size(), "one line per setting", fuzz::quoted(text));

  const auto again = launcher::load_game_config(game_dir);
  fuzz::require(again.has_value(), "a saved file reads again", again ? "" : again.error());
  fuzz::require(again->values == config->values, "a saved file reads as the same settings",
                fuzz::quoted(text));
  return 0;
}
