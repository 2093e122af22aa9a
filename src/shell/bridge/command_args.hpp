#pragma once
// Reading a command's arguments from the JSON object the page sent, kind by
// kind, with the bridge's error texts:
//   invalid args `{arg}` for command `{cmd}`: command {cmd} missing required key {arg}
//   invalid args `{arg}` for command `{cmd}`: invalid type: …, expected …
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/invoke_bridge.hpp"

namespace tolm::shell {

class ArgReader {
 public:
  // `args` that is not an object has no keys.
  ArgReader(std::string_view command, const base::Json& args,
            std::shared_ptr<platform::InvokeResponder> responder = nullptr);

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  // A file path: text without NUL, refused before anything looks at the disk
  // (the system would read only the part before it).
  Result<std::string> path(std::string_view name) const;
  Result<std::optional<std::string>> optional_path(std::string_view name) const;
  Result<std::vector<std::string>> path_list(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::optional<bool>> optional_boolean(std::string_view name) const;
  Result<std::optional<std::int32_t>> optional_i32(std::string_view name) const;
  Result<std::uint32_t> u32(std::string_view name) const;
  Result<std::optional<base::Json>> optional_json(std::string_view name) const;
  // The same value where it lies in the call, not copied (none when absent or
  // null): a body can look at it before it takes a copy.
  const base::Json* optional_value(std::string_view name) const;
  Result<std::map<std::string, std::string>> text_map(std::string_view name) const;
  // A channel the page made for this call.
  Result<platform::Channel> channel(std::string_view name) const;

  // Kinds of the framework's commands.
  Result<std::int32_t> i32(std::string_view name) const;
  Result<double> number(std::string_view name) const;
  Result<std::optional<double>> optional_number(std::string_view name) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view name) const;
  Result<std::vector<std::string>> text_list(std::string_view name) const;
  // Bytes as the page sends them: Base64 text, refused unread when it would
  // hold more than `max` bytes.
  Result<std::string> bytes(std::string_view name, std::size_t max) const;
  // The id of a channel that outlives the call (a listener's).
  Result<std::uint64_t> channel_id(std::string_view name) const;
  Result<std::optional<std::uint64_t>> optional_channel_id(std::string_view name) const;
  // A nested object, read with the same texts; absent or null: none.
  Result<std::optional<ArgReader>> optional_object(std::string_view name) const;
  Result<ArgReader> object(std::string_view name) const;
  // A JSON array, its entries unread.
  Result<base::Json> list(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  const base::Json* find(std::string_view name) const;
  std::string missing(std::string_view name) const;
  std::string invalid(std::string_view name, const std::string& detail) const;
  template <class T>
  Result<std::optional<T>> or_absent(std::string_view name,
                                     Result<T> (ArgReader::*read)(std::string_view) const) const;

  std::string command_;
  const base::Json& args_;
  std::shared_ptr<platform::InvokeResponder> responder_;
};

// How a JSON reader names a value it did not expect: `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const base::Json& value);

}  // namespace tolm::shell
