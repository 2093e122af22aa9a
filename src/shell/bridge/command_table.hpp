#pragma once
// Every command a page may call, one entry each: its name, how it runs and
// what it does with a call. The program's own commands are listed in
// command_table.cpp with their argument fields as data (a key and the member
// it fills, whose type says how the key is read) and the body that gets the
// filled struct; the framework's commands ("plugin:<module>|<command>") come
// from the page API's modules, one list each, and read their arguments in the
// body. Argument and answer shapes: docs/page-api.md.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/bridge/command_args.hpp"

namespace tolm::shell {

struct App;

// On the event-loop thread, or as a task on the asynchronous runtime; a
// task_blocking command runs on the blocking pool.
enum class Runs { inline_, task, task_blocking };

// A command answers a JSON value, or its error text.
using Answer = Result<base::Json>;

// One call as a command sees it.
struct CommandCall {
  CommandCall(std::string_view key, const platform::InvokeMessage& message,
              std::shared_ptr<platform::InvokeResponder> responder);
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  std::string key;
  std::string label;  // the calling window
  std::string page_url;
  ArgReader args;
  std::shared_ptr<platform::InvokeResponder> responder;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Answer(App&, const CommandCall&)> run;
  // The argument struct of one of the program's own commands; none for the
  // framework's.
  const std::type_info* args_type = nullptr;
};

// Every command of this build, in byte order of the name.
const std::vector<Command>& command_table();
// The program's own commands (the framework's: framework_commands.hpp), in
// the order of their table.
const std::vector<Command>& program_commands();
// The command of exactly that name (bytes, case-sensitive); none for another.
const Command* find_command(std::string_view name);

// What the body of one of the program's own commands gets besides its
// arguments: the calling web view (its window's label).
struct CallContext {
  std::string label;
};
struct NoArgs {};
template <class A>
using Body = std::function<Answer(App&, const CallContext&, const A&)>;

// Bodies that stand in for the table's own in one application (tests). A
// command given an empty body answers that it is not available in this build.
class BodyOverrides {
 public:
  template <class A>
  void replace(std::string_view command, Body<A> body) {
    check_args_type(command, typeid(A));
    bodies_[std::string(command)] = std::move(body);
  }
  void remove(std::string_view command) { bodies_[std::string(command)] = std::any(); }

  // The stand-in (a Body<A>, or empty when removed); null for none.
  const std::any* find(std::string_view command) const {
    const auto it = bodies_.find(command);
    return it == bodies_.end() ? nullptr : &it->second;
  }

 private:
  // Stops the program when `command` does not take arguments of that type.
  static void check_args_type(std::string_view command, const std::type_info& type);

  std::map<std::string, std::any, std::less<>> bodies_;
};

// "Command {} not found".
std::string not_found_text(std::string_view command);
// "Команда {} недоступна в этой сборке".
std::string not_available_text(std::string_view command);

}  // namespace tolm::shell
