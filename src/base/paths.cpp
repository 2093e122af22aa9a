#include "base/paths.hpp"

#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/utf8.hpp"

namespace tolm::base {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] != '\0' ? fs::path(home) : fs::path("/");
}

fs::path xdg_dir(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  // The XDG rules ignore relative values.
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return home_dir() / fallback_under_home;
}

}  // namespace

fs::path xdg_data_home() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}
fs::path xdg_config_home() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
fs::path xdg_state_home() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}
fs::path xdg_cache_home() {
  return xdg_dir("XDG_CACHE_HOME", ".cache");
}

fs::path xdg_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return value != nullptr && value[0] == '/' ? fs::path(value) : fs::path();
}

fs::path app_data_dir() {
  return xdg_data_home() / kAppIdentifier;
}
fs::path app_log_dir() {
  return xdg_state_home() / kAppIdentifier / "logs";
}
fs::path legacy_data_dir() {
  return xdg_data_home() / "TOLMPROJECT";
}

Result<fs::path> private_work_dir() {
  fs::path parent = xdg_cache_home() / kAppIdentifier;
  fs::path dir = parent / "tolmgve";
  std::error_code error;
  fs::create_directories(parent, error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("{}: {}", dir.string(), system_error_text(errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return fail("{}: {}", dir.string(), system_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("{}: {}", dir.string(), system_error_text(EPERM));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("{}: {}", dir.string(), system_error_text(errno));
  }
  return dir;
}

bool is_safe_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  if (name.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<fs::path> safe_join(const fs::path& root, std::string_view name) {
  if (!is_safe_relative_name(name)) return fail("Недопустимый путь: {}", name);
  // One append of the whole name, its parts joined by '/': the same path as
  // appending part by part, without parsing the path again for each part.
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root / relative;
}

namespace {

std::optional<std::string_view> russian_error_text(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "На устройстве не осталось свободного места";
    case EDQUOT:
      return "Превышена дисковая квота";
    case EROFS:
      return "Файловая система доступна только для чтения";
    case EACCES:
      return "Отказано в доступе";
    case EPERM:
      return "Операция не позволена";
    case ENOENT:
      return "Нет такого файла или каталога";
    case ENAMETOOLONG:
      return "Слишком длинное имя файла";
    case EIO:
      return "Ошибка ввода/вывода";
    default:
      return std::nullopt;
  }
}

struct LocaleDeleter {
  void operator()(locale_t locale) const { freelocale(locale); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

LocaleHandle messages_locale(const char* name) {
  return LocaleHandle(newlocale(LC_MESSAGES_MASK, name, static_cast<locale_t>(nullptr)));
}

std::string text_in(int error_number, locale_t locale, locale_t c_locale) {
  std::string untranslated = c_locale != nullptr
                                 ? std::string(strerror_l(error_number, c_locale))
                                 : std::error_code(error_number, std::generic_category()).message();
  // A text that differs from the C locale's is a translation.
  if (locale != nullptr) {
    std::string translated = strerror_l(error_number, locale);
    if (translated != untranslated) return translated;
  }
  if (const auto russian = russian_error_text(error_number)) return std::string(*russian);
  return untranslated;
}

locale_t c_messages_locale() {
  static const LocaleHandle locale = messages_locale("C");
  return locale.get();
}

}  // namespace

std::string system_error_text(int error_number) {
  // Read once: the user's locale does not change while the program runs.
  static const LocaleHandle user = messages_locale("");
  return text_in(error_number, user.get(), c_messages_locale());
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string path_text(const fs::path& path) {
  return to_valid_utf8(path.string());
}

std::string system_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return system_error_text(error.value());
  }
  return error.message();
}

std::string system_error_text_in(int error_number, const char* locale_name) {
  const LocaleHandle locale = messages_locale(locale_name);
  return text_in(error_number, locale.get(), c_messages_locale());
}

}  // namespace tolm::base
