#pragma once
// The shell on the fake desktop with main, splash and one game window, the
// page observer attached as start-up attaches it, and page calls of the
// framework's commands made through the bridge (permissions included).
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "shell/page_api/page_api.hpp"
#include "shell_fixture.hpp"

namespace tolm::test {

inline constexpr const char* kSitePage = "https://tolm.example/";
inline constexpr const char* kGameLabel = "game-chess";

class PageApiTest : public ShellTest {
 protected:
  PageApiTest() {
    manage_states();
    make_windows();
    platform::WindowSpec game;
    game.label = kGameLabel;
    game.url = "https://tolm.example/game-host/chess";
    EXPECT_TRUE(desktop.create_window(game));
    EXPECT_TRUE(shell::attach_page_api(*app));
    desktop.clear_trace();
  }

  // A call from the page of `label` on the site; waits for its answer.
  std::shared_ptr<RecordingResponder> call_in(const std::string& label, const std::string& key,
                                              base::Json args = base::Json::object()) {
    auto answer = desktop.invoke(label, kSitePage, key, std::move(args));
    EXPECT_TRUE(answer->wait()) << key;
    return answer;
  }
  std::shared_ptr<RecordingResponder> call(const std::string& key,
                                           base::Json args = base::Json::object()) {
    return call_in("main", key, std::move(args));
  }

  // The answer of a call that must succeed.
  base::Json ok_in(const std::string& label, const std::string& key,
                   base::Json args = base::Json::object()) {
    auto answer = call_in(label, key, std::move(args));
    EXPECT_TRUE(answer->ok()) << key << ": " << answer->error();
    return answer->value();
  }
  base::Json ok(const std::string& key, base::Json args = base::Json::object()) {
    return ok_in("main", key, std::move(args));
  }
  // The error of a call that must fail.
  std::string error_in(const std::string& label, const std::string& key,
                       base::Json args = base::Json::object()) {
    auto answer = call_in(label, key, std::move(args));
    EXPECT_FALSE(answer->ok()) << key << " answered " << answer->value().dump();
    return answer->error();
  }
  std::string error(const std::string& key, base::Json args = base::Json::object()) {
    return error_in("main", key, std::move(args));
  }

  static base::Json channel(std::uint64_t id) {
    return base::Json::object({{"__TOLM_CHANNEL__", id}});
  }

  // Messages the native side sent to long-lived channels of a window's page,
  // read back from the scripts it evaluated there: (channel, message).
  std::vector<std::pair<std::uint64_t, base::Json>> pushed(const std::string& label) {
    static const std::regex kChannel(
        R"(^window\.__TOLM_IPC__&&window\.__TOLM_IPC__\.channel\((\d+),(.*)\);$)");
    // One event for several listeners: (event, payload, [[channel, id], …]).
    static const std::regex kFan(R"(^window\.__TOLM_IPC__&&window\.__TOLM_IPC__\.fan\((.*)\);$)");
    std::vector<std::pair<std::uint64_t, base::Json>> found;
    auto window = desktop.fake(label);
    if (!window) return found;
    for (const auto& script : window->evals) {
      std::smatch match;
      if (std::regex_match(script, match, kChannel)) {
        found.emplace_back(std::stoull(match[1]), base::parse_json_strict(match[2].str()).value());
      } else if (std::regex_match(script, match, kFan)) {
        const auto args = base::parse_json_strict("[" + match[1].str() + "]").value();
        for (const auto& target : args[2]) {
          found.emplace_back(
              target[0].get<std::uint64_t>(),
              base::Json{{"event", args[0]}, {"id", target[1]}, {"payload", args[1]}});
        }
      }
    }
    return found;
  }
};

}  // namespace tolm::test
