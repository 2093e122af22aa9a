#pragma once
// Every command a page may call, one entry each: its name, how it runs and
// what it does with a call, and the table of them that an application holds.
// The program's own commands read their arguments as data (a key and the
// member it fills, whose type says how the key is read) before their body gets
// the filled struct; the framework's commands ("plugin:<module>|<command>")
// read their arguments in the body. Which commands there are: wiring.hpp.
// Argument and answer shapes: docs/page-api.md.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/bridge/command_args.hpp"

namespace tolm::shell {

struct App;

// On the event-loop thread, or as a task on the asynchronous runtime; a
// task_blocking command runs on the blocking pool. A settles_later command
// runs on the event-loop thread too, but a body that succeeds has handed the
// call's responder on to work that settles it later: only a failure is
// answered at once. An anywhere command touches nothing of the program's
// (a function of its arguments): it runs on the event-loop thread, or, when
// its arguments were large, on the blocking pool, where a large answer is
// made without holding the other windows.
enum class Runs { inline_, task, task_blocking, settles_later, anywhere };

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
  std::uint64_t document = 0;  // the calling document, as the transport counts them
  ArgReader args;
  std::shared_ptr<platform::InvokeResponder> responder;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::function<Answer(App&, const CommandCall&)> run;
};

// The commands of one application, found by name (bytes, case-sensitive).
class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // The command of exactly that name; none for another.
  const Command* find(std::string_view name) const;
  // In byte order of the name.
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
  std::unordered_map<std::string_view, const Command*> by_name_;
};

// What the body of one of the program's own commands gets besides its
// arguments: the calling web view (its window's label).
struct CallContext {
  std::string label;
};
struct NoArgs {};
template <class A>
using Body = std::function<Answer(App&, const CallContext&, const A&)>;

// One argument of a program command: the page's key and the member it fills.
// The member's type says how the key is read (and whether it may be absent).
template <class A, class T>
struct Field {
  std::string_view key;
  T A::*member;
};

template <class A, class T>
constexpr Field<A, T> arg(std::string_view key, T A::*member) {
  return {key, member};
}

// A file path among a program command's arguments, read as ArgReader::path.
struct PathText {
  std::string value;
};

Status read_into(const ArgReader& r, std::string_view key, std::string& out);
Status read_into(const ArgReader& r, std::string_view key, PathText& out);
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::string>& out);
Status read_into(const ArgReader& r, std::string_view key, bool& out);
Status read_into(const ArgReader& r, std::string_view key, std::optional<bool>& out);
Status read_into(const ArgReader& r, std::string_view key, std::optional<std::int32_t>& out);
Status read_into(const ArgReader& r, std::string_view key, std::uint32_t& out);
Status read_into(const ArgReader& r, std::string_view key, std::optional<base::Json>& out);
Status read_into(const ArgReader& r, std::string_view key, std::map<std::string, std::string>& out);
Status read_into(const ArgReader& r, std::string_view key, platform::Channel& out);

// "Command {} not found".
std::string not_found_text(std::string_view command);
// "Команда {} недоступна в этой сборке".
std::string not_available_text(std::string_view command);

// One of the program's own commands: its arguments are read field by field,
// in the order given (the first failure is the answer), before its body runs.
// A command given an empty body answers that it is not available in this build.
template <class A, class... T>
Command command(std::string_view name, Runs runs, Body<A> body, Field<A, T>... fields) {
  auto run = [name, body = std::move(body), fields...](App& app,
                                                       const CommandCall& call) -> Answer {
    A args{};
    Status read;
    (void)((read = read_into(call.args, fields.key, args.*fields.member)) && ...);
    TOLM_CHECK(read);
    if (!body) return fail(not_available_text(name));
    return body(app, CallContext{call.label}, args);
  };
  return Command{name, runs, std::move(run)};
}

}  // namespace tolm::shell
