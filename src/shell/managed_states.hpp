#pragma once
// The application's managed states, looked up by type. Each lives until the
// process ends; looking up one that was never handed over is a programming
// error that stops the process.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace tolm::shell {

class ManagedStates {
 public:
  // Handing over a type twice keeps the first.
  template <class T>
  T& manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    auto [it, added] = states_.emplace(std::type_index(typeid(T)), std::move(state));
    return *static_cast<T*>(it->second.get());
  }

  template <class T>
  T* find() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  T& get() const {
    if (T* state = find<T>()) return *state;
    missing(typeid(T).name());
  }

  // The state of that type, made default-constructed on first use.
  template <class T>
  T& obtain() {
    if (T* state = find<T>()) return *state;
    return manage(std::make_shared<T>());
  }

  template <class T>
  std::shared_ptr<T> shared() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) missing(typeid(T).name());
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  [[noreturn]] static void missing(const char* type) {
    std::fprintf(stderr, "state not managed: %s\n", type);
    std::abort();
  }

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tolm::shell
