// The real launcher under the test X server against a page whose calls are
// built to be costly to read: wide objects, a byte array handed straight to
// the bridge, a call larger than the reader takes, paths cut short by a NUL,
// pictures by the megabyte. Every call is answered, the refusals with their
// texts, and the window calls on. Each answer is reported as it comes, so a
// call left unanswered shows by name.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "launcher_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {
namespace {

using base::Json;

constexpr const char* kCostlyPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>costly</title></head><body>costly<script>
PAGE_HELPERS
(async () => {
  const tolm = window.__TOLM__;
  const invoke = tolm.core.invoke;
  const wide = {};
  for (let i = 0; i < 120000; i++) wide['k' + i] = i;
  report('wide', await attempt(() => invoke('plugin:path|join', { paths: ['a'], wide })));
  // One member per byte.
  report('straight', await attempt(() => invoke('plugin:path|join', new Uint8Array(200000))));
  report('large', await attempt(() => invoke('plugin:path|join', { paths: ['x'.repeat(49 << 20)] })));
  report('join', await attempt(() => invoke('plugin:path|join', { paths: ['a', 'b'] })));

  // A path judged as one inside the app's cache, that the system would read
  // as a file elsewhere, which exists or not.
  const climb = '/..'.repeat(16);
  const through = (target) => 'CACHE' + climb + target + '\0' + climb + 'CACHE/x.png';
  report('present', await attempt(() => tolm.image.Image.fromPath(through('/etc/passwd'))));
  report('absent', await attempt(() => tolm.image.Image.fromPath(through('/etc/no-such-file'))));

  // A megabyte of pixels in and out again, then more than the cap.
  const pixels = new Uint8Array(1 << 20).map((_, i) => (i * 31) & 255);
  const image = await tolm.image.Image.new(pixels, 512, 512);
  const back = await image.rgba();
  report('pixels', back.length === pixels.length && back.every((b, i) => b === pixels[i]));
  report('over', await attempt(() => tolm.image.Image.new(new Uint8Array(33 << 20), 4096, 2112)));
  report('name', await attempt(() => tolm.app.getName()));
})();
</script></body></html>)HTML";

class PageApiReaderE2E : public LauncherE2E {
 protected:
  LoopbackServer site;
};

TEST_F(PageApiReaderE2E, CostlyCallsAreAnsweredWithTheirRefusals) {
  if (IsSkipped()) return;
  const std::string cache = env.at("XDG_CACHE_HOME") + "/ru.tolm.project";
  serve_page(site, "/", kCostlyPage, {{"CACHE", cache}});
  use_site(site);
  auto launcher = start();
  const Json too_many = {{"err", "Вызов не прочитан: больше 100000 значений"}};
  EXPECT_EQ(wait_report(site, "wide"), too_many);
  EXPECT_EQ(wait_report(site, "straight"), too_many);
  EXPECT_EQ(wait_report(site, "large"), Json({{"err", "Вызов не прочитан: больше 50331648 байт"}}));
  EXPECT_EQ(wait_report(site, "join"), Json({{"ok", "a/b"}}));
  // Whether the file exists or not, one refusal.
  const Json nul = {{"err",
                     "invalid args `path` for command `plugin:image|from_path`: путь "
                     "содержит символ NUL"}};
  EXPECT_EQ(wait_report(site, "present"), nul);
  EXPECT_EQ(wait_report(site, "absent"), nul);
  EXPECT_EQ(wait_report(site, "pixels"), true);
  // 44 MiB of Base64 come in pieces: slow under the sanitizers on a busy machine.
  EXPECT_EQ(
      wait_report(site, "over", std::chrono::minutes(3)),
      Json({{"err", "invalid args `rgba` for command `plugin:image|new`: больше 33554432 байт"}}));
  EXPECT_EQ(wait_report(site, "name"), Json({{"ok", "Tolm Project"}}));
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace tolm::test
