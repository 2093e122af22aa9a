#pragma once
// One running instance per user: the first process listens on a Unix socket in
// a folder private to the user; a later process hands its arguments and
// working folder over that socket and ends. The socket is used rather than a
// session-bus name so that it works without a session bus (a bare X server, a
// fresh login over ssh) and can be tested with plain folders.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The line a later process sends, without its line feed: a JSON object
// whose "args" is an array of strings; a string "cwd" is the working folder,
// anything else there counts as none.
Result<Handover> parse_handover(std::string_view text);

class SingleInstance {
 public:
  // Runs on a listener thread; the callee carries it where it must run.
  using HandoverCallback = std::function<void(Handover)>;

  // Becomes the running instance, or hands `args` and `cwd` to the one that
  // runs. `folder` is created with mode 0700 and must belong to this user.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd,
                                                         HandoverCallback on_handover);

  ~SingleInstance();  // stops listening and removes the socket
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when this process handed its arguments over and must end.
  bool is_primary() const { return primary_; }

  // Stops listening and removes the socket now (before a restart).
  void release();

 private:
  struct Listener;
  SingleInstance() = default;

  bool primary_ = false;
  std::unique_ptr<Listener> listener_;
};

// The folder of the instance socket: $XDG_RUNTIME_DIR/<identifier>, or the
// user's cache folder when there is no runtime folder.
std::filesystem::path single_instance_folder();

}  // namespace tolm::platform
