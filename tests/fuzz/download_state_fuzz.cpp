// The ".state" side file: a record that reads, written and read again, is the
// same record.
#include "files/download_state.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = files::read_partial_state(fuzz::as_text(data, size));
  if (!state) return 0;
  const std::string written = files::write_partial_state(*state);
  const auto again = files::read_partial_state(written);
  fuzz::require(again.has_value(), "a written record reads again", written);
  fuzz::require(*again == *state, "a written record reads as the same record", written);
  return 0;
}
