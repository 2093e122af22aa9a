/*
 * Builds the application context from four embedded JSON texts: app.json yields the identity,
 * version, site origin, updater settings, package data and global scripts, and three permission
 * texts yield the command authority. Every reader returns a Result, and TOLM_TRY and TOLM_CHECK
 * pass the first error upward, each error prefixed with the path of the JSON member it concerns.
 * build_app_context_from_text runs the steps in dependency order, with the package step reusing
 * the version text read by app_config. build_app_context adds one prefix for the whole
 * configuration.
 */
#include "appconfig/app_context.hpp"

#include <algorithm>

#include "appconfig/config_reader.hpp"
#include "appconfig/updater_key.hpp"
#include "base/json.hpp"

namespace tolm::appconfig {

namespace cr = config_reader;

namespace {

// Each text is parsed strictly and a failure names its source, e.g. "capabilities.json: " followed
// by the parser's message.
Result<base::Json> parse(std::string_view text, std::string_view what) {
  auto json = base::parse_json_strict(text);
  if (!json) return fail("{}: {}", what, json.error());
  return json;
}

Result<UpdaterSettings> updater_settings(const base::Json& plugins) {
  // plugins is checked by cr::expect_members with "updater" as its only listed member, and updater
  // below with endpoints and pubkey.
  TOLM_CHECK(cr::expect_members(plugins, "app.json.plugins", {"updater"}));
  const base::Json& updater = plugins["updater"];
  constexpr std::string_view what = "app.json.plugins.updater";
  TOLM_CHECK(cr::expect_members(updater, what, {"endpoints", "pubkey"}));
  UpdaterSettings settings;
  TOLM_TRY(endpoints, cr::string_list(updater["endpoints"], "app.json.plugins.updater.endpoints"));
  // The first endpoint that fails to parse, is not https or has an empty host fails the whole
  // settings; the endpoints are stored only after all pass.
  for (const auto& endpoint : *endpoints) {
    const auto url = base::parse_url(endpoint);
    if (!url || url->scheme != "https" || url->host.empty()) {
      return fail("{}: адрес обновлений должен быть https: \"{}\"", what, endpoint);
    }
  }
  settings.endpoints = std::move(*endpoints);
  TOLM_TRY(pubkey, cr::string_member(updater, what, "pubkey"));
  // The key is decoded only to prove it valid; the Base64 text, not the decoded key, is what gets
  // stored.
  if (auto key = decode_updater_pubkey(*pubkey); !key) return fail("{}: {}", what, key.error());
  settings.pubkey = std::move(*pubkey);
  return settings;
}

Result<std::vector<GlobalScript>> global_scripts(const base::Json& list) {
  constexpr std::string_view what = "app.json.global_scripts";
  // An empty array is refused as well as a non-array; the scripts keep the array's order, which is
  // their injection order.
  if (!list.is_array() || list.empty()) return fail("{}: ожидался непустой массив", what);
  std::vector<GlobalScript> scripts;
  for (const auto& item : list) {
    TOLM_CHECK(cr::expect_members(item, what, {"name", "members"}));
    TOLM_TRY(name, cr::string_member(item, what, "name"));
    TOLM_TRY(members, cr::string_list(item["members"], what));
    scripts.push_back({std::move(*name), std::move(*members)});
  }
  return scripts;
}

Result<std::string> site_origin(const base::Json& app) {
  TOLM_TRY(text, cr::string_member(app, "app.json", "site_origin"));
  const auto origin = base::url_origin(*text);
  const auto url = base::parse_url(*text);
  // Besides https, the text must equal the origin base::url_origin derives from it, so a text that
  // url_origin would change, such as one with a path, is refused.
  if (!url || !origin || url->scheme != "https" || *origin != *text) {
    return fail("app.json: site_origin должен быть https-источником без пути: \"{}\"", *text);
  }
  return text;
}

Result<AppConfig> app_config(const base::Json& app) {
  constexpr std::string_view what = "app.json";
  TOLM_CHECK(cr::expect_members(
      app, what,
      {"product_name", "version", "identifier", "site_origin", "dev_url", "page_folder",
       "bundle_icons", "plugins", "global_page_api", "global_scripts", "package"}));
  AppConfig config;
  // The order of the steps follows what depends on what: identity first.
  TOLM_TRY(product_name, cr::string_member(app, what, "product_name"));
  TOLM_TRY(version_text, cr::string_member(app, what, "version"));
  // The version text is kept beside its parsed form because package_info parses it again.
  TOLM_TRY(version, parse_semver(*version_text));
  TOLM_TRY(identifier, cr::string_member(app, what, "identifier"));
  // An identifier that is present but empty is refused here, beyond the type check.
  if (identifier->empty()) return fail("{}: пустой identifier", what);
  TOLM_TRY(origin, site_origin(app));
  TOLM_TRY(dev_url_text, cr::string_member(app, what, "dev_url"));
  auto dev_url = base::parse_url(*dev_url_text);
  if (!dev_url) return fail("{}: dev_url: {}", what, dev_url.error());
  TOLM_TRY(page_folder, cr::string_member(app, what, "page_folder"));
  TOLM_TRY(icons, cr::string_list(app["bundle_icons"], "app.json.bundle_icons"));
  TOLM_TRY(updater, updater_settings(app["plugins"]));
  TOLM_TRY(global_api, cr::bool_member(app, what, "global_page_api"));

  // Moving into config starts only after every read above has succeeded, so a failure never yields
  // a partly filled config.
  config.product_name = std::move(*product_name);
  config.version_text = std::move(*version_text);
  config.version = std::move(*version);
  config.identifier = std::move(*identifier);
  config.site_origin = std::move(*origin);
  config.dev_url = std::move(*dev_url);
  config.page_folder = std::move(*page_folder);
  config.bundle_icons = std::move(*icons);
  config.updater = std::move(*updater);
  config.global_page_api = *global_api;
  return config;
}

Result<PackageInfo> package_info(const base::Json& package, const AppConfig& config) {
  constexpr std::string_view what = "app.json.package";
  TOLM_CHECK(cr::expect_members(package, what, {"name", "authors", "description", "package_name"}));
  TOLM_TRY(name, cr::string_member(package, what, "name"));
  TOLM_TRY(authors, cr::string_member(package, what, "authors"));
  TOLM_TRY(description, cr::string_member(package, what, "description"));
  TOLM_TRY(package_name, cr::string_member(package, what, "package_name"));
  // One version for the program and its package.
  TOLM_TRY(version, parse_semver(config.version_text));
  return PackageInfo{std::move(*name), std::move(*version), std::move(*authors),
                     std::move(*description), std::move(*package_name)};
}

Result<CommandAuthority> command_authority(const ConfigSources& sources) {
  TOLM_TRY(app_json, parse(sources.app_permissions, "permissions/app.json"));
  TOLM_TRY(framework_json, parse(sources.framework_permissions, "permissions/framework.json"));
  TOLM_TRY(capabilities_json, parse(sources.capabilities, "capabilities.json"));
  // All three texts are parsed before any manifest is read, so a syntax error in any file is
  // reported before a content error.
  TOLM_TRY(own, app_manifest_from_json(*app_json));
  TOLM_TRY(framework, framework_manifests_from_json(*framework_json));
  TOLM_TRY(capabilities, capabilities_from_json(*capabilities_json));
  std::vector<PermissionManifest> manifests;
  // The program's manifest goes first, then the framework ones in JSON order; build refuses
  // duplicate keys, and the framework reader already refuses the program's key.
  manifests.push_back(std::move(*own));
  std::ranges::move(*framework, std::back_inserter(manifests));
  return CommandAuthority::build(std::move(manifests), std::move(*capabilities));
}

std::string_view embedded_text(std::string_view name) {
  for (const auto& t : embedded::config_texts()) {
    // Linear search by exact name; with a repeated name the first entry wins.
    if (t.name == name) return t.text;
  }
  return {};  // parsing the empty text reports what is missing
}

}  // namespace

ConfigSources embedded_config_sources() {
  // The order follows the fields of ConfigSources: app, app permissions, framework permissions,
  // capabilities.
  return {embedded_text("app.json"), embedded_text("permissions/app.json"),
          embedded_text("permissions/framework.json"), embedded_text("capabilities.json")};
}

Result<AppContext> build_app_context_from_text(const ConfigSources& sources, AssetSet assets) {
  TOLM_TRY(app, parse(sources.app, "app.json"));
  // app_config must run before package_info, which takes the version text from the config it
  // returns; the authority and the scripts follow, from the permission texts and the
  // global_scripts member.
  TOLM_TRY(config, app_config(*app));
  TOLM_TRY(package, package_info((*app)["package"], *config));
  TOLM_TRY(authority, command_authority(sources));
  TOLM_TRY(scripts, global_scripts((*app)["global_scripts"]));
  return AppContext{std::move(*config), std::move(*package), assets, std::move(*authority),
                    std::move(*scripts)};
}

Result<AppContext> build_app_context(AssetSet assets) {
  auto context = build_app_context_from_text(embedded_config_sources(), assets);
  // Prefixes every error once, so the message tells that the embedded configuration failed.
  if (!context) return fail("конфигурация приложения: {}", context.error());
  return context;
}

#undef TOLM_TRY

}  // namespace tolm::appconfig
