#pragma once
// Game windows: one window per game, labelled "game-" and the game's slug,
// showing the site's page "/game-host/{slug}" without the command bridge or
// the page globals. Each navigation and new-window request of a game window
// stays there, goes to main, or goes to the user's browser.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/desktop.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

struct App;

inline constexpr std::string_view kGameLabelPrefix = "game-";
inline constexpr std::string_view kGameWindowTitle = "Tolm Project — игра";

// Trimmed of white space, ASCII capitals made small; then 2 to 63 bytes of
// a-z, 0-9 and '-', the first not '-'. Else "Некорректный идентификатор игры".
// The slug becomes part of a window label and a URL path, so nothing else
// may pass.
Result<std::string> normalize_game_slug(std::string_view text);

// The origin of what main shows now, else of TOLM_APP_URL (or the built-in
// site origin).
Result<std::string> site_base_url(App& app);

enum class GameNavigation { stay, to_main, to_browser, deny };

// data:, blob: and about: stay; other schemes but http(s) are denied; the app
// origin's "/game-host" and what lies below it stay, its other pages go to
// main; other origins go to the browser.
GameNavigation classify_game_navigation(std::string_view url, std::string_view app_origin);

// A link out of the game window `label`: the app origin's to main when the
// game's own document asked (else to the browser on the user's click, and
// nowhere otherwise: a frame of another origin does not move main), other
// http(s) ones to the browser on the user's click, anything else dropped.
void route_game_window_link(App& app, const std::string& label,
                            const platform::PageRequest& request, const std::string& app_origin);

// Brings main forward, wakes its page and has it load `url`.
void hand_link_to_main(App& app, const std::string& url);

// Handlers of the game window `label`. on_game_navigation answers whether
// the navigation may load; one to main goes there only when the game's own
// document asked for it, one to the browser when the game's own document or
// the user's click asked for it.
bool on_game_navigation(App& app, const std::string& label, const platform::PageRequest& request,
                        const std::string& app_origin);
void on_game_new_window(App& app, const std::string& label, const platform::PageRequest& request,
                        const std::string& app_origin);
void on_game_page_load(platform::PageLoad event, const std::string& url);
void on_game_title_changed(App& app, const std::string& label, const std::string& title);

platform::WindowSpec game_window_spec(App& app, const std::string& label, const std::string& url,
                                      const std::string& app_origin);

struct OpenGameWindowArgs {
  std::string slug;
};
Answer open_game_window_command(App& app, const CallContext& caller,
                                const OpenGameWindowArgs& args);

}  // namespace tolm::shell
