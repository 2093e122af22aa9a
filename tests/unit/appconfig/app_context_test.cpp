/*
 * Builds the app context from the packaged assets and the embedded configuration, then checks the
 * parsed identity, package data, updater settings, global script groups, assets and permission
 * count. `Edited` reparses the four embedded JSON documents so that each failure case can change
 * one value and rebuild from text, expecting an error that contains a given fragment. The last
 * test decodes updater public keys built around fresh libsodium key pairs.
 */
#include "appconfig/app_context.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "appconfig/updater_key.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace tolm::appconfig {
namespace {

// This helper is shared by the tests that each read one part of the packaged build; a failed build
// is reported with its error text.
AppContext built() {
  auto context = build_app_context(AssetSet::packaged());
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

TEST(AppContext, IdentityAndVersion) {
  const AppContext context = built();
  const AppConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Tolm Project");
  EXPECT_EQ(config.version_text, "0.1.16");
  EXPECT_EQ(config.version.text(), "0.1.16");
  EXPECT_EQ(config.version.major, 0u);
  EXPECT_EQ(config.version.minor, 1u);
  EXPECT_EQ(config.version.patch, 16u);
  EXPECT_EQ(config.identifier, "ru.tolm.project");
  // The folders and the single-instance names are derived from the same identifier.
  EXPECT_EQ(config.identifier, base::kAppIdentifier);
  EXPECT_EQ(config.dev_url.scheme, "http");
  EXPECT_EQ(config.dev_url.host, "localhost");
  EXPECT_EQ(config.dev_url.port, 7100);
  EXPECT_EQ(config.dev_url.path, "/");
  EXPECT_EQ(config.page_folder, "../dist");
  EXPECT_EQ(config.bundle_icons, std::vector<std::string>{"icons/icon.png"});
  EXPECT_TRUE(config.global_page_api);
  EXPECT_TRUE(config.site_origin.starts_with("https://"));
  // Taking the origin of `site_origin` gives the value back unchanged only when it has no path or
  // other part after the host.
  EXPECT_EQ(base::url_origin(config.site_origin).value_or(""), config.site_origin);
}

TEST(AppContext, PackageInformation) {
  const AppContext context = built();
  const PackageInfo& package = context.package;
  EXPECT_EQ(package.name, "Tolm Project");
  EXPECT_EQ(package.version, context.config.version);
  EXPECT_EQ(package.version.text(), "0.1.16");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Tolm Project desktop application");
  EXPECT_EQ(package.package_name, "tolm-project-desktop");
}

TEST(AppContext, UpdaterSettings) {
  const AppContext context = built();
  const auto app = base::parse_json_strict(embedded_config_sources().app);
  ASSERT_TRUE(app);
  // The updater is the one plug-in with settings.
  ASSERT_EQ((*app)["plugins"].size(), 1u);
  EXPECT_TRUE((*app)["plugins"].contains("updater"));

  const UpdaterSettings& updater = context.config.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  const auto feed = base::parse_url(updater.endpoints[0]);
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->scheme, "https");
  EXPECT_EQ(feed->path, "/desktop/latest.json");

  // The 152 Base64 characters decode to 152 / 4 × 3 = 114 bytes, so there is no padding.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  const auto file = base::base64_decode_strict(updater.pubkey);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 114u);
  // The first line is the 40-character comment prefix plus 16 hex digits, 56 bytes in all; the
  // second line is the 56-character Base64 of a 42-byte key plus its newline, which gives 56 + 1 +
  // 57 = 114.
  EXPECT_EQ(file->find('\n'), 56u);
  const auto key = decode_updater_pubkey(updater.pubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(file->substr(0, 56).ends_with(key->key_id_hex));
}

TEST(AppContext, GlobalScriptsInOrder) {
  const AppContext context = built();
  std::vector<std::string> names;
  // Only the first group lists many members; every later group has one member named like the
  // group.
  for (const auto& s : context.global_scripts) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"core", "autostart", "dialog", "notification",
                                             "process", "store", "updater"}));
  EXPECT_EQ(context.global_scripts[0].members,
            (std::vector<std::string>{"app", "core", "dpi", "event", "image", "menu", "mocks",
                                      "path", "tray", "webview", "webviewWindow", "window"}));
  for (std::size_t i = 1; i < context.global_scripts.size(); ++i) {
    EXPECT_EQ(context.global_scripts[i].members,
              std::vector<std::string>{context.global_scripts[i].name});
  }
}

TEST(AppContext, HoldsTheAssetSetItWasGiven) {
  const AppContext context = built();
  EXPECT_EQ(context.assets.list().size(), 5u);
  EXPECT_TRUE(context.assets.get("/index.html"));
  EXPECT_EQ(context.authority.allowed().size(), 143u);
}

TEST(AppContext, BundleIconIsTheSplashImage) {
  const AppContext context = built();
  const auto logo = context.assets.get("/project-logo.png");
  ASSERT_TRUE(logo);
  const std::string icon =
      test::read_file(std::string(TOLM_SOURCE_DIR) + "/config/" + context.config.bundle_icons[0]);
  EXPECT_EQ(icon, *logo);
}

// The embedded sources with one JSON document changed.
struct Edited {
  base::Json app, app_permissions, framework, capabilities;
  // `sources()` dumps each document into these strings and builds the `ConfigSources` from them.
  std::string texts[4];

  Edited() {
    const auto s = embedded_config_sources();
    app = *base::parse_json_strict(s.app);
    app_permissions = *base::parse_json_strict(s.app_permissions);
    framework = *base::parse_json_strict(s.framework_permissions);
    capabilities = *base::parse_json_strict(s.capabilities);
  }
  ConfigSources sources() {
    texts[0] = app.dump();
    texts[1] = app_permissions.dump();
    texts[2] = framework.dump();
    texts[3] = capabilities.dump();
    return {texts[0], texts[1], texts[2], texts[3]};
  }
};

TEST(AppContext, EditedSourcesStillBuildUnchanged) {
  Edited edited;
  // The documents are reparsed and dumped in compact form with no edits, and they must still give
  // the same 143 allowed entries as the packaged build.
  const auto context = build_app_context_from_text(edited.sources(), AssetSet::packaged());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->authority.allowed().size(), 143u);
}

TEST(AppContext, InvalidValuesStopTheBuild) {
  struct Case {
    const char* name;
    std::function<void(Edited&)> edit;
    const char* error_part;
  };
  // Each case edits a single value; its third field is a fragment that the build error must
  // contain.
  const Case cases[] = {
      {"bad version", [](Edited& e) { e.app["version"] = "0.1"; }, "некорректная версия: \"0.1\""},
      {"dev url", [](Edited& e) { e.app["dev_url"] = "http://[bad"; }, "dev_url"},
      {"empty identifier", [](Edited& e) { e.app["identifier"] = ""; }, "пустой identifier"},
      {"site origin with a path", [](Edited& e) { e.app["site_origin"] = "https://x.org/a"; },
       "site_origin"},
      {"site origin over http", [](Edited& e) { e.app["site_origin"] = "http://x.org"; },
       "site_origin"},
      {"http feed",
       [](Edited& e) {
         e.app["plugins"]["updater"]["endpoints"][0] = "http://x.org/desktop/latest.json";
       },
       "https"},
      {"no feed", [](Edited& e) { e.app["plugins"]["updater"]["endpoints"] = base::Json::array(); },
       "пустой массив"},
      {"bad key", [](Edited& e) { e.app["plugins"]["updater"]["pubkey"] = "AAAA"; },
       "ключ обновлений"},
      {"second plug-in", [](Edited& e) { e.app["plugins"]["store"] = base::Json::object(); },
       "неизвестное поле store"},
      {"typo", [](Edited& e) { e.app["prodct_name"] = "x"; }, "неизвестное поле prodct_name"},
      {"missing authors", [](Edited& e) { e.app["package"].erase("authors"); }, "нет поля authors"},
      {"authors not a text", [](Edited& e) { e.app["package"]["authors"] = nullptr; },
       "ожидалась строка"},
      {"bad glob", [](Edited& e) { e.capabilities[1]["windows"][0] = "game-[0-9]"; },
       "недопустимый шаблон метки окна"},
      {"bad url pattern", [](Edited& e) { e.capabilities[0]["remote"][1] = "https://*evil.org"; },
       "недопустимый шаблон адреса страницы"},
      {"unknown permission",
       [](Edited& e) { e.capabilities[0]["permissions"].push_back("allow-launcher-fly"); },
       "неизвестное разрешение allow-launcher-fly"},
      {"bad command name",
       [](Edited& e) { e.app_permissions["commands"].push_back("Launcher-Fly"); },
       "недопустимое имя команды"},
      {"repeated command", [](Edited& e) { e.app_permissions["commands"].push_back("notify"); },
       "команда notify повторяется"},
      {"wrong manifest key", [](Edited& e) { e.app_permissions["key"] = "app"; }, "__app-acl__"},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case keeps edits from adding up across cases.
    Edited edited;
    c.edit(edited);
    const auto context = build_app_context_from_text(edited.sources(), AssetSet::packaged());
    // `ASSERT` stops the test at the first edit that still builds, before `error()` is read.
    ASSERT_FALSE(context) << c.name;
    EXPECT_NE(context.error().find(c.error_part), std::string::npos)
        << c.name << ": " << context.error();
  }
}

TEST(AppContext, UnparsableJsonStopsTheBuild) {
  ConfigSources sources = embedded_config_sources();
  // Unparsable JSON fails, and the error names the file it came from.
  sources.capabilities = "[";
  const auto context = build_app_context_from_text(sources, AssetSet::packaged());
  ASSERT_FALSE(context);
  EXPECT_TRUE(context.error().starts_with("capabilities.json: ")) << context.error();
  sources = embedded_config_sources();
  // An empty app document fails to build as well.
  sources.app = "";
  EXPECT_FALSE(build_app_context_from_text(sources, AssetSet::packaged()));
}

// A minisign public-key file for a fresh key pair, Base64-encoded.
std::string pubkey_text(const std::string& comment_tail, std::array<unsigned char, 8> id,
                        const unsigned char* pk, std::string_view algorithm = "Ed") {
  // The raw key is a 2-byte algorithm tag, an 8-byte id and a 32-byte public key, 42 bytes in all;
  // this is Base64-encoded for the second line, and then the whole file is encoded again.
  std::string raw(algorithm);
  raw.append(reinterpret_cast<const char*>(id.data()), 8);
  raw.append(reinterpret_cast<const char*>(pk), 32);
  return base::base64_encode("untrusted comment: minisign public key: " + comment_tail + "\n" +
                             base::base64_encode(raw) + "\n");
}

TEST(UpdaterKey, DecodesKeyIdLeastSignificantByteFirst) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  // The id is stored least significant byte first, so reading it from the last byte to the first
  // gives 2B 0C 95 78 96 70 89 93, the hex expected in the comment line.
  const std::array<unsigned char, 8> id{0x93, 0x89, 0x70, 0x96, 0x78, 0x95, 0x0C, 0x2B};
  const std::string text = pubkey_text("2B0C957896708993", id, pk);
  EXPECT_EQ(text.size(), 152u);
  const auto key = decode_updater_pubkey(text);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id_hex, "2B0C957896708993");
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), id.begin()));
  EXPECT_TRUE(std::equal(key->public_key.begin(), key->public_key.end(), pk));

  // The id written the other way round, another algorithm tag, broken Base64.
  EXPECT_FALSE(decode_updater_pubkey(pubkey_text("9389709678950C2B", id, pk)));
  // The tag differs only in letter case, so the comparison must be exact.
  EXPECT_FALSE(decode_updater_pubkey(pubkey_text("2B0C957896708993", id, pk, "ED")));
  // Cutting the last 4 Base64 characters removes 3 bytes, and the decoder must reject the
  // shortened text.
  EXPECT_FALSE(decode_updater_pubkey(text.substr(0, 148)));
  // A newline after the Base64 text makes it invalid for strict decoding.
  EXPECT_FALSE(decode_updater_pubkey(text + "\n"));
  // A file with only one line lacks the encoded key line.
  EXPECT_FALSE(decode_updater_pubkey(base::base64_encode("just one line\n")));
}

}  // namespace
}  // namespace tolm::appconfig
