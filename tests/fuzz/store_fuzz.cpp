// The key-value store file: any readable file opens; a JSON object is the
// content, key by key; anything else is moved aside whole to ".corrupt" and
// the store opens empty; the content saved and opened again is the same.
#include "base/store.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

// Only keys found in content are checked; the caller compares the whole file for extra keys.
void check_holds(const base::Store& store, const base::Json& content, std::string_view what,
                 std::string_view text) {
  for (const auto& [key, value] : content.items()) {
    const auto read = store.get(key);
    fuzz::require(read.has_value() && *read == value, what,
                  fuzz::quoted(key) + "\n" + fuzz::quoted(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto folder = fuzz::fresh_scratch_folder();
  const auto path = folder / "launcher.json";
  auto aside = path;
  aside += ".corrupt";
  fuzz::write_bytes(path, text);

  const auto store = base::Store::open(path);
  fuzz::require(store.has_value(), "a readable file opens", store ? "" : store.error());
  // Parsed without exceptions: text that does not parse gives a value that is no object and takes
  // the branch below.
  const base::Json parsed = base::Json::parse(text, nullptr, false);
  if (!parsed.is_object()) {
    // The original path must be gone and the aside file must hold the input byte for byte.
    fuzz::require(!std::filesystem::exists(path) && fuzz::read_bytes(aside) == text,
                  "a file that is no object is moved aside whole", fuzz::quoted(text));
    // "" and "a" are two probe keys; neither may read from the emptied store.
    fuzz::require(!(*store)->has("") && !(*store)->get("a"), "the store opens empty",
                  fuzz::quoted(text));
    return 0;
  }
  // A valid object is not rewritten on open: no aside file and the bytes unchanged.
  fuzz::require(!std::filesystem::exists(aside) && fuzz::read_bytes(path) == text,
                "an object is left in place", fuzz::quoted(text));
  check_holds(**store, parsed, "every key of the file reads", text);

  const auto saved = (*store)->save();
  fuzz::require(saved.has_value(), "the content saves", saved ? "" : saved.error());
  const std::string written = fuzz::read_bytes(path);
  const auto again = base::Store::open(path);
  // A reopen that moves the file aside would mean the save wrote something that is no object.
  fuzz::require(again.has_value() && !std::filesystem::exists(aside),
                "the saved content opens as an object", fuzz::quoted(written));
  check_holds(**again, parsed, "the saved content reads as the same content", written);
  const base::Json reread = base::Json::parse(written, nullptr, false);
  // Comparing the whole parsed file catches extra keys that check_holds cannot see.
  fuzz::require(reread == parsed, "the saved file holds the same keys and nothing else",
                fuzz::quoted(written));
  return 0;
}
