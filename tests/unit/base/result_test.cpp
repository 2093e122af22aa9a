/*
 * Checks that a cancel made by cancelled() keeps its cancelled kind and its text while TOLM_TRY
 * and TOLM_CHECK pass it up, and that any failure made by fail() or std::unexpected never counts
 * as a cancel, even when its text equals the cancel's. The helpers push a Result through each
 * macro, or rebuild an error around it, so each test can compare kind and text after the error has
 * travelled.
 */
#include "base/result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tolm {
namespace {

// The tests show an error leaving through TOLM_TRY with its kind intact; a value of 41 would come
// back as 42.
Result<int> passed_on_by_try(Result<int> result) {
  TOLM_TRY(value, std::move(result));
  return *value + 1;
}

Status passed_on_by_check(Result<int> result) {
  TOLM_CHECK(std::move(result));
  return {};
}

// fail makes a new error from the formatted text, so the kind of the inner error is not carried
// over.
Status wrapped(const Result<int>& result) {
  if (!result) return fail("Шаг: {}", result.error());
  return {};
}

TEST(ErrorKind, ACancelIsToldByItsKindAndKeepsItOnItsWayUp) {
  const Result<int> cancel = cancelled();
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(cancel.error().is_cancelled());
  EXPECT_EQ(cancel.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(cancel.error(), "Операция отменена");

  const auto tried = passed_on_by_try(cancel);
  ASSERT_FALSE(tried);
  EXPECT_TRUE(tried.error().is_cancelled());
  const auto checked = passed_on_by_check(cancel);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is_cancelled());
  EXPECT_EQ(checked.error(), "Операция отменена");
}

TEST(ErrorKind, AFailureIsNeverACancelWhateverItsText) {
  struct Case {
    Result<int> result;
    std::string text;
  };
  const Case cases[] = {
      {fail("Нет места на диске"), "Нет места на диске"},
      // The cancel's text alone, as a server or a file might send it.
      {fail(std::string(kCancelledText)), "Операция отменена"},
      {fail("{}", kCancelledText), "Операция отменена"},
      {std::unexpected(std::string("текст")), "текст"},
  };
  // Kind comes from how an error was made, not from its text, so each of these stays a plain
  // failure after TOLM_CHECK too.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_FALSE(c.result.error().is_cancelled()) << c.text;
    EXPECT_EQ(c.result.error(), c.text);
    EXPECT_FALSE(passed_on_by_check(c.result).error().is_cancelled()) << c.text;
  }
  // A text built around a cancel is a failure of its own.
  const auto around = wrapped(cancelled());
  ASSERT_FALSE(around);
  EXPECT_FALSE(around.error().is_cancelled());
  EXPECT_EQ(around.error(), "Шаг: Операция отменена");
  EXPECT_EQ(fmt::format("{}", around.error()), "Шаг: Операция отменена");
}

}  // namespace
}  // namespace tolm
