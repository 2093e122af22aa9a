// The notification document: a title and body (the input split at its first
// NUL) read back from the document made of them exactly as XML shows them
// (line ends as line feeds) when both are valid UTF-8 of XML characters, and
// are refused with a "toast xml: " text otherwise. The whole input read as a
// document never crashes the reader.
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "shell/tray/toast_document.hpp"

using namespace tolm;

namespace {

// True when every code point of valid UTF-8 is an XML 1.0 Char.
bool xml_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    if (code < 0x20 && code != 0x9 && code != 0xA && code != 0xD) return false;
    if (code == 0xFFFE || code == 0xFFFF) return false;
  }
  return true;
}

// CR LF and a lone CR become LF, as an XML reader hands line ends on.
std::string xml_line_ends(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  (void)shell::load_toast_document(input);

  const auto separator = input.find('\0');
  const std::string_view title = input.substr(0, separator);
  const std::string_view body =
      separator == std::string_view::npos ? std::string_view() : input.substr(separator + 1);
  const std::string document = shell::toast_document(title, body);
  const auto text = shell::load_toast_document(document);
  const std::string detail = fuzz::quoted(title) + " " + fuzz::quoted(body);
  if (!xml_text(title) || !xml_text(body)) {
    fuzz::require(!text, "a text XML cannot hold is refused", detail);
    fuzz::require(text.error().starts_with("toast xml: "), "a refusal names the document",
                  text.error());
    return 0;
  }
  fuzz::require(text.has_value(), "a document made of XML text reads",
                detail + "\n" + (text ? "" : text.error()));
  fuzz::require(text->title == xml_line_ends(title), "the title reads back", detail);
  fuzz::require(text->body == xml_line_ends(body), "the body reads back", detail);
  return 0;
}
