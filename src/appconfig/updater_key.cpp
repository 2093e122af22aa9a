/*
 * Decodes the configured release-signing key. The outer Base64 gives a two-line file, and the
 * second line's Base64 gives 42 bytes: "Ed", an 8-byte key id and the 32-byte Ed25519 key. The hex
 * id rebuilt from the stored bytes must end the comment line.
 */
#include "appconfig/updater_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace tolm::appconfig {

Result<UpdaterPublicKey> decode_updater_pubkey(std::string_view base64_text) {
  const auto refuse = [](std::string_view why) { return fail("ключ обновлений: {}", why); };
  const auto file = base::base64_decode_strict(base64_text);
  if (!file) return refuse(file.error());

  // Exactly two lines, each ended by a line feed.
  const std::string_view text = *file;
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || text.back() != '\n' ||
      text.find('\n', first_end + 1) != text.size() - 1) {
    return refuse("ожидались две строки");
  }
  const std::string_view comment = text.substr(0, first_end);
  // Drops the final line feed: the key line runs from after the first '\n' to just before the last
  // one.
  const std::string_view key_line = text.substr(first_end + 1, text.size() - first_end - 2);
  if (!comment.starts_with("untrusted comment: ")) return refuse("нет строки комментария");

  const auto raw = base::base64_decode_strict(key_line);
  if (!raw) return refuse(raw.error());
  if (raw->size() != 42 || !raw->starts_with("Ed")) return refuse("не открытый ключ Ed25519");

  UpdaterPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  // Bytes are printed last to first, so stored bytes 01 02 … 08 give "0807060504030201".
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
    key.key_id_hex += fmt::format("{:02X}", *it);
  }
  if (!comment.ends_with(key.key_id_hex)) return refuse("номер ключа в комментарии не совпадает");
  return key;
}

}  // namespace tolm::appconfig
