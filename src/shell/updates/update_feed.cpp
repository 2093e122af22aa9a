#include "shell/updates/update_feed.hpp"

#include <utility>
#include <vector>

#include "appconfig/updater_key.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "platform/program_installer.hpp"
#include "platform/self_process.hpp"
#include "shell/updates/release_signature.hpp"

namespace tolm::shell {

namespace {

class StagedBuild final : public StagedRelease {
 public:
  explicit StagedBuild(platform::ProgramStaging staging) : staging_(std::move(staging)) {}
  Status install() override { return staging_.commit(); }

 private:
  platform::ProgramStaging staging_;
};

class ReleaseFeedUpdater final : public ProgramUpdater {
 public:
  ReleaseFeedUpdater(std::vector<std::string> endpoints, appconfig::UpdaterPublicKey key,
                     ReleaseFeedOptions options, std::shared_ptr<const files::HttpClient> feed,
                     std::shared_ptr<const files::HttpClient> download)
      : endpoints_(std::move(endpoints)),
        key_(std::move(key)),
        options_(std::move(options)),
        feed_(std::move(feed)),
        download_(std::move(download)) {}

  Result<std::optional<ProgramRelease>> check() override {
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
      auto body = files::fetch_text(*feed_, endpoint);
      if (!body) {
        last_error = std::move(body.error());
        continue;
      }
      auto feed = parse_release_feed(*body, options_.platform);
      if (!feed) {
        last_error = fmt::format("лента обновлений {}: {}", endpoint, feed.error());
        continue;
      }
      return evaluate(*feed);
    }
    return fail(std::move(last_error));
  }

  Status download_and_install(const ProgramRelease& release) override {
    TOLM_TRY(staged, download(release, {}));
    return (*staged)->install();
  }

  Result<std::unique_ptr<StagedRelease>> download(const ProgramRelease& release,
                                                  const DownloadProgress& progress) override {
    if (release.signature.empty()) return fail("у релиза {} нет подписи", release.version);
    const auto signature_file = base::base64_decode_strict(release.signature);
    if (!signature_file) return fail("подпись релиза повреждена: {}", signature_file.error());
    TOLM_TRY(signature, parse_release_signature(*signature_file));
    TOLM_TRY(check, SignatureCheck::create(*signature, key_));
    if (!base::is_web_url(release.url)) return fail("неверный адрес сборки: {}", release.url);

    TOLM_TRY(staging, platform::ProgramStaging::create(options_.program));
    auto response = download_->get(release.url);
    if (!response) return fail("Запрос {}: {}", release.url, response.error());
    if (response->status() < 200 || response->status() > 299) {
      return fail("Запрос {}: HTTP {}", release.url, files::format_http_status(response->status()));
    }
    const std::optional<std::uint64_t> total = response->content_length();
    for (;;) {
      auto chunk = response->read_chunk();
      if (!chunk) return fail("Чтение ответа {}: {}", release.url, chunk.error());
      if (chunk->empty()) break;
      if (staging->size() + chunk->size() > options_.max_build_size) {
        return fail("сборка {} больше {} байт", release.url, options_.max_build_size);
      }
      TOLM_CHECK(staging->write(*chunk));
      check->update(*chunk);
      if (progress) progress(chunk->size(), total);
    }
    // The staged file is removed with `staging` unless the signature holds.
    TOLM_CHECK(check->finish());
    return std::unique_ptr<StagedRelease>(std::make_unique<StagedBuild>(std::move(*staging)));
  }

 private:
  Result<std::optional<ProgramRelease>> evaluate(const ReleaseFeed& feed) const {
    if (feed.semver <= options_.current_version) return std::optional<ProgramRelease>();
    if (!feed.build) {
      return fail("в ленте обновлений нет сборки {} для {}", feed.version, options_.platform);
    }
    return std::optional<ProgramRelease>(
        ProgramRelease{feed.version, feed.build->url, feed.build->signature});
  }

  std::vector<std::string> endpoints_;
  appconfig::UpdaterPublicKey key_;
  ReleaseFeedOptions options_;
  std::shared_ptr<const files::HttpClient> feed_;
  std::shared_ptr<const files::HttpClient> download_;
};

Result<std::string> optional_text(const base::Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  return base::json_string(*it, name);
}

}  // namespace

std::string_view current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<ReleaseFeed> parse_release_feed(std::string_view body, std::string_view platform) {
  TOLM_TRY(json, base::parse_json_strict(body));
  if (!json->is_object()) return fail("ожидался объект");

  ReleaseFeed feed;
  const auto version = json->find("version");
  if (version == json->end()) return fail("version: нет значения");
  TOLM_TRY(text, base::json_string(*version, "version"));
  auto semver = appconfig::parse_semver(*text);
  if (!semver) return fail("version: {}", semver.error());
  feed.version = std::move(*text);
  feed.semver = std::move(*semver);

  const auto builds = json->find("builds");
  if (builds == json->end() || builds->is_null()) return feed;
  if (!builds->is_object()) return fail("builds: ожидался объект");
  const auto entry = builds->find(std::string(platform));
  if (entry == builds->end() || entry->is_null()) return feed;
  const std::string where = fmt::format("builds.{}", platform);
  if (!entry->is_object()) return fail("{}: ожидался объект", where);
  const auto url = entry->find("url");
  if (url == entry->end()) return fail("{}.url: нет значения", where);
  TOLM_TRY(url_text, base::json_string(*url, where + ".url"));
  auto signature = optional_text(*entry, "signature");
  if (!signature) return fail("{}.{}", where, signature.error());
  feed.build = ReleaseBuild{std::move(*url_text), std::move(*signature)};
  return feed;
}

files::HttpClientSettings ReleaseFeedOptions::default_feed_client() {
  files::HttpClientSettings settings;
  settings.read_limit = std::chrono::seconds(30);
  settings.total_limit = std::chrono::seconds(60);
  return settings;
}

files::HttpClientSettings ReleaseFeedOptions::default_download_client() {
  files::HttpClientSettings settings;
  settings.read_limit = std::chrono::seconds(60);
  settings.total_limit = std::chrono::minutes(30);
  return settings;
}

Result<std::unique_ptr<ProgramUpdater>> make_release_feed_updater(
    const appconfig::UpdaterSettings& settings, ReleaseFeedOptions options) {
  if (settings.endpoints.empty()) return fail("не задан адрес ленты обновлений");
  for (const auto& endpoint : settings.endpoints) {
    if (!base::is_web_url(endpoint)) return fail("неверный адрес ленты обновлений: {}", endpoint);
  }
  TOLM_TRY(key, appconfig::decode_updater_pubkey(settings.pubkey));
  TOLM_TRY(feed, files::HttpClient::create(options.feed_client));
  TOLM_TRY(download, files::HttpClient::create(options.download_client));
  return std::make_unique<ReleaseFeedUpdater>(settings.endpoints, std::move(*key),
                                              std::move(options), std::move(*feed),
                                              std::move(*download));
}

UpdaterFactory release_feed_updater_factory(std::shared_ptr<const appconfig::AppContext> context) {
  return [context = std::move(context)]() -> Result<std::unique_ptr<ProgramUpdater>> {
    TOLM_TRY(program, platform::current_program_path());
    ReleaseFeedOptions options;
    options.current_version = context->config.version;
    options.program = std::move(*program);
    return make_release_feed_updater(context->config.updater, std::move(options));
  };
}

}  // namespace tolm::shell
