#include "shell/bridge/command_bridge.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "appconfig/command_authority.hpp"
#include "shell/app.hpp"

namespace tolm::shell {

namespace {

void answer(platform::InvokeResponder& responder, Answer result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(result.error());
  }
}

// `large`: the call's arguments were large (see Runs::anywhere).
void run_command(App& app, const Command& command, platform::InvokeCall call, bool large) {
  auto work = [&app, &command, call = std::move(call)]() {
    const CommandCall command_call(command.name, call.message, call.responder);
    if (command.runs == Runs::task_blocking) {
      auto blocking = app.runtime.spawn_blocking(
          [&app, &command, &command_call] { return command.run(app, command_call); });
      answer(*call.responder, blocking.get());
    } else {
      Answer result = command.run(app, command_call);
      if (command.runs != Runs::settles_later || !result)
        answer(*call.responder, std::move(result));
    }
  };
  const bool here = command.runs == Runs::inline_ || command.runs == Runs::settles_later ||
                    (command.runs == Runs::anywhere && !large);
  if (here) {
    work();
  } else if (command.runs == Runs::anywhere) {
    (void)app.runtime.spawn_blocking(std::move(work));
  } else {
    // Nothing keeps a handle to the task and nothing cancels it.
    (void)app.runtime.spawn(std::move(work));
  }
}

// One checked call, waiting for its arguments to be read or for the calls of
// its window before it.
struct Pending {
  enum class Args { unread, reading, read };
  const Command* command = nullptr;
  platform::InvokeCall call;
  Args args = Args::unread;
  Status read;  // once read: whether they could be
  // Read off the event loop: the call was large.
  bool large() const { return args == Args::read; }
};

// The calls of each window, in the order they came: a call whose arguments
// are read off the event loop holds back the later calls of its window (not
// those of other windows), so that a window's calls still run in order.
// Event-loop thread; the lock is never held while a command runs.
class CallInbox : public std::enable_shared_from_this<CallInbox> {
 public:
  void take(App& app, const Command& command, platform::InvokeCall call) {
    const std::string label = call.message.window_label;
    {
      std::lock_guard lock(mutex_);
      auto& queue = windows_[label];
      queue.push_back(Pending{&command, std::move(call)});
      if (queue.size() > 1) return;  // behind another call of its window
    }
    drain(app, label);
  }

 private:
  // Runs the window's calls from the front while their arguments are small
  // enough to read at once; a large one is read on the blocking pool, and the
  // calls behind it wait.
  void drain(App& app, const std::string& label) {
    for (;;) {
      Pending front;
      {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        if (it->second.empty()) {
          windows_.erase(it);
          return;
        }
        Pending& next = it->second.front();
        if (next.args == Pending::Args::reading) return;
        if (next.args == Pending::Args::unread &&
            next.call.message.args_text.size() > kArgsReadOnLoop) {
          next.args = Pending::Args::reading;
          read_off_loop(app, label, std::move(next.call.message));
          return;
        }
        front = std::move(next);
        it->second.pop_front();
      }
      if (front.args == Pending::Args::unread) {
        front.read = platform::read_invoke_args(front.call.message);
      }
      dispatch(app, std::move(front));
    }
  }

  void read_off_loop(App& app, const std::string& label, platform::InvokeMessage message) {
    auto self = shared_from_this();
    (void)app.runtime.spawn_blocking([self, &app, label, message = std::move(message)]() mutable {
      Status read = platform::read_invoke_args(message);
      app.desktop.post(
          [self, &app, label, message = std::move(message), read = std::move(read)]() mutable {
            {
              std::lock_guard lock(self->mutex_);
              Pending& front = self->windows_.at(label).front();
              front.call.message = std::move(message);
              front.read = std::move(read);
              front.args = Pending::Args::read;
            }
            self->drain(app, label);
          });
    });
  }

  static void dispatch(App& app, Pending pending) {
    if (!pending.read) {
      pending.call.responder->reject(platform::unread_call_text(pending.read.error()));
      return;
    }
    run_command(app, *pending.command, std::move(pending.call), pending.large());
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<Pending>> windows_;
};

}  // namespace

void handle_invoke(App& app, platform::InvokeCall call) {
  const std::string& name = call.message.command;
  const Command* command = app.commands ? app.commands->find(name) : nullptr;
  // A name the permissions do not know at all is left to the table, so that a
  // misspelt name reads "not found"; the frame check comes first whatever the
  // name. Both before the arguments are read: a refused call costs nothing.
  const bool known = command != nullptr || (app.context && app.context->authority.names(name));
  if (!call.message.top_level || known) {
    if (!app.context) {
      call.responder->reject(appconfig::not_allowed_text(name));
      return;
    }
    auto allowed = appconfig::check_command(app.context->authority, name, call.message.window_label,
                                            call.message.page_url, call.message.top_level);
    if (!allowed) {
      call.responder->reject(allowed.error());
      return;
    }
  }
  if (command == nullptr) {
    call.responder->reject(not_found_text(name));
    return;
  }
  app.states.obtain<CallInbox>().take(app, *command, std::move(call));
}

}  // namespace tolm::shell
