/*
 * Tests the import of accounts and the game folder from the previous launcher's folder: the
 * parsers it uses one by one, import_legacy_launcher against a local HTTP server, the start-up
 * step that runs it once and records the result in the store, and the page script built from its
 * result. The fixture points LegacyImportOptions at a temporary folder, the loopback API server, a
 * test unprotect function and a manual clock, and writes accounts.json, last_account.json and
 * gamedir.json as each test needs. Each token is checked with GET /auth/me, whose answer, or its
 * absence, makes the account confirmed, refused or kept unconfirmed.
 */
#include "launcher/legacy_import.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "launcher/persisted_clients.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Milliseconds since the epoch for the moment in its name; parse_login_time answers in the same
// unit.
constexpr std::int64_t k20240501T102030 = 1'714'558'830'000;

// The test protector: a blob is "sealed:" followed by the plain bytes.
Result<std::string> test_unprotect(std::string_view blob) {
  // A blob without the prefix fails with the text of a failed unprotect, so blobs sealed elsewhere
  // can be tested.
  if (!blob.starts_with("sealed:"))
    return fail("DPAPI unprotect завершился с ошибкой Bad message (74)");
  return std::string(blob.substr(7));
}

std::string protect(std::string_view token) {
  return base::base64_encode("sealed:" + std::string(token));
}

// One accounts.json entry in the previous launcher's field names, with the token protected by
// protect.
base::Json record(std::string id, std::string token, std::string login,
                  std::string display_name = "") {
  base::Json out = base::Json::object();
  out["Id"] = std::move(id);
  out["DisplayName"] = std::move(display_name);
  out["ProtectedAccessToken"] = protect(token);
  out["LastLoginAt"] = std::move(login);
  return out;
}

// Days of one month at one hour, so a larger day is always a newer login.
std::string login_at(int day) {
  return fmt::format("2024-05-{:02}T10:00:00Z", day);
}

std::vector<std::string> tokens_of(const LegacyImport& imported) {
  std::vector<std::string> out;
  for (const auto& account : imported.accounts) out.push_back(account.token);
  return out;
}

// An API server that confirms every token of the form "tok-…" unless told
// otherwise, and remembers the requests.
class ApiServer {
 public:
  ApiServer() {
    // A token without a set answer is confirmed with the token itself as the id and inside the
    // username, so tests can see which token an account's fields came from.
    server_.on_get("/auth/me", [this](const test::Request& request) {
      // The handler runs on the server's thread while tests call answer, hence the lock.
      std::lock_guard lock(mutex_);
      const std::string token = request.header("authorization");
      if (auto it = answers_.find(token); it != answers_.end()) return it->second;
      return test::Response{200,
                            fmt::format(R"({{"id":"{}","username":"user of {}"}})", token, token)};
    });
  }
  void answer(std::string token, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[std::move(token)] = test::Response{status, std::move(body)};
  }
  // Tokens in the order the server received them, read from the authorization header.
  std::vector<std::string> asked_tokens() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.header("authorization"));
    return out;
  }
  test::LoopbackServer& server() { return server_; }
  std::string origin() const { return server_.url(); }

 private:
  test::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, test::Response> answers_;
};

class LegacyImportTest : public ::testing::Test {
 protected:
  LegacyImportTest() {
    // The log goes into the temporary folder so that log() can read back what the import wrote.
    base::init_log(dir_ / "logs");
    fs::create_directories(folder());
    options_.folder = folder();
    options_.api_origin = api_.origin();
    options_.unprotect = test_unprotect;
    options_.clock = &clock_;
  }

  fs::path folder() const { return dir_ / "TOLMPROJECT"; }
  void write(std::string_view name, std::string_view content) {
    test::write_file(folder() / name, content);
  }
  void write_accounts(const std::vector<base::Json>& records) {
    base::Json array = base::Json::array();
    for (const auto& r : records) array.push_back(r);
    write("accounts.json", base::dump_json(array));
  }
  // A folder counts as a game only with both gui/gui.rfs and etc/etc.rfs, as the GameFolder test
  // shows; complete=false leaves the second out.
  fs::path make_game_dir(std::string_view name, bool complete = true) {
    const fs::path game = dir_ / name;
    test::write_file(game / "gui" / "gui.rfs", "x");
    if (complete) test::write_file(game / "etc" / "etc.rfs", "x");
    return game;
  }
  std::string log() const { return test::read_file(*base::log_file_path()); }
  // Each call moves the log to a new folder, so the next log() holds only what comes after.
  void fresh_log() { base::init_log(dir_ / fmt::format("logs-{}", ++logs_)); }
  // The manual clock's time in milliseconds, which is the saved_at given to accounts whose login
  // time cannot be read.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.system_now().time_since_epoch())
        .count();
  }

  test::TempDir dir_;
  ApiServer api_;
  base::ManualClock clock_;
  LegacyImportOptions options_;
  int logs_ = 0;
};

// --- pieces ---

TEST(LegacyLoginTime, Forms) {
  // Fractions are dropped, offsets are folded into UTC, and a time with no zone is read as UTC;
  // 10:00:00 is 20 min 30 s, that is 1,230,000 ms, before 10:20:30. Any text that does not parse
  // gives 0, the same as the epoch itself, and one second before the epoch gives -1000.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"2024-05-01T10:20:30Z", k20240501T102030},
      {"2024-05-01T10:20:30.1234567", k20240501T102030},
      {"2024-05-01T10:00:00Z", k20240501T102030 - 1'230'000},
      {"  2024-05-01T10:20:30.999Z\n", k20240501T102030},
      {"2024-05-01T13:20:30+03:00", k20240501T102030},
      {"2024-05-01T08:20:30.5-02:00", k20240501T102030},
      {"2024-05-01t10:20:30z", 0},  // only a capital Z stands for UTC, and no offset remains
      {"2024-05-01T10:20:30", k20240501T102030},
      {"2024-05-01 10:20:30", 0},
      {"2024-05-01T10:20", 0},
      {"2024-02-30T10:20:30Z", 0},
      {"2024-05-01T24:00:00Z", 0},
      {"2024-05-01T10:20:30+3:00", 0},
      {"2024-05-01T10:20:30.Z", k20240501T102030},  // read up to the first "."
      {"2024-05-01T10:20:30+03:00.5", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"", 0},
      {"вчера", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_login_time(text), expected) << text;
}

TEST(LegacyJsonStringFile, OnlyANonBlankJsonString) {
  test::TempDir dir;
  // The file must hold a single JSON string whose value is not blank, returned untrimmed; a byte
  // order mark, another JSON type, broken text, a missing file or a folder all give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("  /games/tolm  ")", "  /games/tolm  "},
      {R"("a")", "a"},
      {"\xEF\xBB\xBF\"a\"", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    test::write_file(dir / "f.json", content);
    EXPECT_EQ(read_json_string_file(dir / "f.json"), expected) << content;
  }
  EXPECT_EQ(read_json_string_file(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(read_json_string_file(dir.path()), std::nullopt);  // a folder
}

TEST(LegacyAccountRecords, AWrongTypeRefusesTheWholeFile) {
  // Missing keys, a null DisplayName and unknown keys are accepted. One wrong type in any record,
  // a top level that is not an array, a byte order mark, truncated text or a repeated key refuses
  // the whole file.
  auto ok = parse_account_records(
      R"([{"Id":"a","DisplayName":null,"Other":5},{},{"ProtectedAccessToken":"x","LastLoginAt":"t"}])");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].id, "a");
  EXPECT_EQ((*ok)[0].display_name, std::nullopt);
  EXPECT_EQ((*ok)[2].protected_access_token, "x");
  for (const char* text : {R"([{"Id":1}])", R"([{"Id":"a"},{"DisplayName":true}])", R"([1])",
                           R"({"Id":"a"})", "\xEF\xBB\xBF[]", "[", R"([{"Id":"a","Id":"b"}])"}) {
    EXPECT_FALSE(parse_account_records(text).has_value()) << text;
  }
}

TEST(LegacyAuthMe, Answers) {
  // id may be any JSON value and username must be a string; displayName may be absent or null but
  // no other type, and a repeated key refuses the answer.
  auto me = parse_auth_me(R"({"id":42,"username":"u","displayName":null,"avatarUrl":"a","x":[]})");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->id, base::Json(42));
  EXPECT_EQ(me->display_name, std::nullopt);
  EXPECT_EQ(me->avatar_url, "a");
  for (const char* text : {R"({"username":"u"})", R"({"id":1})", R"({"id":1,"username":null})",
                           R"({"id":1,"username":"u","displayName":5})",
                           R"({"id":1,"id":2,"username":"u"})", R"([])", "<html>"}) {
    EXPECT_FALSE(parse_auth_me(text).has_value()) << text;
  }
}

TEST(LegacySort, NewestFirstAndStable) {
  std::vector<LegacyAccount> accounts = {
      {"a", {}, 5, ""}, {"b", {}, 9, ""}, {"c", {}, 5, ""}, {"d", {}, 0, ""}, {"e", {}, 9, ""}};
  // Sorts on the third field, largest first; ties keep their input order, so b stays before e and
  // a before c.
  sort_accounts_newest_first(accounts);
  std::string order;
  for (const auto& account : accounts) order += account.token;
  EXPECT_EQ(order, "beacd");
}

TEST(LegacyMigratedAccount, KeysInOrderAndOptionalKeysLeftOut) {
  MigratedAccount account{"7", "u", std::nullopt, std::nullopt, "t", 12};
  // An absent display name and avatar are left out instead of being written as null, and the
  // remaining keys keep a fixed order.
  EXPECT_EQ(base::dump_json(migrated_account_to_json(account)),
            R"({"userId":"7","username":"u","token":"t","savedAt":12})");
  account.display_name = "Имя";
  account.avatar_url = "https://a";
  EXPECT_EQ(base::dump_json(migrated_account_to_json(account)),
            R"({"userId":"7","username":"u","displayName":"Имя","avatarUrl":"https://a",)"
            R"("token":"t","savedAt":12})");
}

// --- the import ---

TEST_F(LegacyImportTest, TheFiveNewestConfirmedAccountsNewestFirst) {
  // Seven confirmed accounts: only the five newest are kept, and the server is asked about those
  // alone, newest first.
  write_accounts({record("1", "tok-1", login_at(1)), record("2", "tok-2", login_at(2)),
                  record("3", "tok-3", login_at(3)), record("4", "tok-4", login_at(4)),
                  record("5", "tok-5", login_at(5)), record("6", "tok-6", login_at(6)),
                  record("7", "tok-7", login_at(7))});
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported),
            (std::vector<std::string>{"tok-7", "tok-6", "tok-5", "tok-4", "tok-3"}));
  EXPECT_EQ(api_.asked_tokens(), tokens_of(imported));
  EXPECT_EQ(imported.skipped_expired, 0u);
  EXPECT_EQ(imported.unconfirmed, 0u);
  EXPECT_EQ(imported.active_token, "tok-7");  // no last account: the newest
  EXPECT_EQ(imported.accounts[0].user_id, "tok-7");
  EXPECT_EQ(imported.accounts[0].username, "user of tok-7");
  EXPECT_EQ(imported.accounts[0].saved_at, parse_login_time(login_at(7)));

  // Exactly the two headers of the request beyond the client's own; no user agent.
  const auto request = api_.server().requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/auth/me");
  EXPECT_EQ(request.header("authorization"), "tok-7");
  EXPECT_EQ(request.header("x-tolm-client"), "tolm-desktop");
  EXPECT_FALSE(request.headers.contains("user-agent"));
}

TEST_F(LegacyImportTest, RefusedAccountsAreCountedAndTheNextOneIsTried) {
  std::vector<base::Json> records;
  for (int i = 1; i <= 7; ++i)
    records.push_back(record(std::to_string(i), fmt::format("tok-{}", i), login_at(i)));
  write_accounts(records);
  // 401 and 403 count as expired and the walk goes on to older accounts, so tok-2 and tok-1 fill
  // the five and all seven tokens are asked.
  api_.answer("tok-7", 401, R"({"error":"expired"})");
  api_.answer("tok-5", 403, "");
  write("last_account.json", R"("7")");  // refused: the newest imported account is active
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported),
            (std::vector<std::string>{"tok-6", "tok-4", "tok-3", "tok-2", "tok-1"}));
  EXPECT_EQ(imported.skipped_expired, 2u);
  EXPECT_EQ(imported.unconfirmed, 0u);
  EXPECT_EQ(imported.active_token, "tok-6");
  EXPECT_EQ(api_.asked_tokens().size(), 7u);
}

TEST_F(LegacyImportTest, AnAccountThatCannotBeCheckedIsKeptNotCountedAsExpired) {
  write_accounts({record("id-a", "tok-a", login_at(5), "Аня"), record("id-b", "tok-b", login_at(4)),
                  record("id-c", "tok-c", login_at(3)), record("id-d", "tok-d", login_at(2)),
                  record("id-e", "tok-e", "garbage", "Ева")});
  // A 503, an HTML body under status 200, and a cut-off body each leave the account unconfirmed
  // but kept.
  api_.answer("tok-a", 503, "down");
  api_.answer("tok-c", 200, "<html>portal</html>");
  // The zero delay takes the first request, so the short body lands on the second, tok-b.
  api_.server().add_fault("/auth/me", test::Fault::delay(std::chrono::milliseconds(0)));
  api_.server().add_fault("/auth/me", test::Fault::short_body(3));  // the second: tok-b
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported),
            (std::vector<std::string>{"tok-a", "tok-b", "tok-c", "tok-d", "tok-e"}));
  EXPECT_EQ(imported.skipped_expired, 0u);
  EXPECT_EQ(imported.unconfirmed, 3u);
  // What the previous launcher knew of it.
  const MigratedAccount& kept = imported.accounts[0];
  // An unconfirmed account takes its user id from the record's Id and its username from
  // DisplayName, and gets no display name.
  EXPECT_EQ(kept.user_id, "id-a");
  EXPECT_EQ(kept.username, "Аня");
  EXPECT_EQ(kept.display_name, std::nullopt);
  EXPECT_EQ(kept.saved_at, parse_login_time(login_at(5)));
  EXPECT_EQ(imported.accounts[3].user_id, "tok-d");    // confirmed
  EXPECT_EQ(imported.accounts[4].saved_at, now_ms());  // unreadable login time
  EXPECT_EQ(imported.active_token, "tok-a");
  // The warning names the failure but never quotes the body of the answer.
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[WARN] legacy migrate: аккаунт не проверен ("));
  EXPECT_THAT(text, HasSubstr("HTTP 503 Service Unavailable"));
  EXPECT_THAT(text, HasSubstr("ответ не разобран"));
  EXPECT_THAT(text, Not(HasSubstr("portal")));
}

TEST_F(LegacyImportTest, AnUnreachableServerKeepsEveryAccount) {
  int closed_port = 0;
  {
    test::LoopbackServer gone;
    // The server closes when the block ends, leaving a port on which nothing listens.
    closed_port = gone.port();
  }
  options_.api_origin = fmt::format("http://127.0.0.1:{}", closed_port);
  write_accounts({record("a", "tok-a", login_at(1)), record("b", "tok-b", login_at(2))});
  write("last_account.json", R"("a")");
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported), (std::vector<std::string>{"tok-b", "tok-a"}));
  EXPECT_EQ(imported.unconfirmed, 2u);
  EXPECT_EQ(imported.skipped_expired, 0u);
  // last_account.json names a, so a is active even though b is newer.
  EXPECT_EQ(imported.active_token, "tok-a");
}

TEST_F(LegacyImportTest, OneTimeLimitForTheWholeImport) {
  // Each check takes ten seconds of the import's clock; once the limit of
  // fifteen is reached the rest are kept without asking. The second check
  // crosses the limit while it runs, so it may end either way.
  api_.server().on_get("/auth/me", [this](const test::Request& request) {
    // The handler moves the import's clock forward as though each request took ten seconds.
    clock_.advance(std::chrono::seconds(10));
    return test::Response{
        200, fmt::format(R"({{"id":1,"username":"{}"}})", request.header("authorization"))};
  });
  write_accounts({record("a", "tok-a", login_at(4)), record("b", "tok-b", login_at(3)),
                  record("c", "tok-c", login_at(2)), record("d", "tok-d", login_at(1))});
  const LegacyImport imported = import_legacy_launcher(options_);
  // tok-a ends at 10 s and tok-b starts under the limit but ends at 20 s; tok-c and tok-d are
  // never asked.
  EXPECT_EQ(api_.asked_tokens(), (std::vector<std::string>{"tok-a", "tok-b"}));
  EXPECT_EQ(tokens_of(imported), (std::vector<std::string>{"tok-a", "tok-b", "tok-c", "tok-d"}));
  EXPECT_EQ(imported.accounts[0].username, "tok-a");
  // Accounts kept without asking have an empty username, since their records carry no DisplayName.
  EXPECT_EQ(imported.accounts[2].username, "");
  EXPECT_EQ(imported.accounts[3].username, "");
  // At least tok-c and tok-d; tok-b may be counted as well.
  EXPECT_GE(imported.unconfirmed, 2u);
  EXPECT_THAT(log(), HasSubstr("legacy migrate: аккаунт не проверен (время импорта истекло)"));
}

TEST_F(LegacyImportTest, ARequestInFlightEndsWhenTheImportRunsOutOfTime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler uses up more than the limit and then blocks, so the import must return without its
  // answer.
  api_.server().on_get("/auth/me", [this, released](const test::Request&) {
    clock_.advance(std::chrono::seconds(20));
    released.wait_for(std::chrono::seconds(30));  // hangs until the test is done
    return test::Response{200, R"({"id":1,"username":"late"})"};
  });
  write_accounts({record("a", "tok-a", login_at(1))});
  const LegacyImport imported = import_legacy_launcher(options_);
  // Releasing only after the import returned shows it did not wait; it also lets the server thread
  // finish.
  release.set_value();
  ASSERT_EQ(imported.accounts.size(), 1u);
  EXPECT_EQ(imported.unconfirmed, 1u);
  EXPECT_EQ(imported.accounts[0].username, "");
}

TEST_F(LegacyImportTest, AnswerFieldsBecomeTheMigratedAccount) {
  write_accounts({record("a", "tok-a", login_at(5), "Запасное имя"),
                  record("b", "tok-b", login_at(4)), record("c", "tok-c", login_at(3)),
                  record("d", "tok-d", "2024-05-01 10:20:30")});
  // An empty username falls back to the record's DisplayName, while displayName and avatarUrl come
  // from the answer.
  api_.answer("tok-a", 200,
              R"({"id":42,"username":"","displayName":"Дисплей","avatarUrl":"https://a/p.png"})");
  // A null id becomes an empty userId, and a null displayName is left out.
  api_.answer("tok-b", 200, R"({"id":null,"username":"bee","displayName":null})");
  // An id too large for a signed 64-bit integer is still written out in full as decimal.
  api_.answer("tok-c", 200, R"({"id":18446744073709551615,"username":"big"})");
  // An id that is an array becomes an empty userId, and the record's unreadable login time falls
  // back to now_ms.
  api_.answer("tok-d", 200, R"({"id":[1],"username":"dee","avatarUrl":"x"})");
  const LegacyImport imported = import_legacy_launcher(options_);
  ASSERT_EQ(imported.accounts.size(), 4u);
  EXPECT_EQ(base::dump_json(migrated_account_to_json(imported.accounts[0])),
            fmt::format(R"({{"userId":"42","username":"Запасное имя","displayName":"Дисплей",)"
                        R"("avatarUrl":"https://a/p.png","token":"tok-a","savedAt":{}}})",
                        parse_login_time(login_at(5))));
  EXPECT_EQ(base::dump_json(migrated_account_to_json(imported.accounts[1])),
            fmt::format(R"({{"userId":"","username":"bee","token":"tok-b","savedAt":{}}})",
                        parse_login_time(login_at(4))));
  EXPECT_EQ(imported.accounts[2].user_id, "18446744073709551615");
  EXPECT_EQ(imported.accounts[3].user_id, "");
  EXPECT_EQ(imported.accounts[3].saved_at, now_ms());
}

TEST_F(LegacyImportTest, EqualLoginTimesKeepFileOrder) {
  // b and c share a login time and keep their file order; d's empty time parses as 0 and sorts
  // last.
  write_accounts({record("a", "tok-a", login_at(1)), record("b", "tok-b", login_at(2)),
                  record("c", "tok-c", login_at(2)), record("d", "tok-d", "")});
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported), (std::vector<std::string>{"tok-b", "tok-c", "tok-a", "tok-d"}));
}

TEST_F(LegacyImportTest, LastAccountChoosesTheActiveToken) {
  struct Case {
    std::optional<std::string> last_account_file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"("b")", "tok-b2"},  // the last equal Id wins
      {R"("B")", "tok-c"},   // case-sensitive
      {R"(" b")", "tok-c"},  // not trimmed
      {R"("z")", "tok-c"},   // beyond the five
      {"\xEF\xBB\xBF\"b\"", "tok-c"},
      {std::nullopt, "tok-c"},
  };
  // Walked newest first: c, x0, x1, b, b2 are imported; z is the sixth.
  write_accounts({record("b", "tok-b", login_at(3)), record("c", "tok-c", login_at(9)),
                  record("b", "tok-b2", login_at(2)), record("x", "tok-x0", login_at(8)),
                  record("x", "tok-x1", login_at(8)), record("z", "tok-z", login_at(1))});
  // Each case rewrites or removes last_account.json and runs the whole import again.
  for (const auto& c : cases) {
    if (c.last_account_file) {
      write("last_account.json", *c.last_account_file);
    } else {
      fs::remove(folder() / "last_account.json");
    }
    EXPECT_EQ(import_legacy_launcher(options_).active_token, c.expected)
        << c.last_account_file.value_or("(none)");
  }
}

// Tokens that cannot be unprotected or read are dropped with a warning, never sent and never
// counted as expired.
TEST_F(LegacyImportTest, UnreadableTokensAreLoggedAndNotCounted) {
  base::Json no_token = record("n", "", login_at(9));
  no_token["ProtectedAccessToken"] = nullptr;
  base::Json empty_token = record("e", "", login_at(9));
  empty_token["ProtectedAccessToken"] = "";
  base::Json bad_base64 = record("b64", "", login_at(9));
  bad_base64["ProtectedAccessToken"] = "c2VhbGVk*";
  base::Json foreign = record("f", "", login_at(9));
  foreign["ProtectedAccessToken"] = base::base64_encode("other-user-blob");
  base::Json not_utf8 = record("u", "\xC3\x28", login_at(9));
  base::Json padded = record("p", "tok-p", login_at(1));
  // Whitespace around the blob is trimmed before decoding, so tok-p is still accepted.
  padded["ProtectedAccessToken"] = "  " + protect("tok-p") + "\n";
  write_accounts({no_token, empty_token, bad_base64, foreign, not_utf8, padded});

  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(tokens_of(imported), (std::vector<std::string>{"tok-p"}));
  EXPECT_EQ(imported.skipped_expired, 0u);
  EXPECT_EQ(api_.asked_tokens(), (std::vector<std::string>{"tok-p"}));
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[WARN] legacy migrate: DPAPI fail: base64: "));
  EXPECT_THAT(text, HasSubstr("[WARN] legacy migrate: DPAPI fail: DPAPI unprotect завершился с "
                              "ошибкой Bad message (74)"));
  EXPECT_THAT(text, HasSubstr("[WARN] legacy migrate: DPAPI fail: токен не UTF-8"));
  // The count is of records read from the file, six, not of usable tokens.
  EXPECT_THAT(text, HasSubstr("legacy migrate: accounts=6, last_account=None, game_dir=None"));
}

TEST_F(LegacyImportTest, TokensThatCannotBeSentAreRefusedWithoutARequest) {
  // A token with CR LF cannot go into a request header and an empty one is nothing to send; both
  // count as refused without any request.
  write_accounts({record("a", "tok-a\r\nx-evil: 1", login_at(2)), record("b", "", login_at(1))});
  const LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_TRUE(imported.accounts.empty());
  EXPECT_EQ(imported.skipped_expired, 2u);
  EXPECT_EQ(api_.server().count("/auth/me"), 0u);
  EXPECT_EQ(imported.active_token, std::nullopt);
}

TEST_F(LegacyImportTest, NoTokenReachesTheLog) {
  write_accounts({record("a", "secret-token-1", login_at(2)),
                  record("b", "secret-token-2", login_at(1)),
                  record("c", "secret-token-3", login_at(1))});
  // Each answer repeats the token in its body, so any logged body would put it in the log.
  api_.answer("secret-token-1", 500, "secret-token-1");
  api_.answer("secret-token-2", 401, "secret-token-2");
  api_.answer("secret-token-3", 200, "{bad secret-token-3");
  (void)import_legacy_launcher(options_);
  EXPECT_THAT(log(), Not(HasSubstr("secret-token")));
}

TEST_F(LegacyImportTest, AccountFiles) {
  struct Case {
    std::optional<std::string> content;
    std::size_t records;
  };
  // Missing, empty, byte-order-marked, truncated and wrongly typed files give zero records; the
  // last file's two records are read but hold no usable token.
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"[]", 0},
      {"\xEF\xBB\xBF[{}]", 0},
      {"[{}", 0},
      {R"([{"Id":5,"ProtectedAccessToken":"x"}])", 0},
      {R"([{"Id":"a"},{"Id":"b","ProtectedAccessToken":null}])", 2},
  };
  for (const auto& c : cases) {
    if (c.content) {
      write("accounts.json", *c.content);
    } else {
      fs::remove(folder() / "accounts.json");
    }
    // A new log for each case, so the accounts line checked belongs to this case.
    fresh_log();
    const LegacyImport imported = import_legacy_launcher(options_);
    EXPECT_TRUE(imported.accounts.empty());
    EXPECT_THAT(log(),
                HasSubstr(fmt::format(
                    "legacy migrate: accounts={}, last_account=None, game_dir=None", c.records)))
        << c.content.value_or("(missing)");
  }
}

TEST_F(LegacyImportTest, GameFolder) {
  const fs::path game = make_game_dir("game with \"quote\"");
  // The folder is written with spaces and a line feed around it; the import trims them before
  // checking the folder.
  write("gamedir.json", base::dump_json(base::Json("  " + game.string() + "\n")));
  write("last_account.json", R"("a\\b\"c")");
  LegacyImport imported = import_legacy_launcher(options_);
  EXPECT_EQ(imported.game_dir, game.string());
  EXPECT_TRUE(imported.accounts.empty());
  // last_account and game_dir are logged quoted, with quotes and backslashes escaped.
  std::string escaped;
  for (char c : game.string()) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string message = fmt::format(
      R"(legacy migrate: accounts=0, last_account=Some("a\\b\"c"), game_dir=Some("{}"))", escaped);
  // The log writes each backslash of a message as two.
  std::string line;
  for (char c : message) line += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_THAT(log(), HasSubstr(line));

  // A folder lacking etc/etc.rfs is refused with a warning that names it.
  const fs::path half = make_game_dir("half", false);
  write("gamedir.json", base::dump_json(base::Json(half.string())));
  imported = import_legacy_launcher(options_);
  EXPECT_EQ(imported.game_dir, std::nullopt);
  EXPECT_THAT(log(), HasSubstr(fmt::format("[WARN] legacy migrate: gamedir невалиден ({})",
                                           half.string())));

  // A byte order mark, a blank string and a non-string each give no folder.
  for (const std::string& content :
       {"\xEF\xBB\xBF\"" + game.string() + "\"", std::string("\"  \""), std::string("7")}) {
    write("gamedir.json", content);
    EXPECT_EQ(import_legacy_launcher(options_).game_dir, std::nullopt) << content;
  }
}

TEST_F(LegacyImportTest, NoFolder) {
  fs::remove_all(folder());
  EXPECT_TRUE(import_legacy_launcher(options_).accounts.empty());
  EXPECT_THAT(log(), HasSubstr(fmt::format("[INFO] legacy migrate: нет папки старого лаунчера ({})",
                                           folder().string())));
  // With no folder option the import logs that APPDATA is unavailable and imports nothing.
  options_.folder.reset();
  EXPECT_TRUE(import_legacy_launcher(options_).accounts.empty());
  EXPECT_THAT(log(), HasSubstr("[INFO] legacy migrate: APPDATA недоступен"));
}

// --- the start-up step ---

TEST_F(LegacyImportTest, StartUpStepRunsOnceAndKeepsTheGameFolderAsPending) {
  const fs::path game = make_game_dir("game");
  write("gamedir.json", base::dump_json(base::Json(game.string())));
  write_accounts({record("a", "tok-a", login_at(1))});
  const fs::path store_path = dir_ / "data" / "launcher.json";
  auto store = base::Store::open(store_path).value();
  LauncherState state;

  // The first start runs the import, keeps the game folder as pending in both the store and state,
  // and saves the done flag to disk.
  const auto first = run_legacy_import_step(*store, state, options_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(tokens_of(*first), (std::vector<std::string>{"tok-a"}));
  EXPECT_EQ(store->get(kPendingGameDirStoreKey), base::Json(game.string()));
  EXPECT_EQ(state.pending_game_dir, game);
  const auto saved = base::parse_json_strict(test::read_file(store_path)).value();
  EXPECT_EQ(saved.at(kLegacyMigrationDoneStoreKey), base::Json(true));
  EXPECT_EQ(saved.at(kPendingGameDirStoreKey), base::Json(game.string()));
  EXPECT_THAT(log(),
              HasSubstr("[INFO] legacy migrate: imported=1, skipped_expired=0, game_dir=true"));

  // A restart: the store says it is done.
  auto reopened = base::Store::open(store_path).value();
  LauncherState next;
  // The reopened store reads the flag from disk, so the step returns nullopt without asking the
  // server again.
  EXPECT_FALSE(run_legacy_import_step(*reopened, next, options_).has_value());
  EXPECT_EQ(api_.server().count("/auth/me"), 1u);
}

TEST_F(LegacyImportTest, StartUpStepRunsAgainUnlessTheFlagIsTrue) {
  auto store = base::Store::open(dir_ / "launcher.json").value();
  LauncherState state;
  // Only the JSON value true marks the step done; false, the string "true", 1 and null each let it
  // run, after which it writes true.
  for (const char* value : {"false", R"("true")", "1", "null"}) {
    store->set(kLegacyMigrationDoneStoreKey, base::parse_json_strict(value).value());
    const auto ran = run_legacy_import_step(*store, state, options_);
    ASSERT_TRUE(ran.has_value()) << value;
    EXPECT_EQ(ran->game_dir, std::nullopt);
    // No gamedir.json exists here, so no pending folder is stored.
    EXPECT_FALSE(store->has(kPendingGameDirStoreKey));
    EXPECT_EQ(store->get(kLegacyMigrationDoneStoreKey), base::Json(true));
  }
}

TEST_F(LegacyImportTest, StartUpStepWaitsForTheProtector) {
  write_accounts({record("a", "tok-a", login_at(1))});
  auto store = base::Store::open(dir_ / "launcher.json").value();
  LauncherState state;
  // Without an unprotect function the step does not run and leaves the flag unset, so a later
  // start tries again.
  options_.unprotect = nullptr;
  EXPECT_FALSE(run_legacy_import_step(*store, state, options_).has_value());
  EXPECT_FALSE(store->has(kLegacyMigrationDoneStoreKey));
  EXPECT_EQ(api_.server().count("/auth/me"), 0u);
}

// --- the page script ---

// The script for fixed inputs is kept in tests/fixtures; the node test runs
// the same files. TOLM_UPDATE_GOLDEN=1 rewrites them.
void expect_golden(const std::string& script, const std::string& name) {
  const fs::path path = fs::path(TOLM_FIXTURES_DIR) / "legacy_migration" / name;
  // With TOLM_UPDATE_GOLDEN=1 the file is written before it is read back, so the comparison always
  // passes on that run.
  if (const char* update = std::getenv("TOLM_UPDATE_GOLDEN");
      update && std::string(update) == "1") {
    test::write_file(path, script);
  }
  EXPECT_EQ(script, test::read_file(path)) << name;
}

TEST(LegacyMigrationScript, MatchesTheGoldenFiles) {
  LegacyImport imported;
  // The token mixes quotes, a backslash, a closing script tag, a comment opener, U+2028, U+2029
  // and an ampersand, all of which the script must escape.
  const std::string tricky = "tok'\"\\</script><!--\xE2\x80\xA8|\xE2\x80\xA9&";
  imported.accounts.push_back(MigratedAccount{"42", "Игрок", "Line\xE2\x80\xA8</SCRIPT>",
                                              "https://cdn.example/a.png?x=1&y=<2>", tricky,
                                              k20240501T102030});
  imported.accounts.push_back(
      MigratedAccount{"", "second", std::nullopt, std::nullopt, "tok-2", 1});
  imported.active_token = tricky;
  const std::string script = legacy_migration_script(imported, "https://tolm.example");
  // No "</" and no raw U+2028 or U+2029 may remain, so the text can sit inside an HTML script
  // element and a JavaScript string.
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
  // The golden file is compared byte for byte, so no trailing line feed may be written.
  EXPECT_FALSE(script.ends_with("\n"));
  expect_golden(script, "accounts.js");

  // An import with no accounts still produces a script, kept as its own golden file.
  expect_golden(legacy_migration_script(LegacyImport{}, "https://tolm.example"), "empty.js");
}

}  // namespace
}  // namespace tolm::launcher
