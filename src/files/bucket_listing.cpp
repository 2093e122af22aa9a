#include "files/bucket_listing.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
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

// The keys of pages that wait to go into the map: their texts side by side,
// not a string each, as many pages may wait for one that lags.
class WaitingKeys {
 public:
  struct Key {
    std::size_t at;
    std::size_t length;
    std::uint64_t size;
  };

  void add(const std::vector<ListBucketContent>& contents) {
    for (const auto& content : contents) {
      keys_.push_back({text_.size(), content.key.size(), content.size});
      text_ += content.key;
    }
  }
  std::size_t size() const { return keys_.size(); }
  std::string_view key(const Key& key) const {
    return std::string_view(text_).substr(key.at, key.length);
  }
  const std::vector<Key>& keys() const { return keys_; }
  // Freed, not just emptied: every run keeps its keys to the end.
  void free() {
    std::string().swap(text_);
    std::vector<Key>().swap(keys_);
  }

 private:
  std::string text_;
  std::vector<Key> keys_;
};

// Adds a page's keys to the map in listing order; texts `known` holds are
// taken from it.
void add_keys(ListingMap& listing, WaitingKeys& waiting, std::optional<KnownTexts>& known) {
  for (const auto& waiting_key : waiting.keys()) {
    const std::string_view key = waiting.key(waiting_key);
    if (is_protected_key(key)) continue;
    if (is_unsafe_key(key)) {
      base::log_warn("check_files: ключ листинга пропущен (недопустимый путь): {}", key);
      continue;
    }
    // A later key with the same lookup key replaces the earlier one. Pages
    // come in key order, so the end is where a key belongs as a rule.
    const std::string lookup = lookup_key(key);
    const std::string path =
        key.find('\\') == std::string_view::npos ? std::string(key) : path_form(key);
    std::string_view lookup_text = lookup;
    std::string_view path_text = path;
    if (const auto found = known ? known->find(lookup) : std::nullopt) {
      if (path == lookup) path_text = found->key;
      lookup_text = found->key;
    }
    listing.insert_or_assign(lookup_text, ListingEntry{path_text, waiting_key.size});
  }
  waiting.free();
}

// Whether a page keeps the order that reading at planned markers relies on:
// keys ascending byte by byte, all of them and the next marker after the
// marker the page was asked at.
bool in_key_order(const ListBucketResult& page, const std::optional<std::string>& asked) {
  const std::string* previous = asked ? &*asked : nullptr;
  for (const auto& content : page.contents) {
    if (previous != nullptr && content.key <= *previous) return false;
    previous = &content.key;
  }
  return !asked || !page.next_marker || page.next_marker->empty() || *page.next_marker > *asked;
}

// The listing read as runs of pages between markers, up to
// kListingPagesAtOnce pages in flight. Without planned markers there is one
// run, from the first page to the end: the page-after-page read. The runs are
// joined in key order as they complete, so the first run that fails or ends
// the listing decides, as it would in the page-after-page read.
class ListingRead {
 public:
  ListingRead(std::string_view client_url, std::size_t max_pages, ServerOutage* outage,
              const ListingMarkers& markers, const ListingKnownTexts& known)
      : client_url_(client_url),
        max_pages_(max_pages),
        outage_(outage),
        markers_(markers),
        known_source_(known),
        unreachable_text_(fmt::format("Не удалось получить список файлов: нет связи с сервером {}",
                                      server_of(client_url))) {}
  ListingRead(const ListingRead&) = delete;
  ListingRead& operator=(const ListingRead&) = delete;
  // Waits for the pages still in flight.
  ~ListingRead() {
    for (auto& request : requests_) request.wait();
  }

  Result<ListingMap> run() {
    start_over();
    for (;;) {
      receive(next_arrival());
      plan();
      ask();
      if (auto outcome = join()) return std::move(*outcome);
      ask();
    }
  }

 private:
  // A run of pages from `marker` up to `end`: the marker where the next run
  // starts, none for the last run.
  struct Run {
    enum class State : std::uint8_t { reading, reached_end, ends_listing, failed, strayed };
    std::optional<std::string> marker;  // of its next page; none for the listing's first
    std::optional<std::string> end;
    bool planned = false;  // its next page is asked at a planned marker
    bool in_flight = false;
    State state = State::reading;
    WaitingKeys keys;  // arrived, not yet in the map
    Error error;
  };
  struct Arrival {
    std::size_t round = 0;
    std::size_t run = 0;
    std::string url;
    Result<ListBucketResult> page;
  };

  void start_over() {
    ++round_;
    runs_.clear();
    runs_.emplace_back();
    joined_ = 0;
    in_flight_ = 0;
    pages_ = 0;
    asked_.clear();
    listing_.clear();
    known_.reset();
    ask();
  }

  // Sends the next page of each run that waits for one, first runs first.
  // Runs far ahead of the first not yet joined wait: their pages would wait
  // in memory for it, as many as the listing has when it lags.
  void ask() {
    const std::size_t end = std::min(runs_.size(), joined_ + kRunsAhead);
    for (std::size_t index = joined_; index < end && in_flight_ < kListingPagesAtOnce; ++index) {
      Run& run = runs_[index];
      if (run.state != Run::State::reading || run.in_flight) continue;
      run.in_flight = true;
      ++in_flight_;
      if (run.marker) asked_.insert(*run.marker);
      const auto request = [this, url = listing_page_url(client_url_, run.marker), index,
                            round = round_] {
        auto page = load_page(url, outage_, unreachable_text_);
        std::lock_guard lock(mutex_);
        arrivals_.push_back({round, index, url, std::move(page)});
        arrived_.notify_one();
      };
      try {
        requests_.push_back(std::async(std::launch::async, request));
      } catch (const std::system_error&) {
        request();  // where no thread can be made, the page is read here
      }
    }
  }

  // The next page of this round; meanwhile the planned markers are asked for.
  Arrival next_arrival() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (awaiting_markers()) {
        arrived_.wait_for(lock, kMarkersPoll, [this] { return !arrivals_.empty(); });
      } else {
        arrived_.wait(lock, [this] { return !arrivals_.empty(); });
      }
      if (arrivals_.empty()) {
        lock.unlock();
        plan();
        ask();
        continue;
      }
      Arrival arrival = std::move(arrivals_.front());
      arrivals_.pop_front();
      if (arrival.round == round_) return arrival;
    }
  }

  void receive(Arrival arrival) {
    Run& run = runs_[arrival.run];
    run.in_flight = false;
    --in_flight_;
    if (!arrival.page) {
      // A page at a marker of our own that the server refuses says nothing
      // about the listing; an outage or a cancel does.
      run.error = std::move(arrival.page).error();
      const bool refused = !run.error.is_cancelled() && run.error != unreachable_text_;
      run.state = run.planned && refused ? Run::State::strayed : Run::State::failed;
      return;
    }
    ListBucketResult& page = *arrival.page;
    ++pages_;
    if (!in_key_order(page, run.marker)) {
      if (planning_) {
        run.state = Run::State::strayed;
        return;
      }
      plannable_ = false;
    }
    run.planned = false;
    if (page_size_ == 0 && page.is_truncated) page_size_ = page.contents.size();

    // A server that omits NextMarker (a plain version 1 listing does) expects
    // the next page to start after the last key; stopping there would report
    // an incomplete listing as complete.
    std::optional<std::string> next;
    if (page.next_marker && !page.next_marker->empty()) {
      next = std::move(page.next_marker);
    } else if (!page.contents.empty()) {
      next = page.contents.back().key;
    }
    if (page.is_truncated && run.end) {
      // The keys past the end are the next run's.
      std::erase_if(page.contents, [&](const auto& content) { return content.key > *run.end; });
    }
    if (!page.is_truncated) {
      run.state = Run::State::ends_listing;
    } else if (run.end && next && *next >= *run.end) {
      run.state = Run::State::reached_end;
    } else if (!next) {
      fail(run, fmt::format("Разбор листинга S3 ({}): {}", arrival.url,
                            "страница усечена, но не содержит ни NextMarker, ни ключей"));
    } else if (asked_.contains(*next)) {
      fail(run,
           fmt::format("Разбор листинга S3 ({}): сервер повторил маркер {}", arrival.url, *next));
    } else if (pages_ >= max_pages_) {
      fail(run, fmt::format("Разбор листинга S3 ({}): сервер не закончил листинг за {} страниц — у "
                            "настоящего хранилища их не бывает столько",
                            arrival.url, max_pages_));
    } else {
      run.marker = std::move(next);
    }
    run.keys.add(page.contents);
  }

  static void fail(Run& run, std::string error) {
    run.state = Run::State::failed;
    run.error = std::move(error);
  }

  bool awaiting_markers() const {
    return markers_ && plannable_ && !planning_ && page_size_ > 0 && runs_.size() == 1 &&
           runs_.front().state == Run::State::reading;
  }

  // Once the markers are there, the one run still reading is cut at them.
  void plan() {
    if (!awaiting_markers()) return;
    auto markers = markers_(page_size_);
    if (!markers) return;
    plannable_ = false;
    // The run goes on from the marker of its next page: the markers before it
    // are behind.
    const std::string& position = *runs_.front().marker;
    std::erase_if(*markers, [&](const std::string& marker) { return marker <= position; });
    std::sort(markers->begin(), markers->end());
    markers->erase(std::unique(markers->begin(), markers->end()), markers->end());
    if (markers->size() > max_pages_) markers->resize(max_pages_);
    if (markers->empty()) return;
    planning_ = true;
    // About a page a marker, and a page's slack: the listing's table is made
    // that large at once, not grown to twice its size.
    listing_.reserve(listing_.size() + runs_.front().keys.size() +
                     (markers->size() + 2) * page_size_);
    runs_.front().end = markers->front();
    for (std::size_t i = 0; i < markers->size(); ++i) {
      Run& run = runs_.emplace_back();
      run.marker = std::move((*markers)[i]);
      if (i + 1 < markers->size()) run.end = (*markers)[i + 1];
      run.planned = true;
    }
  }

  // The keys of the runs in key order, as far as they have come; the result
  // once the first run that does not simply reach the next has decided it.
  std::optional<Result<ListingMap>> join() {
    while (joined_ < runs_.size()) {
      Run& run = runs_[joined_];
      if (run.state == Run::State::strayed) {
        // The server does not keep to the order planned reading relies on.
        planning_ = false;
        start_over();
        return std::nullopt;
      }
      if (!known_ && known_source_) {
        known_ = known_source_();
        if (known_) known_->lend_to(listing_);
      }
      add_keys(listing_, run.keys, known_);
      switch (run.state) {
        case Run::State::reading:
          return std::nullopt;
        case Run::State::reached_end:
          ++joined_;
          continue;
        case Run::State::ends_listing:
          return Result<ListingMap>(std::move(listing_));
        case Run::State::failed:
        case Run::State::strayed:
          return Result<ListingMap>(std::unexpected(std::move(run.error)));
      }
    }
    return std::nullopt;
  }

  static constexpr std::chrono::milliseconds kMarkersPoll{10};
  // Room for a page that lags while those after it keep the line busy.
  static constexpr std::size_t kRunsAhead = 2 * kListingPagesAtOnce;

  const std::string_view client_url_;
  const std::size_t max_pages_;
  ServerOutage* const outage_;
  const ListingMarkers& markers_;
  const ListingKnownTexts& known_source_;
  const std::string unreachable_text_;

  std::size_t round_ = 0;  // a new round drops the pages of the one before
  std::vector<Run> runs_;
  std::size_t joined_ = 0;  // runs before it are in the map
  std::size_t in_flight_ = 0;
  std::size_t pages_ = 0;
  std::size_t page_size_ = 0;  // keys of the first truncated page
  bool plannable_ = true;      // until the markers came or a page left key order
  bool planning_ = false;
  std::set<std::string> asked_;
  ListingMap listing_;
  std::optional<KnownTexts> known_;  // lent to listing_ once it came

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Arrival> arrivals_;  // guarded by mutex_
  // Last: destroyed first, so every request has ended before what it uses.
  std::vector<std::future<void>> requests_;
};

}  // namespace

std::vector<std::string> manifest_markers(const ManifestMap& manifest, std::size_t page_size) {
  return every_nth_key(manifest, page_size, [](const auto& entry) { return entry.second.path; });
}

Result<ListingMap> load_bucket_listing(std::string_view client_url, std::size_t max_pages,
                                       ServerOutage* outage, const ListingMarkers& markers,
                                       const ListingKnownTexts& known) {
  return ListingRead(client_url, max_pages, outage, markers, known).run();
}

}  // namespace tolm::files
