/*
 * Manages one autostart entry as a desktop-entry file in the user's config folder: the entry
 * reports, writes or removes that file for a fixed name and argument list. Writing uses
 * autostart_file_text. It builds the Exec line by quoting each argument with quote_argument, then
 * escaping the whole joined line with escape_string_value, in that order. Reading looks only at
 * the main group, through switched_off, so the entry counts as enabled while the file exists and
 * neither switch-off key is set.
 */
#include "platform/autostart_entry.hpp"

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace tolm::platform {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Quoting rule of Exec: the whole argument in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash inside them.
std::string quote_argument(std::string_view argument) {
  // An argument with no reserved character stays bare, such as /usr/bin/tolm. An empty argument
  // falls through and is written as a pair of quotes, so it still counts as an argument.
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  for (const char c : argument) {
    // Inside the quotes only these four characters are escaped: $HOME becomes "\$HOME", and
    // /opt/my app becomes "/opt/my app" with its space left as it is.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Escape rule of string values, applied over the quoting; "%" is doubled so
// that no field code appears.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      // Backslashes added by quoting are doubled again here, so the quoted "\$HOME" is written as
      // "\\$HOME" in the file.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the main group of the file switches the entry off.
bool switched_off(std::string_view text) {
  // Each group header turns in_main_group on or off, so keys in any other group, and lines before
  // the first header, are ignored.
  bool in_main_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(line.substr(0, equals));
    const std::string_view value = trim_blanks(line.substr(equals + 1));
    // Values must match exactly: Hidden=True, or a missing key, leaves the entry switched on.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

class XdgAutostartEntry final : public AutostartEntry {
 public:
  XdgAutostartEntry(std::filesystem::path file, std::string name, std::vector<std::string> argv)
      : file_(std::move(file)), name_(std::move(name)), argv_(std::move(argv)) {}

  Result<bool> is_enabled() override {
    std::error_code error;
    // A missing file means disabled; only a failure to check whether it exists is an error.
    if (!std::filesystem::exists(file_, error)) {
      if (error) return fail("{}: {}", file_.string(), base::system_error_text(error));
      return false;
    }
    TOLM_TRY(text, base::read_file(file_));
    return !switched_off(*text);
  }

  Status enable() override {
    // Every argument is checked before the folder or file is touched, so a non-UTF-8 argument
    // changes nothing on disk.
    for (const auto& argument : argv_) {
      if (!base::is_valid_utf8(argument)) {
        return fail("путь к программе не в UTF-8: {}", base::to_valid_utf8(argument));
      }
    }
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return fail("{}: {}", file_.parent_path().string(), base::system_error_text(error));
    return base::write_file_atomic(file_, autostart_file_text(name_, argv_));
  }

  Status disable() override {
    std::error_code error;
    // Removing a file that is already gone sets no error, so disabling twice succeeds.
    std::filesystem::remove(file_, error);
    if (error) return fail("{}: {}", file_.string(), base::system_error_text(error));
    return {};
  }

 private:
  std::filesystem::path file_;
  std::string name_;
  std::vector<std::string> argv_;
};

}  // namespace

std::filesystem::path autostart_file_path(std::string_view identifier) {
  return base::xdg_config_home() / "autostart" / (std::string(identifier) + ".desktop");
}

std::string desktop_entry_exec(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += quote_argument(argument);
  }
  // argv {"/usr/bin/tolm", "--min"} comes out as /usr/bin/tolm --min, unchanged by either step.
  return escape_string_value(line);
}

std::string autostart_file_text(std::string_view name, const std::vector<std::string>& argv) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  for (const char c : name) {
    // The name gets only two escapes: a doubled backslash, and a line feed written as \n so the
    // name does not break onto a new line.
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  text += "\nExec=";
  text += desktop_entry_exec(argv);
  // A freshly written file sets the GNOME key to true, so switched_off reads it as enabled.
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::unique_ptr<AutostartEntry> make_xdg_autostart_entry(std::filesystem::path file,
                                                         std::string name,
                                                         std::vector<std::string> argv) {
  return std::make_unique<XdgAutostartEntry>(std::move(file), std::move(name), std::move(argv));
}

}  // namespace tolm::platform
