#include "files/client_manifest.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "files/content_url.hpp"
#include "files/distribution_keys.hpp"
#include "files/http_client.hpp"
#include "files/server_outage.hpp"

namespace tolm::files {

namespace {

using Json = nlohmann::json;

// Walks the text for the JSON reader and remembers the last byte it read, so
// that a fault found in a reader callback can name its line and column.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** last_read) : at_(at), last_read_(last_read) {}

  reference operator*() const {
    *last_read_ = at_;
    return *at_;
  }
  TrackingIterator& operator++() {
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** last_read_ = nullptr;
};

// What the next JSON value is read as.
enum class Slot { document, version, files, entry, md5, size, ignored, excess };

struct Frame {
  enum class Kind { document_object, document_array, files, entry_object, entry_array, skipped };
  Kind kind;
  std::size_t index = 0;         // arrays: elements read so far
  Slot pending = Slot::ignored;  // objects: slot of the value after the last key
  bool seen_first = false;       // `version` or `md5` met
  bool seen_second = false;      // `files` or `size` met
  std::size_t depth = 0;         // skipped: open containers
  std::string member;            // files: the member name being read
};

constexpr const char* kDocumentRecord = "struct ClientManifest";
constexpr const char* kEntryRecord = "struct ClientManifestFileEntry";

// A SAX reader of both records: the whole document is checked in one pass
// without building a tree, and a repeated member is seen where a tree would
// silently keep one of its values.
class ManifestReader {
 public:
  ManifestReader(const char* begin, const char** last_read)
      : begin_(begin), last_read_(last_read) {}

  ClientManifest manifest;
  std::optional<std::string> error;

  bool null() {
    switch (slot()) {
      case Slot::version:
      case Slot::md5:
      case Slot::size:
      case Slot::ignored:
        return value_done();
      default:
        return wrong_type("null");
    }
  }

  bool boolean(bool value) {
    if (slot() == Slot::ignored) return value_done();
    return wrong_type(fmt::format("boolean `{}`", value));
  }

  bool number_integer(std::int64_t value) {
    switch (slot()) {
      case Slot::version:
        manifest.version = value;
        return value_done();
      case Slot::size:
        if (value >= 0) {  // "-0"
          entry_.size = static_cast<std::uint64_t>(value);
          return value_done();
        }
        return refuse(fmt::format("invalid value: integer `{}`, expected u64", value));
      case Slot::ignored:
        return value_done();
      default:
        return wrong_type(fmt::format("integer `{}`", value));
    }
  }

  bool number_unsigned(std::uint64_t value) {
    switch (slot()) {
      case Slot::version:
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return refuse(fmt::format("invalid value: integer `{}`, expected i64", value));
        }
        manifest.version = static_cast<std::int64_t>(value);
        return value_done();
      case Slot::size:
        entry_.size = value;
        return value_done();
      case Slot::ignored:
        return value_done();
      default:
        return wrong_type(fmt::format("integer `{}`", value));
    }
  }

  bool number_float(double, const std::string& text) {
    if (slot() == Slot::ignored) return value_done();
    return wrong_type(fmt::format("floating point `{}`", text));
  }

  bool string(std::string& value) {
    switch (slot()) {
      case Slot::md5:
        // Copied: the reader's own buffer keeps its room for the next text.
        entry_.md5.emplace(value);
        return value_done();
      case Slot::ignored:
        return value_done();
      default:
        return wrong_type(fmt::format("string {}", Json(value).dump()));
    }
  }

  bool binary(Json::binary_t&) { return wrong_type("binary data"); }

  bool start_object(std::size_t) {
    switch (slot()) {
      case Slot::document:
        stack_.push_back({Frame::Kind::document_object});
        return true;
      case Slot::files:
        stack_.push_back({Frame::Kind::files});
        return true;
      case Slot::entry:
        entry_ = {};
        stack_.push_back({Frame::Kind::entry_object});
        return true;
      case Slot::ignored:
        return skip();
      default:
        return wrong_type("map");
    }
  }

  bool start_array(std::size_t) {
    switch (slot()) {
      case Slot::document:
        stack_.push_back({Frame::Kind::document_array});
        return true;
      case Slot::entry:
        entry_ = {};
        stack_.push_back({Frame::Kind::entry_array});
        return true;
      case Slot::ignored:
        return skip();
      default:
        return wrong_type("sequence");
    }
  }

  bool key(std::string& name) {
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::document_object:
        return defined_member(frame, name, "version", "files", Slot::version, Slot::files);
      case Frame::Kind::entry_object:
        return defined_member(frame, name, "md5", "size", Slot::md5, Slot::size);
      case Frame::Kind::files:
        frame.member.assign(name);  // into the room the last name left
        frame.pending = Slot::entry;
        return true;
      default:
        return true;
    }
  }

  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& fault) {
    // The reader's text already names the line and column.
    std::string_view text = fault.what();
    if (text.starts_with("[json.exception.")) {
      if (const auto end = text.find("] "); end != std::string_view::npos)
        text.remove_prefix(end + 2);
    }
    error = std::string(text);
    return false;
  }

  std::string position() const {
    const char* at = *last_read_ != nullptr ? *last_read_ : begin_;
    const std::string_view read(begin_, static_cast<std::size_t>(at - begin_));
    const auto line = std::count(read.begin(), read.end(), '\n') + 1;
    const auto line_start = read.rfind('\n');
    const auto column =
        line_start == std::string_view::npos ? read.size() + 1 : read.size() - line_start;
    return fmt::format("at line {} column {}", line, column);
  }

 private:
  Slot slot() const {
    if (stack_.empty()) return Slot::document;
    const Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::document_array:
        return frame.index == 0 ? Slot::version : frame.index == 1 ? Slot::files : Slot::excess;
      case Frame::Kind::entry_array:
        return frame.index == 0 ? Slot::md5 : frame.index == 1 ? Slot::size : Slot::excess;
      case Frame::Kind::skipped:
        return Slot::ignored;
      default:
        return frame.pending;
    }
  }

  const char* expected() const {
    switch (slot()) {
      case Slot::document:
        return kDocumentRecord;
      case Slot::version:
        return "i64";
      case Slot::files:
        return "a map";
      case Slot::entry:
        return kEntryRecord;
      case Slot::md5:
        return "a string";
      case Slot::size:
        return "u64";
      default:
        return "a value";
    }
  }

  bool refuse(std::string description) {
    error = fmt::format("{} {}", description, position());
    return false;
  }

  bool wrong_type(std::string_view found) {
    if (slot() == Slot::excess) return too_long();
    return refuse(fmt::format("invalid type: {}, expected {}", found, expected()));
  }

  bool too_long() {
    const bool document = stack_.back().kind == Frame::Kind::document_array;
    return refuse(fmt::format("invalid length {}, expected {} with 2 elements",
                              stack_.back().index + 1, document ? kDocumentRecord : kEntryRecord));
  }

  bool skip() {
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::skipped) {
      ++stack_.back().depth;
    } else {
      stack_.push_back({Frame::Kind::skipped});
      stack_.back().depth = 1;
    }
    return true;
  }

  bool defined_member(Frame& frame, std::string_view name, std::string_view first,
                      std::string_view second, Slot first_slot, Slot second_slot) {
    bool* seen = nullptr;
    if (name == first) {
      seen = &frame.seen_first;
      frame.pending = first_slot;
    } else if (name == second) {
      seen = &frame.seen_second;
      frame.pending = second_slot;
    } else {
      frame.pending = Slot::ignored;
      return true;
    }
    if (*seen) return refuse(fmt::format("duplicate field `{}`", name));
    *seen = true;
    return true;
  }

  // A complete value was read in the current slot.
  bool value_done() {
    if (stack_.empty()) return true;
    Frame& frame = stack_.back();
    if (frame.kind == Frame::Kind::document_array || frame.kind == Frame::Kind::entry_array) {
      if (frame.index >= 2) return too_long();
      ++frame.index;
    }
    return true;
  }

  bool end_container() {
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::skipped:
        if (--frame.depth > 0) return true;
        stack_.pop_back();
        return value_done();
      case Frame::Kind::document_object:
        if (!frame.seen_second) return refuse("missing field `files`");
        break;
      case Frame::Kind::document_array:
      case Frame::Kind::entry_array:
        if (frame.index < 2) {
          return refuse(fmt::format(
              "invalid length {}, expected {} with 2 elements", frame.index,
              frame.kind == Frame::Kind::document_array ? kDocumentRecord : kEntryRecord));
        }
        break;
      default:
        break;
    }
    const bool entry_ended =
        frame.kind == Frame::Kind::entry_object || frame.kind == Frame::Kind::entry_array;
    stack_.pop_back();
    if (entry_ended) add_entry(stack_.back().member);
    return value_done();
  }

  void add_entry(const std::string& name) {
    manifest.files.emplace_back(name, std::move(entry_));
    entry_ = {};
  }

 private:
  const char* begin_;
  const char** last_read_;
  std::vector<Frame> stack_;
  ClientManifestFileEntry entry_;
};

// A repeated name: the last occurrence wins and takes its place in document
// order. Found once every name has its final place, so the index holds views
// instead of copies.
void keep_last_occurrences(std::vector<std::pair<std::string, ClientManifestFileEntry>>& files) {
  std::vector<std::size_t> dropped;
  {
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto [found, added] = positions.try_emplace(files[i].first, i);
      if (added) continue;
      dropped.push_back(found->second);
      found->second = i;
    }
  }
  if (dropped.empty()) return;
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::pair<std::string, ClientManifestFileEntry>> kept;
  kept.reserve(files.size() - dropped.size());
  std::size_t next_dropped = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (next_dropped < dropped.size() && dropped[next_dropped] == i) {
      ++next_dropped;
      continue;
    }
    kept.push_back(std::move(files[i]));
  }
  files = std::move(kept);
}

// The form nearly every manifest is written in, read without the general
// reader: one object whose `files` entries are objects of `md5` and `size`,
// strings of valid UTF-8 with short escapes, integers without fraction or
// exponent. At anything else it gives up, and the general reader, which also
// words every error, reads the text again; what it accepts it reads to the
// same records (the fuzz target compares the two).
class PlainManifestReader {
 public:
  explicit PlainManifestReader(std::string_view text)
      : at_(text.data()), end_(text.data() + text.size()) {}

  // Every entry in document order, repeated names included.
  std::optional<ClientManifest> read() {
    ClientManifest manifest;
    manifest.files.reserve(static_cast<std::size_t>(end_ - at_) / 64);
    const auto keep = [&](std::string& name, ClientManifestFileEntry& entry) {
      manifest.files.emplace_back(std::move(name), std::move(entry));
      return true;
    };
    if (!read(manifest.version, keep)) return std::nullopt;
    return manifest;
  }

  // Hands every entry, in document order, to `take`, which may keep its name
  // and entry; false from it ends the reading. False when the text is not in
  // the plain form or `take` ended it.
  template <class Take>
  bool read(std::optional<std::int64_t>& version_read, Take&& take) {
    while (!read_all_steps()) {
      if (!step(take)) return false;
    }
    return finish(version_read);
  }

  // The text is read in steps: the document's opening, a member of it, or an
  // entry of its files, each with what follows up to the next. A reader of a
  // text that comes piece by piece points the reader at what it holds before
  // a step.
  void window(const char* at, const char* end) {
    at_ = at;
    end_ = end;
  }
  const char* position() const { return at_; }
  bool read_all_steps() const { return place_ == Place::end; }

  // The next step; false where the text is not in the plain form or `take`
  // ended the reading.
  template <class Take>
  bool step(Take& take) {
    switch (place_) {
      case Place::start:
        if (!open('{')) return false;
        place_ = close('}') ? Place::end : Place::member;
        return true;
      case Place::member:
        if (!member_name(member_)) return false;
        if (member_ == "version") {
          if (std::exchange(version_seen_, true) || !version(version_)) return false;
        } else if (member_ == "files") {
          if (std::exchange(files_seen_, true) || !open('{')) return false;
          if (!close('}')) {
            place_ = Place::entry;
            return true;
          }
        } else if (!skip_value(0)) {
          return false;
        }
        return after_member();
      case Place::entry: {
        std::string name;
        ClientManifestFileEntry read;
        if (!member_name(name) || !entry(read) || !take(name, read)) return false;
        bool more = false;
        if (!next_member(more, '}')) return false;
        return more || after_member();
      }
      case Place::end:
        break;
    }
    return false;
  }

  // After every step: whether only space follows so far.
  bool only_space_follows() {
    skip_space();
    return at_ == end_;
  }

  // After every step, at the end of the text: whether it was a manifest in
  // the plain form, and its version.
  bool finish(std::optional<std::int64_t>& version_read) {
    version_read = version_;
    return files_seen_ && only_space_follows();
  }

 private:
  enum class Place : std::uint8_t { start, member, entry, end };

  // After a member of the document: the next, or its end.
  bool after_member() {
    bool more = false;
    if (!next_member(more, '}')) return false;
    place_ = more ? Place::member : Place::end;
    return true;
  }

  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool open(char bracket) {
    skip_space();
    if (at_ == end_ || *at_ != bracket) return false;
    ++at_;
    return true;
  }

  // After an opening bracket: true (and past it) when the container is empty.
  bool close(char bracket) {
    skip_space();
    if (at_ == end_ || *at_ != bracket) return false;
    ++at_;
    return true;
  }

  // After a value: ',' leaves `more` true, the closing bracket false.
  bool next_member(bool& more, char bracket) {
    skip_space();
    if (at_ == end_) return false;
    if (*at_ == ',') {
      ++at_;
      more = true;
      return true;
    }
    more = false;
    return close(bracket);
  }

  bool member_name(std::string& name) {
    skip_space();
    if (!string(name)) return false;
    skip_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    skip_space();
    return true;
  }

  // A string at the reading position into `out`.
  bool string(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    out.clear();
    const char* run = at_;
    bool high = false;
    const auto take_run = [&] { out.append(run, static_cast<std::size_t>(at_ - run)); };
    for (;;) {
      if (at_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') break;
      if (byte < 0x20) return false;
      if (byte >= 0x80) high = true;
      if (byte != '\\') {
        ++at_;
        continue;
      }
      take_run();
      if (++at_ == end_) return false;
      switch (*at_) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;  // \u and anything unknown
      }
      run = ++at_;
    }
    take_run();
    ++at_;
    // Escapes add ASCII only, so the text is valid exactly when its raw bytes are.
    return !high || base::is_valid_utf8(out);
  }

  // An integer of up to 18 digits, without a sign: it fits either record.
  bool digits(std::uint64_t& value) {
    const char* first = at_;
    value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++at_;
    }
    const auto count = at_ - first;
    if (count == 0 || count > 18 || (count > 1 && *first == '0')) return false;
    // A fraction, an exponent or any other glued byte is the general reader's.
    return at_ == end_ || *at_ == ',' || *at_ == '}' || *at_ == ']' || *at_ == ' ' ||
           *at_ == '\n' || *at_ == '\r' || *at_ == '\t';
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool version(std::optional<std::int64_t>& version) {
    if (literal("null")) return true;
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    std::uint64_t value = 0;
    if (!digits(value)) return false;
    version = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
  }

  bool entry(ClientManifestFileEntry& entry) {
    if (!open('{')) return false;
    bool md5_seen = false;
    bool size_seen = false;
    bool more = !close('}');
    while (more) {
      if (!member_name(name_)) return false;
      if (name_ == "md5") {
        if (std::exchange(md5_seen, true)) return false;
        if (!literal("null") && !string(entry.md5.emplace())) return false;
      } else if (name_ == "size") {
        if (std::exchange(size_seen, true)) return false;
        if (!literal("null") && !digits(entry.size.emplace())) return false;
      } else if (!skip_value(0)) {
        return false;
      }
      if (!next_member(more, '}')) return false;
    }
    return true;
  }

  bool skip_value(int depth) {
    if (at_ == end_ || depth > kMaxDepth) return false;
    switch (*at_) {
      case '"':
        return string(name_);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '{':
      case '[': {
        const bool object = *at_ == '{';
        const char bracket = object ? '}' : ']';
        ++at_;
        bool more = !close(bracket);
        while (more) {
          if (object) {
            if (!member_name(name_)) return false;
          } else {
            skip_space();
          }
          if (!skip_value(depth + 1) || !next_member(more, bracket)) return false;
        }
        return true;
      }
      default: {
        if (*at_ == '-') ++at_;
        std::uint64_t ignored = 0;
        return digits(ignored);
      }
    }
  }

  const char* at_;
  const char* end_;
  std::string name_;  // names and texts nobody keeps
  Place place_ = Place::start;
  std::string member_;  // of the document
  bool version_seen_ = false;
  bool files_seen_ = false;
  std::optional<std::int64_t> version_;
};

// The plain reader over a text that comes piece by piece: a step is read once
// the text holds a lookahead past where it begins, or the whole rest, and
// what has been read goes. A step longer than the lookahead (a key of tens of
// KiB) is not read so: the stream gives up as at a text not in the plain form.
template <class Take>
class PlainManifestStream {
 public:
  explicit PlainManifestStream(Take take) : take_(std::move(take)) {}

  // False once the reading gave up: what follows is of no use to it. A piece
  // is taken a lookahead at a time, so that the text held stays that small
  // whatever the line hands over at once.
  bool feed(std::string_view piece) {
    while (!piece.empty()) {
      if (gave_up_) return false;
      const std::string_view part = piece.substr(0, kLookahead);
      buffer_.append(part);
      piece.remove_prefix(part.size());
      if (!read_steps(false)) return false;
    }
    return !gave_up_;
  }
  // At the end of the text: whether it was a manifest in the plain form.
  bool finish() {
    if (gave_up_ || !read_steps(true)) return false;
    std::optional<std::int64_t> version;
    return reader_.finish(version);
  }
  bool gave_up() const { return gave_up_; }

 private:
  static constexpr std::size_t kLookahead = std::size_t{64} * 1024;

  bool read_steps(bool whole_rest) {
    const char* const begin = buffer_.data();
    const char* const end = begin + buffer_.size();
    reader_.window(begin + read_, end);
    while (!reader_.read_all_steps() &&
           (whole_rest || static_cast<std::size_t>(end - reader_.position()) >= kLookahead)) {
      if (!reader_.step(take_)) return give_up();
    }
    if (reader_.read_all_steps() && !reader_.only_space_follows()) return give_up();
    read_ = static_cast<std::size_t>(reader_.position() - begin);
    if (read_ >= kLookahead) {
      buffer_.erase(0, read_);
      read_ = 0;
    }
    return true;
  }
  bool give_up() {
    gave_up_ = true;
    buffer_ = std::string();
    return false;
  }

  Take take_;
  PlainManifestReader reader_{std::string_view()};
  std::string buffer_;
  std::size_t read_ = 0;  // of the buffer, by the steps read
  bool gave_up_ = false;
};

}  // namespace

std::optional<ClientManifest> read_plain_client_manifest(std::string_view text) {
  return PlainManifestReader(text).read();
}

Result<ClientManifest> read_any_client_manifest(std::string_view text) {
  // The reader would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("unexpected byte order mark at line 1 column 1");
  const char* last_read = nullptr;
  ManifestReader reader(text.data(), &last_read);
  const TrackingIterator first(text.data(), &last_read);
  const TrackingIterator last(text.data() + text.size(), &last_read);
  const bool read = Json::sax_parse(first, last, &reader, Json::input_format_t::json, true);
  if (!read || reader.error) {
    return fail(reader.error.value_or(fmt::format("invalid document {}", reader.position())));
  }
  return std::move(reader.manifest);
}

namespace {

// The records of a document as written, repeated names included.
Result<ClientManifest> read_records(std::string_view text) {
  if (auto plain = read_plain_client_manifest(text)) return std::move(*plain);
  return read_any_client_manifest(text);
}

// Whether an entry goes into the map: a name, a digest, not protected. An
// unsafe key is left out as well, with a WARN line.
bool wanted(const std::string& key, const ClientManifestFileEntry& entry) {
  return !key.empty() && !is_protected_key(key) && entry.md5 &&
         !base::trim_unicode(*entry.md5).empty();
}

void warn_unsafe(const std::string& key) {
  base::log_warn("check_files: ключ манифеста пропущен (недопустимый путь): {}", key);
}

// Adds the entry of a wanted record under its lookup key; its texts are
// taken as they are where they need no change, and where `known` has them.
void add_entry(ManifestMap::Builder& manifest, KnownTexts& known, std::string_view lookup,
               std::string_view key, const ClientManifestFileEntry& entry) {
  const std::string_view digest = base::trim_unicode(*entry.md5);
  ManifestEntry made{entry.size, key, digest};
  std::string path;
  if (key.find('\\') != std::string_view::npos) made.path = path = path_form(key);
  std::string lowered;
  if (std::any_of(digest.begin(), digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    made.md5 = lowered = base::ascii_lower(digest);
  }
  if (const auto found = known.find(lookup)) {
    if (made.path == lookup) made.path = found->key;
    lookup = found->key;
    if (made.md5 == found->value) made.md5 = found->value;
  }
  manifest.add(lookup, made);
}

// The map of records whose names are all different. Of keys equal as lookup
// keys the last in document order is kept, as an assignment per entry would
// keep it; none when two records share a name (their last occurrence wins,
// which `parse_client_manifest` settles first).
std::optional<ManifestMap> map_of_distinct_names(ClientManifest& document, KnownTexts known) {
  auto& files = document.files;
  std::vector<std::string> lookups;
  lookups.reserve(files.size());
  // Lookup key and document position of every record: sorted as small
  // values, the records themselves stay where they are.
  struct Place {
    std::string_view lookup;
    std::size_t position;
  };
  std::vector<Place> places;
  places.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    lookups.push_back(lookup_key(files[i].first));
    places.push_back({lookups.back(), i});
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    const int order = a.lookup.compare(b.lookup);
    return order < 0 || (order == 0 && a.position < b.position);
  });
  // Runs of one lookup key. More than one record in a run is rare: names
  // that differ only in case or slashes, or a repeated name.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::unordered_set<std::string_view> names;
  for (std::size_t first = 0; first < places.size();) {
    std::size_t end = first + 1;
    while (end < places.size() && places[end].lookup == places[first].lookup) ++end;
    if (end - first > 1) {
      names.clear();
      for (std::size_t i = first; i < end; ++i) {
        if (!names.insert(files[places[i].position].first).second) return std::nullopt;
      }
    }
    runs.emplace_back(first, end);
    first = end;
  }
  std::vector<bool> kept(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [key, entry] = files[i];
    if (!wanted(key, entry)) continue;
    if (is_unsafe_key(key)) {
      warn_unsafe(key);
    } else {
      kept[i] = true;
    }
  }
  ManifestMap::Builder manifest;
  known.lend_to(manifest);
  for (const auto& [first, end] : runs) {
    // The last record of the run that is kept, in document order.
    for (std::size_t i = end; i > first; --i) {
      const std::size_t at = places[i - 1].position;
      if (!kept[at]) continue;
      auto& [key, entry] = files[at];
      add_entry(manifest, known, lookups[at], key, entry);
      break;
    }
  }
  return std::move(manifest).finish();
}

// The map of a plain document in which no two keys share a lookup key, read
// in one pass straight into the map: no records, no sorting of them. It gives
// up where keys share a lookup key: there their order in the document
// decides, which map_of_distinct_names settles from the records.
class PlainMapRead {
 public:
  // `expected`: a bound on the entries, so that the table is not grown step
  // by step.
  PlainMapRead(KnownTexts known, std::size_t expected) : known_(known) {
    built_.reserve(expected);
    known_.lend_to(built_);
  }

  // An entry in document order: false where its key shares a lookup key.
  bool take(std::string& name, ClientManifestFileEntry& entry) {
    std::string lookup = lookup_key(name);
    const bool kept = wanted(name, entry);
    if (!kept || is_unsafe_key(name)) {
      if (kept) unsafe_.push_back(name);
      shared_ = !left_out_.insert(std::move(lookup)).second;
      return !shared_;
    }
    shared_ = left_out_.contains(lookup);
    if (shared_) return false;
    add_entry(built_, known_, lookup, name, entry);
    return true;
  }
  bool shared() const { return shared_; }

  // Once every entry is taken: the map, or none where keys are shared.
  std::optional<ManifestMap> finish(bool& shared) && {
    // Keys shared by entries kept, or by one kept and one left out.
    auto manifest = std::move(built_).finish();
    shared = !manifest || std::any_of(left_out_.begin(), left_out_.end(), [&](const auto& lookup) {
      return manifest->contains(lookup);
    });
    if (shared) return std::nullopt;
    for (const std::string& key : unsafe_) warn_unsafe(key);
    return manifest;
  }

 private:
  KnownTexts known_;
  ManifestMap::Builder built_;
  // Lookup keys of entries left out: a later one with the same key may be a
  // repeated name, whose last occurrence counts.
  std::set<std::string> left_out_;
  std::vector<std::string> unsafe_;  // warned about once the whole text is read
  bool shared_ = false;
};

// A bound on the entries of a text of `size` bytes: one with a digest takes
// at least `"k":{"md5":"…"}`.
std::size_t entries_at_most(std::size_t size) {
  return size / 47;
}

std::optional<ManifestMap> read_plain_map(std::string_view text, const KnownTexts& known,
                                          bool& shared) {
  // A record is an object: the count is known before.
  PlainMapRead map(known,
                   std::min(static_cast<std::size_t>(std::count(text.begin(), text.end(), '{')),
                            entries_at_most(text.size())));
  std::optional<std::int64_t> version;
  const auto take = [&](std::string& name, ClientManifestFileEntry& entry) {
    return map.take(name, entry);
  };
  if (!PlainManifestReader(text).read(version, take)) {
    shared = map.shared();
    return std::nullopt;
  }
  return std::move(map).finish(shared);
}

// The map of a manifest in the plain form read as its body arrives, never
// held whole; none for any other (the whole text is needed then), or an
// error of the line.
Result<std::optional<ManifestMap>> stream_plain_map(const std::string& url,
                                                    const std::function<KnownTexts()>& known,
                                                    ServerOutage* outage,
                                                    const std::string& unreachable_text) {
  std::optional<ManifestMap> manifest;
  TOLM_CHECK(
      retry_through_outage(outage, kManifestFileName, unreachable_text, [&]() -> HttpResult<void> {
        manifest.reset();
        std::optional<PlainMapRead> map;
        const auto take = [&](std::string& name, ClientManifestFileEntry& entry) {
          return map->take(name, entry);
        };
        PlainManifestStream<decltype(take)> stream(take);
        const auto start = [&](std::optional<std::uint64_t> length) -> Status {
          const std::size_t bound = length ? entries_at_most(static_cast<std::size_t>(*length)) : 0;
          map.emplace(known ? known() : KnownTexts(), bound);
          return {};
        };
        const auto sink = [&](std::string_view piece) -> Status {
          if (stream.feed(piece)) return {};
          return fail("не в простом виде");
        };
        auto read = fetch_pieces_or_failure(url, kManifestLimit, start, sink);
        if (!read && !stream.gave_up()) return read;
        bool shared = false;
        if (read && stream.finish()) manifest = std::move(*map).finish(shared);
        return {};
      }));
  return manifest;
}

}  // namespace

Result<ClientManifest> read_client_manifest(std::string_view text) {
  TOLM_TRY(manifest, read_records(text));
  keep_last_occurrences(manifest->files);
  return std::move(*manifest);
}

Result<ManifestMap> parse_client_manifest(std::string_view text, const KnownTexts& known) {
  bool shared = false;
  if (auto manifest = read_plain_map(text, known, shared)) return std::move(*manifest);
  // A text the plain reader cannot read goes to the general reader at once.
  auto document = shared ? read_records(text) : read_any_client_manifest(text);
  if (!document) return fail("Манифест клиента повреждён: {}", document.error());
  if (auto manifest = map_of_distinct_names(*document, known)) return std::move(*manifest);
  // A repeated name: its last occurrence alone counts.
  keep_last_occurrences(document->files);
  auto manifest = map_of_distinct_names(*document, known);
  return std::move(*manifest);
}

std::string manifest_url(std::string_view client_url) {
  return fmt::format("{}/{}", without_trailing_slashes(client_url), kManifestFileName);
}

Result<ManifestMap> load_client_manifest(std::string_view client_url, ServerOutage* outage,
                                         const std::function<KnownTexts()>& known) {
  const auto failed = [](const std::string& inner) {
    return fail("Не удалось загрузить манифест клиента ({}): {}", kManifestFileName, inner);
  };
  const std::string url = manifest_url(client_url);
  const std::string unreachable_text = "нет связи с сервером " + server_of(client_url);
  auto streamed = stream_plain_map(url, known, outage, unreachable_text);
  if (!streamed && streamed.error().is_cancelled()) {
    return std::unexpected(std::move(streamed).error());
  }
  if (!streamed) return failed(streamed.error());
  if (*streamed) return std::move(**streamed);
  // Any other text is read again whole: the general reader reads it and
  // words every fault.
  auto body =
      fetch_text_through_outage(url, kManifestLimit, outage, kManifestFileName, unreachable_text);
  if (!body && body.error().is_cancelled()) return std::unexpected(std::move(body).error());
  if (!body) return failed(body.error());
  auto manifest = parse_client_manifest(base::make_valid_utf8(std::move(*body)),
                                        known ? known() : KnownTexts());
  if (!manifest) return failed(manifest.error());
  return manifest;
}

}  // namespace tolm::files
