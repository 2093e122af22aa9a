#pragma once
// Addresses the shell does not show itself go to the user's default browser:
// http(s) links the page hands over, new-window requests of main for other
// sites, and POST forms to other sites, which reach the browser as a
// self-submitting page written to the private working folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/desktop.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/site_origin.hpp"

namespace tolm::shell {

struct App;

// How long a generated form page is kept for the browser to read it.
inline constexpr std::chrono::minutes kExternalFormLifetime{2};
// How many pages one window's navigations and new-window requests may open in
// the browser within a minute.
inline constexpr std::size_t kBrowserPagesPerMinute = 5;

// Opens an address with the desktop's default handler.
Status open_in_browser(App& app, const std::string& url);

// A page of the window `label` asked for an address the window does not show
// itself (a new window, a navigation elsewhere): opened in the browser only
// when the user's click asked for it (or, with `own_page_may`, the window's
// own document did), and only while the window has opened fewer than
// kBrowserPagesPerMinute in the last minute; refused, with a log line,
// otherwise. True when opened.
bool open_asked_page_in_browser(App& app, std::string_view label,
                                const platform::PageRequest& request, bool own_page_may = false);

// The whole page that posts `data` to `url` as soon as it is opened.
std::string external_form_page(std::string_view url,
                               const std::map<std::string, std::string>& data);

// Writes the page into `folder` as "tolm-external-form-{pid}-{ms}-XXXXXX.html",
// created new with mode 0600; forms of earlier runs older than the lifetime
// are removed first.
Result<std::filesystem::path> write_external_form(const std::filesystem::path& folder,
                                                  std::string_view page, std::int64_t millis);

// A page in main asked for a new window: the site's own addresses open in
// main when main's own document asked (else in the browser on the user's
// click, and nowhere otherwise: a frame of another origin does not move
// main), other http(s) addresses in the browser on the user's click, anything
// else is dropped.
void on_main_new_window(App& app, const std::string& site_origin,
                        const platform::PageRequest& request);

// The documents main may show: the site origin's, and those of every https
// origin of its site, unless the site is on this machine (a development
// set-up), where only its own origin.
platform::WindowSpec::TopLevelScope main_top_level_scope(const SiteUrls& site);

// A top-level document main may not show was asked for (the scope above
// refused it): opened in the browser when the user's click asked for it,
// refused otherwise. Main shows only web documents: one of another scheme
// known to be the top-level document is refused; asked for by any frame, it
// is left to load.
bool on_main_navigation(App& app, const platform::PageRequest& request);

struct OpenExternalUrlArgs {
  std::string url;
};
struct OpenExternalFormArgs {
  std::string url;
  std::map<std::string, std::string> data;
};
Answer open_external_url_command(App& app, const CallContext&, const OpenExternalUrlArgs& args);
Answer open_external_form_command(App& app, const CallContext&, const OpenExternalFormArgs& args);

// The script that makes a page load `url`.
std::string location_assign_script(const std::string& url);

}  // namespace tolm::shell
