// The release-feed updater over a loopback feed, with releases signed by the
// minisign tool with throwaway keys made in the test's folder.
#include "shell/updates/update_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "appconfig/updater_key.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "platform/program_installer.hpp"
#include "shell/updates/release_signature.hpp"
#include "shell/updates/updater.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tolm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFeedPath = "/desktop/latest.json";
constexpr const char* kBuildPath = "/desktop/tolm-launcher-0.1.17";

// Runs a program quietly; its exit status, or -1.
int run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool have_minisign() {
  return run_quietly({"minisign", "-v"}) == 0;
}

// A throwaway key pair made by the minisign tool.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;

  // The updater setting: Base64 of the public-key file.
  std::string pubkey_setting() const { return base::base64_encode(read_file(public_file)); }

  // Signs `file`; the Base64 of the signature file, as the feed carries it.
  std::string sign(const fs::path& file, bool legacy = false) const {
    const fs::path out = file.string() + ".minisig";
    std::vector<std::string> args = {"minisign",           "-S", "-W",          "-s",
                                     secret_file.string(), "-m", file.string(), "-x",
                                     out.string(),         "-t", "release"};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run_quietly(args), 0);
    return base::base64_encode(read_file(out));
  }
};

// The tool writes the key id in the public key's comment without leading
// zeros, while the setting wants all 16 digits: such a key is made again.
KeyPair make_keys(const fs::path& folder) {
  fs::create_directories(folder);
  KeyPair keys{folder / "key.pub", folder / "key.sec"};
  for (int attempt = 0; attempt < 50; ++attempt) {
    fs::remove(keys.public_file);
    fs::remove(keys.secret_file);
    EXPECT_EQ(run_quietly({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s",
                           keys.secret_file.string()}),
              0);
    if (appconfig::decode_updater_pubkey(keys.pubkey_setting())) break;
  }
  return keys;
}

std::string feed_json(std::string_view version, std::string_view url, std::string_view signature) {
  return fmt::format(
      R"({{"version":"{}","notes":"x","builds":{{"{}":{{"url":"{}","signature":"{}"}},)"
      R"("other-os":{{"url":5}}}}}})",
      version, shell::current_platform_key(), url, signature);
}

class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    base::init_log(temp / "logs");
    keys = make_keys(temp / "keys");
    other_keys = make_keys(temp / "other-keys");
    fs::create_directories(temp / "bin");
    write_file(program(), kOldProgram);
    fs::permissions(program(), fs::perms(0750));
    write_file(temp / "build", kNewProgram);
  }

  fs::path program() const { return temp / "bin" / "tolm-launcher"; }

  appconfig::UpdaterSettings settings() const {
    return {{server.url(kFeedPath)}, keys.pubkey_setting()};
  }

  shell::ReleaseFeedOptions options() const {
    shell::ReleaseFeedOptions options;
    options.current_version = *appconfig::parse_semver("0.1.16");
    options.program = program();
    options.feed_client.read_limit = 2s;
    options.feed_client.total_limit = 2s;
    options.download_client.read_limit = 2s;
    options.download_client.total_limit = 5s;
    return options;
  }

  std::unique_ptr<shell::ProgramUpdater> updater() {
    auto made = shell::make_release_feed_updater(settings(), options());
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  // Publishes the build and a feed naming it with `signature`.
  void publish(std::string_view version, std::string build, std::string signature) {
    server.serve(kBuildPath, std::move(build));
    server.serve(kFeedPath, feed_json(version, server.url(kBuildPath), signature),
                 "application/json");
  }

  // Files in the program's folder: the program alone, nothing staged left over.
  std::vector<std::string> program_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp / "bin")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static constexpr const char* kOldProgram = "#!/bin/sh\necho old > \"$1\"\n";
  static constexpr const char* kNewProgram = "#!/bin/sh\necho \"new $2\" > \"$1\"\n";

  TempDir temp;
  LoopbackServer server;
  KeyPair keys;
  KeyPair other_keys;
};

TEST_F(UpdateFeedTest, CheckComparesTheFeedVersionWithTheRunningOne) {
  struct Case {
    std::string version;
    std::optional<std::string> found;
  };
  for (const Case& c : std::vector<Case>{{"0.1.16", std::nullopt},
                                         {"0.1.15", std::nullopt},
                                         {"0.1.16+build.7", std::nullopt},
                                         {"0.1.17", "0.1.17"},
                                         {"0.2.0-beta.1", "0.2.0-beta.1"}}) {
    SCOPED_TRACE(c.version);
    publish(c.version, kNewProgram, "c2ln");
    auto checked = updater()->check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->has_value(), c.found.has_value());
    if (*checked) {
      EXPECT_EQ((*checked)->version, *c.found);
      EXPECT_EQ((*checked)->url, server.url(kBuildPath));
      EXPECT_EQ((*checked)->signature, "c2ln");
    }
  }
}

TEST_F(UpdateFeedTest, CheckFailures) {
  const std::string feed_url = server.url(kFeedPath);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"<html>", 200, "лента обновлений " + feed_url + ": "},
      {R"({"version":"v0.1.17"})", 200,
       "лента обновлений " + feed_url + ": version: некорректная версия: \"v0.1.17\""},
      {R"({"version":"0.1.17","version":"0.1.18"})", 200, "лента обновлений " + feed_url + ": "},
      {R"({"version":"0.1.17"})", 200,
       fmt::format("в ленте обновлений нет сборки 0.1.17 для {}", shell::current_platform_key())},
      {"{}", 404, "Запрос " + feed_url + ": HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.clear_faults();
    server.serve(kFeedPath, c.body, "application/json");
    if (c.status != 200) server.add_fault(kFeedPath, Fault::status(c.status));
    auto checked = updater()->check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
  }
}

TEST_F(UpdateFeedTest, SilentFeedFailsWithinItsTimeLimit) {
  publish("0.1.17", kNewProgram, "c2ln");
  server.add_fault(kFeedPath, Fault::delay(30s));
  server.add_fault(kFeedPath, Fault::stall(4, 30s));
  for (const char* where : {"Запрос ", "Чтение ответа "}) {
    auto checked = updater()->check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(where + server.url(kFeedPath))) << checked.error();
    EXPECT_NE(checked.error().find("сервер не ответил вовремя"), std::string::npos)
        << checked.error();
  }
}

TEST_F(UpdateFeedTest, LaterEndpointAnswersWhenTheFirstFails) {
  publish("0.1.17", kNewProgram, "c2ln");
  auto with_two = settings();
  with_two.endpoints.insert(with_two.endpoints.begin(), server.url("/missing.json"));
  auto made = shell::make_release_feed_updater(with_two, options());
  ASSERT_TRUE(made) << made.error();
  auto checked = (*made)->check();
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->version, "0.1.17");
}

TEST_F(UpdateFeedTest, UpdaterIsNotBuiltFromBadSettings) {
  struct Case {
    appconfig::UpdaterSettings settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{}, keys.pubkey_setting()}, "не задан адрес ленты обновлений"},
      {{{"file:///etc/passwd"}, keys.pubkey_setting()},
       "неверный адрес ленты обновлений: file:///etc/passwd"},
      {{{server.url(kFeedPath)}, "bm90IGEga2V5"}, "ключ обновлений: "},
  };
  for (const Case& c : cases) {
    auto made = shell::make_release_feed_updater(c.settings, options());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
  }
}

TEST_F(UpdateFeedTest, ReleaseSignedByMinisignIsInstalled) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "whole-file signature" : "prehashed signature");
    write_file(program(), kOldProgram);
    fs::permissions(program(), fs::perms(0750));
    publish("0.1.17", kNewProgram, keys.sign(temp / "build", legacy));
    auto u = updater();
    auto checked = u->check();
    ASSERT_TRUE(checked && *checked);
    auto installed = u->download_and_install(**checked);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program()), kNewProgram);
    EXPECT_EQ(fs::status(program()).permissions() & fs::perms::mask, fs::perms(0750));
    EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});
  }
}

TEST_F(UpdateFeedTest, BadReleasesAreRefusedAndNothingIsReplaced) {
  const std::string good = keys.sign(temp / "build");
  const std::string other = other_keys.sign(temp / "build");

  // The other key's signature carrying our key id: only the math can tell.
  const auto forge_key_id = [&] {
    auto file = *base::base64_decode_strict(other);
    auto lines = std::vector<std::string>();
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto raw = *base::base64_decode_strict(lines[1]);
    auto ours = *base::base64_decode_strict(
        read_file(keys.public_file).substr(read_file(keys.public_file).find('\n') + 1, 56));
    raw.replace(2, 8, ours.substr(2, 8));
    lines[1] = base::base64_encode(raw);
    return base::base64_encode(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] +
                               "\n");
  };
  const auto change_trusted_comment = [&] {
    auto file = *base::base64_decode_strict(good);
    const auto at = file.find("\ntrusted comment: ") + 18;
    file.insert(at, "x");
    return base::base64_encode(file);
  };

  struct Case {
    const char* name;
    std::string build;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered build", std::string(kNewProgram) + " ", good,
       "подпись релиза не сходится с файлом"},
      {"other key", kNewProgram, other, "подпись релиза сделана другим ключом ("},
      {"other key, our key id", kNewProgram, forge_key_id(), "подпись релиза не сходится с файлом"},
      {"changed trusted comment", kNewProgram, change_trusted_comment(),
       "подпись доверенного комментария неверна"},
      {"no signature", kNewProgram, "", "у релиза 0.1.17 нет подписи"},
      {"not Base64", kNewProgram, "###", "подпись релиза повреждена: "},
      {"not a signature file", kNewProgram, base::base64_encode("hello\n"),
       "подпись релиза повреждена: ожидались четыре строки"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.17", c.build, c.signature);
    auto u = updater();
    auto checked = u->check();
    ASSERT_TRUE(checked && *checked);
    auto installed = u->download_and_install(**checked);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    EXPECT_EQ(read_file(program()), kOldProgram);
    EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});
  }
}

TEST_F(UpdateFeedTest, FailedOrOversizedDownloadReplacesNothing) {
  publish("0.1.17", kNewProgram, keys.sign(temp / "build"));
  server.add_fault(kBuildPath, Fault::status(404));
  auto u = updater();
  auto checked = u->check();
  ASSERT_TRUE(checked && *checked);
  auto installed = u->download_and_install(**checked);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Запрос " + server.url(kBuildPath) + ": HTTP 404 Not Found");

  auto small = options();
  small.max_build_size = 8;
  auto limited = shell::make_release_feed_updater(settings(), small);
  ASSERT_TRUE(limited);
  installed = (*limited)->download_and_install(**checked);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("сборка ")) << installed.error();

  EXPECT_EQ(read_file(program()), kOldProgram);
  EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});
}

TEST_F(UpdateFeedTest, ADownloadReportsItsPartsAndInstallsOnlyWhenAsked) {
  publish("0.1.17", kNewProgram, keys.sign(temp / "build"));
  auto u = updater();
  auto checked = u->check();
  ASSERT_TRUE(checked && *checked);
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  auto staged = u->download(**checked, [&](std::uint64_t length, std::optional<std::uint64_t> all) {
    received += length;
    total = all;
  });
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(received, std::string_view(kNewProgram).size());
  EXPECT_EQ(total, std::string_view(kNewProgram).size());
  // Downloaded and verified, not yet in place.
  EXPECT_EQ(read_file(program()), kOldProgram);
  ASSERT_TRUE((*staged)->install());
  EXPECT_EQ(read_file(program()), kNewProgram);
  EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});

  // A download let go without install leaves the program as it was.
  write_file(program(), kOldProgram);
  auto dropped = u->download(**checked, {});
  ASSERT_TRUE(dropped) << dropped.error();
  dropped->reset();
  EXPECT_EQ(read_file(program()), kOldProgram);
  EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});
  // A bad signature stages nothing.
  publish("0.1.17", kNewProgram, other_keys.sign(temp / "build"));
  auto refused = u->download(**u->check(), {});
  EXPECT_FALSE(refused);
  EXPECT_EQ(program_folder(), std::vector<std::string>{"tolm-launcher"});
}

// The whole road over the feed: announcement, snooze, install and restart of
// a copy of the program.
class UpdateOverFeedTest : public UpdateFeedTest {
 protected:
  void SetUp() override {
    UpdateFeedTest::SetUp();
    if (IsSkipped()) return;
    state = std::make_unique<shell::UpdaterState>(
        [this]() { return shell::make_release_feed_updater(settings(), options()); });
  }

  std::vector<std::string> updater_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(temp / "logs" / "launcher.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("updater:") != std::string::npos)
        lines.push_back(line.substr(line.find(" [") + 1));
    }
    return lines;
  }

  base::ManualClock clock;
  std::vector<std::string> evals;
  std::vector<std::string> restart_marker_lines;
  std::unique_ptr<shell::UpdaterState> state;

  // Restarts the installed copy of the program in a child, as the framework's
  // restart starts the program file anew, and reads what it wrote.
  void restart_copy() {
    const fs::path marker = temp / "marker";
    const std::vector<std::string> args = {program().string(), marker.string(), "--restarted"};
    const pid_t pid = fork();
    if (pid == 0) {
      (void)platform::exec_program(program(), args);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    restart_marker_lines.push_back(read_file(marker));
  }

  shell::UpdateHost host() {
    return {clock, [this](const std::string& script) { evals.push_back(script); },
            [this] { restart_copy(); }};
  }
};

TEST_F(UpdateOverFeedTest, NoUpdateThenANewReleaseIsAnnouncedSnoozedAndShownAgain) {
  publish("0.1.16", kNewProgram, "");
  shell::run_update_check_pass(*state, host());
  EXPECT_EQ(shell::get_pending_update(*state, clock), std::nullopt);

  publish("0.1.17", kNewProgram, keys.sign(temp / "build"));
  shell::run_update_check_pass(*state, host());
  EXPECT_EQ(shell::get_pending_update(*state, clock), "0.1.17");
  EXPECT_EQ(evals, std::vector<std::string>{shell::shell_update_script("0.1.17")});

  shell::dismiss_update(*state, clock);
  clock.advance(300s);
  shell::run_update_check_pass(*state, host());
  EXPECT_EQ(shell::get_pending_update(*state, clock), std::nullopt);
  clock.advance(300s);
  shell::run_update_check_pass(*state, host());
  EXPECT_EQ(shell::get_pending_update(*state, clock), "0.1.17");
  EXPECT_EQ(evals.size(), 2u);

  server.serve(kFeedPath, "not json", "application/json");
  shell::run_update_check_pass(*state, host());
  EXPECT_EQ(shell::get_pending_update(*state, clock), "0.1.17");

  auto lines = updater_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines.back().starts_with("[WARN] updater: check: лента обновлений ")) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] updater: актуально",
                       "[INFO] updater: найдено 0.1.17 → уведомление UI",
                       "[INFO] updater: 0.1.17 скрыто пользователем (snooze)",
                       "[INFO] updater: 0.1.17 отложено (snooze)",
                       "[INFO] updater: найдено 0.1.17 → уведомление UI",
                   }));
}

TEST_F(UpdateOverFeedTest, InstallReplacesTheProgramCopyAndRestartsIt) {
  publish("0.1.17", kNewProgram, keys.sign(temp / "build"));
  shell::run_update_check_pass(*state, host());
  auto installed = shell::install_update(*state, host());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program()), kNewProgram);
  EXPECT_EQ(restart_marker_lines, std::vector<std::string>{"new --restarted\n"});
  EXPECT_EQ(shell::get_pending_update(*state, clock), std::nullopt);
}

TEST_F(UpdateOverFeedTest, RefusedInstallReachesThePageAndKeepsTheProgram) {
  publish("0.1.17", kNewProgram, other_keys.sign(temp / "build"));
  shell::run_update_check_pass(*state, host());
  auto installed = shell::install_update(*state, host());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("install: подпись релиза сделана другим ключом ("))
      << installed.error();
  EXPECT_EQ(read_file(program()), kOldProgram);
  EXPECT_TRUE(restart_marker_lines.empty());
  EXPECT_EQ(shell::get_pending_update(*state, clock), "0.1.17");
}

}  // namespace
}  // namespace tolm::test
