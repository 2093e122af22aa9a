#pragma once
// Which window, showing a page from which origin, may call which command.
// Built once from the permission data of config/ and immutable afterwards.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/label_glob.hpp"
#include "appconfig/url_pattern.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace tolm::appconfig {

// The key of the program's own permission manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names of the manifest's module
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string key;  // "__app-acl__", "core:window", "dialog", …
  std::vector<Permission> permissions;
  // The default set: permission identifiers of this manifest, or references
  // "<manifest>:default" to other manifests' default sets.
  std::vector<std::string> default_set;
};

struct Capability {
  std::string identifier;
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  bool local = false;
  std::vector<UrlPattern> remote;
  // "allow-x" names a permission of the program's manifest; "<manifest>:<id>"
  // one of a framework manifest ("core:default").
  std::vector<std::string> permissions;
};

// Where the calling page comes from: the packaged assets, or a remote URL.
struct CallerContext {
  bool local = false;
  std::string url;
};

struct CommandGrant {
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<UrlPattern> remote;  // none: a local page
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

class CommandAuthority {
 public:
  // Resolves the capabilities into the command table: per capability, per
  // command one of its permissions allows, one grant for local pages and one
  // per remote pattern, in that order.
  static Result<CommandAuthority> build(std::vector<PermissionManifest> manifests,
                                        std::vector<Capability> capabilities);

  // True when a grant admits the call and no denial refuses it. A key absent
  // from the table is refused.
  bool admits(std::string_view key, std::string_view window_label, std::string_view webview_label,
              const CallerContext& caller) const;

  // Whether the key is in the table at all (for telling an unknown command
  // from a refused one).
  bool covers(std::string_view key) const { return allowed_.contains(key); }
  // Whether a permission of some manifest names the key, granted or not
  // (the key-value store's commands are named but granted to no page).
  bool names(std::string_view key) const;

  const GrantTable& allowed() const { return allowed_; }
  const GrantTable& denied() const { return denied_; }
  const std::vector<PermissionManifest>& manifests() const { return manifests_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }

 private:
  std::vector<PermissionManifest> manifests_;
  std::vector<Capability> capabilities_;
  GrantTable allowed_;
  GrantTable denied_;
};

// The program's manifest from its command list: "allow-" + the name with '_'
// turned into '-', one per command.
Result<PermissionManifest> app_manifest_from_json(const base::Json& data);
// The framework's manifests: per command an allow and a deny permission, and
// the default set ("default" commands, or "default_sets" of other manifests).
Result<std::vector<PermissionManifest>> framework_manifests_from_json(const base::Json& data);
Result<std::vector<Capability>> capabilities_from_json(const base::Json& data);

// The caller context of a page: local for the packaged pages' origin
// ("tolm://localhost"), otherwise remote with the page's URL.
CallerContext caller_context_of(std::string_view page_url);

// "Command {} not allowed by ACL".
std::string not_allowed_text(std::string_view key);

// The bridge's decision for one call: only the top-level document of a window
// may call, and only what the permissions admit for its label and origin.
Status check_command(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view page_url,
                     bool top_level_document);

}  // namespace tolm::appconfig
