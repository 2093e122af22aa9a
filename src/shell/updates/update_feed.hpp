#pragma once
// The release feed and the program updater over it: a JSON document at the
// configured address names the newest version and, per platform, the address
// of the build and its signature (the form is described in README.md). A
// newer version is downloaded beside the program file, its signature checked
// against the built-in key, and only then renamed over the program.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appconfig/app_context.hpp"
#include "appconfig/semver.hpp"
#include "base/result.hpp"
#include "files/http_client.hpp"
#include "shell/updates/updater.hpp"

namespace tolm::shell {

// This build's key in the feed's "builds", e.g. "linux-x86_64".
std::string_view current_platform_key();

struct ReleaseBuild {
  std::string url;
  std::string signature;  // empty when the feed gives none
};

struct ReleaseFeed {
  std::string version;  // as the feed writes it
  appconfig::Semver semver;
  std::optional<ReleaseBuild> build;  // the entry of the platform asked for
};

// Reads the feed strictly (no repeated keys, no BOM). Errors name the member.
Result<ReleaseFeed> parse_release_feed(std::string_view body, std::string_view platform);

struct ReleaseFeedOptions {
  appconfig::Semver current_version;
  std::filesystem::path program;  // the file an install replaces
  std::string platform = std::string(current_platform_key());
  files::HttpClientSettings feed_client = default_feed_client();
  files::HttpClientSettings download_client = default_download_client();
  std::uint64_t max_build_size = 512ull << 20;

  static files::HttpClientSettings default_feed_client();
  static files::HttpClientSettings default_download_client();
};

// Errors: "не задан адрес ленты обновлений", "неверный адрес ленты
// обновлений: {}", the public key's own error, the HTTP client's.
Result<std::unique_ptr<ProgramUpdater>> make_release_feed_updater(
    const appconfig::UpdaterSettings& settings, ReleaseFeedOptions options);

// The updater of the application's settings, replacing the running program.
UpdaterFactory release_feed_updater_factory(std::shared_ptr<const appconfig::AppContext> context);

}  // namespace tolm::shell
