#pragma once
// The notification document: the title and body of a notification put into
// the fixed XML form and read back from it as the notification shows them.
// Needs no display, so the fuzz tree builds it alone.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::shell {

// The notification document with the title and body escaped in place.
std::string toast_document(std::string_view title, std::string_view body);
// The texts a document carries, read back as the notification shows them.
// Fails "toast xml: {}" for a document that is not well-formed XML 1.0.
struct ToastText {
  std::string title;
  std::string body;
};
Result<ToastText> load_toast_document(std::string_view document);

}  // namespace tolm::shell
