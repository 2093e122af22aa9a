/*
 * Turns permission manifests and capabilities into two grant tables, allowed and denied, keyed by
 * command key, and answers per call whether a command may run. The readers validate names and
 * reject duplicate commands; build checks that manifest keys and capability identifiers are
 * unique. The Resolver then expands each capability's permission references, following default
 * sets, into allow and deny sets, and add_grants records grants for the capability's local flag
 * and remote patterns. admits checks denials before grants, and check_command adds the
 * top-level-document rule and derives the caller's origin from the page URL.
 */
#include "appconfig/command_authority.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "appconfig/asset_set.hpp"
#include "appconfig/config_reader.hpp"

namespace tolm::appconfig {

namespace cr = config_reader;

namespace {

// Command names use lowercase ASCII letters, digits and '_' only; the empty name is refused.
bool is_command_name(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Manifest keys allow lowercase letters, digits, '-' and ':', with no ':' at either end; '_' is
// excluded, so "__app-acl__" cannot pass this check.
bool is_manifest_key(std::string_view s) {
  return !s.empty() && s.front() != ':' && s.back() != ':' && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
  });
}

// "set_title" becomes "set-title", the form used in permission identifiers.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

Result<std::vector<std::string>> command_list(const base::Json& value, std::string_view what) {
  auto commands = cr::string_list(value, what);
  if (!commands) return commands;
  // seen holds views into the strings of *commands, which live until the function returns.
  std::set<std::string_view> seen;
  for (const auto& c : *commands) {
    if (!is_command_name(c)) return fail("{}: недопустимое имя команды \"{}\"", what, c);
    if (!seen.insert(c).second) return fail("{}: команда {} повторяется", what, c);
  }
  return commands;
}

// "plugin:window|title" for a framework command, the bare name for our own.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view module = manifest_key;
  // Only the "core:" prefix is dropped: "core:window" with "set_title" gives
  // "plugin:window|set_title", and "dialog" with "open" gives "plugin:dialog|open".
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

class Resolver {
 public:
  // The map keeps pointers into the manifests vector, so the vector must stay unchanged while the
  // resolver is used; build moves it only after resolving.
  explicit Resolver(const std::vector<PermissionManifest>& manifests) {
    for (const auto& m : manifests) by_key_.emplace(m.key, &m);
  }

  // Adds the command keys a permission reference allows and denies.
  Status resolve(std::string_view reference, std::set<std::string>& allow,
                 std::set<std::string>& deny, int depth = 0) const {
    // depth counts nested default sets; level 5 fails, which also ends a default set that refers
    // back to itself.
    if (depth > 4) return fail("разрешения: слишком глубокая вложенность у {}", reference);
    std::string_view manifest_key = kAppManifestKey;
    std::string_view id = reference;
    // The split is at the last colon: "core:window:default" names set "default" of manifest
    // "core:window"; a reference with no colon, such as "allow-foo", names a permission of the
    // program's manifest.
    if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_key = reference.substr(0, colon);
      id = reference.substr(colon + 1);
    }
    const auto found = by_key_.find(std::string(manifest_key));
    if (found == by_key_.end()) return fail("разрешения: неизвестный набор {}", reference);
    const PermissionManifest& manifest = *found->second;
    if (id == "default") {
      for (const auto& entry : manifest.default_set) {
        // An entry without a colon is an identifier of this manifest and gets its key prefixed,
        // e.g. "allow-set-title" in "core:window" becomes "core:window:allow-set-title"; an entry
        // with a colon refers to another manifest and is used unchanged.
        const std::string qualified = entry.find(':') == std::string::npos
                                          ? fmt::format("{}:{}", manifest.key, entry)
                                          : entry;
        TOLM_CHECK(resolve(qualified, allow, deny, depth + 1));
      }
      return {};
    }
    // Identifiers are looked up linearly; the first permission with the identifier is used.
    const auto permission = std::ranges::find(manifest.permissions, id, &Permission::identifier);
    if (permission == manifest.permissions.end()) {
      return fail("разрешения: неизвестное разрешение {}", reference);
    }
    // The sets gather keys across all references of one capability, so a command reached twice is
    // recorded once.
    for (const auto& c : permission->allow) allow.insert(command_key(manifest.key, c));
    for (const auto& c : permission->deny) deny.insert(command_key(manifest.key, c));
    return {};
  }

 private:
  std::unordered_map<std::string, const PermissionManifest*> by_key_;
};

void add_grants(GrantTable& table, const std::set<std::string>& keys, const Capability& cap) {
  for (const auto& key : keys) {
    // operator[] creates the key's entry even when the capability is neither local nor has remote
    // patterns, so in the allowed table such a key is covered yet admits nothing.
    auto& grants = table[key];
    // A local grant carries no pattern; remote grants carry one pattern each, in the capability's
    // order.
    if (cap.local) grants.push_back({cap.windows, cap.webviews, std::nullopt});
    for (const auto& pattern : cap.remote) grants.push_back({cap.windows, cap.webviews, pattern});
  }
}

bool any_matches(const std::vector<LabelGlob>& globs, std::string_view label) {
  return std::ranges::any_of(globs, [&](const LabelGlob& g) { return g.matches(label); });
}

struct PageContext {
  const CallerContext& caller;
  std::optional<base::Url> url;  // parsed once per call
};

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const PageContext& page) {
  if (grant.remote) {
    // A remote grant needs a remote caller whose URL parsed and matches the pattern; a local grant
    // needs a local caller.
    if (page.caller.local || !page.url || !grant.remote->matches(*page.url)) return false;
  } else if (!page.caller.local) {
    return false;
  }
  // Either label suffices: a grant with no webview globs is decided by its window globs alone.
  return any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label);
}

bool table_admits(const GrantTable& table, std::string_view key, std::string_view window_label,
                  std::string_view webview_label, const PageContext& page) {
  const auto found = table.find(key);
  // A key absent from the table admits nothing, so an unknown command is refused like a denied
  // one.
  if (found == table.end()) return false;
  return std::ranges::any_of(found->second, [&](const CommandGrant& g) {
    return grant_matches(g, window_label, webview_label, page);
  });
}

}  // namespace

bool CommandAuthority::names(std::string_view key) const {
  // The allowed table is checked first; otherwise every permission's allow and deny lists are
  // scanned, each command turned into its key as build does.
  if (covers(key)) return true;
  for (const auto& manifest : manifests_) {
    for (const auto& permission : manifest.permissions) {
      for (const auto* list : {&permission.allow, &permission.deny}) {
        for (const auto& command : *list) {
          if (command_key(manifest.key, command) == key) return true;
        }
      }
    }
  }
  return false;
}

Result<PermissionManifest> app_manifest_from_json(const base::Json& data) {
  constexpr std::string_view what = "permissions/app.json";
  TOLM_CHECK(cr::expect_members(data, what, {"key", "commands"}));
  TOLM_TRY(key, cr::string_member(data, what, "key"));
  // The key is fixed, so the resolver finds this manifest under kAppManifestKey for references
  // without a colon.
  if (*key != kAppManifestKey) return fail("{}: ключ должен быть {}", what, kAppManifestKey);
  TOLM_TRY(commands, command_list(data["commands"], fmt::format("{}.commands", what)));
  PermissionManifest manifest{std::string(kAppManifestKey), {}, {}};
  for (const auto& c : *commands) {
    // Only allow permissions and no default set: e.g. "open_page" gives permission
    // "allow-open-page" allowing "open_page".
    manifest.permissions.push_back({"allow-" + hyphenated(c), {c}, {}});
  }
  return manifest;
}

Result<std::vector<PermissionManifest>> framework_manifests_from_json(const base::Json& data) {
  constexpr std::string_view what = "permissions/framework.json";
  if (!data.is_object() || data.empty()) return fail("{}: ожидался непустой объект", what);
  std::vector<PermissionManifest> manifests;
  for (const auto& [key, value] : data.items()) {
    const std::string item = fmt::format("{}[{}]", what, key);
    // The program's key is reserved for app_manifest_from_json, so no framework manifest can take
    // its place.
    if (!is_manifest_key(key) || key == kAppManifestKey) {
      return fail("{}: недопустимый ключ набора", item);
    }
    PermissionManifest manifest{key, {}, {}};
    // A value that is not an object falls to the second branch, where cr::expect_members judges
    // it.
    if (value.is_object() && value.contains("default_sets")) {
      TOLM_CHECK(cr::expect_members(value, item, {"default_sets"}));
      TOLM_TRY(sets, cr::string_list(value["default_sets"], item));
      // A manifest built from default_sets has no permissions of its own; "core:window" in the
      // list becomes the reference "core:window:default".
      for (const auto& s : *sets) manifest.default_set.push_back(s + ":default");
    } else {
      TOLM_CHECK(cr::expect_members(value, item, {"default"}));
      TOLM_TRY(commands, command_list(value["default"], item));
      // E.g. "set_title" gives "allow-set-title" and "deny-set-title", and only the allow one
      // joins the default set.
      for (const auto& c : *commands) {
        manifest.permissions.push_back({"allow-" + hyphenated(c), {c}, {}});
        manifest.permissions.push_back({"deny-" + hyphenated(c), {}, {c}});
        manifest.default_set.push_back("allow-" + hyphenated(c));
      }
    }
    manifests.push_back(std::move(manifest));
  }
  return manifests;
}

Result<std::vector<Capability>> capabilities_from_json(const base::Json& data) {
  constexpr std::string_view what = "capabilities.json";
  if (!data.is_array() || data.empty()) return fail("{}: ожидался непустой массив", what);
  std::vector<Capability> capabilities;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const base::Json& value = data[i];
    const std::string item = fmt::format("{}[{}]", what, i);
    // "webviews" goes in the second list and is read below only when present.
    TOLM_CHECK(cr::expect_members(
        value, item, {"identifier", "windows", "local", "remote", "permissions"}, {"webviews"}));
    Capability cap;
    TOLM_TRY(identifier, cr::string_member(value, item, "identifier"));
    cap.identifier = std::move(*identifier);
    TOLM_TRY(local, cr::bool_member(value, item, "local"));
    cap.local = *local;

    // cr::string_list gets true as its last argument for webviews here and for remote below, false
    // for windows and permissions.
    const auto globs = [&](std::string_view name, std::vector<LabelGlob>& out) -> Status {
      TOLM_TRY(texts, cr::string_list(value[std::string(name)], fmt::format("{}.{}", item, name),
                                      name == "webviews"));
      for (const auto& t : *texts) {
        auto glob = LabelGlob::parse(t);
        if (!glob) return fail("{}: {}", item, glob.error());
        out.push_back(std::move(*glob));
      }
      return {};
    };
    TOLM_CHECK(globs("windows", cap.windows));
    if (value.contains("webviews")) {
      TOLM_CHECK(globs("webviews", cap.webviews));
    }
    TOLM_TRY(remote, cr::string_list(value["remote"], item + ".remote", true));
    for (const auto& r : *remote) {
      auto pattern = UrlPattern::parse(r);
      if (!pattern) return fail("{}: {}", item, pattern.error());
      cap.remote.push_back(std::move(*pattern));
    }
    TOLM_TRY(permissions, cr::string_list(value["permissions"], item + ".permissions"));
    cap.permissions = std::move(*permissions);
    capabilities.push_back(std::move(cap));
  }
  return capabilities;
}

Result<CommandAuthority> CommandAuthority::build(std::vector<PermissionManifest> manifests,
                                                 std::vector<Capability> capabilities) {
  std::set<std::string_view> keys;
  for (const auto& m : manifests) {
    // The sets hold views into the two vectors, which stay unchanged until the loops finish.
    if (!keys.insert(m.key).second) return fail("разрешения: набор {} повторяется", m.key);
  }
  std::set<std::string_view> ids;
  for (const auto& c : capabilities) {
    if (!ids.insert(c.identifier).second) {
      return fail("разрешения: возможность {} повторяется", c.identifier);
    }
  }
  CommandAuthority authority;
  const Resolver resolver(manifests);
  for (const auto& cap : capabilities) {
    // Each capability resolves into its own sets, so its grants carry only its own labels and
    // origins.
    std::set<std::string> allow, deny;
    for (const auto& reference : cap.permissions) {
      // The first reference that fails ends the build, with the capability's identifier prefixed
      // to the error.
      if (auto ok = resolver.resolve(reference, allow, deny); !ok) {
        return fail("{}: {}", cap.identifier, ok.error());
      }
    }
    add_grants(authority.allowed_, allow, cap);
    add_grants(authority.denied_, deny, cap);
  }
  // Manifests are moved only after resolving, since the resolver points into them.
  authority.manifests_ = std::move(manifests);
  authority.capabilities_ = std::move(capabilities);
  return authority;
}

bool CommandAuthority::admits(std::string_view key, std::string_view window_label,
                              std::string_view webview_label, const CallerContext& caller) const {
  PageContext page{caller, std::nullopt};
  // A remote URL is parsed once for all grants; if it does not parse, no remote grant can match,
  // and no local one either since the caller is not local.
  if (!caller.local) {
    if (auto url = base::parse_url(caller.url)) page.url = std::move(*url);
  }
  // Denial wins: a matching deny grant refuses the call whatever the allowed table holds.
  if (table_admits(denied_, key, window_label, webview_label, page)) return false;
  return table_admits(allowed_, key, window_label, webview_label, page);
}

CallerContext caller_context_of(std::string_view page_url) {
  const auto url = base::parse_url(page_url);
  if (url && url->scheme == kAssetScheme && url->host == kAssetHost && !url->port) {
    return {true, std::string(page_url)};
  }
  return {false, std::string(page_url)};
}

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

Status check_command(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view page_url,
                     bool top_level_document) {
  // A frame inside the page may come from any origin; the page URL the
  // window shows says nothing about it.
  if (!top_level_document) return fail(not_allowed_text(key));
  // One web view per window, under the window's label.
  if (!authority.admits(key, window_label, window_label, caller_context_of(page_url))) {
    // A refused call gets the same text as a call from a frame, so the message does not tell the
    // two cases apart.
    return fail(not_allowed_text(key));
  }
  return {};
}

}  // namespace tolm::appconfig
