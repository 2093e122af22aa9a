// The top-level scope of a window as the web view judges it: an origin and a
// path below it, and with the site's own, every https origin of the site.
#include "shell/gtk/gtk_web_context.hpp"

#include <gtest/gtest.h>

namespace tolm::platform {
namespace {

TEST(TopLevelScope, AnOriginAndPathOrEveryHttpsOriginOfTheSite) {
  struct Case {
    std::string url;
    bool game;  // within the game host of the site
    bool site;  // within the site's own origins
  };
  const WindowSpec::TopLevelScope game{"https://www.tolm.ru", "/game-host", false};
  const WindowSpec::TopLevelScope site{"https://www.tolm.ru", "", true};
  const Case cases[] = {
      {"https://www.tolm.ru/", false, true},
      {"https://www.tolm.ru/game-host", true, true},
      {"https://www.tolm.ru/game-host/chess?x=1", true, true},
      {"https://www.tolm.ru/game-hostile", false, true},
      {"https://tolm.ru/", false, true},
      {"https://forum.tolm.ru:8443/a", false, true},
      {"http://www.tolm.ru/", false, false},
      {"https://tolm.ru.evil.example/", false, false},
      {"https://eviltolm.ru/", false, false},
      {"https://www.tolm.ru@evil.example/", false, false},
      // A user name before the site's own host: the rules refuse it as text,
      // and so does the check.
      {"https://user@www.tolm.ru/game-host/chess", false, false},
      {"https://user:secret@tolm.ru/", false, false},
      {"http://localhost:8100/", false, false},
      {"mailto:a@tolm.ru", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within_scope(game, c.url), c.game) << c.url;
    EXPECT_EQ(within_scope(site, c.url), c.site) << c.url;
  }
  // A site on this machine: its own origin only, any path.
  const WindowSpec::TopLevelScope local{"http://127.0.0.1:5173", "", false};
  EXPECT_TRUE(within_scope(local, "http://127.0.0.1:5173/news"));
  EXPECT_FALSE(within_scope(local, "http://127.0.0.1:5174/"));
  EXPECT_FALSE(within_scope(local, "http://localhost:5173/"));
  EXPECT_EQ(site_of("forum.tolm.ru"), "tolm.ru");
  EXPECT_EQ(site_of("127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace tolm::platform
