/*
 * Resolves the XDG base folders from the environment, falling back under HOME (or "/" when HOME is
 * unset or empty), and builds the program's folders beneath them. private_work_dir creates a cache
 * folder and accepts it only as a real directory owned by the effective user, tightening its mode
 * to 0700. Relative names from outside are checked part by part before safe_join appends them to a
 * root. system_error_text turns an errno into text: the C library's translation in the user's
 * locale when it differs from the C locale's, else a built-in Russian table, else a generic text
 * with the code.
 */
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

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tolm::base {

namespace fs = std::filesystem;

namespace {

// An unset or empty HOME gives "/", so the XDG fallbacks still form absolute paths.
fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] != '\0' ? fs::path(home) : fs::path("/");
}

// A value not starting with '/', an empty one included, counts as unset: XDG_DATA_HOME=data with
// HOME=/home/u gives /home/u/.local/share.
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

// Unlike the other XDG folders there is no fallback: an unset or relative value gives an empty
// path, which callers must check for.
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
  // A failure here is left for mkdir below to report, since mkdir then fails with ENOENT for the
  // missing parent.
  fs::create_directories(parent, error);
  // EEXIST is accepted so that a later call reuses the folder; whatever already stands at the path
  // is judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("{}: {}", dir.string(), system_error_text(errno));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path fails S_ISDIR below instead of
  // being judged by its target.
  if (::lstat(dir.c_str(), &info) != 0)
    return fail("{}: {}", dir.string(), system_error_text(errno));
  // A non-directory or a folder of another owner is reported as EPERM.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("{}: {}", dir.string(), system_error_text(EPERM));
  }
  // Any group or other permission bit, as in mode 0755, leads to chmod to 0700; a folder already
  // private is left untouched.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("{}: {}", dir.string(), system_error_text(errno));
  }
  return dir;
}

// Refuses empty names, absolute paths by either separator, drive prefixes such as "C:x", NUL bytes
// and any empty, "." or ".." part; '/' and '\\' both separate parts.
bool is_safe_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
  if (name.find('\0') != std::string_view::npos) return false;
  // Running while start <= size checks the last part too: "a/b" gives "a" (end 1) and "b" (end 3),
  // then start 4 stops; "a/" ends with an empty part and is refused.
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
  // Backslashes become '/', so "dir\\file" gives root/dir/file rather than one file name holding a
  // backslash.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return root / relative;
}

namespace {

// The errors a player can meet with files, folders, processes and the local
// network, in Russian: the text where the C library has no translation.
std::optional<std::string_view> russian_error_text(int error_number) {
  // A code not listed gives nullopt, and text_in falls through to its generic text with the
  // number.
  switch (error_number) {
    case EPERM:
      return "Операция не позволена";
    case ENOENT:
      return "Нет такого файла или каталога";
    case ESRCH:
      return "Нет такого процесса";
    case EINTR:
      return "Прерван системный вызов";
    case EIO:
      return "Ошибка ввода/вывода";
    case ENXIO:
      return "Нет такого устройства или адреса";
    case E2BIG:
      return "Слишком длинный список аргументов";
    case ENOEXEC:
      return "Ошибка формата выполняемого файла";
    case EBADF:
      return "Неправильный дескриптор файла";
    case ECHILD:
      return "Нет дочерних процессов";
    case EAGAIN:
      return "Ресурс временно недоступен";
    case ENOMEM:
      return "Невозможно выделить память";
    case EACCES:
      return "Отказано в доступе";
    case EFAULT:
      return "Неправильный адрес";
    case EBUSY:
      return "Устройство или ресурс занято";
    case EEXIST:
      return "Файл существует";
    case EXDEV:
      return "Неверная ссылка между устройствами";
    case ENODEV:
      return "Нет такого устройства";
    case EBADMSG:
      return "Неверное сообщение";
    case ENOTDIR:
      return "Это не каталог";
    case EISDIR:
      return "Это каталог";
    case EINVAL:
      return "Недопустимый аргумент";
    case ENFILE:
      return "Слишком много открытых файлов в системе";
    case EMFILE:
      return "Слишком много открытых файлов";
    case ENOTTY:
      return "Операция не применима к этому устройству";
    case ETXTBSY:
      return "Текстовый файл занят";
    case EFBIG:
      return "Файл слишком велик";
    case ENOSPC:
      return "На устройстве не осталось свободного места";
    case ESPIPE:
      return "Недопустимая операция смещения";
    case EROFS:
      return "Файловая система доступна только для чтения";
    case EMLINK:
      return "Слишком много ссылок";
    case EPIPE:
      return "Обрыв канала";
    case ERANGE:
      return "Числовой результат вне представимого диапазона";
    case EDEADLK:
      return "Предотвращена взаимная блокировка";
    case ENAMETOOLONG:
      return "Слишком длинное имя файла";
    case ENOLCK:
      return "Нет доступных блокировок";
    case ENOSYS:
      return "Функция не реализована";
    case ENOTEMPTY:
      return "Каталог не пуст";
    case ELOOP:
      return "Слишком много уровней символьных ссылок";
    case ENODATA:
      return "Нет доступных данных";
    case EOVERFLOW:
      return "Значение слишком велико для такого типа данных";
    case EILSEQ:
      return "Неверный или неполный многобайтный символ";
    case ENOTSOCK:
      return "Операция для сокета применена не к сокету";
    case EMSGSIZE:
      return "Сообщение слишком длинное";
    case EPROTONOSUPPORT:
      return "Протокол не поддерживается";
    case EOPNOTSUPP:
      return "Неподдерживаемая операция";
    case EAFNOSUPPORT:
      return "Семейство адресов не поддерживается протоколом";
    case EADDRINUSE:
      return "Адрес уже используется";
    case EADDRNOTAVAIL:
      return "Невозможно назначить запрошенный адрес";
    case ENETDOWN:
      return "Сеть не работает";
    case ENETUNREACH:
      return "Сеть недоступна";
    case ECONNABORTED:
      return "Программа вызвала разрыв соединения";
    case ECONNRESET:
      return "Соединение разорвано другой стороной";
    case ENOBUFS:
      return "Недостаточно буферного пространства";
    case ENOTCONN:
      return "Конечная точка передачи не подсоединена";
    case ETIMEDOUT:
      return "Время ожидания соединения истекло";
    case ECONNREFUSED:
      return "В соединении отказано";
    case EHOSTDOWN:
      return "Узел выключен";
    case EHOSTUNREACH:
      return "Нет маршрута до узла";
    case EALREADY:
      return "Операция уже выполняется";
    case EINPROGRESS:
      return "Операция выполняется в данный момент";
    case ESTALE:
      return "Устаревший дескриптор файла";
    case EUCLEAN:
      return "Структуру необходимо почистить";
    case EREMOTEIO:
      return "Ошибка удалённого ввода/вывода";
    case EDQUOT:
      return "Превышена дисковая квота";
    case ENOMEDIUM:
      return "Носитель не найден";
    case ECANCELED:
      return "Операция отменена";
    case ENOKEY:
      return "Требуемый ключ недоступен";
    default:
      return std::nullopt;
  }
}

// Lets a unique_ptr own a locale_t and release it with freelocale.
struct LocaleDeleter {
  void operator()(locale_t locale) const { freelocale(locale); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// The messages of `name` with the UTF-8 character set: with the C locale's
// character set the C library would hand its translations over transliterated
// to ASCII. None when either cannot be had.
LocaleHandle messages_locale(const char* name) {
  // Takes only LC_MESSAGES from `name`; an empty name takes the user's settings from the
  // environment.
  locale_t messages = newlocale(LC_MESSAGES_MASK, name, static_cast<locale_t>(nullptr));
  if (messages == static_cast<locale_t>(nullptr)) return LocaleHandle();
  // On success newlocale reuses the base it is given, so only the returned handle is owned; on
  // failure the base stays valid and must be freed here.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", messages);
  if (utf8 == static_cast<locale_t>(nullptr)) {
    freelocale(messages);
    return LocaleHandle();
  }
  return LocaleHandle(utf8);
}

// Both locales must exist for a translation to be tried; otherwise only the Russian table and the
// generic text are left.
std::string text_in(int error_number, locale_t locale, locale_t c_locale) {
  // A code the C library does not know has no real translation to offer.
  if (locale != nullptr && c_locale != nullptr && strerrorname_np(error_number) != nullptr) {
    // The text strerror_l returns may be overwritten by its next call, so each result is copied
    // into a std::string at once.
    const std::string untranslated = strerror_l(error_number, c_locale);
    std::string translated = strerror_l(error_number, locale);
    // A text that differs from the C locale's is a translation.
    if (translated != untranslated && is_valid_utf8(translated)) return translated;
  }
  // An untranslated or invalid UTF-8 text ends here: the table's entry when it has one, as for
  // ENOENT, else the generic text with the code.
  if (const auto russian = russian_error_text(error_number)) return std::string(*russian);
  return fmt::format("Системная ошибка (код {})", error_number);
}

// Built once on first use and kept for the life of the process; its texts are what a translation
// is compared against.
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

// Any error, such as a missing path or denied access, reads as false; a symlink to a regular file
// counts as a file.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Bytes that are not valid UTF-8 are made valid rather than refused, so the result can go into
// messages.
std::string path_text(const fs::path& path) {
  return to_valid_utf8(path.string());
}

std::string system_error_text(const std::error_code& error) {
  // Only errno-based categories go through the locale and the Russian table; any other category
  // keeps its own message.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return system_error_text(error.value());
  }
  return error.message();
}

// For an explicitly named locale: it is built for this call only and freed when the call returns.
std::string system_error_text_in(int error_number, const char* locale_name) {
  const LocaleHandle locale = messages_locale(locale_name);
  return text_in(error_number, locale.get(), c_messages_locale());
}

}  // namespace tolm::base
