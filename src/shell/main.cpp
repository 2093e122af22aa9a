// Process entry of the launcher.
#include <cstdio>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/store.hpp"

int main() {
  using namespace tolm::base;
  init_log(app_log_dir());
  auto store = Store::open(app_data_dir() / "launcher.json");
  if (!store) {
    log_error("ошибка при запуске Tolm Project: {}", store.error());
    std::fprintf(stderr, "ошибка при запуске Tolm Project: %s\n", store.error().c_str());
    return 1;
  }
  std::printf("Tolm launcher: log at %s, store at %s.\n", app_log_dir().c_str(),
              (*store)->path().c_str());
  std::printf("The desktop shell (windows, tray, commands) is not built yet.\n");
  return 0;
}
