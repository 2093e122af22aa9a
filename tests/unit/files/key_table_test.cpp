#include "files/key_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::files {
namespace {

using Table = KeyTable<std::string_view>;
using Model = std::map<std::string, std::string, std::less<>>;

std::vector<std::pair<std::string, std::string>> entries_of(const Table& table) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(key, value);
  return entries;
}

std::vector<std::pair<std::string, std::string>> entries_of(const Model& model) {
  return {model.begin(), model.end()};
}

// Keys in order and out of it, erased, brought back and changed, against a
// map: past the overlay's limit, so that it is merged again and again.
TEST(KeyTable, AnswersAsAMapDoesThroughAnyMixOfChanges) {
  std::mt19937 random(7);
  for (const int spread : {50, 3000, 20000}) {
    Table table;
    Model model;
    std::vector<std::string_view> views;  // stay valid while the table lives
    std::vector<std::string> texts;
    for (int step = 0; step < 30000; ++step) {
      // Mostly ascending keys, as listings and `.gver` bring them.
      const int number = random() % 4 != 0 ? step : static_cast<int>(random() % spread);
      const std::string key = "k/" + std::to_string(100000 + number);
      const std::string value = "v" + std::to_string(random() % 1000);
      switch (random() % 5) {
        case 0:
        case 1: {
          const bool added = table.insert_or_assign(key, value);
          ASSERT_EQ(added, !model.contains(key)) << key;
          model.insert_or_assign(key, value);
          break;
        }
        case 2: {
          const bool added = table.try_emplace(key, value);
          ASSERT_EQ(added, model.try_emplace(key, value).second) << key;
          break;
        }
        case 3:
          ASSERT_EQ(table.erase(key), model.erase(key)) << key;
          break;
        default: {
          const auto found = table.find(key);
          const auto expected = model.find(key);
          ASSERT_EQ(found == table.end(), expected == model.end()) << key;
          if (found != table.end()) {
            ASSERT_EQ(found->second, expected->second);
            views.push_back(found->second);
            texts.push_back(expected->second);
            // A walk from a found entry goes on in key order.
            const auto after = std::next(expected);
            const auto found_after = std::next(found);
            ASSERT_EQ(found_after == table.end(), after == model.end());
            if (after != model.end()) {
              ASSERT_EQ(found_after->first, after->first);
            }
          }
        }
      }
      ASSERT_EQ(table.size(), model.size());
    }
    EXPECT_EQ(entries_of(table), entries_of(model));
    for (std::size_t i = 0; i < views.size(); ++i) ASSERT_EQ(views[i], texts[i]);
    const Table copy = table;
    EXPECT_EQ(copy, table);
    EXPECT_EQ(entries_of(copy), entries_of(model));
    Table moved = std::move(table);
    EXPECT_EQ(entries_of(moved), entries_of(model));
    EXPECT_TRUE(table.empty());  // NOLINT(bugprone-use-after-move): the moved from is empty
  }
}

TEST(KeyTable, BuiltFromAnyOrderItRefusesASharedKey) {
  Table::Builder built;
  for (const char* key : {"c", "a", "b"}) built.add(key, std::string(key) + "!");
  const auto table = std::move(built).finish();
  ASSERT_TRUE(table);
  EXPECT_EQ(entries_of(*table), (std::vector<std::pair<std::string, std::string>>{
                                    {"a", "a!"}, {"b", "b!"}, {"c", "c!"}}));

  Table::Builder shared;
  for (const char* key : {"b", "a", "b"}) shared.add(key, "x");
  EXPECT_FALSE(std::move(shared).finish());
}

// A table that takes texts another one keeps points into them rather than
// copying them, and they stay valid once the other is gone: the text whose
// key or value it does not hold, or holds apart, is copied.
TEST(KeyTable, TakesTheTextsAnotherKeepsAndOutlivesIt) {
  auto source = std::make_unique<Table>();
  const std::string_view lines = source->adopt("a=1\nb=2\nc=3\n");
  for (std::size_t at = 0; at < lines.size(); at += 4) {
    source->insert_or_assign(lines.substr(at, 1), lines.substr(at + 2, 1));
  }
  source->insert_or_assign("c", std::string("changed"));  // kept apart from the text

  Table taken;
  KnownTexts known(*source);
  known.lend_to(taken);
  // In order and out of it; a key it lacks.
  for (const std::string key : {"a", "b", "c", "a", "d"}) {
    const auto found = known.find(key);
    ASSERT_EQ(found.has_value(), key != "d") << key;
    if (!found) {
      taken.insert_or_assign(key, std::string("new"));
      continue;
    }
    EXPECT_EQ(found->key, key);
    EXPECT_EQ(found->key.data(), source->find(key)->first.data());
    EXPECT_EQ(found->value.empty(), key == "c") << key;
    taken.insert_or_assign(found->key, found->value.empty() ? "own" : found->value);
  }
  const char* const shared_key = taken.find("b")->first.data();
  EXPECT_EQ(shared_key, source->find("b")->first.data());
  EXPECT_TRUE(taken.holds(taken.find("b")->second));
  EXPECT_FALSE(taken.holds(taken.find("d")->first));

  source.reset();
  const Table copy = taken;
  EXPECT_EQ(copy.find("b")->first.data(), shared_key);
  EXPECT_EQ(entries_of(copy), (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "1"}, {"b", "2"}, {"c", "own"}, {"d", "new"}}));
}

}  // namespace
}  // namespace tolm::files
