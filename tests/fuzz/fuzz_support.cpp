#include "fuzz_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolm::fuzz {

namespace fs = std::filesystem;

namespace {

fs::path make_scratch_root() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "tolm-fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) property_failed("harness: mkdtemp", pattern);
  return pattern;
}

// Never destroyed: the exit handler that removes the folder still needs it.
const fs::path& scratch_root() {
  static const fs::path* const root = [] {
    const auto* made = new fs::path(make_scratch_root());
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_root(), ignored);
    });
    return made;
  }();
  return *root;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n==%d== property failed: %.*s\n", static_cast<int>(::getpid()),
               static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

const fs::path& fresh_scratch_folder() {
  const fs::path& root = scratch_root();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    fs::remove_all(entry.path(), error);
    if (error) property_failed("harness: clearing the scratch folder", error.message());
  }
  if (error) property_failed("harness: listing the scratch folder", error.message());
  return root;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) property_failed("harness: writing a file", path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) property_failed("harness: reading a file", path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool lies_below(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace tolm::fuzz
