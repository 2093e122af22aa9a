#pragma once
// Operations return a value or a Russian error text; no exceptions cross a
// module boundary.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tolm {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

// Inside a function that returns a Result: evaluates `expr`, a Result, into
// `var`, or returns its error at once. (`var` names the variable it declares,
// so it cannot stand in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TOLM_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var).error())
// NOLINTEND(bugprone-macro-parentheses)

// The same for a Result whose value is not needed (a Status, say).
#define TOLM_CHECK(expr)                                        \
  do {                                                          \
    if (auto tolm_checked_ = (expr); !tolm_checked_) {          \
      return std::unexpected(std::move(tolm_checked_).error()); \
    }                                                           \
  } while (false)

// The exact text by which every layer recognises a cancelled operation.
inline constexpr const char* kCancelledText = "Операция отменена";

inline bool is_cancelled_error(const std::string& error) { return error == kCancelledText; }

}  // namespace tolm
