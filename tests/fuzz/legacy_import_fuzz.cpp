// The previous launcher's files: "accounts.json" and the one-string files
// ("gamedir.json", "last_account.json"), the login times in them and the
// "/auth/me" answer. Whatever they hold, the local-storage script made from
// them cannot end its script element or a line of the script early.
#include <algorithm>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "launcher/legacy_import.hpp"

using namespace tolm;

namespace {

// Any text, the whole input included, goes through parse_login_time, and the result in
// milliseconds must divide by 1000; a result of 1500 would fail this property.
void check_login_time(std::string_view text) {
  const std::int64_t ms = launcher::parse_login_time(text);
  fuzz::require(ms % 1000 == 0, "login times are whole seconds", fuzz::quoted(text));
}

// The script is built against one fixed origin, so only the imported fields vary from run to run.
void check_script(const launcher::LegacyImport& imported) {
  const std::string script = launcher::legacy_migration_script(imported, "https://tolm.example");
  fuzz::require(script.find_first_of("<>") == std::string::npos,
                "the script holds no '<' or '>' that could end its element", fuzz::quoted(script));
  fuzz::require(script.find("\xE2\x80\xA8") == std::string::npos &&
                    script.find("\xE2\x80\xA9") == std::string::npos,
                "the script holds no raw line or paragraph separator", fuzz::quoted(script));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // The raw input is also tried as a login time, besides the times found in parsed records.
  check_login_time(text);

  launcher::LegacyImport imported;
  // Each record read from the text becomes one account. Its id also fills avatar_url and its
  // display name also fills username, so input text reaches several script fields.
  if (const auto records = launcher::parse_account_records(text)) {
    for (const auto& record : *records) {
      if (record.last_login_at) check_login_time(*record.last_login_at);
      launcher::MigratedAccount account;
      account.user_id = record.id.value_or("");
      account.username = record.display_name.value_or("");
      account.display_name = record.display_name;
      account.avatar_url = record.id;
      account.token = record.protected_access_token.value_or("");
      // A record without a login time is saved with time 0.
      account.saved_at =
          record.last_login_at ? launcher::parse_login_time(*record.last_login_at) : 0;
      imported.accounts.push_back(std::move(account));
    }
    // As with a real import, the first account's token becomes the active one.
    if (!imported.accounts.empty()) imported.active_token = imported.accounts.front().token;
  }
  // The same bytes are also tried as an "/auth/me" answer.
  if (const auto me = launcher::parse_auth_me(text)) {
    launcher::MigratedAccount account;
    // An id that is not a string, such as the number 42, is written as its JSON text "42".
    account.user_id = me->id.is_string() ? me->id.get<std::string>() : base::dump_json(me->id);
    account.username = me->username;
    account.display_name = me->display_name;
    account.avatar_url = me->avatar_url;
    imported.accounts.push_back(std::move(account));
  }
  check_script(imported);

  const auto& folder = fuzz::fresh_scratch_folder();
  // The file is written fresh in a clean scratch folder each run, so an earlier input cannot leave
  // anything behind.
  fuzz::write_bytes(folder / "gamedir.json", text);
  if (const auto value = launcher::read_json_string_file(folder / "gamedir.json")) {
    fuzz::require(!base::trim_unicode(*value).empty(), "a one-string file never reads as blank");
    // The one string read fills both game_dir and active_token, and the script is checked again
    // with it.
    imported.game_dir = *value;
    imported.active_token = *value;
    check_script(imported);
  }
  return 0;
}
