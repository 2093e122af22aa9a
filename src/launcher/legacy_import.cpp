/*
 * Reads the previous launcher's folder (a game-folder path, the last account id and a list of
 * saved accounts with protected tokens), unprotects each token, sorts the accounts by login time
 * and asks the API server's /auth/me about each. The answer sorts every account into confirmed,
 * refused or unchecked. import_legacy_launcher drives this chain under one overall deadline shared
 * by every request. legacy_migration_script turns its result into a page script that fills local
 * storage, and run_legacy_import_step runs the whole import once and records that it ran in the
 * store. The parsers for the JSON files, login times and the server answer can also be called on
 * their own.
 */
#include "launcher/legacy_import.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text_escape.hpp"
#include "base/utf8.hpp"
#include "launcher/game_folder.hpp"
#include "launcher/persisted_clients.hpp"

namespace tolm::launcher {

namespace fs = std::filesystem;

namespace {

// Reads the file in 16 KiB chunks; none when it cannot be opened or a read error occurs.
std::optional<std::string> read_whole_file(const fs::path& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, got);
    // A short chunk means either end of file or an error; ferror below tells them apart.
    if (got < sizeof buffer) break;
  }
  // A folder opens but does not read.
  if (std::ferror(file.get())) return std::nullopt;
  return content;
}

// An optional text field: missing and null are absent, a string is kept,
// anything else refuses the record.
Status read_optional_text(const base::Json& object, const char* key,
                          std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return fail("`{}`: ожидалась строка", key);
  out = it->get<std::string>();
  return {};
}

// Absent as None, present as Some("…") with \ and " escaped.
std::string optional_debug_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (const char c : *value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// --- login time ---

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // Fails rather than read past the end, and leaves out untouched on failure; e.g. "12a4" with
  // count 4 fails at the third character.
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `text`, with `separator_ok` judging
// the character between date and time. Seconds since the epoch, as UTC.
std::optional<std::int64_t> read_date_time(std::string_view text, bool (*separator_ok)(char)) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Only the first 19 characters are read here; whatever follows is left to the caller, which is
  // how read_rfc3339 goes on to the fraction and offset.
  if (text.size() < 19) return std::nullopt;
  if (!read_digits(text, 0, 4, year) || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day) || !separator_ok(text[10]) ||
      !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
      text[16] != ':' || !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // year_month_day::ok rejects impossible dates such as February 30; e.g. 1970-01-02 00:00:00 is 1
  // day after the epoch, so 86,400 seconds.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86'400 + std::int64_t{hour} * 3'600 +
         std::int64_t{minute} * 60 + second;
}

// RFC 3339 date-time with a numeric offset ("Z" has been turned into
// "+00:00" by the caller); the fraction is dropped.
std::optional<std::int64_t> read_rfc3339(std::string_view text) {
  const auto seconds = read_date_time(text, [](char c) { return c == 'T' || c == 't'; });
  if (!seconds) return std::nullopt;
  // After the seconds: an optional fraction of at least one digit, skipped, then exactly six
  // characters of the form ±HH:MM.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    const std::size_t digits_start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return std::nullopt;
  }
  // Nothing may follow the offset, and a missing offset fails here too, which sends
  // parse_login_time on to its fallback.
  if (text.size() != at + 6) return std::nullopt;
  const char sign = text[at];
  int offset_hours = 0, offset_minutes = 0;
  if ((sign != '+' && sign != '-') || !read_digits(text, at + 1, 2, offset_hours) ||
      text[at + 3] != ':' || !read_digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 ||
      offset_minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t offset = offset_hours * 3'600 + offset_minutes * 60;
  // Local time minus the offset gives UTC: 12:00:00+02:00 is 10:00:00 UTC, 7,200 seconds earlier.
  return sign == '+' ? *seconds - offset : *seconds + offset;
}

// --- the request ---

// Bytes a header value cannot carry: they would end the header line.
bool fits_header(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is allowed, and bytes of 0x80 and above (UTF-8) pass as well.
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Only these two statuses count as the server rejecting the token; any other status outside 2xx
// leaves the account importable unconfirmed.
bool is_refusal(int status) {
  return status == 401 || status == 403;
}

MigratedAccount confirmed_account(const LegacyAccount& account, AuthMe me, std::int64_t now_ms) {
  MigratedAccount out;
  // The id is kept as text whatever JSON type it came in: whole numbers in decimal, other numbers
  // as their JSON text, strings as they are; any other type leaves user_id empty.
  if (me.id.is_number_unsigned()) {
    out.user_id = std::to_string(me.id.get<std::uint64_t>());
  } else if (me.id.is_number_integer()) {
    out.user_id = std::to_string(me.id.get<std::int64_t>());
  } else if (me.id.is_number()) {
    out.user_id = base::dump_json(me.id);
  } else if (me.id.is_string()) {
    out.user_id = me.id.get<std::string>();
  }
  // An empty username from the server falls back to the name the previous launcher saved.
  if (me.username.empty()) {
    out.username = account.display_name;
  } else {
    out.username = std::move(me.username);
  }
  out.display_name = std::move(me.display_name);
  out.avatar_url = std::move(me.avatar_url);
  out.token = account.token;
  // A login time of zero or below (missing, unreadable or before 1970) gives way to the current
  // time.
  out.saved_at = account.login_time_ms >= 1 ? account.login_time_ms : now_ms;
  return out;
}

// The server could not be asked: the account is kept with what the previous
// launcher knew of it, and the site checks the token itself.
MigratedAccount unconfirmed_account(const LegacyAccount& account, std::int64_t now_ms) {
  MigratedAccount out;
  // A missing id becomes an empty userId; display name and avatar stay absent, since only the
  // server answer carries them.
  out.user_id = account.id.value_or("");
  out.username = account.display_name;
  out.token = account.token;
  out.saved_at = account.login_time_ms >= 1 ? account.login_time_ms : now_ms;
  return out;
}

// The tokens of the records, in file order; a record whose token cannot be
// read is logged (never the token) and dropped.
std::vector<LegacyAccount> read_accounts(const std::vector<AccountRecord>& records,
                                         const TokenUnprotect& unprotect) {
  std::vector<LegacyAccount> accounts;
  for (const AccountRecord& record : records) {
    // Records with no token, or an empty one, are dropped without a log line.
    if (!record.protected_access_token || record.protected_access_token->empty()) continue;
    auto token = [&]() -> Result<std::string> {
      // Surrounding whitespace is trimmed before strict decoding; the decoded bytes go to the
      // protector unchanged.
      auto blob = base::base64_decode_strict(base::trim_unicode(*record.protected_access_token));
      if (!blob) return fail("base64: {}", blob.error());
      if (!unprotect) return fail("DPAPI unprotect недоступен");
      TOLM_TRY(plain, unprotect(*blob));
      // The token later travels in a request header and in JSON, so only valid UTF-8 is kept.
      if (!base::is_valid_utf8(*plain)) return fail("токен не UTF-8");
      return plain;
    }();
    if (!token) {
      base::log_warn("legacy migrate: DPAPI fail: {}", token.error());
      continue;
    }
    LegacyAccount account;
    account.token = std::move(*token);
    account.id = record.id;
    // Missing or unreadable login times become 0, which sorts such accounts after every login
    // since 1970.
    account.login_time_ms = record.last_login_at ? parse_login_time(*record.last_login_at) : 0;
    account.display_name = record.display_name.value_or("");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

std::int64_t epoch_ms(base::Clock::system_time when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

// The whole file must be one JSON string; the string comes back untrimmed, so callers trim it
// themselves as import_legacy_launcher does.
std::optional<std::string> read_json_string_file(const fs::path& path) {
  const auto content = read_whole_file(path);
  if (!content) return std::nullopt;
  auto value = base::parse_json_strict(*content);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (base::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

Result<std::vector<AccountRecord>> parse_account_records(std::string_view text) {
  TOLM_TRY(value, base::parse_json_strict(text));
  if (!value->is_array()) return fail("ожидался массив");
  std::vector<AccountRecord> records;
  for (const base::Json& item : *value) {
    if (!item.is_object()) return fail("ожидался объект AccountRecord");
    AccountRecord record;
    // Each key is paired with a pointer to its member so one loop reads all four; a wrong type in
    // any record fails the whole array.
    for (auto [key, field] :
         {std::pair{"Id", &record.id}, std::pair{"DisplayName", &record.display_name},
          std::pair{"ProtectedAccessToken", &record.protected_access_token},
          std::pair{"LastLoginAt", &record.last_login_at}}) {
      TOLM_CHECK(read_optional_text(item, key, *field));
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::int64_t parse_login_time(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  std::string offset_form;
  // Every Z becomes +00:00 so read_rfc3339 needs to handle only numeric offsets; a lowercase z is
  // left as it is.
  for (const char c : trimmed) {
    if (c == 'Z') {
      offset_form += "+00:00";
    } else {
      offset_form += c;
    }
  }
  if (const auto seconds = read_rfc3339(offset_form)) return *seconds * 1000;
  // Fallback for a time without an offset: the text before the first dot must be exactly 19
  // characters with an uppercase T and is read as UTC; e.g. 2024-01-02T03:04:05.5 gives
  // 1,704,164,645,000.
  const std::string_view before_fraction = trimmed.substr(0, trimmed.find('.'));
  if (before_fraction.size() == 19) {
    if (const auto seconds = read_date_time(before_fraction, [](char c) { return c == 'T'; })) {
      return *seconds * 1000;
    }
  }
  return 0;
}

void sort_accounts_newest_first(std::vector<LegacyAccount>& accounts) {
  // stable_sort keeps file order among equal times, so accounts with unreadable times stay in the
  // order they were saved.
  std::ranges::stable_sort(accounts, [](const LegacyAccount& a, const LegacyAccount& b) {
    return a.login_time_ms > b.login_time_ms;
  });
}

Result<AuthMe> parse_auth_me(std::string_view body) {
  TOLM_TRY(value, base::parse_json_strict(body));
  if (!value->is_object()) return fail("ожидался объект AuthMe");
  AuthMe me;
  const auto id = value->find("id");
  // id may have any JSON type, even null, but must be present; username must be a string;
  // displayName and avatarUrl follow read_optional_text.
  if (id == value->end()) return fail("нет поля `id`");
  me.id = *id;
  const auto username = value->find("username");
  if (username == value->end()) return fail("нет поля `username`");
  if (!username->is_string()) return fail("`username`: ожидалась строка");
  me.username = username->get<std::string>();
  TOLM_CHECK(read_optional_text(*value, "displayName", me.display_name));
  TOLM_CHECK(read_optional_text(*value, "avatarUrl", me.avatar_url));
  return me;
}

std::expected<AuthMe, AuthMeFailure> fetch_auth_me(const files::HttpClient& client,
                                                   std::string_view api_origin,
                                                   const std::string& token,
                                                   files::HttpInterrupt interrupt) {
  using Failure = std::unexpected<AuthMeFailure>;
  // Such a token can never be accepted; sending it would break the request's
  // header lines.
  if (token.empty() || !fits_header(token)) {
    // refused is true, so an unusable token is counted as expired rather than imported
    // unconfirmed.
    return Failure(AuthMeFailure{true, "недопустимый токен"});
  }
  const std::string url = fmt::format("{}/auth/me", api_origin);
  // The token is sent as it is, with no scheme prefix.
  const files::HttpHeaderList headers = {{"authorization", token},
                                         {"x-tolm-client", "tolm-desktop"}};
  auto response = client.get(url, headers, std::move(interrupt));
  // A transport failure is not a refusal, so the caller keeps the account unconfirmed.
  if (!response) return Failure(AuthMeFailure{false, fmt::format("{}: {}", url, response.error())});
  const int status = response->status();
  // Any status outside 2xx fails; only 401 and 403 mark the failure as refused.
  if (status < 200 || status > 299) {
    return Failure(AuthMeFailure{
        is_refusal(status), fmt::format("{}: HTTP {}", url, files::format_http_status(status))});
  }
  auto body = response->read_all();
  if (!body) return Failure(AuthMeFailure{false, fmt::format("{}: {}", url, body.error())});
  auto me = parse_auth_me(*body);
  // The reader's message may quote the body; it stays out of the log.
  if (!me) return Failure(AuthMeFailure{false, fmt::format("{}: ответ не разобран", url)});
  return std::move(*me);
}

base::Json migrated_account_to_json(const MigratedAccount& account) {
  base::Json out = base::Json::object();
  out["userId"] = account.user_id;
  out["username"] = account.username;
  // Absent optional fields are left out rather than written as null.
  if (account.display_name) out["displayName"] = *account.display_name;
  if (account.avatar_url) out["avatarUrl"] = *account.avatar_url;
  out["token"] = account.token;
  out["savedAt"] = account.saved_at;
  return out;
}

// Every other option keeps its member default: the built-in API origin, the real clock and the 8 s
// and 15 s limits.
LegacyImportOptions default_legacy_import_options(TokenUnprotect unprotect) {
  LegacyImportOptions options;
  options.folder = base::legacy_data_dir();
  options.unprotect = std::move(unprotect);
  return options;
}

LegacyImport import_legacy_launcher(const LegacyImportOptions& options) {
  base::Clock& clock = *options.clock;
  // One deadline for the whole import, fixed before any file is read, so slow disk work also eats
  // into the time left for requests.
  const auto deadline = clock.now() + options.overall_limit;
  LegacyImport result;

  if (!options.folder) {
    base::log_info("legacy migrate: APPDATA недоступен");
    return result;
  }
  const fs::path& folder = *options.folder;
  std::error_code error;
  // An error from the check counts as no folder.
  if (!fs::is_directory(folder, error)) {
    base::log_info("legacy migrate: нет папки старого лаунчера ({})", folder.string());
    return result;
  }

  // The game folder is kept trimmed and only when it checks out as a game folder; otherwise only a
  // warning is logged.
  if (const auto text = read_json_string_file(folder / "gamedir.json")) {
    const std::string trimmed(base::trim_unicode(*text));
    if (is_game_dir(fs::path(trimmed))) {
      result.game_dir = trimmed;
    } else {
      base::log_warn("legacy migrate: gamedir невалиден ({})", trimmed);
    }
  }
  // Compared with each account's id below to pick the active token.
  const auto last_account = read_json_string_file(folder / "last_account.json");

  std::vector<AccountRecord> records;
  if (const auto content = read_whole_file(folder / "accounts.json")) {
    // An accounts.json that is missing or does not parse gives no accounts, without a log line of
    // its own.
    if (auto parsed = parse_account_records(*content)) records = std::move(*parsed);
  }
  base::log_info("legacy migrate: accounts={}, last_account={}, game_dir={}", records.size(),
                 optional_debug_text(last_account), optional_debug_text(result.game_dir));

  std::vector<LegacyAccount> accounts = read_accounts(records, options.unprotect);
  sort_accounts_newest_first(accounts);

  files::HttpClientSettings settings;
  settings.user_agent.clear();  // no User-Agent header
  settings.read_limit = options.request_limit;
  settings.total_limit = options.request_limit;
  auto client = files::HttpClient::create(std::move(settings));
  // The same check runs before each request and is also handed to the request as its interrupt.
  const files::HttpInterrupt past_deadline = [&clock, deadline] { return clock.now() >= deadline; };

  std::optional<std::string> chosen_token;
  for (const LegacyAccount& account : accounts) {
    // The cap counts imported accounts only: refused ones take no slot, and because the list is
    // sorted the newest logins are the ones kept.
    if (result.accounts.size() >= kMaxMigratedAccounts) break;
    const std::int64_t now_ms = epoch_ms(clock.system_now());
    std::optional<std::string> unchecked_reason;
    // Once the client cannot be created or the deadline has passed, each remaining account is
    // imported unconfirmed without a request.
    if (!client) {
      unchecked_reason = fmt::format("HTTP-клиент: {}", client.error());
    } else if (past_deadline()) {
      unchecked_reason = "время импорта истекло";
    } else {
      auto me = fetch_auth_me(**client, options.api_origin, account.token, past_deadline);
      if (me) {
        result.accounts.push_back(confirmed_account(account, std::move(*me), now_ms));
      } else if (me.error().refused) {
        ++result.skipped_expired;
        // A refused account is neither imported nor eligible to become the active one.
        continue;
      } else {
        unchecked_reason = std::move(me.error().text);
      }
    }
    if (unchecked_reason) {
      base::log_warn("legacy migrate: аккаунт не проверен ({})", *unchecked_reason);
      result.accounts.push_back(unconfirmed_account(account, now_ms));
      ++result.unconfirmed;
    }
    // Reached only for imported accounts; if several share the id, the last one in the loop, the
    // older login, wins.
    if (last_account && account.id == *last_account) chosen_token = account.token;
  }

  // Without a match the newest imported account becomes active.
  if (!chosen_token && !result.accounts.empty()) chosen_token = result.accounts.front().token;
  // An empty token, which only an unconfirmed account can carry, never becomes active.
  if (chosen_token && !chosen_token->empty()) result.active_token = std::move(chosen_token);
  return result;
}

std::string legacy_migration_script(const LegacyImport& imported, std::string_view site_origin) {
  base::Json accounts = base::Json::array();
  for (const MigratedAccount& account : imported.accounts) {
    accounts.push_back(migrated_account_to_json(account));
  }
  // With no active token the script gets null, and its `if (active)` skips setting
  // tolm_auth_token.
  const base::Json active =
      imported.active_token ? base::Json(*imported.active_token) : base::Json(nullptr);
  const base::Json origin = std::string(site_origin);

  std::string script;
  script += "(function () {\n";
  script += "  try {\n";
  // On a page of any other origin the script does nothing at all.
  script += "    if (location.origin !== " + base::script_literal(origin, /*markup_safe=*/true) +
            ") return;\n";
  // After one run in this page storage the flag makes the script a no-op, so later logins on the
  // site are not overwritten.
  script += "    if (localStorage.getItem('tolm_legacy_migrated')) return;\n";
  script += "    var accounts = " + base::script_literal(accounts, /*markup_safe=*/true) + ";\n";
  script += "    var active = " + base::script_literal(active, /*markup_safe=*/true) + ";\n";
  // With no accounts nothing is written, but the flag below is still set.
  script += "    if (accounts && accounts.length) {\n";
  script += "      localStorage.setItem('tolm_accounts', JSON.stringify(accounts));\n";
  script += "      if (active) localStorage.setItem('tolm_auth_token', active);\n";
  script += "    }\n";
  script += "    localStorage.setItem('tolm_legacy_migrated', '1');\n";
  // Any error, such as storage being unavailable, is swallowed so the page keeps running.
  script += "  } catch (e) { /* ignore */ }\n";
  script += "})();";
  return script;
}

std::optional<LegacyImport> run_legacy_import_step(base::Store& store, LauncherState& state,
                                                   const LegacyImportOptions& options) {
  const auto done = store.get(kLegacyMigrationDoneStoreKey);
  // Only a stored boolean true counts as done; a missing value or one of another type lets the
  // import run.
  if (done && done->is_boolean() && done->get<bool>()) return std::nullopt;
  // Without the protector every token would fail and the accounts would be
  // marked as taken over for good.
  if (!options.unprotect) return std::nullopt;

  LegacyImport imported = import_legacy_launcher(options);
  base::log_info("legacy migrate: imported={}, skipped_expired={}, game_dir={}",
                 imported.accounts.size(), imported.skipped_expired,
                 imported.game_dir ? "true" : "false");
  // The folder is put in the store so it survives a restart, and into state for this run;
  // set_pending_game_dir checks it again before taking it.
  if (imported.game_dir) {
    store.set(kPendingGameDirStoreKey, base::Json(*imported.game_dir));
    set_pending_game_dir(state, imported.game_dir);
  }
  // Marked done even when nothing was found or every account was refused, so the import is not
  // tried again; the flag is set before the save that writes it.
  store.set(kLegacyMigrationDoneStoreKey, base::Json(true));
  (void)store.save();
  return imported;
}

}  // namespace tolm::launcher
