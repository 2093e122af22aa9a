#include "files/bucket_listing.hpp"

#include <charconv>
#include <future>
#include <set>
#include <system_error>

#include <pugixml.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "files/content_url.hpp"
#include "files/http_client.hpp"
#include "files/server_outage.hpp"

namespace tolm::files {

namespace {

// The text directly inside an element (character data and CDATA sections),
// with references already resolved by the reader.
std::string element_text(const pugi::xml_node& element) {
  std::string text;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Where a fault was found, as the messages name it.
constexpr std::string_view kPage = "на странице";
constexpr std::string_view kEntry = "в записи Contents";

std::string missing_field(std::string_view where, std::string_view field) {
  return fmt::format("{} нет поля {}", where, field);
}
std::string repeated_field(std::string_view where, std::string_view field) {
  return fmt::format("{} поле {} повторяется", where, field);
}
std::string bad_value(std::string_view where, std::string_view field, std::string_view value,
                      std::string_view expected) {
  constexpr std::size_t kLongestShown = 64;
  const std::string shown = base::to_valid_utf8(value);
  return fmt::format("{} неверное значение поля {} «{}»: ожидалось {}", where, field,
                     base::take_code_points(shown, kLongestShown), expected);
}

// What the XML reader found wrong with a body.
std::string_view xml_fault_text(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_out_of_memory:
      return "не хватило памяти";
    case pugi::status_unrecognized_tag:
      return "непонятный тег";
    case pugi::status_bad_pi:
      return "ошибка в инструкции обработки";
    case pugi::status_bad_comment:
      return "ошибка в комментарии";
    case pugi::status_bad_cdata:
      return "ошибка в разделе CDATA";
    case pugi::status_bad_doctype:
      return "ошибка в объявлении типа документа";
    case pugi::status_bad_pcdata:
      return "ошибка в тексте элемента";
    case pugi::status_bad_start_element:
      return "ошибка в открывающем теге";
    case pugi::status_bad_attribute:
      return "ошибка в атрибуте";
    case pugi::status_bad_end_element:
      return "ошибка в закрывающем теге";
    case pugi::status_end_element_mismatch:
      return "закрывающий тег не совпадает с открывающим";
    case pugi::status_no_document_element:
      return "нет корневого элемента";
    default:
      return "документ не разобран";
  }
}

// A decimal unsigned 64-bit number with an optional leading '+'.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// One Contents entry; its ETag is checked but its text kept only when asked:
// the listing has no use for it, and it would cost a string per key.
Result<ListBucketContent> read_content(const pugi::xml_node& contents, bool keep_etag) {
  std::optional<std::string> key;
  std::optional<std::string> size_text;
  std::optional<std::string> etag;
  bool has_etag = false;
  for (const auto& child : contents.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    std::optional<std::string>* field = nullptr;
    if (name == "Key") field = &key;
    if (name == "Size") field = &size_text;
    if (name == "ETag") {
      if (std::exchange(has_etag, true)) return fail(repeated_field(kEntry, name));
      if (keep_etag) etag = element_text(child);
      continue;
    }
    if (field == nullptr) continue;
    if (field->has_value()) return fail(repeated_field(kEntry, name));
    *field = element_text(child);
  }
  if (!key) return fail(missing_field(kEntry, "Key"));
  if (!size_text) return fail(missing_field(kEntry, "Size"));
  const auto size = parse_size(*size_text);
  if (!size) {
    return fail(bad_value(kEntry, "Size", *size_text, "целое число от 0 до 18446744073709551615"));
  }
  return ListBucketContent{std::move(*key), *size, std::move(etag)};
}

// The page of a parsed document.
Result<ListBucketResult> read_page(const pugi::xml_document& document,
                                   const pugi::xml_parse_result& parsed, bool keep_etag) {
  if (!parsed) {
    return fail("XML повреждён: {} (байт {})", xml_fault_text(parsed.status), parsed.offset);
  }
  const pugi::xml_node root = document.document_element();
  if (!root) return fail("XML повреждён: {}", xml_fault_text(pugi::status_no_document_element));

  ListBucketResult page;
  std::size_t entries = 0;
  for (const auto& child : root.children("Contents")) {
    if (child.type() == pugi::node_element) ++entries;
  }
  page.contents.reserve(entries);
  std::optional<std::string> truncated;
  bool has_marker = false;
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "Contents") {
      TOLM_TRY(content, read_content(child, keep_etag));
      page.contents.push_back(std::move(*content));
    } else if (name == "IsTruncated") {
      if (truncated) return fail(repeated_field(kPage, name));
      truncated = element_text(child);
    } else if (name == "NextMarker") {
      if (has_marker) return fail(repeated_field(kPage, name));
      has_marker = true;
      page.next_marker = element_text(child);
    }
  }
  if (!truncated) return fail(missing_field(kPage, "IsTruncated"));
  if (*truncated == "true" || *truncated == "1") {
    page.is_truncated = true;
  } else if (*truncated == "false" || *truncated == "0") {
    page.is_truncated = false;
  } else {
    return fail(bad_value(kPage, "IsTruncated", *truncated, "true, false, 1 или 0"));
  }
  return page;
}

// Whitespace-only text is kept so that element texts arrive as written. No
// DTD is processed: pugixml never loads external entities.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

// A page read where its body lies, without a copy of the body.
Result<ListBucketResult> read_page_in_place(std::string& body) {
  pugi::xml_document document;
  const auto parsed = document.load_buffer_inplace(body.data(), body.size(), kParseOptions);
  return read_page(document, parsed, false);
}

}  // namespace

Result<ListBucketContent> read_list_bucket_content(const pugi::xml_node& contents) {
  return read_content(contents, true);
}

Result<ListBucketResult> read_list_bucket_result(std::string_view body) {
  pugi::xml_document document;
  const auto parsed = document.load_buffer(body.data(), body.size(), kParseOptions);
  return read_page(document, parsed, true);
}

std::string listing_page_url(std::string_view client_url,
                             const std::optional<std::string>& marker) {
  std::string url(without_trailing_slashes(client_url));
  url += '/';
  if (marker) {
    url += "?marker=";
    percent_encode_key(url, *marker);
  }
  return url;
}

namespace {

// One page fetched and read, errors as the listing reports them.
Result<ListBucketResult> load_page(const std::string& url, ServerOutage* outage,
                                   const std::string& unreachable_text) {
  TOLM_TRY(body, fetch_text_through_outage(url, kListingPageLimit, outage, "список файлов",
                                           unreachable_text));
  auto page = read_page_in_place(*body);
  if (!page) return fail("Разбор листинга S3 ({}): {}", url, page.error());
  return page;
}

}  // namespace

Result<ListingMap> load_bucket_listing(std::string_view client_url, std::size_t max_pages,
                                       ServerOutage* outage) {
  const std::string unreachable_text = fmt::format(
      "Не удалось получить список файлов: нет связи с сервером {}", server_of(client_url));
  const auto fetch = [outage, &unreachable_text](const std::string& page_url) {
    return load_page(page_url, outage, unreachable_text);
  };
  ListingMap listing;
  std::size_t pages = 0;
  std::set<std::string> markers_asked;
  std::string url = listing_page_url(client_url, std::nullopt);
  // The next page is fetched and read on another thread while the keys of
  // this one go into the map; where no thread can be made, when it is asked
  // for.
  const auto fetch_next = [&fetch](const std::string& page_url) {
    try {
      return std::async(std::launch::async, fetch, page_url);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, fetch, page_url);
    }
  };
  std::future<Result<ListBucketResult>> fetching = fetch_next(url);
  std::optional<std::string> marker;
  for (;;) {
    TOLM_TRY(page, fetching.get());
    ++pages;

    // A server that omits NextMarker (a plain version 1 listing does) expects
    // the next page to start after the last key; stopping there would report
    // an incomplete listing as complete.
    std::optional<std::string> next;
    if (page->next_marker && !page->next_marker->empty()) {
      next = std::move(page->next_marker);
    } else if (!page->contents.empty()) {
      next = page->contents.back().key;
    }
    std::optional<std::string> error;
    if (page->is_truncated) {
      if (marker) markers_asked.insert(*marker);
      if (!next) {
        error = fmt::format("Разбор листинга S3 ({}): {}", url,
                            "страница усечена, но не содержит ни NextMarker, ни ключей");
      } else if (markers_asked.contains(*next)) {
        error = fmt::format("Разбор листинга S3 ({}): сервер повторил маркер {}", url, *next);
      } else if (pages >= max_pages) {
        error = fmt::format(
            "Разбор листинга S3 ({}): сервер не закончил листинг за {} страниц — у настоящего "
            "хранилища их не бывает столько",
            url, max_pages);
      } else {
        url = listing_page_url(client_url, next);
        fetching = fetch_next(url);
      }
    }

    for (auto& content : page->contents) {
      if (is_protected_key(content.key)) continue;
      if (is_unsafe_key(content.key)) {
        base::log_warn("check_files: ключ листинга пропущен (недопустимый путь): {}", content.key);
        continue;
      }
      // A later key with the same lookup key replaces the earlier one. Pages
      // come in key order, so the end is where a key belongs as a rule: the
      // hint spares the search. The key itself becomes the path where it
      // already has that form.
      std::string lookup = lookup_key(content.key);
      std::string path = content.key.find('\\') == std::string::npos ? std::move(content.key)
                                                                     : path_form(content.key);
      listing.insert_or_assign(listing.end(), std::move(lookup),
                               ListingEntry{std::move(path), content.size});
    }
    if (error) return fail(std::move(*error));
    if (!page->is_truncated) return listing;
    marker = std::move(next);
  }
}

}  // namespace tolm::files
