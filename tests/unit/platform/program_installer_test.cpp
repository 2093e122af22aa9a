// Replacing a program file with a staged new build, and starting a program in
// place of a process.
#include "platform/program_installer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/self_process.hpp"
#include "support/temp_dir.hpp"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;

// Sorted entry names make the comparison independent of directory order and expose any staged file
// left behind beside the program.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProgramStagingTest, CommitReplacesTheProgramAndKeepsItsMode) {
  TempDir temp;
  const fs::path program = temp / "tolm-launcher";
  write_file(program, "old");
  // A mode other than the 0755 a new program gets, so the commit is seen to carry the old
  // program's mode over.
  fs::permissions(program, fs::perms(0750));

  auto staging = platform::ProgramStaging::create(program);
  ASSERT_TRUE(staging) << staging.error();
  // The staged file is made in the program's own folder, not in some temporary folder elsewhere.
  EXPECT_EQ(staging->staged_path().parent_path(), temp.path());
  ASSERT_TRUE(staging->write("new "));
  ASSERT_TRUE(staging->write("build"));
  // The size counts every byte written across calls: "new " is 4 and "build" is 5, giving 9.
  EXPECT_EQ(staging->size(), 9u);
  // Until the commit the program is the old one.
  EXPECT_EQ(read_file(program), "old");
  ASSERT_TRUE(staging->commit());

  EXPECT_EQ(read_file(program), "new build");
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, fs::perms(0750));
  // After the commit the folder holds only the program, so the staged file was moved into its
  // place and not left over.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tolm-launcher"});
}

TEST(ProgramStagingTest, AbandonedStagingLeavesTheProgramAlone) {
  TempDir temp;
  const fs::path program = temp / "tolm-launcher";
  write_file(program, "old");
  {
    auto staging = platform::ProgramStaging::create(program);
    ASSERT_TRUE(staging);
    ASSERT_TRUE(staging->write("half a build"));
    // While staging is alive the folder has two entries, the program and the staged file.
    EXPECT_EQ(names_in(temp.path()).size(), 2u);
  }
  // Leaving the scope without a commit removes the staged file and leaves the old program's
  // content as it was.
  EXPECT_EQ(read_file(program), "old");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"tolm-launcher"});
}

TEST(ProgramStagingTest, NewProgramIsExecutable) {
  TempDir temp;
  const fs::path program = temp / "tolm-launcher";
  auto staging = platform::ProgramStaging::create(program);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(staging->write("#!/bin/sh\n"));
  ASSERT_TRUE(staging->commit());
  // With no earlier program to take a mode from, the committed file is given 0755.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::mask, fs::perms(0755));
}

TEST(ProgramStagingTest, MissingFolderIsAnError) {
  TempDir temp;
  auto staging = platform::ProgramStaging::create(temp / "missing" / "tolm-launcher");
  ASSERT_FALSE(staging);
  // The error names the folder that is missing.
  EXPECT_NE(staging.error().find((temp / "missing").string()), std::string::npos)
      << staging.error();
}

TEST(ExecProgramTest, RunsTheProgramInPlaceOfTheProcess) {
  TempDir temp;
  const fs::path program = temp / "program";
  const fs::path marker = temp / "marker";
  write_file(program, "#!/bin/sh\necho \"$0 $1 $2\" > \"$1\"\n");
  fs::permissions(program, fs::perms(0755));
  const std::vector<std::string> args = {program.string(), marker.string(), "--again"};
  // The call replaces the whole process image, so it runs in a forked child; if it ever returns,
  // the child exits with 127, which the parent's exit-status check catches.
  const pid_t pid = fork();
  if (pid == 0) {
    (void)platform::exec_program(program, args);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The script writes $0, $1 and $2 into the marker, showing that args is passed whole as argv,
  // with args[0] as $0.
  EXPECT_EQ(read_file(marker), program.string() + " " + marker.string() + " --again\n");
}

TEST(ExecProgramTest, MissingProgramIsAnError) {
  TempDir temp;
  auto result = platform::exec_program(temp / "missing", {"missing"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with((temp / "missing").string() + ": ")) << result.error();
}

TEST(CurrentProgramPathTest, IsTheRunningExecutable) {
  auto path = platform::current_program_path();
  ASSERT_TRUE(path) << path.error();
  // The path resolves to the same file as /proc/self/exe, and a second call gives the same answer.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(platform::current_program_path(), path);
}

}  // namespace
}  // namespace tolm::test
