// Tolm.cfg: defaults, reading, the normalised write, the settings commands,
// refused line breaks, and the video card choice over a fake source.
#include "launcher/client_config_file.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;

// Joins the defaults as "key = value" lines with no newline at the end, the exact text a missing
// file is given.
std::string default_text() {
  std::string text;
  for (const auto& [key, value] : game_config_defaults()) {
    if (!text.empty()) text += '\n';
    text += std::string(key) + " = " + std::string(value);
  }
  return text;
}

// Hands back whatever rows or failure a test sets.
class FakeVideocards final : public VideocardSource {
 public:
  Result<std::vector<VideocardRow>> rows;
  Result<std::vector<VideocardRow>> video_controllers() override { return rows; }
};

class ClientConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::init_log(dir_ / "logs");
    fs::create_directories(game_);
    std::lock_guard lock(state_.clients_mutex);
    // client_entry_or_default gives the "main" record its game folder, under the lock.
    client_entry_or_default(state_.clients, "main").game_dir = game_;
  }
  std::string log() const { return test::read_file(dir_ / "logs" / "launcher.log"); }
  fs::path cfg() const { return game_ / "Tolm.cfg"; }

  test::TempDir dir_;
  fs::path game_ = dir_ / "game";
  LauncherState state_;
};

TEST_F(ClientConfigFileTest, MissingFileIsCreatedWithTheDefaults) {
  // All 35 defaults are written when the file is missing.
  ASSERT_EQ(game_config_defaults().size(), 35u);
  auto payload = get_settings(state_, "main");
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(test::read_file(cfg()), default_text());
  EXPECT_TRUE(default_text().starts_with("audio = 1\n"));
  EXPECT_TRUE(default_text().ends_with("\nwindowmode = 1"));
  EXPECT_EQ(payload->values.size(), 35u);
  const std::string json = base::dump_json(settings_payload_json(*payload));
  // The JSON puts gameDir first, then values starting with audio and bit.
  EXPECT_TRUE(json.starts_with("{\"gameDir\":\"" + game_.string() +
                               "\",\"values\":{\"audio\":\"1\",\"bit\":\"32\","))
      << json;
  EXPECT_NE(log().find("get_settings: client_key=main"), std::string::npos);
}

TEST_F(ClientConfigFileTest, ReadingRulesAndNormalisedWrite) {
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> expect;  // key, value
    std::vector<std::string> absent;
  };
  // Keys and values are trimmed, and a value keeps any later '='. Blank lines, lines with no '='
  // and empty keys are skipped. Keys missing from the file get their defaults. Keys are
  // case-sensitive: Width leaves the default width of 1024, and so does a key with extra leading
  // bytes. The later of two duplicates wins. A value of blank characters becomes empty. A lone CR
  // ends a line, so "b" is no key.
  const std::vector<Case> cases = {
      {"width=800\r\n height = 600 \nfoo=bar=baz\n\nnot a setting\n=x",
       {{"width", "800"}, {"height", "600"}, {"foo", "bar=baz"}, {"audio", "1"}},
       {"not a setting", ""}},
      {"Width=5", {{"Width", "5"}, {"width", "1024"}}, {}},
      {"\xEF\xBB\xBFwidth=5", {{"\xEF\xBB\xBFwidth", "5"}, {"width", "1024"}}, {}},
      {"width=1\nwidth=2", {{"width", "2"}}, {}},
      {"sky=\t \u00a0", {{"sky", ""}}, {}},
      {"a=b\r", {{"a", "b"}}, {}},  // a lone CR at the end is trimmed as white space
      // A lone CR ends a line as LF does.
      {"width=800\rheight=600\r\rfoo=a\rb\r\nsky=1",
       {{"width", "800"}, {"height", "600"}, {"foo", "a"}, {"sky", "1"}},
       {"b"}},
  };
  for (const auto& c : cases) {
    test::write_file(cfg(), c.file);
    auto config = load_game_config(game_);
    ASSERT_TRUE(config) << config.error();
    for (const auto& [key, value] : c.expect) EXPECT_EQ(config->values.at(key), value) << c.file;
    for (const auto& key : c.absent) EXPECT_FALSE(config->values.contains(key)) << c.file;
    EXPECT_EQ(test::read_file(cfg()), c.file) << "an existing file is only read";
  }

  test::write_file(cfg(), "width=800\r\nfoo=bar=baz\nWidth=3\n\nnot a setting\n=x");
  // With nothing to change, the save still rewrites the file in normal form.
  ASSERT_TRUE(save_settings(state_, "main", {}));
  const std::string text = test::read_file(cfg());
  // Keys are sorted by byte value, so "Width" comes before "audio"; stray lines are gone.
  EXPECT_TRUE(text.starts_with("Width = 3\naudio = 1\n")) << text;
  EXPECT_NE(text.find("character = 0\nfoo = bar=baz\nglarerender = 0"), std::string::npos);
  EXPECT_NE(text.find("width = 800\n"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Lines end in LF only, with no newline after the last line.
  EXPECT_NE(text.back(), '\n');
  // The logged count is the number of keys given, none here.
  EXPECT_NE(log().find("save_settings: client_key=main, 0 ключей"), std::string::npos);
}

TEST_F(ClientConfigFileTest, SaveSettingsTakesOnlyEditableKeys) {
  ASSERT_TRUE(save_settings(state_, "main", {{"width", "1920"}, {"foo", "1"}, {"id", "x"}}));
  auto config = load_game_config(game_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->values.at("width"), "1920");
  // id keeps its value and foo is not added, since only editable keys are taken; the log still
  // counts all three keys given.
  EXPECT_EQ(config->values.at("id"), "Rainbow");
  EXPECT_FALSE(config->values.contains("foo"));
  EXPECT_NE(log().find("save_settings: client_key=main, 3 ключей"), std::string::npos);
}

TEST_F(ClientConfigFileTest, LineBreaksNeverReachTheFile) {
  ASSERT_TRUE(load_game_config(game_));
  const std::string before = test::read_file(cfg());
  // A value with LF, CR or both is refused with one text, and patching refuses the same text as
  // the server address.
  for (const std::string value : {"1\nsecsysparam = evil.ini", "1\r", "\r\n"}) {
    auto saved = save_settings(state_, "main", {{"width", value}});
    ASSERT_FALSE(saved) << value;
    EXPECT_EQ(saved.error(),
              "Не удалось сохранить Tolm.cfg: значение ключа width содержит перевод строки");
    StartArg ticket;
    ticket.server_ip = value;
    FakeVideocards cards;
    cards.rows = std::vector<VideocardRow>{};
    EXPECT_FALSE(patch_game_config(game_, ticket, cards));
  }
  // save_game_config refuses a key with a line break too; the file is unchanged throughout.
  GameConfig config{cfg(), {{"a\nb", "1"}}};
  EXPECT_FALSE(save_game_config(config));
  EXPECT_EQ(test::read_file(cfg()), before);
}

TEST_F(ClientConfigFileTest, ALineBreakInTheFileNeverBlocksASaveOrAPatch) {
  // Old-style CR line ends, and a CR inside a value of a key the page cannot edit.
  test::write_file(cfg(), "width=800\rsecsysparam = Tolm\rKR.ini\rid=Rainbow\r\n");
  ASSERT_TRUE(save_settings(state_, "main", {{"height", "600"}}));
  StartArg ticket;
  ticket.server_ip = "10.0.0.1";
  ticket.server_port = 7001;
  FakeVideocards cards;
  cards.rows = std::vector<VideocardRow>{};
  // The patch writes the server address among the normal-form lines.
  ASSERT_TRUE(patch_game_config(game_, ticket, cards));
  const std::string text = test::read_file(cfg());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("secsysparam = Tolm\n"), std::string::npos) << text;
  EXPECT_NE(text.find("width = 800\n"), std::string::npos);
  EXPECT_NE(text.find("height = 600\n"), std::string::npos);
  EXPECT_NE(text.find("channelserverip = 10.0.0.1\n"), std::string::npos);
}

TEST_F(ClientConfigFileTest, Failures) {
  {
    // A state without the client gets the folder-not-chosen refusal for both reading and saving.
    LauncherState empty;
    EXPECT_EQ(get_settings(empty, "x").error(), "Папка с игрой не выбрана");
    EXPECT_EQ(save_settings(empty, "x", {}).error(), "Папка с игрой не выбрана");
  }
  // Bytes the loader cannot read make the load fail, and a save then refuses without touching the
  // file.
  test::write_file(cfg(), "width=\xff\xfe");
  auto bad = load_game_config(game_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Не удалось прочитать Tolm.cfg: ")) << bad.error();
  EXPECT_FALSE(save_settings(state_, "main", {{"width", "1"}}));
  EXPECT_EQ(test::read_file(cfg()), "width=\xff\xfe");

  fs::remove(cfg());
  // With a folder in the file's place, the load fails with the save error prefix rather than the
  // read one.
  fs::create_directory(cfg());
  auto blocked = load_game_config(game_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Не удалось сохранить Tolm.cfg: ")) << blocked.error();
}

TEST_F(ClientConfigFileTest, VideocardChoice) {
  struct Case {
    Result<std::vector<VideocardRow>> rows;
    std::string chosen;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  // Case one: the row with availability 8 is passed over and the "ok" row at 3 is chosen, spaces
  // becoming '_'; the third row is never logged. Case two: the nameless row is not chosen, the
  // Degraded one is. A row without status or availability is still chosen and logged with "-". No
  // rows, or a failing source, give UNKNOWN, and the failure is logged at ERROR.
  const std::vector<Case> cases = {
      {std::vector<VideocardRow>{
           {"Virtual Display", "OK", 8}, {"GeForce RTX 3060", "ok", 3}, {"Intel UHD", "OK", 3}},
       "GeForce_RTX_3060",
       {"videocard: /sys/class/drm + libpci: 3 записей",
        "videocard: 'Virtual Display' status=\"OK\" availability=8\n",
        "videocard: 'GeForce RTX 3060' status=\"ok\" availability=3 ← выбрана"},
       {"Intel UHD"}},
      {std::vector<VideocardRow>{{"", "OK", 3}, {"AMD Radeon", "Degraded", 3}},
       "AMD_Radeon",
       {"videocard: /sys/class/drm + libpci: 2 записей",
        "videocard: 'AMD Radeon' status=\"Degraded\" availability=3\n"},
       {}},
      {std::vector<VideocardRow>{{"X", std::nullopt, std::nullopt}},
       "X",
       {"videocard: 'X' status=- availability=-\n"},
       {}},
      {std::vector<VideocardRow>{},
       "UNKNOWN",
       {"videocard: /sys/class/drm + libpci: 0 записей"},
       {}},
      {std::unexpected(std::string("нет доступа")),
       "UNKNOWN",
       {"[ERROR] videocard: запрос /sys/class/drm + libpci failed: нет доступа"},
       {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each round logs into its own folder, so its lines are read apart from the others.
    base::init_log(dir_ / ("cards" + std::to_string(++round)));
    FakeVideocards cards;
    cards.rows = c.rows;
    StartArg ticket;
    ticket.server_ip = " 10.0.0.1 ";
    ticket.server_port = 7001;
    ASSERT_TRUE(patch_game_config(game_, ticket, cards));
    auto config = load_game_config(game_);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->values.at("videocard"), c.chosen);
    EXPECT_EQ(config->values.at("channelserverport"), "7001");
    const std::string text = test::read_file(cfg());
    // The ticket's server address is written with its spaces kept; the port becomes "7001".
    EXPECT_NE(text.find("channelserverip =  10.0.0.1 \n"), std::string::npos);
    const std::string lines =
        test::read_file(dir_ / ("cards" + std::to_string(round)) / "launcher.log");
    for (const auto& line : c.logged) EXPECT_NE(lines.find(line), std::string::npos) << line;
    for (const auto& line : c.not_logged) EXPECT_EQ(lines.find(line), std::string::npos) << line;
  }
}

TEST(ReplaceByte, ReplacesEveryOccurrence) {
  // Every space is replaced, and an empty string stays empty.
  EXPECT_EQ(replace_byte(" a b ", ' ', '_'), "_a_b_");
  EXPECT_EQ(replace_byte("", ' ', '_'), "");
}

}  // namespace
}  // namespace tolm::launcher
