#pragma once
// One-time import of the previous launcher's data at start-up: its game
// folder and its saved accounts, each account's token confirmed with the API
// server, and the local-storage script that hands the accounts to the site.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/store.hpp"
#include "files/http_client.hpp"
#include "launcher/launcher_state.hpp"

namespace tolm::launcher {

inline constexpr const char* kLegacyMigrationDoneStoreKey = "legacyMigrationDone";
// The game's API server: https, no path, no trailing slash.
inline constexpr std::string_view kLegacyApiOrigin = "https://api.tolm.example";
inline constexpr std::size_t kMaxMigratedAccounts = 5;

// One saved account of "accounts.json"; null reads as absent.
struct AccountRecord {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<std::string> protected_access_token;
  std::optional<std::string> last_login_at;
};

// An account whose token could be unprotected.
struct LegacyAccount {
  std::string token;
  std::optional<std::string> id;
  std::int64_t login_time_ms = 0;
  std::string display_name;
};

// The answer of "/auth/me".
struct AuthMe {
  base::Json id;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};

struct MigratedAccount {
  std::string user_id;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string token;
  std::int64_t saved_at = 0;
};

struct LegacyImport {
  std::vector<MigratedAccount> accounts;  // at most five, newest login first
  std::optional<std::string> active_token;
  std::optional<std::string> game_dir;
  std::uint32_t skipped_expired = 0;  // refused by the API server
  // Imported without the server's word: it could not be reached in time.
  std::uint32_t unconfirmed = 0;
};

// Unprotects a token blob for the current user; the error is the protector's text.
using TokenUnprotect = std::function<Result<std::string>(std::string_view blob)>;

struct LegacyImportOptions {
  // The previous launcher's folder; none when it cannot be determined.
  std::optional<std::filesystem::path> folder;
  std::string api_origin{kLegacyApiOrigin};
  TokenUnprotect unprotect;
  base::Clock* clock = &base::real_clock();
  // Each "/auth/me" request, from connecting to the end of its body.
  std::chrono::milliseconds request_limit{8'000};
  // The whole import: start-up waits for it before any window exists.
  std::chrono::milliseconds overall_limit{15'000};
};

// The previous launcher's folder (base::legacy_data_dir()), the built-in API
// origin and the real clock.
LegacyImportOptions default_legacy_import_options(TokenUnprotect unprotect);

// Never fails: whatever is missing or unreadable gives an empty or partial
// import. An account the server refuses (401, 403) is counted in
// skipped_expired; one that cannot be checked (no connection, time limit,
// another status, an unreadable answer) is imported unconfirmed, so an
// offline start loses nothing. No token reaches the log.
LegacyImport import_legacy_launcher(const LegacyImportOptions& options);

// The local-storage script for the pages. It writes only on a page whose
// location.origin is `site_origin` ("scheme://host[:port]"), once per page
// storage. Values are embedded as JSON literals that cannot end the script.
std::string legacy_migration_script(const LegacyImport& imported, std::string_view site_origin);

// Start-up step: unless the store holds legacyMigrationDone = true, imports,
// logs the outcome, keeps a found game folder as pendingGameDir (store and
// state), sets legacyMigrationDone and saves (a failed save is ignored).
// Returns the import when it ran, for legacy_migration_script. Without an
// unprotect function nothing runs and nothing is marked done.
std::optional<LegacyImport> run_legacy_import_step(base::Store& store, LauncherState& state,
                                                   const LegacyImportOptions& options);

// --- parts of the import, exposed for tests ---

// A JSON string that is not blank after trimming, as stored; anything else
// (missing, unreadable, not JSON, a byte-order mark, another value) is none.
std::optional<std::string> read_json_string_file(const std::filesystem::path& path);

// "accounts.json": an array of records; any wrong type refuses the whole text.
Result<std::vector<AccountRecord>> parse_account_records(std::string_view text);

// Milliseconds since the epoch of a login time text, whole seconds only; 0
// when it does not read.
std::int64_t parse_login_time(std::string_view text);

// Stable, largest login time first.
void sort_accounts_newest_first(std::vector<LegacyAccount>& accounts);

Result<AuthMe> parse_auth_me(std::string_view body);

struct AuthMeFailure {
  bool refused = false;  // the server said no; otherwise it could not be asked
  std::string text;
};

// GET "{api_origin}/auth/me" with the token as it is in "authorization".
std::expected<AuthMe, AuthMeFailure> fetch_auth_me(const files::HttpClient& client,
                                                   std::string_view api_origin,
                                                   const std::string& token,
                                                   files::HttpInterrupt interrupt = {});

// Keys userId, username, [displayName], [avatarUrl], token, savedAt.
base::Json migrated_account_to_json(const MigratedAccount& account);

}  // namespace tolm::launcher
