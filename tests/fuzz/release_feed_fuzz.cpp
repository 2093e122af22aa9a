// The release feed: a feed that reads, written back, reads as the same feed,
// and its version text is the version it stands for.
#include "appconfig/semver.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "shell/updates/update_feed.hpp"

using namespace tolm;

namespace {

constexpr std::string_view kPlatform = "linux-x86_64";

// Build metadata is compared on its own, so two feeds that differ only there count as different,
// whatever the version comparison does with it.
bool same(const shell::ReleaseFeed& a, const shell::ReleaseFeed& b) {
  if (a.version != b.version || a.semver != b.semver || a.semver.build != b.semver.build ||
      a.build.has_value() != b.build.has_value()) {
    return false;
  }
  // With no build on either side the feeds match; otherwise both the url and the signature must
  // match.
  return !a.build || (a.build->url == b.build->url && a.build->signature == b.build->signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // kPlatform picks the build when reading and is also the only key written under "builds" below,
  // so the second read finds the build that was written.
  const auto feed = shell::parse_release_feed(fuzz::as_text(data, size), kPlatform);
  if (!feed) return 0;
  fuzz::require(feed->semver.text() == feed->version, "the version text is the version",
                fuzz::quoted(feed->version));

  base::Json document = base::Json::object();
  document["version"] = feed->version;
  if (feed->build) {
    base::Json build = base::Json::object();
    build["url"] = feed->build->url;
    // An empty signature is left out of the document, so the round trip holds only if the reader
    // gives an empty signature for a build that has none.
    if (!feed->build->signature.empty()) build["signature"] = feed->build->signature;
    document["builds"] = base::Json::object();
    document["builds"][std::string(kPlatform)] = std::move(build);
  }
  const std::string written = base::dump_json(document);
  const auto again = shell::parse_release_feed(written, kPlatform);
  fuzz::require(again.has_value(), "a written feed reads again",
                written + "\n" + (again ? "" : again.error()));
  fuzz::require(same(*feed, *again), "a written feed reads as the same feed", written);
  return 0;
}
