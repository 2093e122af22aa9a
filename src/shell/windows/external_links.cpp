#include "shell/windows/external_links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text_escape.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/invoke_bridge.hpp"
#include "shell/app.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOnlyWebLinks = "Разрешены только http/https ссылки";
constexpr std::string_view kFormPrefix = "tolm-external-form-";
constexpr std::string_view kFormSuffix = ".html";

bool has_web_prefix(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

// Trimmed of white space, and beginning exactly with "https://" or "http://".
Result<std::string> web_link(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  if (!has_web_prefix(trimmed)) return fail(kOnlyWebLinks);
  return std::string(trimmed);
}

Status opened(const Status& result) {
  // Success passes through unchanged; a failure gets a display prefix in front of the desktop's
  // own error text.
  if (!result) return fail("Не удалось открыть в браузере: {}", result.error());
  return {};
}

// Pages of earlier forms that outlived their lifetime (a run that ended
// before its own removal came).
void remove_stale_forms(const fs::path& folder) {
  // An error while listing the folder ends the sweep quietly; an error on a single entry only
  // skips that entry.
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only names with the generated prefix and suffix are touched, so other files in the private
    // folder are left alone.
    if (!name.starts_with(kFormPrefix) || !name.ends_with(kFormSuffix)) continue;
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    const auto written = it->last_write_time(ignored);
    // A file whose time cannot be read is kept. With a lifetime of 2 minutes, a form written 3
    // minutes ago is removed and one written 1 minute ago stays.
    if (!ignored && now - written > kExternalFormLifetime) fs::remove(it->path(), ignored);
  }
}

}  // namespace

Status open_in_browser(App& app, const std::string& url) {
  // No scheme check is made here; the callers in this file check the address first.
  return opened(app.desktop.open_uri(url));
}

namespace {

// When each window last opened pages in the browser, within the last minute.
class BrowserOpenings {
 public:
  // Takes one opening for `label` at `now`; false when the minute's are used up.
  bool take(std::string_view label, base::Clock::steady_time now) {
    std::lock_guard lock(mutex_);
    // The first request for a label creates an empty queue; queues are never erased, so one entry
    // per label ever seen is kept.
    auto& times = windows_[std::string(label)];
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
    // Times a minute or older are dropped first. With openings at 0, 10, 20, 30 and 40 s, a sixth
    // at 50 s is refused, and one at 60 s is allowed because the 0 s entry has expired.
    if (times.size() >= kBrowserPagesPerMinute) return false;
    // Only granted openings are recorded, so refused requests do not extend the window.
    times.push_back(now);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<base::Clock::steady_time>, std::less<>> windows_;
};

}  // namespace

bool open_asked_page_in_browser(App& app, std::string_view label,
                                const platform::PageRequest& request, bool own_page_may) {
  const std::string address = base::page_address_for_log(request.url);
  // The window's own document counts only when the caller allows it and the request's starter is
  // the shown document.
  const bool own_page = own_page_may && request.starter == platform::Starter::shown_document;
  if (!request.by_user && !own_page) {
    base::log_warn("{}: {} не открыт в браузере: без действия пользователя", label, address);
    return false;
  }
  // The limit is applied before the open is tried, so an opening that then fails still uses up one
  // of the minute's five.
  if (!app.states.obtain<BrowserOpenings>().take(label, app.clock.now())) {
    base::log_warn("{}: {} не открыт в браузере: больше {} страниц за минуту", label, address,
                   kBrowserPagesPerMinute);
    return false;
  }
  (void)open_in_browser(app, request.url);
  return true;
}

std::string external_form_page(std::string_view url,
                               const std::map<std::string, std::string>& data) {
  std::string inputs;
  for (const auto& [name, value] : data) {
    // Names, values and the action address are all escaped as attribute text, so a quote in a
    // value cannot end the attribute.
    inputs += "<input type=\"hidden\" name=\"" + base::escape_html_attribute(name) + "\" value=\"" +
              base::escape_html_attribute(value) + "\" />\n";
  }
  // The script submits the form as soon as the page loads; without scripts, the noscript button
  // lets the user submit it.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Redirect…</title></head>"
         "<body><form id=\"f\" method=\"POST\" action=\"" +
         base::escape_html_attribute(url) + "\">" + inputs +
         "<noscript><button type=\"submit\">Continue</button></noscript></form>"
         "<script>document.getElementById('f').submit();</script></body></html>";
}

Result<fs::path> write_external_form(const fs::path& folder, std::string_view page,
                                     std::int64_t millis) {
  // Every write first sweeps forms left behind by runs that ended before their timed removal.
  remove_stale_forms(folder);
  // A random part keeps the name from being guessed; mkstemps creates the file
  // new (never through an existing name or link) with mode 0600.
  std::string name = (folder / fmt::format("{}{}-{}-XXXXXX{}", kFormPrefix, ::getpid(),
                                           millis < 0 ? 0 : millis, kFormSuffix))
                         .string();
  // The suffix length tells mkstemps that ".html" follows the template, so it replaces only the
  // six X characters before it.
  const base::UniqueFd fd(::mkstemps(name.data(), static_cast<int>(kFormSuffix.size())));
  if (!fd) return fail("Не удалось создать временную форму: {}", base::system_error_text(errno));
  if (!base::write_all(fd.get(), page.data(), page.size())) {
    // errno is saved before unlink, which may change it, so the reported error is the one from the
    // write.
    const int error = errno;
    ::unlink(name.c_str());
    return fail("Не удалось создать временную форму: {}", base::system_error_text(error));
  }
  return fs::path(name);
}

std::string location_assign_script(const std::string& url) {
  // The address goes through JSON into a script literal, so quotes and backslashes in it cannot
  // break the call.
  return "window.location.assign(" + base::script_literal(base::Json(url)) + ")";
}

void on_main_new_window(App& app, const std::string& site_origin,
                        const platform::PageRequest& request) {
  const std::string& url = request.url;
  // An address with no origin becomes "null", which fails this match and is treated as another
  // site below.
  if (base::url_origin(url).value_or("null") == site_origin) {
    if (request.starter == platform::Starter::shown_document) {
      // A site address asked for by main's own document loads in main itself, not in a new window.
      if (auto main = app.desktop.window(kMainLabel)) (void)main->eval(location_assign_script(url));
    } else if (request.by_user) {
      (void)open_asked_page_in_browser(app, kMainLabel, request);
    } else {
      base::log_warn("main: новое окно {} просил не документ сайта, отклонено",
                     base::page_address_for_log(url));
    }
    return;
  }
  // An address of another site that is not http or https is dropped without a log line.
  if (has_web_prefix(url)) (void)open_asked_page_in_browser(app, kMainLabel, request);
}

namespace {

// This machine: "localhost" and the names below it, the IPv4 loopback
// network, the IPv6 loopback address.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

platform::WindowSpec::TopLevelScope main_top_level_scope(const SiteUrls& site) {
  const auto url = base::parse_url(site.origin);
  const bool here = url && is_loopback_host(url->host);
  return platform::WindowSpec::TopLevelScope{site.origin, "",
                                             url && url->scheme == "https" && !here};
}

bool on_main_navigation(App& app, const platform::PageRequest& request) {
  if (!base::is_web_url(request.url)) {
    // A frame may show such a document; the top-level document, never.
    if (!request.top_level) return true;
    base::log_warn("main: документ {} не показан: не веб-страница",
                   base::page_address_for_log(request.url));
    return false;
  }
  const std::string address = base::page_address_for_log(request.url);
  // The browser is tried only on a user action, so other requests are refused without using up the
  // window's openings.
  if (request.by_user && open_asked_page_in_browser(app, kMainLabel, request)) {
    base::log_info("main: переход на {} вне сайта открыт в браузере", address);
  } else {
    base::log_warn("main: переход на {} вне сайта отклонён", address);
  }
  // The result is false on every path, so main never loads such a document itself.
  return false;
}

Answer open_external_url_command(App& app, const CallContext&, const OpenExternalUrlArgs& args) {
  TOLM_TRY(url, web_link(args.url));
  TOLM_CHECK(open_in_browser(app, *url));
  return base::Json(nullptr);
}

Answer open_external_form_command(App& app, const CallContext&, const OpenExternalFormArgs& args) {
  TOLM_TRY(url, web_link(args.url));
  const std::string page = external_form_page(*url, args.data);
  // The page holds the form's values in the clear: it goes to the user's
  // private folder, never to a shared temporary one, and is removed once the
  // browser has had time to read it.
  auto folder = base::private_work_dir();
  // If the private folder cannot be provided, no form is written and the page gets the error.
  if (!folder) return fail("Не удалось создать временную форму: {}", folder.error());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          app.clock.system_now().time_since_epoch())
                          .count();
  TOLM_TRY(path, write_external_form(*folder, page, millis));
  // If the process ends before this runs, the sweep of a later write removes the file once it is
  // old enough.
  app.runtime.after(kExternalFormLifetime, [file = *path] {
    std::error_code ignored;
    fs::remove(file, ignored);
  });
  // If opening fails, the file is still removed later by the scheduled task.
  TOLM_CHECK(opened(app.desktop.open_path(*path)));
  return base::Json(nullptr);
}

}  // namespace tolm::shell
