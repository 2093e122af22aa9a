#pragma once
// The framework's commands that the page scripts call, keyed
// "plugin:<module>|<command>": how each runs and its body. The bridge hands a
// call here once the permissions have admitted it and the name is none of the
// program's own commands. Argument and answer shapes: docs/page-api.md.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/command_args.hpp"
#include "shell/command_bridge.hpp"

namespace tolm::shell {

struct App;

// One call as a body sees it.
struct FrameworkCall {
  FrameworkCall(std::string_view key, const platform::InvokeMessage& message,
                std::shared_ptr<platform::InvokeResponder> responder);
  FrameworkCall(const FrameworkCall&) = delete;
  FrameworkCall& operator=(const FrameworkCall&) = delete;

  std::string key;
  std::string label;  // the calling window
  std::string page_url;
  ArgReader args;
  std::shared_ptr<platform::InvokeResponder> responder;
};

using FrameworkBody = Answer (*)(App&, const FrameworkCall&);

struct FrameworkCommand {
  std::string_view key;
  Runs runs;
  FrameworkBody body;
};

// "plugin:" + module + "|" + command.
std::string framework_key(std::string_view module, std::string_view command);

// Every framework command of this build, in byte order of the key.
const std::vector<FrameworkCommand>& framework_commands();

// False for a key that is none of them (the call is left untouched);
// otherwise takes the call and settles it, now or from a task.
bool invoke_framework_command(App& app, platform::InvokeCall& call);

}  // namespace tolm::shell
