#pragma once
// The updater module of the page API, over the same signed release feed and
// installer as the shell's own update: a check gives an update held by id;
// its download reports progress through the call's channel ("Started" with
// the length when known, "Progress" with each part's length, "Finished");
// install puts the verified build in place of the program and restarts it.
// A download or install waits for no other: while one runs (or the shell's
// own check or install), another is refused with "Обновление уже выполняется".
#include <chrono>
#include <vector>

#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

// Progress messages are sent at most this often (the last one always).
inline constexpr std::chrono::milliseconds kUpdateProgressInterval{100};

// The commands of the module, for the framework command table.
std::vector<Command> updater_module_commands();

}  // namespace tolm::shell
