#pragma once
// The native objects pages hold by id (images, menus, trays, updates): each
// window has its own table; ids are never reused within a run. A window's
// table goes when it shows a new document or is gone.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

class PageResource {
 public:
  virtual ~PageResource() = default;
  // The memory it holds that counts against the window's budget (pixels).
  virtual std::size_t bytes() const { return 0; }
  // Closed by the page ("plugin:resources|close"), not merely dropped.
  virtual void on_close() {}
};

// What one window's page may hold at once: so many objects, and so many
// bytes of pixels among them.
inline constexpr std::size_t kMaxPageResources = 10000;
inline constexpr std::size_t kMaxPageResourceBytes = 64u << 20;

class PageResources {
 public:
  // Refused once the window holds kMaxPageResources, or when the resource's
  // bytes do not fit in what is left of kMaxPageResourceBytes.
  Result<std::uint32_t> add(const std::string& label, std::shared_ptr<PageResource> resource);
  // What is left of the window's byte budget.
  std::size_t bytes_left(const std::string& label) const;

  // "Ресурс {} не найден" for an id this window does not hold, "Ресурс {}
  // другого вида" for one of another kind.
  template <class T>
  Result<std::shared_ptr<T>> get(const std::string& label, std::uint32_t rid) const {
    TOLM_TRY(found, find(label, rid));
    auto typed = std::dynamic_pointer_cast<T>(*found);
    if (!typed) return fail("Ресурс {} другого вида", rid);
    return typed;
  }

  // Removes the id from the window's table and tells the resource.
  Status close(const std::string& label, std::uint32_t rid);
  void drop_window(const std::string& label);
  std::size_t size(const std::string& label) const;

 private:
  Result<std::shared_ptr<PageResource>> find(const std::string& label, std::uint32_t rid) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint32_t, std::shared_ptr<PageResource>>> tables_;
  std::map<std::string, std::size_t> bytes_;
  std::uint32_t next_ = 1;
};

PageResources& page_resources(App& app);

// The commands of the module, for the framework command table.
std::vector<Command> resources_module_commands();

}  // namespace tolm::shell
