#include "files/key_table.hpp"

#include <gtest/gtest.h>

#include <map>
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

}  // namespace
}  // namespace tolm::files
