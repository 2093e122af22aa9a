// The site's "/version" answer: the reader takes only a strict JSON object or
// an array of exactly one element, with a string or null build id; the id it
// reads, written back in either form, reads as the same id.
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "shell/updates/site_version.hpp"

using namespace tolm;

namespace {

// What the grammar allows: none when it is refused, else the id (or none).
std::optional<std::optional<std::string>> reference(std::string_view body) {
  using Id = std::optional<std::string>;
  const auto json = base::parse_json_strict(body);
  if (!json) return std::nullopt;
  const base::Json* value = nullptr;
  if (json->is_object()) {
    const auto it = json->find("buildId");
    if (it == json->end()) return Id();
    value = &*it;
  } else if (json->is_array() && json->size() == 1) {
    value = &json->front();
  } else {
    return std::nullopt;
  }
  if (value->is_null()) return Id();
  if (!value->is_string()) return std::nullopt;
  return Id(value->get<std::string>());
}

void check_reads_back(const std::optional<std::string>& id, const base::Json& document) {
  const std::string written = base::dump_json(document);
  const auto again = shell::read_site_version_payload(written);
  fuzz::require(again.has_value(), "a written answer reads",
                written + "\n" + (again ? "" : again.error()));
  fuzz::require(again->build_id == id, "a written answer reads as the same id", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const auto payload = shell::read_site_version_payload(body);
  const auto expected = reference(body);
  fuzz::require_grammar(payload.has_value(), expected.has_value(), "the reader", body);
  if (!payload) {
    fuzz::require(!payload.error().empty(), "a refusal says why", fuzz::quoted(body));
    return 0;
  }
  fuzz::require(payload->build_id == *expected, "the reader reads the id written",
                fuzz::quoted(body));

  const base::Json id = payload->build_id ? base::Json(*payload->build_id) : base::Json();
  check_reads_back(payload->build_id, base::Json::object({{"buildId", id}}));
  check_reads_back(payload->build_id, base::Json::array({id}));
  if (!payload->build_id) check_reads_back(std::nullopt, base::Json::object());
  return 0;
}
