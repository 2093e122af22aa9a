// The game folder commands: the acceptance rules in their order, folders the
// store could not give back or the launcher could not write, the pending
// folder, pause, and the refusal while a game runs.
#include "launcher/client_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "support/recording_channel.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

// Each test gets its own log and store in a temporary folder; the ASSERT in SetUp stops the test
// when the store cannot be opened.
class ClientCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    auto store = base::Store::open(dir_ / "launcher.json");
    ASSERT_TRUE(store);
    store_ = *store;
  }
  // Creates the folder, and each listed file with its parent folders and the content "x"; returns
  // the folder's path.
  fs::path folder(const std::string& name, std::vector<std::string> files) {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir);
    for (const auto& file : files) {
      fs::create_directories((dir / file).parent_path());
      test::write_file(dir / file, "x");
    }
    return dir;
  }

  test::TempDir dir_;
  std::shared_ptr<base::Store> store_;
  LauncherState state_;
  int scans_ = 0;
};

// Each case gives the files present, the URL passed, the fake scan's answer, the refusal expected,
// and how many times the scan must run.
TEST_F(ClientCommandsTest, AcceptanceRules) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::optional<std::string> url;
    Result<bool> scan;
    std::optional<std::string> refusal;
    int scans;
  };
  const std::string not_game = kFolderNotGameText;
  // These folders are accepted without any scan: an empty one, one with gui/gui.rfs and
  // etc/etc.rfs, one with only the cfg file, and one with .gver. A junk folder with no http URL is
  // refused without a scan. With an http URL the scan decides, and a scan that fails lets the
  // folder through.
  const std::vector<Case> cases = {
      {"empty", {}, "http://h", true, std::nullopt, 0},
      {"game", {"gui/gui.rfs", "etc/etc.rfs", "z"}, "http://h", false, std::nullopt, 0},
      {"cfg-only", {"Tolm.cfg"}, std::nullopt, true, std::nullopt, 0},
      {"junk", {"z"}, std::nullopt, true, not_game, 0},
      {"junk-ftp", {"z"}, "ftp://h", true, not_game, 0},
      {"manifest-no", {"TolmClient.exe"}, "http://h", false, not_game, 1},
      {"manifest-yes", {"z"}, " http://h ", true, std::nullopt, 1},
      {"manifest-down",
       {"TolmClient.exe"},
       "http://h",
       std::unexpected(std::string("нет")),
       std::nullopt,
       1},
      {"gver", {".gver"}, "http://h", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder(c.name, c.files);
    int scans = 0;
    const FolderScan scan = [&](const fs::path&, std::string_view url) {
      ++scans;
      EXPECT_EQ(url, "http://h");
      return c.scan;
    };
    auto accepted = accept_game_dir(dir, c.url, scan);
    // A success maps to no refusal so both sides compare as optionals.
    EXPECT_EQ(accepted ? std::nullopt : std::optional<std::string>(accepted.error()), c.refusal)
        << c.name;
    EXPECT_EQ(scans, c.scans) << c.name;
  }
  // A missing path and a regular file get the same refusal; the empty scan is never reached, since
  // calling it would throw.
  EXPECT_EQ(accept_game_dir(dir_ / "missing", std::nullopt, {}).error(), kFolderMissingText);
  EXPECT_EQ(accept_game_dir(folder("f", {"file"}) / "file", std::nullopt, {}).error(),
            kFolderMissingText);
}

TEST_F(ClientCommandsTest, FoldersThatWouldNotServeAreRefusedBeforeAnythingIsStored) {
  const fs::path empty = folder("empty", {});
  const fs::path not_utf8 = folder("bad\xff\xfename", {});
  // The ASSERT below guards this case's premise that the path is relative.
  const std::string relative = fs::relative(empty, fs::current_path()).string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  // Refuses every write, which reaches the last refusal without touching permissions.
  const WritableCheck read_only = [](const fs::path&) -> Status {
    return fail("Read-only file system");
  };
  struct Case {
    std::string dir;
    WritableCheck writable;
    std::string refusal;
  };
  // In order: a name refused with kFolderNotUtf8Text, a relative path, a bare name, and a folder
  // that cannot be written.
  const std::vector<Case> cases = {
      {not_utf8.string(), default_writable_check(), kFolderNotUtf8Text},
      {relative, default_writable_check(), kFolderRelativeText},
      {"game1", default_writable_check(), kFolderRelativeText},
      {empty.string(), read_only, "Папка недоступна для записи: Read-only file system"},
  };
  for (const auto& c : cases) {
    auto set = set_game_dir(state_, *store_, "main", c.dir, std::nullopt, {}, c.writable);
    ASSERT_FALSE(set) << c.dir;
    EXPECT_EQ(set.error(), c.refusal);
  }
  // No refusal created a record or wrote "clients" to the store.
  EXPECT_TRUE(state_.clients.empty());
  EXPECT_FALSE(store_->has("clients"));
  const std::string log = test::read_file(dir_ / "logs" / "launcher.log");
  // The unwritable folder is logged with kFolderReadOnlyPrefix, and the log stays valid UTF-8 even
  // though one refused name held other bytes.
  EXPECT_NE(log.find("отклонена папка '" + empty.string() + "' (" + kFolderReadOnlyPrefix),
            std::string::npos);
  EXPECT_TRUE(base::is_valid_utf8(log));

  // The folder picker can hand over any name the file system has.
  class Picker final : public platform::FolderPicker {
   public:
    fs::path chosen;
    // Returns the same folder whatever title or starting folder it is given.
    std::optional<fs::path> pick_folder(const std::string&,
                                        const std::optional<fs::path>&) override {
      return chosen;
    }
  } picker;
  picker.chosen = not_utf8;
  // The picker's choice goes through the same check as a typed path.
  EXPECT_EQ(pick_game_dir(state_, *store_, picker, "main", std::nullopt).error(),
            kFolderNotUtf8Text);
  EXPECT_TRUE(state_.clients.empty());
}

TEST_F(ClientCommandsTest, TheSystemSaysWhetherAFolderCanBeWritten) {
  const WritableCheck check = default_writable_check();
  // A missing folder fails; a folder the owner may only read and enter is refused with the
  // system's text.
  EXPECT_TRUE(check(folder("writable", {})));
  EXPECT_FALSE(check(dir_ / "missing"));
  if (::geteuid() != 0) {  // permissions do not stop the superuser
    const fs::path locked = folder("locked", {});
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = check(locked);
    // Permissions are restored before the ASSERT, so even a failure leaves a folder the temporary
    // dir can remove.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied");
  }
}

TEST_F(ClientCommandsTest, ACheckWithoutAClockUsesTheRealOne) {
  folder("game", {});
  ASSERT_TRUE(set_game_dir(state_, *store_, "main", (dir_ / "game").string(), std::nullopt));
  const auto channel = std::make_shared<test::RecordingChannel>();
  // A null clock in the download options falls back to the real one; with no URL stored, the check
  // is skipped and the record stays kReady.
  auto checked = check_files_command(state_, *store_, "main", std::nullopt, false, channel,
                                     platform::system_process_launcher(), {nullptr});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->phase, ClientPhase::kReady);
  EXPECT_EQ(channel->texts(), std::vector<std::string>{"Проверка файлов пропущена (URL не задан)"});
}

TEST_F(ClientCommandsTest, SetGameDirAndRunningGame) {
  const fs::path dir = folder("g", {});
  // A blank path counts as missing.
  auto blank = set_game_dir(state_, *store_, "main", "   ", std::nullopt);
  EXPECT_EQ(blank.error(), kFolderMissingText);
  // Spaces around the path are trimmed; the ftp URL is stored as given.
  auto set =
      set_game_dir(state_, *store_, "main", " " + dir.string() + " ", std::string("ftp://x"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->phase, ClientPhase::kReady);
  EXPECT_EQ(set->game_dir, dir.string());
  {
    std::lock_guard lock(state_.clients_mutex);
    EXPECT_EQ(state_.clients.at("main").client_url, "ftp://x");
    // One running game makes the next folder change refused.
    state_.clients.at("main").running_count = 1;
  }
  EXPECT_EQ(set_game_dir(state_, *store_, "main", dir.string(), std::nullopt).error(),
            "Закройте игру перед сменой папки");
  // The refusal left the earlier stored clients in place.
  EXPECT_TRUE(store_->has("clients"));
}

// A typed "~" is the current user's home, as in a shell; "~name" is not.
TEST_F(ClientCommandsTest, ATypedTildeIsTheUsersHome) {
  const fs::path home = folder("home", {});
  const fs::path games = folder("home/Games/Tolm", {});
  test::ScopedEnv home_env("HOME", home.c_str());
  struct Case {
    std::string typed;
    std::optional<fs::path> stored;  // none: refused
    // Cases keep the relative-path refusal unless they name another.
    std::string refusal = kFolderRelativeText;
  };
  // "~" and "~/..." expand from HOME, and a trailing slash is kept in the stored path. "~root/..."
  // and a tilde later in the path are not expanded, so they are refused as relative.
  const std::vector<Case> cases = {
      {"~/Games/Tolm", games},
      {" ~/Games/Tolm/ ", games / ""},
      // Home itself is read as home: a folder that is not a game's.
      {"~", std::nullopt, kFolderNotGameText},
      {"~root/Games", std::nullopt},
      {"Games/~", std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = set_game_dir(state_, *store_, "main", c.typed, std::nullopt);
    if (!c.stored) {
      ASSERT_FALSE(set) << c.typed;
      EXPECT_EQ(set.error(), c.refusal) << c.typed;
      continue;
    }
    ASSERT_TRUE(set) << c.typed << ": " << set.error();
    EXPECT_EQ(set->game_dir, c.stored->string()) << c.typed;
  }
}

TEST_F(ClientCommandsTest, PendingFolderGoesToTheFirstClientOnly) {
  // An unknown key reports kNoDir without creating a record.
  EXPECT_EQ(get_state(state_, *store_, "nobody").phase, ClientPhase::kNoDir);
  EXPECT_TRUE(state_.clients.empty());
  const fs::path game = folder("legacy", {"gui/gui.rfs", "etc/etc.rfs"});
  // The pending folder is set both in state and in the store.
  state_.pending_game_dir = game;
  store_->set("pendingGameDir", base::Json(game.string()));
  auto first = get_state(state_, *store_, "a");
  // The first client asked for takes the folder, and it leaves the store; the next client gets
  // none.
  EXPECT_EQ(first.phase, ClientPhase::kReady);
  EXPECT_EQ(first.game_dir, game.string());
  EXPECT_FALSE(store_->has("pendingGameDir"));
  EXPECT_EQ(get_state(state_, *store_, "b").phase, ClientPhase::kNoDir);
}

TEST_F(ClientCommandsTest, PauseAndPicker) {
  // A client with no record is not paused and none is created, but the call is still logged.
  auto snapshot = set_paused_command(state_, "x", true);
  EXPECT_FALSE(snapshot.paused);
  EXPECT_TRUE(state_.clients.empty());
  EXPECT_NE(
      test::read_file(dir_ / "logs" / "launcher.log").find("set_paused: client_key=x, paused=true"),
      std::string::npos);

  class Picker final : public platform::FolderPicker {
   public:
    std::optional<fs::path> chosen;
    std::string title;
    std::optional<fs::path> start;
    std::optional<fs::path> pick_folder(const std::string& t,
                                        const std::optional<fs::path>& from) override {
      title = t;
      start = from;
      return chosen;
    }
  } picker;
  // A dialog closed without a choice is a success holding no snapshot.
  auto cancelled = pick_game_dir(state_, *store_, picker, "main", std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(picker.title, "Выберите папку для игры");
  EXPECT_EQ(picker.start, std::nullopt) << "no folder yet: the dialog's own start";
  picker.chosen = folder("picked", {});
  auto picked = pick_game_dir(state_, *store_, picker, "main", std::nullopt);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->game_dir, picker.chosen->string());
  // The next dialog opens in the folder the client has.
  picker.chosen.reset();
  ASSERT_TRUE(pick_game_dir(state_, *store_, picker, "main", std::nullopt));
  // folder() on an existing folder only returns its path.
  EXPECT_EQ(picker.start, folder("picked", {}));
}

}  // namespace
}  // namespace tolm::launcher
