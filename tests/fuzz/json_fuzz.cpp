// The strict JSON reader: whatever it accepts, the writer gives back as a
// document that reads as the same value.
#include "base/json.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = base::parse_json_strict(text);
  if (!parsed) return 0;

  const std::string written = base::dump_json(*parsed);
  auto again = base::parse_json_strict(written);
  fuzz::require(again.has_value(), "a written document reads again",
                written + "\n" + (again ? "" : again.error()));
  fuzz::require(*again == *parsed, "a written document reads as the same value", written);
  fuzz::require(base::dump_json(*again) == written, "writing is stable", written);

  // The typed reads never disagree on a number both of them take.
  const auto as_int = base::json_int(*parsed, "value");
  const auto as_uint = base::json_uint(*parsed, "value");
  if (as_int && as_uint) {
    fuzz::require(*as_int >= 0 && static_cast<std::uint64_t>(*as_int) == *as_uint,
                  "json_int and json_uint agree", written);
  }
  if (as_int || as_uint) fuzz::require(parsed->is_number(), "only numbers read as integers");
  return 0;
}
