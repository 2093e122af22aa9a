// The Windows command-line splitter. An argument vector quoted by the usual
// rules and joined behind the client's path splits back into the same vector
// (the arguments are the input's parts between NUL bytes, as a command line
// cannot hold NUL); the program is never empty; and the client is started
// with the vector its command line stands for.
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "launcher/client_process.hpp"

using namespace tolm;
namespace fs = std::filesystem;

namespace {

// The quoting that the splitting rules undo: blanks and quotes inside quotes,
// backslashes doubled only where a quote follows them.
std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += argument[i];
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& argument : argv) out += fuzz::quoted(argument) + " ";
  return out;
}

// Records the argument vector of the start instead of starting anything.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  std::vector<std::string> argv;

  std::expected<std::unique_ptr<platform::ChildProcess>, platform::StartFailure> start(
      const fs::path&, const std::vector<std::string>& args, const fs::path&) override {
    argv = args;
    return std::unexpected(platform::StartFailure{1, "recorded"});
  }
  std::int64_t start_elevated(const fs::path&, const std::string&, const fs::path&) override {
    return 0;
  }
  Result<std::vector<platform::RunningProcess>> find_processes(std::string_view) override {
    return std::vector<platform::RunningProcess>{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto split = launcher::split_command_line(text);
  fuzz::require(!split.empty(), "a command line has a program");

  const std::string program = "C:\\Games\\Tolm Project\\TolmClient.exe";
  std::vector<std::string> argv{program};
  std::string line = quote_argument(program);
  for (std::string_view rest = text; !rest.empty();) {
    auto [argument, after] = fuzz::split_once(rest, '\0');
    argv.emplace_back(argument);
    line += ' ' + quote_argument(argument);
    if (argument.size() == rest.size()) break;
    rest = after;
  }
  const auto again = launcher::split_command_line(line);
  fuzz::require(!again.empty() && !again.front().empty(), "a split command line has a program",
                fuzz::quoted(line));
  fuzz::require(again == argv, "a quoted vector splits back into itself",
                fuzz::quoted(line) + "\n" + joined(again) + "\n" + joined(argv));

  // The client gets what its command line ("path" args) would give it.
  static const fs::path game_dir = [] {
    const fs::path& folder = fuzz::fresh_scratch_folder();
    fuzz::write_bytes(folder / "TolmClient.exe", "#!/bin/sh\n");
    return folder;
  }();
  const std::string args(text.substr(0, text.find('\0')));
  RecordingLauncher recorder;
  (void)launcher::start_client(game_dir, args, recorder);
  const std::string client = (game_dir / "TolmClient.exe").string();
  auto expected = launcher::split_command_line(quote_argument(client) + " " + args);
  if (base::trim_unicode(args).empty()) expected.resize(1);
  fuzz::require(recorder.argv == expected, "the client gets the vector of its command line",
                fuzz::quoted(args) + "\n" + joined(recorder.argv) + "\n" + joined(expected));
  return 0;
}
