#pragma once
// The application context: identity, version, updater settings, package
// information, the global page scripts, the command authority and the packaged
// pages. Built once at start-up from the configuration embedded at build time;
// nothing of it is read from a file at run time.
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/asset_set.hpp"
#include "appconfig/command_authority.hpp"
#include "appconfig/semver.hpp"
#include "base/result.hpp"
#include "base/url.hpp"

namespace tolm::appconfig {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release feed addresses, https
  std::string pubkey;                  // Base64 of a minisign public-key file
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  Semver version;
  std::string identifier;
  std::string site_origin;  // the built-in site origin, https, no path
  base::Url dev_url;
  std::string page_folder;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  bool global_page_api = false;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One of the scripts injected into every page, in injection order, with the
// members it defines on the page global.
struct GlobalScript {
  std::string name;
  std::vector<std::string> members;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  AssetSet assets;
  CommandAuthority authority;
  std::vector<GlobalScript> global_scripts;
};

// The configuration texts the context is built from.
struct ConfigSources {
  std::string_view app;                    // app.json
  std::string_view app_permissions;        // permissions/app.json
  std::string_view framework_permissions;  // permissions/framework.json
  std::string_view capabilities;           // capabilities.json
};

// The texts embedded in the program.
ConfigSources embedded_config_sources();

// Builds the context from the embedded configuration, taking over the asset
// set. An error means the built-in data is broken: start-up must stop.
Result<AppContext> build_app_context(AssetSet assets);

Result<AppContext> build_app_context_from_text(const ConfigSources& sources, AssetSet assets);

}  // namespace tolm::appconfig
