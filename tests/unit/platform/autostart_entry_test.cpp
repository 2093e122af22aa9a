/*
 * Tests the building of an XDG autostart desktop entry: quoting a command line into an Exec value,
 * the full entry text and its path under XDG_CONFIG_HOME, and an entry object that writes, reads
 * and removes that file. The entry tests work on files in temporary folders, so no real autostart
 * folder is touched.
 */
#include "platform/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tolm::platform {
namespace {

using test::TempDir;

TEST(DesktopEntryExec, QuotesAndEscapesAsTheDesktopEntryRulesSay) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {{"/opt/tolm/tolm-launcher", "--autostart"}, "/opt/tolm/tolm-launcher --autostart"},
      {{"/home/a b/tolm", "--autostart"}, R"("/home/a b/tolm" --autostart)"},
      {{"/x/\"q\"/t"}, R"("/x/\\"q\\"/t")"},
      {{"/x/$HOME/t"}, R"("/x/\\$HOME/t")"},
      {{"/x/`id`/t"}, R"("/x/\\`id\\`/t")"},
      {{"/x/back\\slash"}, R"("/x/back\\\\slash")"},
      {{"/x/100%/t"}, "/x/100%%/t"},
      {{"/x/a b%f"}, R"("/x/a b%%f")"},
      {{"/x/it's"}, R"("/x/it's")"},
      {{"/x/a;b&c|d"}, R"("/x/a;b&c|d")"},
      {{"/x/new\nline"}, R"("/x/new\nline")"},
      {{"/x/tab\there"}, R"("/x/tab\there")"},
      {{"/x/~user/*?#()<>"}, R"("/x/~user/*?#()<>")"},
      {{"/x/Тольм/запуск"}, "/x/Тольм/запуск"},
      {{"/x/t", ""}, R"(/x/t "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_entry_exec(c.argv), c.exec) << c.argv[0];
  }
}

TEST(AutostartFile, HoldsTheEntryWithTheQuotedCommand) {
  EXPECT_EQ(autostart_file_text("Tolm Project", {"/opt/my tolm/tolm-launcher", "--autostart"}),
            "[Desktop Entry]\nType=Application\nName=Tolm Project\n"
            "Exec=\"/opt/my tolm/tolm-launcher\" --autostart\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartFile, PathFollowsXdgConfigHome) {
  TempDir temp;
  test::ScopedEnv config("XDG_CONFIG_HOME", temp.path().c_str());
  EXPECT_EQ(autostart_file_path("ru.tolm.project"),
            temp.path() / "autostart" / "ru.tolm.project.desktop");
}

// The file sits in an autostart folder that does not exist yet, so enable has to create that
// folder.
TEST(XdgAutostartEntry, EnableWritesTheFileAndDisableRemovesIt) {
  TempDir temp;
  const auto file = temp / "autostart/ru.tolm.project.desktop";
  auto entry = make_xdg_autostart_entry(file, "Tolm Project", {"/opt/t", "--autostart"});
  EXPECT_EQ(entry->is_enabled(), false);
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(entry->is_enabled(), true);
  EXPECT_EQ(test::read_file(file), autostart_file_text("Tolm Project", {"/opt/t", "--autostart"}));
  ASSERT_TRUE(entry->disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(entry->is_enabled(), false);
  // No entry to remove counts as success.
  EXPECT_TRUE(entry->disable());
}

TEST(XdgAutostartEntry, TheUsersSwitchOffReadsAsDisabled) {
  TempDir temp;
  const auto file = temp / "ru.tolm.project.desktop";
  auto entry = make_xdg_autostart_entry(file, "Tolm Project", {"/opt/t", "--autostart"});
  // Only Hidden=true or X-GNOME-Autostart-enabled=false inside the [Desktop Entry] group switch
  // the entry off. Spaces around = are accepted, while a commented line and keys in other groups
  // are ignored.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nExec=/opt/t\n", true},
      {"[Desktop Entry]\nExec=/opt/t\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Entry]\nExec=/opt/t\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    test::write_file(file, text);
    EXPECT_EQ(entry->is_enabled(), enabled) << text;
  }
  // Enabling again replaces the switched-off file.
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(entry->is_enabled(), true);
}

// Root ignores the 0500 mode, so the case is skipped there. The mode is set back to 0700 at the
// end so the temporary folder can be removed.
TEST(XdgAutostartEntry, EnableFailsWhenTheFolderCannotBeWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir temp;
  std::filesystem::create_directories(temp / "autostart");
  ::chmod((temp / "autostart").c_str(), 0500);
  auto entry = make_xdg_autostart_entry(temp / "autostart/x.desktop", "Tolm Project", {"/opt/t"});
  EXPECT_FALSE(entry->enable());
  ::chmod((temp / "autostart").c_str(), 0700);
}

TEST(XdgAutostartEntry, EnableFailsWhereTheFolderIsAFile) {
  TempDir temp;
  test::write_file(temp / "autostart", "not a folder");
  auto entry = make_xdg_autostart_entry(temp / "autostart/x.desktop", "Tolm Project", {"/opt/t"});
  auto enabled = entry->enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("autostart"), std::string::npos) << enabled.error();
}

// The 0xff byte is not UTF-8, so enable fails and no file is left behind.
TEST(XdgAutostartEntry, RefusesAProgramPathThatIsNotUtf8) {
  TempDir temp;
  auto entry = make_xdg_autostart_entry(temp / "x.desktop", "Tolm Project", {"/opt/\xff/t"});
  EXPECT_FALSE(entry->enable());
  EXPECT_FALSE(std::filesystem::exists(temp / "x.desktop"));
}

}  // namespace
}  // namespace tolm::platform
