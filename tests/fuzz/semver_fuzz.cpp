// Semantic versions: a version that reads is written back as the same text,
// and precedence is a consistent order (two versions per input, split at the
// first line break).
#include "appconfig/semver.hpp"
#include "fuzz_support.hpp"

using namespace tolm;

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = fuzz::split_once(fuzz::as_text(data, size), '\n');
  const auto a = appconfig::parse_semver(first);
  const auto b = appconfig::parse_semver(second);
  for (const auto* version : {&a, &b}) {
    if (!*version) continue;
    const std::string text = (*version)->text();
    fuzz::require(text == (version == &a ? first : second), "a version is written as it was read",
                  fuzz::quoted(text));
    fuzz::require((**version <=> **version) == 0, "a version equals itself", text);
  }
  if (!a || !b) return 0;
  fuzz::require((*a <=> *b) == reversed(*b <=> *a), "precedence is antisymmetric",
                a->text() + " " + b->text());
  const bool same_precedence = a->major == b->major && a->minor == b->minor &&
                               a->patch == b->patch && a->pre_release == b->pre_release;
  fuzz::require(((*a <=> *b) == 0) == same_precedence,
                "versions are equal exactly when all but the build metadata is",
                a->text() + " " + b->text());
  return 0;
}
