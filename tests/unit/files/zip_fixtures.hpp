#pragma once
// Small ZIP archives for the archive tests: through libzip's writer, or byte by
// byte for what a writer would refuse to produce (odd methods, raw names,
// extra fields, damaged structures).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolm::test {

// The password of the game's gui.rfs archives.
inline constexpr const char* kGuiPassword = "5e0a7c19d2b84f63a0e17c5b92d4f806a3c1e75b09d28f4a";

struct ZipFixtureEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::string> password;  // traditional encryption
};

// Fails the test on error.
void make_zip(const std::filesystem::path& path, const std::vector<ZipFixtureEntry>& entries,
              const std::string& comment = "");

// One entry written byte by byte: stored data, the given method and flags.
struct RawZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::string extra;    // both headers
  std::string comment;  // central header
  std::uint32_t external_attributes = 0;
  std::uint16_t internal_attributes = 0;
  std::optional<std::uint32_t> crc;  // the data's own when unset
  // The uncompressed size both headers state; the data's length when unset.
  std::optional<std::uint32_t> uncompressed_size;
};

// Raw deflate (no header), for entries of method 8 built byte by byte.
std::string raw_deflate(const std::string& data);

// Local headers with data, central directory, end record with `comment`.
std::string build_raw_zip(const std::vector<RawZipEntry>& entries, const std::string& comment = "");

std::uint32_t crc32_of(const std::string& data);

// Every entry of an archive read by libzip, names as libzip's strict reading
// gives them. With `check_consistency` libzip compares local and central headers.
struct ReadEntry {
  std::string name;
  std::string data;
  bool encrypted = false;
  std::uint16_t method = 0;
};
struct ReadArchive {
  std::vector<ReadEntry> entries;
  std::string comment;
};
// Empty optional and a test failure when libzip cannot read it all.
std::optional<ReadArchive> read_zip(const std::filesystem::path& path,
                                    const std::optional<std::string>& password = std::nullopt,
                                    bool check_consistency = true);

// Runs a command line through the shell; the exit status, or -1 when the
// program is missing.
int run_command(const std::string& command_line);
bool have_program(const std::string& name);

}  // namespace tolm::test
