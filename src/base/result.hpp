#pragma once
// Operations return a value or a Russian error text; no exceptions cross a
// module boundary. An error is its text, and it tells a cancel apart from a
// failure.
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tolm {

// Why an operation ended without its value.
enum class ErrorKind : std::uint8_t { failure, cancelled };

// The text the user reads for a cancelled operation.
inline constexpr const char* kCancelledText = "Операция отменена";

// The text the user reads (it is written, logged, shown and compared as
// that text), and its kind. A cancel is made only by cancelled() and passes
// unchanged through every Result on its way, so that whoever ends the
// operation asks is_cancelled(); a text built anew around an error is a
// failure again.
class Error : public std::string {
 public:
  using std::string::string;
  Error(std::string text) : std::string(std::move(text)) {}  // NOLINT(*-explicit-*): a failure
  Error(ErrorKind kind, std::string text) : std::string(std::move(text)), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == ErrorKind::cancelled; }

 private:
  ErrorKind kind_ = ErrorKind::failure;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

// Passing an error on through fail() would turn a cancel into a failure:
// TOLM_TRY, TOLM_CHECK or std::unexpected keep it.
template <class E>
  requires std::same_as<std::remove_cvref_t<E>, Error>
void fail(E&& error) = delete;

// The cancel of an operation, "Операция отменена".
inline std::unexpected<Error> cancelled() {
  return std::unexpected<Error>(std::in_place, ErrorKind::cancelled, kCancelledText);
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

}  // namespace tolm

// Formatted as its text.
template <>
struct fmt::formatter<tolm::Error> : fmt::formatter<std::string> {};
