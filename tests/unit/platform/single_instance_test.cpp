/*
 * Tests SingleInstance. The first acquire in a folder becomes primary and owns instance.sock. A
 * later acquire is not primary and passes its arguments and working directory to the first
 * instance's callback as a Handover. The fixture gives every instance "/work" as its working
 * directory and collects handovers under a mutex, which wait_for watches through a condition
 * variable. The tests also cover folder permissions, taking over a released or stale socket, and
 * refusing a symlinked folder.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.hpp"

namespace tolm::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return temp.path() / "run" / "app"; }

  std::unique_ptr<SingleInstance> acquire(std::vector<std::string> args) {
    auto instance = SingleInstance::acquire(folder(), args, "/work", [this](Handover handover) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(handover));
      changed.notify_all();
    });
    EXPECT_TRUE(instance) << instance.error();
    // On failure the expectation is recorded and nullptr is returned, so the caller's ASSERT_TRUE
    // stops the test.
    return instance ? std::move(*instance) : nullptr;
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits up to ten seconds for at least count handovers, checking under the same mutex the
    // callback takes.
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return received.size() >= count; });
  }

  test::TempDir temp;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Handover> received;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsArgumentsToTheFirst) {
  auto first = acquire({"tolm"});
  ASSERT_TRUE(first && first->is_primary());
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  // The folder is created private, with no group or other bits set.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = acquire({"tolm", "--autostart", "ünïcode"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_primary());
  ASSERT_TRUE(wait_for(1));
  // The arguments arrive unchanged and in order, including non-ASCII text.
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"tolm", "--autostart", "ünïcode"}));
  EXPECT_EQ(received[0].cwd, "/work");
}

TEST_F(SingleInstanceTest, AReleasedOrStaleSocketIsTakenOver) {
  auto first = acquire({"tolm"});
  ASSERT_TRUE(first && first->is_primary());
  first->release();
  // release() removes the socket file, so the next start finds no socket.
  EXPECT_FALSE(std::filesystem::exists(folder() / "instance.sock"));
  // A socket file nobody listens on, as a crashed process leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder() / "instance.sock").string();
  // The copy includes the terminating null, which sun_path needs.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A bound socket that never listens leaves a socket file that refuses connections, which acquire
  // has to recognize as stale and replace.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto next = acquire({"tolm"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_primary());
}

TEST_F(SingleInstanceTest, AFolderOpenToOthersIsMadePrivate) {
  std::filesystem::create_directories(folder());
  ::chmod(folder().c_str(), 0777);
  auto first = acquire({"tolm"});
  ASSERT_TRUE(first);
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, ASymlinkInPlaceOfTheFolderIsRefused) {
  std::filesystem::create_directories(temp.path() / "elsewhere");
  std::filesystem::create_directories(folder().parent_path());
  // The folder's own path is a symlink to another directory; acquire must fail rather than follow
  // it. No callback is needed here.
  std::filesystem::create_directory_symlink(temp.path() / "elsewhere", folder());
  auto instance = SingleInstance::acquire(folder(), {"tolm"}, "/", {});
  EXPECT_FALSE(instance);
}

}  // namespace
}  // namespace tolm::platform
