/*
 * Pure text helpers for '/'-separated paths (nothing touches the disk), a lookup of named
 * application and user folders, and the page commands that read their arguments and answer with
 * those helpers' results. path_join and path_resolve both finish in path_normalize, so the rules
 * on '.', '..' and repeated slashes live in one place. resolve_directory combines the three: it
 * looks up a named folder, normalizes the page's relative path to check that it stays inside, then
 * joins the two. The folder table is built once, but each entry reads the environment only when it
 * is looked up.
 */
#include "shell/page_api/path_api.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "platform/self_process.hpp"
#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

namespace {

// Keeps a lone "/" so that the root never becomes empty: "a//" gives "a", "///" gives "/".
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The text after the last slash once trailing slashes are gone: "a/b/" gives "b", "abc" gives
// "abc", "" gives "".
std::string_view last_segment(std::string_view path) {
  path = trim_trailing_slashes(path);
  // The root has no last segment, so basename and extname of "/" are empty.
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string path_basename(std::string_view path, std::string_view ext) {
  std::string_view name = last_segment(path);
  // The extension is removed only when something is left before it: ("a.txt", ".txt") gives "a",
  // but (".txt", ".txt") keeps ".txt".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) {
    name.remove_suffix(ext.size());
  }
  return std::string(name);
}

std::string path_dirname(std::string_view path) {
  // An empty path and a bare name like "a" both have "." as their folder.
  if (path.empty()) return ".";
  path = trim_trailing_slashes(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Slashes doubled before the name are dropped too: "a//b" gives "a"; for "/a" and "//a" nothing
  // is left, so the answer is "/".
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? "/" : std::string(parent);
}

std::string path_extname(std::string_view path) {
  const std::string_view name = last_segment(path);
  const auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return std::string(name.substr(dot));
}

bool path_is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Splits on '/', drops empty and "." parts, and lets ".." remove the part before it; a ".." that
// cannot climb is dropped at the root and kept in a relative path. Example: "a/./b/../../../c/"
// keeps a, b, drops b and a on the first two "..", keeps the third "..", adds c, and gives
// "../c/"; "/../x" gives "/x".
std::string path_normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path_is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The bound is <= so the text after the last slash is still read; a path ending in '/' yields
  // one last empty part, which is skipped.
  while (from <= path.size()) {
    const auto slash = path.find('/', from);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(from, end - from);
    if (part == "..") {
      // A ".." already kept in a relative path is never removed by a later "..": "../.." stays
      // "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing left means the root for an absolute path, "./" when the input ended in a slash (as in
  // "a/../"), otherwise ".".
  if (out.empty()) return absolute ? "/" : (trailing ? "./" : ".");
  if (trailing && out != "/") out += '/';
  return out;
}

// Empty parts are skipped and a later absolute part is not treated as a new root: {"a", "/b"}
// becomes "a//b", which normalizes to "a/b".
std::string path_join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return path_normalize(joined);
}

// Example with cwd "/w": {"/x", "y", "../z"} builds "../z", then "y/../z", then "/x/y/../z", which
// is absolute and stops the walk; it normalizes to "/x/z".
std::string path_resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string resolved;
  for (auto it = parts.rbegin(); it != parts.rend() && !path_is_absolute(resolved); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : fmt::format("{}/{}", *it, resolved);
  }
  // When every part is empty the working folder itself is the answer.
  if (!path_is_absolute(resolved)) resolved = resolved.empty() ? cwd : cwd + "/" + resolved;
  std::string normal = path_normalize(resolved);
  // A trailing slash that normalize keeps is dropped, but not the root: part "d/" with cwd "/w"
  // gives "/w/d".
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

namespace {

using DirFn = Result<std::filesystem::path> (*)();

std::filesystem::path app_folder(const std::filesystem::path& root) {
  return root / base::kAppIdentifier;
}

// Fifteen names, each computing its folder at lookup time; "appData" and "appLocalData" give the
// same folder.
const std::array<std::pair<std::string_view, DirFn>, 15>& named_directories() {
  static const std::array<std::pair<std::string_view, DirFn>, 15> table = {{
      {"appCache",
       []() -> Result<std::filesystem::path> { return app_folder(base::xdg_cache_home()); }},
      {"appConfig",
       []() -> Result<std::filesystem::path> { return app_folder(base::xdg_config_home()); }},
      {"appData", []() -> Result<std::filesystem::path> { return base::app_data_dir(); }},
      {"appLocalData", []() -> Result<std::filesystem::path> { return base::app_data_dir(); }},
      {"appLog", []() -> Result<std::filesystem::path> { return base::app_log_dir(); }},
      {"cache", []() -> Result<std::filesystem::path> { return base::xdg_cache_home(); }},
      {"config", []() -> Result<std::filesystem::path> { return base::xdg_config_home(); }},
      {"data", []() -> Result<std::filesystem::path> { return base::xdg_data_home(); }},
      {"executable",
       []() -> Result<std::filesystem::path> {
         const char* home = std::getenv("HOME");
         // HOME must be set and absolute; otherwise both "executable" and "home" fail.
         if (home == nullptr || *home != '/') return fail("HOME не задан");
         return std::filesystem::path(home) / ".local/bin";
       }},
      {"font", []() -> Result<std::filesystem::path> { return base::xdg_data_home() / "fonts"; }},
      {"home",
       []() -> Result<std::filesystem::path> {
         const char* home = std::getenv("HOME");
         if (home == nullptr || *home != '/') return fail("HOME не задан");
         return std::filesystem::path(home);
       }},
      {"localData", []() -> Result<std::filesystem::path> { return base::xdg_data_home(); }},
      {"resource", []() -> Result<std::filesystem::path> { return platform::program_dir(); }},
      {"runtime",
       []() -> Result<std::filesystem::path> {
         auto dir = base::xdg_runtime_dir();
         // An unset runtime folder arrives as an empty path, which is made an error here.
         if (dir.empty()) return fail("XDG_RUNTIME_DIR не задан");
         return dir;
       }},
      {"temp",
       []() -> Result<std::filesystem::path> {
         std::error_code error;
         // The error_code overload reports failure through `error` instead of throwing.
         auto dir = std::filesystem::temp_directory_path(error);
         if (error) return fail(base::system_error_text(error));
         return dir;
       }},
  }};
  return table;
}

// The user's own folders, which the desktop looks up.
constexpr std::array<std::pair<std::string_view, platform::UserFolder>, 8> kUserFolders = {{
    {"audio", platform::UserFolder::music},
    {"desktop", platform::UserFolder::desktop},
    {"document", platform::UserFolder::documents},
    {"download", platform::UserFolder::download},
    {"picture", platform::UserFolder::pictures},
    {"public", platform::UserFolder::public_share},
    {"template", platform::UserFolder::templates},
    {"video", platform::UserFolder::videos},
}};

}  // namespace

// The application table is searched first and the user's folders second, so a name in both would
// take its application entry.
Result<std::filesystem::path> named_directory(const platform::UserFolderLookup& user_folders,
                                              std::string_view name) {
  const auto undefined = [&] { return fail("Папка {} не определена", name); };
  for (const auto& [known, lookup] : named_directories()) {
    if (known != name) continue;
    auto dir = lookup();
    // The lookup's own error text is dropped, and an empty path is treated the same way: both
    // answer "не определена".
    if (!dir || dir->empty()) return undefined();
    return dir;
  }
  for (const auto& [known, folder] : kUserFolders) {
    if (known != name) continue;
    // When no lookup function is set, every user folder counts as undefined.
    auto dir = user_folders ? user_folders(folder) : std::nullopt;
    if (!dir || dir->empty()) return undefined();
    return *dir;
  }
  return fail("Неизвестная папка: {}", name);
}

namespace {

Answer basename_body(App&, const CommandCall& call) {
  TOLM_TRY(path, call.args.path("path"));
  TOLM_TRY(ext, call.args.optional_text("ext"));
  // An absent "ext" becomes "", so nothing is stripped.
  return base::Json(path_basename(*path, ext->value_or("")));
}

// One body shared by the helpers that take a single path and answer with text: dirname, extname
// and normalize.
template <std::string (*helper)(std::string_view)>
Answer one_path_body(App&, const CommandCall& call) {
  TOLM_TRY(path, call.args.path("path"));
  return base::Json(helper(*path));
}

Answer is_absolute_body(App&, const CommandCall& call) {
  TOLM_TRY(path, call.args.path("path"));
  return base::Json(path_is_absolute(*path));
}

Answer join_body(App&, const CommandCall& call) {
  TOLM_TRY(paths, call.args.path_list("paths"));
  return base::Json(path_join(*paths));
}

Answer resolve_body(App&, const CommandCall& call) {
  TOLM_TRY(paths, call.args.path_list("paths"));
  std::error_code error;
  // When the working folder cannot be read, "/" stands in as cwd.
  const auto cwd = std::filesystem::current_path(error);
  return base::Json(path_resolve(*paths, error ? "/" : cwd.string()));
}

Answer resolve_directory_body(App& app, const CommandCall& call) {
  TOLM_TRY(name, call.args.text("directory"));
  TOLM_TRY(path, call.args.optional_path("path"));
  TOLM_TRY(dir, named_directory(app.desktop_parts.user_folders, *name));
  // With no path, or an empty one, the answer is the folder itself, normalized.
  if (!*path || (*path)->empty()) return base::Json(path_normalize(dir->string()));
  if (path_is_absolute(**path)) return fail("Путь {} должен быть относительным", **path);
  // A path that climbs out of the folder is refused like an absolute one.
  const std::string inside = path_normalize(**path);
  if (inside == ".." || inside.starts_with("../")) {
    return fail("Путь {} выходит за пределы папки {}", **path, *name);
  }
  // The page's own path is joined, not `inside`; join normalizes the whole text, so the result
  // lies under the folder.
  return base::Json(path_join({dir->string(), **path}));
}

}  // namespace

std::vector<Command> path_module_commands() {
  // Texts in, a text out: a path as long as a call may be is joined off the
  // event loop.
  return {
      {"plugin:path|basename", Runs::anywhere, &basename_body},
      {"plugin:path|dirname", Runs::anywhere, &one_path_body<&path_dirname>},
      {"plugin:path|extname", Runs::anywhere, &one_path_body<&path_extname>},
      {"plugin:path|is_absolute", Runs::anywhere, &is_absolute_body},
      {"plugin:path|join", Runs::anywhere, &join_body},
      {"plugin:path|normalize", Runs::anywhere, &one_path_body<&path_normalize>},
      {"plugin:path|resolve", Runs::anywhere, &resolve_body},
      {"plugin:path|resolve_directory", Runs::anywhere, &resolve_directory_body},
  };
}

}  // namespace tolm::shell
