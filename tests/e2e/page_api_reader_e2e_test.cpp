// The real launcher under the test X server against a page whose calls are
// built to be costly to read: objects of a million members, a byte array
// handed straight to the bridge, paths cut short by a NUL, large pictures.
// Every call is answered, the refusals with their texts, and the window
// calls on.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "launcher_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tolm::test {
namespace {

using base::Json;

constexpr const char* kWidePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>wide</title></head><body>wide<script>
PAGE_HELPERS
(async () => {
  const tolm = window.__TOLM__;
  const invoke = tolm.core.invoke;
  const r = {};
  const wide = {};
  for (let i = 0; i < 1000000; i++) wide['k' + i] = i;
  r.wide = await attempt(() => invoke('plugin:path|join', { paths: ['a'], wide }));
  // One member per byte, in an object and as the arguments themselves.
  r.keyed = await attempt(() => invoke('plugin:path|join',
      { paths: ['a'], bytes: new Uint8Array(1 << 20) }));
  r.straight = await attempt(() => invoke('plugin:path|join', new Uint8Array(8 << 20)));
  r.join = await attempt(() => invoke('plugin:path|join', { paths: ['a', 'b'] }));

  // A path judged as one inside the app's cache, that the system would read
  // as a file elsewhere, which exists or not.
  const climb = '/..'.repeat(16);
  const through = (target) => 'CACHE' + climb + target + '\0' + climb + 'CACHE/x.png';
  r.present = await attempt(() => tolm.image.Image.fromPath(through('/etc/passwd')));
  r.absent = await attempt(() => tolm.image.Image.fromPath(through('/etc/no-such-file')));

  // 8 MiB of pixels in and out again.
  const pixels = new Uint8Array(8 << 20).map((_, i) => (i * 31) & 255);
  const image = await tolm.image.Image.new(pixels, 1024, 2048);
  const back = await image.rgba();
  r.pixels = back.length === pixels.length && back.every((b, i) => b === pixels[i]);
  r.name = await attempt(() => tolm.app.getName());
  report('wide', r);
})();
</script></body></html>)HTML";

class PageApiReaderE2E : public LauncherE2E {
 protected:
  LoopbackServer site;
};

TEST_F(PageApiReaderE2E, CostlyCallsAreAnsweredWithTheirRefusals) {
  if (IsSkipped()) return;
  const std::string cache = env.at("XDG_CACHE_HOME") + "/ru.tolm.project";
  serve_page(site, "/", kWidePage, {{"CACHE", cache}});
  use_site(site);
  auto launcher = start();
  const Json r = wait_report(site, "wide");
  const Json too_many = {{"err", "Вызов не прочитан: больше 100000 значений"}};
  EXPECT_EQ(r["wide"], too_many);
  EXPECT_EQ(r["keyed"], too_many);
  EXPECT_EQ(r["straight"], Json({{"err", "Вызов не прочитан: больше 50331648 байт"}}));
  EXPECT_EQ(r["join"], Json({{"ok", "a/b"}}));
  // Whether the file exists or not, one refusal.
  const std::string nul =
      "invalid args `path` for command `plugin:image|from_path`: путь "
      "содержит символ NUL";
  EXPECT_EQ(r["present"], Json({{"err", nul}}));
  EXPECT_EQ(r["absent"], Json({{"err", nul}}));
  EXPECT_EQ(r["pixels"], true);
  EXPECT_EQ(r["name"], Json({{"ok", "Tolm Project"}}));
  EXPECT_TRUE(launcher->running());
}

}  // namespace
}  // namespace tolm::test
