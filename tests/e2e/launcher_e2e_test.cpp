// The launcher commands through the real program: the site's page chooses a
// game folder, checks the client's files against a loopback content server,
// then plays with a login ticket against a loopback configuration server. The
// game client is a small native stand-in that writes down its arguments.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "launcher_fixture.hpp"
#include "support/content_server.hpp"

namespace tolm::test {
namespace {

using base::Json;
namespace fs = std::filesystem;

// GAME_DIR, CLIENT_URL, CONFIGS_URL and TICKET are put in by the test.
constexpr const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>launcher e2e</title></head><body>launcher<script>
PAGE_HELPERS
const waitFor = async (word) => {
  while (!(await (await fetch('/control')).text()).includes(word)) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
};
(async () => {
  await tolmapp.hideSplash();
  const dir = await attempt(() => tolmlauncher.setGameDir('main', 'GAME_DIR', 'CLIENT_URL'));
  const checkProgress = [];
  const check = await attempt(() => tolmlauncher.checkFiles('main', 'CLIENT_URL', false,
      (message) => checkProgress.push(message)));
  await report('checked', { dir, check, progress: checkProgress });
  await waitFor('play');
  const playProgress = [];
  const play = await attempt(() => tolmlauncher.play('main', 'TICKET', 'CLIENT_URL',
      'CONFIGS_URL', (message) => playProgress.push(message), ' Сервер 1 '));
  await report('played', { play, progress: playProgress });
})();
</script></body></html>)HTML";

std::vector<std::string> texts_of(const Json& progress) {
  std::vector<std::string> texts;
  for (const auto& message : progress) texts.push_back(message.at("text").get<std::string>());
  return texts;
}

class LauncherCommandsE2E : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(game_dir());
    // The game client: a script that writes down its arguments and runs until
    // the test's folder is gone (one that ended at once would be a client that
    // failed to start, whenever the launcher looks before the play answers).
    const std::string folder = temp.path().string();
    content.put("TolmClient.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder +
                                      "/client-args.txt'\nwhile [ -d '" + folder +
                                      "' ]; do sleep 1; done\n");
    content.put("data/map.bin", std::string(70'000, 'm'));
    configs.on_get("/api/client-configs/download", [](const Request&) {
      Response response;
      response.body = zip_bytes({{"tolmmod/settings.ini", "mode=e2e"}});
      response.headers["ETag"] = "\"cfg-1\"";
      response.headers["Content-Type"] = "application/zip";
      return response;
    });
    const std::string ticket =
        base::base64_encode(R"({"args":"-user \"a b\" -debug","config_url":"http://127.0.0.1:1/",)"
                            R"("server_ip":"10.1.2.3","server_id":42,"server_port":7001})");
    serve_page(site, "/", kSitePage,
               {{"GAME_DIR", game_dir().string()},
                {"CLIENT_URL", content.url()},
                {"CONFIGS_URL", configs.url("/")},
                {"TICKET", ticket}});
    serve_control(site);
    use_site(site);
  }

  fs::path game_dir() const { return temp.path() / "games" / "tolm"; }

  LoopbackServer site;
  ContentServer content;
  LoopbackServer configs;
};

TEST_F(LauncherCommandsE2E, ThePageChecksTheFilesThenPlays) {
  auto launcher = start();

  const Json checked = wait_report(site, "checked");
  ASSERT_TRUE(checked["dir"].contains("ok")) << checked.dump();
  EXPECT_EQ(checked["dir"]["ok"]["gameDir"], Json(game_dir().string()));
  ASSERT_TRUE(checked["check"].contains("ok")) << checked.dump();
  EXPECT_EQ(checked["check"]["ok"]["phase"], Json("ready"));
  ASSERT_FALSE(checked["progress"].empty());
  EXPECT_EQ(checked["progress"].back()["text"], Json("Обновление клиента завершено"));
  EXPECT_EQ(read_text(game_dir() / "data" / "map.bin"), std::string(70'000, 'm'));
  EXPECT_TRUE(fs::is_regular_file(game_dir() / ".gver"));
  const std::size_t fetched = content.requests_for("data/map.bin");

  // Downloaded files come without the execute bit, which a native stand-in
  // needs (the real client is started through Wine); it is added here.
  const fs::path client = game_dir() / "TolmClient.exe";
  ASSERT_TRUE(fs::is_regular_file(client));
  fs::permissions(client, fs::perms::owner_exec, fs::perm_options::add);
  set_control("play");

  const Json played = wait_report(site, "played");
  ASSERT_TRUE(played["play"].contains("ok")) << played.dump() << "\n" << log_text();
  EXPECT_EQ(played["play"]["ok"]["gameDir"], Json(game_dir().string()));
  EXPECT_EQ(played["play"]["ok"]["error"], Json(nullptr));
  const auto texts = texts_of(played["progress"]);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Проверка файлов клиента…");
  const std::vector<std::string> tail = {"Проверка обновлений конфигов…",
                                         "Загрузка обновлений конфигов…", "Изменение Tolm.cfg…",
                                         "Запуск игры…", "Клиент запущен"};
  ASSERT_GE(texts.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - tail.size(), texts.end()), tail);
  EXPECT_EQ(played["progress"].back()["percent"], Json(100));

  // The client ran from the game folder with the ticket's arguments.
  ASSERT_TRUE(eventually([&] { return fs::exists(temp.path() / "client-args.txt"); }));
  EXPECT_EQ(read_text(temp.path() / "client-args.txt"), "-user\na b\n-debug\n");
  const std::string cfg = read_text(game_dir() / "Tolm.cfg");
  EXPECT_NE(cfg.find("channelserverip = 10.1.2.3\nchannelserverport = 7001\n"), std::string::npos)
      << cfg;
  EXPECT_EQ(read_text(game_dir() / ".cver"), "\"cfg-1\"");
  bool installed = false;
  for (const auto& entry : fs::recursive_directory_iterator(game_dir())) {
    installed = installed || entry.path().filename() == "settings.ini";
  }
  EXPECT_TRUE(installed);
  EXPECT_GE(configs.count("/api/client-configs/download"), 2u);  // version, then archive
  // The check inside the play found nothing more to fetch.
  EXPECT_EQ(content.requests_for("data/map.bin"), fetched);

  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] play: client_key=main, server_id=42, 10.1.2.3:7001"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] play: клиент запущен, pid "), std::string::npos);
}

}  // namespace
}  // namespace tolm::test
