/*
 * Builds the fixed notification XML with the title and body escaped, and reads the two texts back
 * out of it. load_toast_document checks UTF-8 first, then rejects code points XML 1.0 does not
 * allow. It parses with whitespace-only text kept and takes the first two text elements under
 * toast/visual/binding. show_toast relies on this round trip to get the texts as displayed.
 */
#include "shell/tray/toast_document.hpp"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>

#include "base/text_escape.hpp"
#include "base/utf8.hpp"

namespace tolm::shell {

namespace {

// The first code point of XML 1.0 text that is not a Char, if any; the text
// is valid UTF-8.
std::optional<char32_t> first_non_xml_char(std::string_view text) {
  // Decoding trusts lead bytes only because the caller checks is_valid_utf8 first; that check
  // keeps i + k within the text.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t code;
    std::size_t length;
    if (byte < 0x80) {
      code = byte;
      length = 1;
    } else if (byte < 0xE0) {
      // Example: "é" is C3 A9. 0xC3 & 0x1F gives 0x03, and (0x03 << 6) | (0xA9 & 0x3F) gives 0xE9,
      // which is U+00E9.
      code = byte & 0x1F;
      length = 2;
    } else if (byte < 0xF0) {
      code = byte & 0x0F;
      length = 3;
    } else {
      code = byte & 0x07;
      length = 4;
    }
    for (std::size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    // Rejects C0 controls other than tab, LF and CR, surrogates, and U+FFFE and U+FFFF. A 0x01
    // byte in a title fails as "U+0001".
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                         (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                         code >= 0x10000;
    if (!allowed) return code;
  }
  return std::nullopt;
}

}  // namespace

std::string toast_document(std::string_view title, std::string_view body) {
  return fmt::format(
      "<toast><visual><binding template=\"ToastGeneric\"><text hint-style=\"Title\">{}</text>"
      "<text hint-style=\"CaptionSubtle\" hint-wrap=\"true\">{}</text></binding></visual>"
      "<audio silent=\"true\"/></toast>",
      base::escape_xml(title), base::escape_xml(body));
}

Result<ToastText> load_toast_document(std::string_view document) {
  if (!base::is_valid_utf8(document))
    return fail("toast xml: недопустимая последовательность UTF-8");
  if (auto bad = first_non_xml_char(document)) {
    return fail("toast xml: недопустимый символ U+{:04X}", static_cast<std::uint32_t>(*bad));
  }
  pugi::xml_document xml;
  const auto parsed =
      xml.load_buffer(document.data(), document.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                      pugi::encoding_utf8);
  if (!parsed) return fail("toast xml: {} (байт {})", parsed.description(), parsed.offset);
  const auto binding = xml.child("toast").child("visual").child("binding");
  const auto title = binding.child("text");
  if (!title) return fail("toast xml: нет заголовка");
  ToastText text;
  text.title = title.text().get();
  // With no second text element, the null node yields an empty body instead of failing.
  text.body = title.next_sibling("text").text().get();
  return text;
}

}  // namespace tolm::shell
