#pragma once
// A table of text keys in byte order, its keys and texts held in blocks of
// its own: no node and no string per entry. The check holds one for the
// listing, one for the manifest and one for `.gver`, each of tens of
// thousands of keys.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::files {

// Text kept for the arena's life, in blocks that never move.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  // The blocks change owner; the one moved from starts a block of its own.
  TextArena(TextArena&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        adopted_(std::move(other.adopted_)),
        free_(std::exchange(other.free_, nullptr)),
        left_(std::exchange(other.left_, 0)) {}
  TextArena& operator=(TextArena&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    adopted_ = std::move(other.adopted_);
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    return *this;
  }
  ~TextArena() = default;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (holds(text)) return text;
    if (text.size() > kBlock / 8) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return {blocks_.back().get(), text.size()};
    }
    if (left_ < text.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      free_ = blocks_.back().get();
      left_ = kBlock;
    }
    char* kept = free_;
    std::memcpy(kept, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    return {kept, text.size()};
  }

  // Takes a whole text over, so that views into it are kept as they are.
  std::string_view adopt(std::string text) {
    adopted_.push_back(std::make_shared<const std::string>(std::move(text)));
    return *adopted_.back();
  }

  // Keeps the whole texts another arena took over alive as long as this one,
  // so that views into them are kept as they are here too.
  void share(const TextArena& other) {
    for (const auto& block : other.adopted_) {
      if (std::find(adopted_.begin(), adopted_.end(), block) == adopted_.end()) {
        adopted_.push_back(block);
      }
    }
  }

  // Whether the text lies in a whole text taken over (or shared).
  bool holds(std::string_view text) const {
    return std::any_of(adopted_.begin(), adopted_.end(), [&](const auto& block) {
      return std::less_equal<>()(block->data(), text.data()) &&
             std::less_equal<>()(text.data() + text.size(), block->data() + block->size());
    });
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{64} * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::shared_ptr<const std::string>> adopted_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// A plain text value: its text goes to the table's arena.
inline void keep_texts(TextArena& arena, std::string_view& text, std::string_view /*key*/) {
  text = arena.keep(text);
}

// Keys in byte order, each with a value whose texts are views that the table
// keeps alive (`keep_texts(arena, value, key)` moves them into its arena).
// Lookups need no allocation and may run on many threads at once while
// nothing changes the table. What a lookup or a walk finds stays where it is
// until the next insertion; a view it gives stays valid while the table
// lives, whatever is changed or erased since.
//
// Entries come in byte order as a rule and are then appended. Others wait in
// a small sorted overlay until it grows past a share of the table; erased
// entries are marked, not moved.
template <class Value>
class KeyTable {
 public:
  using key_type = std::string_view;
  using mapped_type = Value;
  using value_type = std::pair<std::string_view, Value>;

 private:
  struct ByKey {
    using is_transparent = void;
    bool operator()(const value_type& a, const value_type& b) const { return a.first < b.first; }
    bool operator()(const value_type& a, std::string_view b) const { return a.first < b; }
    bool operator()(std::string_view a, const value_type& b) const { return a < b.first; }
  };
  using Main = std::vector<value_type>;
  using Overlay = std::set<value_type, ByKey>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KeyTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return from_main() ? *main_ : *added_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (from_main()) {
        ++main_;
        skip_erased();
      } else {
        ++added_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return main_ == other.main_ && added_ == other.added_;
    }

   private:
    friend class KeyTable;
    const_iterator(const KeyTable* table, typename Main::const_iterator main,
                   typename Overlay::const_iterator added)
        : table_(table), main_(main), added_(added) {
      skip_erased();
    }
    bool from_main() const {
      return main_ != table_->main_.end() &&
             (added_ == table_->added_.end() || main_->first < added_->first);
    }
    void skip_erased() {
      while (main_ != table_->main_.end() && table_->erased(main_)) ++main_;
    }

    const KeyTable* table_ = nullptr;
    typename Main::const_iterator main_;
    typename Overlay::const_iterator added_;
  };
  using iterator = const_iterator;

  // Entries in any order, sorted once all are in.
  class Builder {
   public:
    void reserve(std::size_t count) { table_.main_.reserve(count); }
    template <class Other>
    void share_texts(const KeyTable<Other>& other) {
      table_.share_texts(other);
    }
    void add(std::string_view key, Value value) {
      table_.main_.push_back(table_.kept(key, std::move(value)));
    }
    // The table, or none where two entries share a key.
    std::optional<KeyTable> finish() && {
      auto& entries = table_.main_;
      std::sort(entries.begin(), entries.end(), ByKey{});
      const auto same_key = [](const value_type& a, const value_type& b) {
        return a.first == b.first;
      };
      if (std::adjacent_find(entries.begin(), entries.end(), same_key) != entries.end()) {
        return std::nullopt;
      }
      table_.live_ = entries.size();
      return std::move(table_);
    }

   private:
    KeyTable table_;
  };

  KeyTable() = default;
  // As a map is built from a list: the first entry of a key counts.
  KeyTable(std::initializer_list<value_type> entries) {
    for (const auto& entry : entries) try_emplace(entry.first, entry.second);
  }
  KeyTable(const KeyTable& other) {
    arena_.share(other.arena_);
    main_.reserve(other.size());
    for (const auto& entry : other) try_emplace(entry.first, entry.second);
  }
  // The table moved from is left empty.
  KeyTable(KeyTable&& other) noexcept
      : arena_(std::move(other.arena_)),
        main_(std::exchange(other.main_, {})),
        erased_(std::exchange(other.erased_, {})),
        live_(std::exchange(other.live_, 0)),
        added_(std::exchange(other.added_, {})) {}
  KeyTable& operator=(const KeyTable& other) {
    if (this != &other) *this = KeyTable(other);
    return *this;
  }
  KeyTable& operator=(KeyTable&& other) noexcept {
    arena_ = std::move(other.arena_);
    main_ = std::exchange(other.main_, {});
    erased_ = std::exchange(other.erased_, {});
    live_ = std::exchange(other.live_, 0);
    added_ = std::exchange(other.added_, {});
    return *this;
  }
  ~KeyTable() = default;

  void reserve(std::size_t count) { main_.reserve(count); }
  std::size_t size() const { return live_ + added_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return {this, main_.begin(), added_.begin()}; }
  const_iterator end() const { return {this, main_.end(), added_.end()}; }

  const_iterator find(std::string_view key) const {
    const auto in_main = main_lower_bound(key);
    if (in_main != main_.end() && in_main->first == key) {
      if (erased(in_main)) return end();
      return {this, in_main, added_.upper_bound(key)};
    }
    const auto in_added = added_.find(key);
    if (in_added == added_.end()) return end();
    return {this, in_main, in_added};
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  const Value& at(std::string_view key) const {
    const auto found = find(key);
    if (found == end()) throw std::out_of_range("KeyTable::at");
    return found->second;
  }
  // As a map's: true where the key was not there.
  bool insert_or_assign(std::string_view key, Value value) {
    return put(key, std::move(value), true);
  }
  bool try_emplace(std::string_view key, Value value) { return put(key, std::move(value), false); }
  bool insert(const value_type& entry) { return put(entry.first, entry.second, false); }

  std::size_t erase(std::string_view key) {
    const auto found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  void erase(const_iterator at) {
    if (at.from_main()) {
      mark_erased(at.main_);
    } else {
      added_.erase(at.added_);
    }
  }
  template <class Predicate>
  std::size_t erase_if(Predicate predicate) {
    const std::size_t before = size();
    for (auto entry = main_.cbegin(); entry != main_.cend(); ++entry) {
      if (!erased(entry) && predicate(*entry)) mark_erased(entry);
    }
    std::erase_if(added_, predicate);
    return before - size();
  }
  void clear() { *this = KeyTable(); }

  // Keeps a whole text whose pieces are then inserted without a copy.
  std::string_view adopt(std::string text) { return arena_.adopt(std::move(text)); }
  // Keeps the whole texts of another table alive beside this one: its keys
  // and texts are then inserted here without a copy.
  template <class Other>
  void share_texts(const KeyTable<Other>& other) {
    arena_.share(other.arena_);
  }
  // Whether a text lies in a whole text this table keeps (its own or shared).
  bool holds(std::string_view text) const { return arena_.holds(text); }

  friend bool operator==(const KeyTable& a, const KeyTable& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  template <class>
  friend class KeyTable;

  typename Main::const_iterator main_lower_bound(std::string_view key) const {
    return std::lower_bound(main_.begin(), main_.end(), key, ByKey{});
  }
  bool erased(typename Main::const_iterator at) const {
    return !erased_.empty() && erased_[static_cast<std::size_t>(at - main_.begin())];
  }
  void mark_erased(typename Main::const_iterator at) {
    if (erased_.empty()) erased_.resize(main_.size());
    erased_[static_cast<std::size_t>(at - main_.begin())] = true;
    --live_;
  }

  value_type kept(std::string_view key, Value value) {
    value_type entry{arena_.keep(key), std::move(value)};
    keep_texts(arena_, entry.second, entry.first);
    return entry;
  }

  bool put(std::string_view key, Value value, bool assign) {
    if ((main_.empty() || main_.back().first < key) &&
        (added_.empty() || added_.rbegin()->first < key)) {
      main_.push_back(kept(key, std::move(value)));
      if (!erased_.empty()) erased_.push_back(false);
      ++live_;
      return true;
    }
    const auto in_main = main_lower_bound(key);
    if (in_main != main_.end() && in_main->first == key) {
      const auto at = static_cast<std::size_t>(in_main - main_.begin());
      const bool was_erased = erased(in_main);
      if (!was_erased && !assign) return false;
      main_[at].second = std::move(value);
      keep_texts(arena_, main_[at].second, main_[at].first);
      if (was_erased) {
        erased_[at] = false;
        ++live_;
      }
      return was_erased;
    }
    if (const auto in_added = added_.find(key); in_added != added_.end()) {
      if (!assign) return false;
      auto node = added_.extract(in_added);
      node.value().second = std::move(value);
      keep_texts(arena_, node.value().second, node.value().first);
      added_.insert(std::move(node));
      return false;
    }
    added_.insert(kept(key, std::move(value)));
    if (added_.size() > std::max(kOverlayLimit, main_.size() / 4)) settle();
    return true;
  }

  // Merges the overlay into the table, leaving out what was erased.
  void settle() {
    Main merged;
    merged.reserve(live_ + added_.size());
    auto added = added_.begin();
    for (auto entry = main_.begin(); entry != main_.end(); ++entry) {
      if (erased(entry)) continue;
      while (added != added_.end() && added->first < entry->first) merged.push_back(*added++);
      merged.push_back(std::move(*entry));
    }
    merged.insert(merged.end(), added, added_.end());
    main_ = std::move(merged);
    live_ = main_.size();
    erased_.clear();
    added_.clear();
  }

  static constexpr std::size_t kOverlayLimit = 1024;
  TextArena arena_;
  Main main_;
  std::vector<bool> erased_;  // empty while nothing is erased
  std::size_t live_ = 0;
  Overlay added_;
};

// Texts that a table of text values keeps already, for a table built beside
// it to point into instead of copying them: its keys, and values equal to its
// values. Keys asked for in byte order are found a step from the last.
class KnownTexts {
 public:
  using Table = KeyTable<std::string_view>;

  KnownTexts() = default;  // knows no text
  explicit KnownTexts(const Table& table) : table_(&table), at_(table.begin()) {}

  struct Known {
    std::string_view key;
    std::string_view value;  // empty where the table keeps it apart
  };
  // The known key equal to `key`, with its value; none where the table holds
  // no such key in a whole text it keeps. Not for use on several threads.
  std::optional<Known> find(std::string_view key) {
    if (table_ == nullptr) return std::nullopt;
    const auto end = table_->end();
    if (at_ == end || at_->first != key) {
      const auto next = at_ == end ? end : std::next(at_);
      if (next != end && next->first == key) {
        at_ = next;
      } else {
        const auto found = table_->find(key);
        if (found == end) return std::nullopt;
        at_ = found;
      }
    }
    if (!table_->holds(at_->first)) return std::nullopt;
    return Known{at_->first, table_->holds(at_->second) ? at_->second : std::string_view()};
  }

  // The texts found last as long as `target` (a table or its builder): only
  // then may it take them.
  template <class Target>
  void lend_to(Target& target) const {
    if (table_ != nullptr) target.share_texts(*table_);
  }

 private:
  const Table* table_ = nullptr;
  Table::const_iterator at_;
};

template <class Value, class Predicate>
std::size_t erase_if(KeyTable<Value>& table, Predicate predicate) {
  return table.erase_if(predicate);
}

}  // namespace tolm::files
