/*
 * Opens one window per game and routes the addresses that pages inside it ask for.
 * open_game_window_command, callable only from main, normalises the slug and then either focuses
 * the window with that label or creates one from game_window_spec, whose callbacks capture the
 * app, the label and the site origin. classify_game_navigation sorts navigations: data, blob and
 * about pages and the site's /game-host path stay in the window; other site addresses go to main
 * when the game's own document asked; other web origins go to the browser; anything else is
 * denied. New-window requests take the same origin split in route_game_window_link, and handing an
 * address to main shows main, wakes the shell and loads the address there.
 */
#include "shell/windows/game_windows.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "shell/app.hpp"
#include "shell/site_origin.hpp"
#include "shell/windows/external_links.hpp"
#include "shell/windows/windows.hpp"

namespace tolm::shell {

namespace {

constexpr std::string_view kGameHost = "/game-host";
constexpr platform::Rgba kBackground{0x0b, 0x0d, 0x11, 0xff};

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

bool slug_byte(char c) {
  // Only lower-case ASCII letters, digits and the hyphen are allowed; the slug is lower-cased
  // before this test.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Restore, show and focus a window that exists already; each failure ignored.
void bring_forward(platform::Window& window) {
  resume_webview(window);
  (void)window.show_webview();
  (void)window.unminimize();
  (void)window.show();
  (void)window.focus();
  refresh_webview_controller(window);
}

// Only the game's own document (or one of its origin) hands main a page: not
// a frame of another origin, nor a request that names no starter.
bool asked_by_the_game(const platform::PageRequest& request) {
  // Any other starter, including a frame of another origin or a request with no starter, is
  // refused here; the caller decides whether the browser is tried instead.
  if (request.starter == platform::Starter::shown_document) return true;
  base::log_warn("game window: {} просил не документ игры, в main не передан",
                 base::page_address_for_log(request.url));
  return false;
}

Answer focus_existing(platform::Window& window) {
  bring_forward(window);
  base::log_info("open_game_window: focus existing {}", window.label());
  return base::Json(nullptr);
}

}  // namespace

Result<std::string> normalize_game_slug(std::string_view text) {
  // Trimming comes before lower-casing, so " Chess-2 " becomes "chess-2".
  std::string slug = base::ascii_lower(base::trim_unicode(text));
  // Slugs must be 2 to 63 bytes long and must not start with a hyphen, so "a" and "-ab" are
  // rejected, while a trailing hyphen is allowed.
  const bool valid = slug.size() >= 2 && slug.size() <= 63 && slug.front() != '-' &&
                     std::ranges::all_of(slug, slug_byte);
  if (!valid) return fail("Некорректный идентификатор игры");
  return slug;
}

Result<std::string> site_base_url(App& app) {
  // The origin main currently shows is preferred over the configured one, which is used only when
  // main is missing or reports no parsable address.
  if (auto main = app.desktop.window(kMainLabel)) {
    if (auto url = main->url()) {
      if (auto origin = base::url_origin(*url)) return *origin;
    }
  }
  const std::string text = resolve_site_origin(app.context->config.site_origin);
  auto origin = base::url_origin(text);
  if (!origin) return fail("TOLM_APP_URL: {}", origin.error());
  return *origin;
}

GameNavigation classify_game_navigation(std::string_view url, std::string_view app_origin) {
  const auto parsed = base::parse_url(url);
  if (!parsed) return GameNavigation::deny;
  if (parsed->scheme == "data" || parsed->scheme == "blob" || parsed->scheme == "about") {
    return GameNavigation::stay;
  }
  if (!is_web_scheme(parsed->scheme)) return GameNavigation::deny;
  if (base::url_origin(url).value_or("null") != app_origin) return GameNavigation::to_browser;
  std::string_view path = parsed->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // The index is in range because a path equal to the prefix matched first. "/game-host/chess"
  // stays, while "/game-hostile" fails because the next character is 'i'.
  if (path == kGameHost || (path.starts_with(kGameHost) && path[kGameHost.size()] == '/')) {
    return GameNavigation::stay;
  }
  // Any other path on the site, such as "/profile", goes to main.
  return GameNavigation::to_main;
}

void route_game_window_link(App& app, const std::string& label,
                            const platform::PageRequest& request, const std::string& app_origin) {
  const std::string& url = request.url;
  if (base::url_origin(url).value_or("null") == app_origin) {
    if (asked_by_the_game(request)) {
      // An address of the site moves main only when the game's own document asked; otherwise it
      // goes to the browser on a user click and is dropped in every other case.
      hand_link_to_main(app, url);
    } else if (request.by_user) {
      (void)open_asked_page_in_browser(app, label, request);
    }
    return;
  }
  const auto parsed = base::parse_url(url);
  // A web address of another origin reaches the browser only on a user click, because own_page_may
  // keeps its default of false here.
  if (parsed && is_web_scheme(parsed->scheme))
    (void)open_asked_page_in_browser(app, label, request);
}

void hand_link_to_main(App& app, const std::string& url) {
  // Main is shown and the shell woken before the script is run in main.
  show_main_window(app);
  wake_shell(app);
  if (auto main = app.desktop.window(kMainLabel)) (void)main->eval(location_assign_script(url));
  base::log_info("game window link → main: {}", base::page_address_for_log(url));
}

bool on_game_navigation(App& app, const std::string& label, const platform::PageRequest& request,
                        const std::string& app_origin) {
  const std::string& url = request.url;
  switch (classify_game_navigation(url, app_origin)) {
    case GameNavigation::stay:
      return true;
    case GameNavigation::to_main:
      if (asked_by_the_game(request)) hand_link_to_main(app, url);
      // The window itself never loads such an address; main loads it if the game asked, and
      // otherwise it is dropped.
      return false;
    case GameNavigation::to_browser:
      // The game's own page may send itself to another site; a frame only on
      // the user's click.
      (void)open_asked_page_in_browser(app, label, request, true);
      return false;
    case GameNavigation::deny:
      base::log_warn("game window navigation denied: {} (app_origin={})",
                     base::page_address_for_log(url), app_origin);
      return false;
  }
  // A value outside the four listed cases is refused.
  return false;
}

void on_game_new_window(App& app, const std::string& label, const platform::PageRequest& request,
                        const std::string& app_origin) {
  route_game_window_link(app, label, request, app_origin);
}

void on_game_page_load(platform::PageLoad event, const std::string& url) {
  base::log_info("game window page load {}: {}",
                 event == platform::PageLoad::started ? "started" : "finished",
                 base::page_address_for_log(url));
}

void on_game_title_changed(App& app, const std::string& label, const std::string& title) {
  // A title change for a window that no longer exists is ignored.
  if (auto window = app.desktop.window(label)) (void)window->set_title(title);
}

platform::WindowSpec game_window_spec(App& app, const std::string& label, const std::string& url,
                                      const std::string& app_origin) {
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = std::string(kGameWindowTitle);
  spec.inner_size = {1280, 800};
  spec.min_inner_size = platform::Size{640, 480};
  spec.background = kBackground;
  // The framework's page API, as in every window; not the shell's page globals.
  spec.bridge = true;
  spec.on_page_load = &on_game_page_load;
  // The callbacks hold app by reference and copies of the label and origin, so the App must
  // outlive the window.
  spec.on_navigation = [&app, label, app_origin](const platform::PageRequest& request) {
    return on_game_navigation(app, label, request, app_origin);
  };
  // What classify_game_navigation lets stay; everything else is decided
  // before it is requested.
  spec.top_level_scope =
      platform::WindowSpec::TopLevelScope{app_origin, std::string(kGameHost), false};
  spec.on_new_window = [&app, label, app_origin](const platform::PageRequest& request) {
    on_game_new_window(app, label, request, app_origin);
  };
  spec.on_title_changed = [&app, label](const std::string& title) {
    on_game_title_changed(app, label, title);
  };
  return spec;
}

Answer open_game_window_command(App& app, const CallContext& caller,
                                const OpenGameWindowArgs& args) {
  // Only main may open game windows, so a game window cannot open further ones.
  if (caller.label != kMainLabel) return fail("Команда доступна только из главного окна");
  TOLM_TRY(slug, normalize_game_slug(args.slug));
  // The label is built from the slug, so each slug has at most one window, which a repeat call
  // focuses.
  const std::string label = std::string(kGameLabelPrefix) + *slug;
  if (auto existing = app.desktop.window(label)) return focus_existing(*existing);

  TOLM_TRY(base_url, site_base_url(app));
  // The slug's characters are already limited to letters, digits and hyphens, so only the origin
  // can make this address fail to parse.
  const std::string text = *base_url + "/game-host/" + *slug;
  if (auto parsed = base::parse_url(text); !parsed) return fail("URL игры: {}", parsed.error());

  auto window = app.desktop.create_window(game_window_spec(app, label, text, *base_url));
  if (!window) {
    // Another call for the same game made the window in the meantime.
    if (auto existing = app.desktop.window(label)) return focus_existing(*existing);
    return fail("Не удалось открыть окно игры: {}", window.error());
  }
  // The new window gets the same webview process watch and refresh as the lookup path does after
  // creation.
  watch_webview_process(app, **window);
  refresh_webview(**window);
  base::log_info("open_game_window: created {} → {}", label, text);
  return base::Json(nullptr);
}

}  // namespace tolm::shell
