/*
 * Tracks the resources each window holds, per label, under one mutex. add enforces a count cap and
 * a byte budget per window; find and close look an id up only within the caller's window. close
 * and drop_window release the resources after unlocking, and close also runs the resource's
 * on_close.
 */
#include "shell/page_api/page_resources.hpp"

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

Result<std::uint32_t> PageResources::add(const std::string& label,
                                         std::shared_ptr<PageResource> resource) {
  std::lock_guard lock(mutex_);
  // Indexing creates the window's table and byte entry even if the add is then refused.
  auto& table = tables_[label];
  if (table.size() >= kMaxPageResources) {
    return fail("Окно {} уже держит {} ресурсов", label, kMaxPageResources);
  }
  auto& used = bytes_[label];
  const std::size_t size = resource->bytes();
  // Written as a subtraction so it cannot overflow: with a cap of 100 and 70 used, a 40-byte
  // resource fails because 40 > 30.
  if (size > kMaxPageResourceBytes - used) {
    return fail("Окну {} не хватает памяти для изображений: нужно {} байт, осталось {}", label,
                size, kMaxPageResourceBytes - used);
  }
  used += size;
  // The counter is shared by all windows, so a rid never repeats across windows, and lookups still
  // require the matching label.
  const std::uint32_t rid = next_++;
  table[rid] = std::move(resource);
  return rid;
}

Result<std::shared_ptr<PageResource>> PageResources::find(const std::string& label,
                                                          std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  if (table != tables_.end()) {
    if (const auto it = table->second.find(rid); it != table->second.end()) return it->second;
  }
  return fail("Ресурс {} не найден", rid);
}

Status PageResources::close(const std::string& label, std::uint32_t rid) {
  std::shared_ptr<PageResource> closed;
  {
    std::lock_guard lock(mutex_);
    const auto table = tables_.find(label);
    if (table != tables_.end()) {
      if (const auto it = table->second.find(rid); it != table->second.end()) {
        closed = std::move(it->second);
        table->second.erase(it);
        // The resource's own bytes() is subtracted, the same measure add charged.
        bytes_[label] -= closed->bytes();
      }
    }
  }
  if (!closed) return fail("Ресурс {} не найден", rid);
  // Outside the lock: closing a tray removes its icon.
  closed->on_close();
  return {};
}

void PageResources::drop_window(const std::string& label) {
  std::map<std::uint32_t, std::shared_ptr<PageResource>> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto table = tables_.find(label);
    if (table == tables_.end()) return;
    // Moved out so the resources are destroyed when dropped goes out of scope, after the lock is
    // released.
    dropped = std::move(table->second);
    tables_.erase(table);
    bytes_.erase(label);
  }
}

std::size_t PageResources::bytes_left(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto used = bytes_.find(label);
  // A window with nothing recorded has the full budget.
  return kMaxPageResourceBytes - (used == bytes_.end() ? 0 : used->second);
}

std::size_t PageResources::size(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto table = tables_.find(label);
  return table == tables_.end() ? 0 : table->second.size();
}

PageResources& page_resources(App& app) {
  return app.states.obtain<PageResources>();
}

namespace {

Answer close_body(App& app, const CommandCall& call) {
  TOLM_TRY(rid, call.args.u32("rid"));
  // Closes only within the caller's own window; a rid from another window answers "not found".
  TOLM_CHECK(page_resources(app).close(call.label, *rid));
  return base::Json(nullptr);
}

}  // namespace

std::vector<Command> resources_module_commands() {
  return {{"plugin:resources|close", Runs::inline_, &close_body}};
}

}  // namespace tolm::shell
