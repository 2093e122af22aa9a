// Content-Range values of the segment and probe answers: both readers take
// exactly what a reader written from their grammar takes, with the same
// numbers; a range written in its plain form reads as itself; the probe's
// size is the segment reader's size wherever the segment reader takes one.
#include <charconv>
#include <optional>

#include "files/download_engine.hpp"
#include "files/segment_download.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number of one digit or more that fits 64 bits, nothing else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "bytes" BLANK+ first "-" last "/" (size | "*"), blanks around the whole.
std::optional<files::ContentRange> reference_range(std::string_view text) {
  text = trimmed(text);
  if (!text.starts_with("bytes")) return std::nullopt;
  text.remove_prefix(5);
  if (text.empty() || !blank(text.front())) return std::nullopt;
  text = trimmed(text);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto slash = text.find('/', dash);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto first = decimal(text.substr(0, dash));
  const auto last = decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  files::ContentRange range{*first, *last, std::nullopt};
  const std::string_view size = text.substr(slash + 1);
  if (size == "*") return range;
  range.size = decimal(size);
  if (!range.size) return std::nullopt;
  return range;
}

// The decimal after the last '/', blanks around it and one '+' before it; not
// 0; every byte visible ASCII or a tab.
std::optional<std::uint64_t> reference_total(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7e) && c != '\t') return std::nullopt;
  }
  if (const auto slash = text.rfind('/'); slash != std::string_view::npos) {
    text.remove_prefix(slash + 1);
  }
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto total = decimal(text);
  if (!total || *total == 0) return std::nullopt;
  return total;
}

bool same(const files::ContentRange& a, const files::ContentRange& b) {
  return a.first == b.first && a.last == b.last && a.size == b.size;
}

std::string plain(const files::ContentRange& range) {
  return fmt::format("bytes {}-{}/{}", range.first, range.last,
                     range.size ? fmt::format("{}", *range.size) : std::string("*"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto range = files::parse_content_range(text);
  const auto expected = reference_range(text);
  fuzz::require_grammar(range.has_value(), expected.has_value(), "the segment reader", text);
  if (range) {
    fuzz::require(same(*range, *expected), "the segment reader reads the numbers written",
                  fuzz::quoted(text));
    const std::string written = plain(*range);
    const auto again = files::parse_content_range(written);
    fuzz::require(again && same(*again, *range), "a range in its plain form reads as itself",
                  written);
  }

  const auto total = files::content_range_total(text);
  fuzz::require(total == reference_total(text), "the probe reads the size its grammar gives",
                fuzz::quoted(text));
  if (range && range->size && *range->size > 0) {
    fuzz::require(total == range->size, "the probe reads the size the segment reader reads",
                  fuzz::quoted(text));
  }
  if (total) {
    const std::string written = fmt::format("bytes 0-0/{}", *total);
    fuzz::require(files::content_range_total(written) == total,
                  "a size in its plain form reads as itself", written);
  }
  return 0;
}
