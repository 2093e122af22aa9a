#pragma once
// The tray module of the page API: tray icons that pages make, each a second
// icon beside the shell's own, known by an id so that a page of the same
// window loaded later can find or remove it (a game window's go with its
// document). A window reaches only its own pages' trays, a few at a time. A
// page holds a tray by a resource id; closing that removes the icon. Clicks on the icon reach the
// handler channel it was made with; picks of its menu reach the menu items' own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/page_api/menu_api.hpp"
#include "shell/page_api/page_resources.hpp"

namespace tolm::shell {

struct App;

struct PageTray {
  std::string id;
  std::shared_ptr<platform::Tray> tray;
  std::string owner;  // the window whose page made it
  std::optional<std::uint64_t> handler;
  std::uint64_t document = 0;          // the owner's document the handler belongs to
  std::shared_ptr<MenuSnapshot> menu;  // what picks of its menu mean
};

struct PageTrays {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PageTray>> trays;
  std::uint64_t next = 1;
};

// A page's handle of a tray.
class TrayHandle final : public PageResource {
 public:
  TrayHandle(App& app, std::string id_in) : id(std::move(id_in)), app_(app) {}
  void on_close() override;
  const std::string id;

 private:
  App& app_;
};

// How many trays the pages of one window may have at once.
inline constexpr std::size_t kMaxPageTrays = 8;

// Removes the icon; false when there is no tray of that id.
bool remove_page_tray(App& app, const std::string& id);
// Removes every icon the pages of that window made.
void drop_page_trays(App& app, const std::string& label);

// The commands of the module, for the framework command table.
std::vector<Command> tray_module_commands();

}  // namespace tolm::shell
