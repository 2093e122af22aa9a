/*
 * Answers device queries on Linux from procfs, sysfs, os-release and uname. Processor rows come
 * from /proc/cpuinfo, split into per-processor blocks and grouped by package; memory comes from
 * /proc/meminfo. Both graphics queries call drm_cards afresh and turn the cards it gathers into
 * rows. A field that cannot be read is left empty. A query fails only when a file it depends on
 * cannot be read, or when the DRM folder exists but cannot be listed.
 */
#include "platform/device_sources.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "platform/linux/pci_names.hpp"

namespace tolm::platform {

namespace fs = std::filesystem;
using linux_sources::read_first_line;
using linux_sources::read_number;

namespace {

std::unexpected<std::string> read_failure(const fs::path& path, int code) {
  return fail("{}: {}", path.string(), base::system_error_text(code));
}

std::string_view trim(std::string_view text) {
  return base::trim_ascii(text);
}

std::optional<std::uint32_t> to_u32(std::string_view text) {
  text = trim(text);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be digits: card0 gives 0, card0-HDMI-A-1 stops at the dash and is
  // rejected, and an empty string is rejected too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// One "key : value" block of /proc/cpuinfo per logical processor.
using CpuBlock = std::map<std::string, std::string, std::less<>>;

std::vector<CpuBlock> parse_cpuinfo(std::string_view text) {
  std::vector<CpuBlock> blocks;
  CpuBlock current;
  std::size_t start = 0;
  // The <= lets a last line with no line feed be read. When the text does end in a line feed, the
  // final pass sees an empty line and flushes the last block.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // A blank line ends one processor's block, and a line without a colon is skipped.
    if (trim(line).empty()) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // emplace keeps the first value when a key repeats within a block.
      current.emplace(std::string(trim(line.substr(0, colon))),
                      std::string(trim(line.substr(colon + 1))));
    }
    start = end + 1;
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

std::optional<std::string> field(const CpuBlock& block, std::string_view key) {
  const auto it = block.find(key);
  // An empty value counts as absent, so callers fall back to their defaults.
  if (it == block.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// os-release values are shell words: quoted, with backslash escapes.
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  // Single-quoted values are taken literally. Double-quoted and bare values drop each backslash
  // and keep the character after it, so "Foo \"X\"" becomes Foo "X"; a lone trailing backslash is
  // kept.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    if (quote == '\'') return std::string(raw);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::optional<std::string> os_pretty_name() {
  // Only the first file that can be read is used. PRETTY_NAME returns at once; otherwise the
  // result is the last NAME seen, or none.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = base::read_file(path);
    if (!text) continue;
    std::optional<std::string> name;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("PRETTY_NAME=")) return os_release_value(line.substr(12));
      if (line.starts_with("NAME=")) name = os_release_value(line.substr(5));
    }
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return base::to_valid_utf8(text);
}

struct DrmCard {
  fs::path device_dir;
  std::optional<std::string> name;
  std::optional<std::string> driver_version;
  std::optional<std::uint64_t> vram;
  bool pci = false;
};

// cardN entries in number order, each device once; no DRM folder means no cards.
Result<std::vector<DrmCard>> drm_cards() {
  const fs::path root = "/sys/class/drm";
  std::vector<std::pair<unsigned, fs::path>> found;
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::vector<DrmCard>{};
    return fail("{}: {}", root.string(), base::system_error_text(error));
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("{}: {}", root.string(), base::system_error_text(error));
    const std::string name = it->path().filename().string();
    // A bare "card" with no number is skipped before parsing.
    if (!name.starts_with("card") || name.size() == 4) continue;
    const auto number = to_u32(std::string_view(name).substr(4));
    if (!number) continue;  // connectors such as card0-HDMI-A-1
    found.emplace_back(*number, it->path());
  }
  // Sorting on the parsed number puts card2 before card10, which name order would not.
  std::sort(found.begin(), found.end());
  std::vector<DrmCard> cards;
  std::set<fs::path> seen;
  for (const auto& [number, path] : found) {
    DrmCard card;
    card.device_dir = path / "device";
    const fs::path resolved = fs::canonical(card.device_dir, error);
    // Two card entries that resolve to the same device folder give one card, and a card whose
    // device folder cannot be resolved is dropped.
    if (error || !seen.insert(resolved).second) continue;
    card.name = linux_sources::sysfs_device_name(card.device_dir);
    if (card.name) card.name = base::to_valid_utf8(*card.name);
    // A readable numeric vendor file marks a PCI device; graphics_adapters uses this to flag
    // software adapters.
    card.pci = read_number(card.device_dir / "vendor").has_value();
    card.vram = read_number(card.device_dir / "mem_info_vram_total");
    const fs::path driver = fs::read_symlink(card.device_dir / "driver", error);
    if (!error) {
      // The last part of the driver link names the kernel module whose version file is read. A
      // driver without that file leaves the version empty.
      if (auto version = read_first_line(fs::path("/sys/module") / driver.filename() / "version")) {
        card.driver_version = non_empty(*version);
      }
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

class LinuxDeviceSource final : public DeviceSource {
 public:
  std::uint32_t logical_processor_count() override {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which is reported as 0.
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
  }

  Status connect() override {
    // Every query below but the adapters reads procfs.
    std::error_code error;
    // Only the presence of /proc/self is checked; if it is missing, the error names /proc with
    // ENOENT.
    if (!fs::exists("/proc/self", error)) return read_failure("/proc", ENOENT);
    return {};
  }

  Result<std::vector<ProcessorRow>> processors() override {
    TOLM_TRY(text, base::read_file("/proc/cpuinfo"));
    // One row per physical package, in the order the packages first appear.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const CpuBlock*>> packages;
    const auto blocks = parse_cpuinfo(*text);
    for (const auto& block : blocks) {
      if (!block.contains("processor")) continue;
      // Blocks without a physical id all go to package "0", so such a machine gives one row.
      const std::string id = field(block, "physical id").value_or("0");
      if (!packages.contains(id)) order.push_back(id);
      packages[id].push_back(&block);
    }
    std::vector<ProcessorRow> rows;
    for (const auto& id : order) {
      const auto& members = packages[id];
      const CpuBlock& first = *members.front();
      ProcessorRow row;
      row.name = field(first, "model name");
      if (row.name) row.name = base::to_valid_utf8(*row.name);
      // The cpu cores and siblings values of the first block stand for the whole package. Without
      // them, cores are the distinct core ids and logical processors the number of blocks: two
      // blocks that both have core id 0 give 1 core and 2 logical processors.
      if (auto cores = field(first, "cpu cores")) {
        row.number_of_cores = to_u32(*cores);
      } else {
        std::set<std::string> core_ids;
        for (const CpuBlock* block : members) {
          // A block with no core id counts as a core of its own, keyed by its processor number.
          core_ids.insert(field(*block, "core id").value_or(field(*block, "processor").value()));
        }
        row.number_of_cores = static_cast<std::uint32_t>(core_ids.size());
      }
      if (auto siblings = field(first, "siblings")) {
        row.number_of_logical_processors = to_u32(*siblings);
      } else {
        row.number_of_logical_processors = static_cast<std::uint32_t>(members.size());
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<std::vector<OperatingSystemRow>> operating_systems() override {
    OperatingSystemRow row;
    row.caption = os_pretty_name();
    if (row.caption) row.caption = non_empty(*row.caption);
    struct utsname names {};
    if (::uname(&names) == 0) {
      row.version = non_empty(names.release);
      row.build_number = non_empty(names.version);
      row.os_architecture = non_empty(names.machine);
    }
    return std::vector<OperatingSystemRow>{std::move(row)};
  }

  Result<std::vector<ComputerSystemRow>> computer_systems() override {
    TOLM_TRY(text, base::read_file("/proc/meminfo"));
    ComputerSystemRow row;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("MemTotal:")) continue;
      std::string_view rest = trim(std::string_view(line).substr(9));
      // "MemTotal: 16318504 kB" becomes 16318504 × 1024 = 16710148096 bytes. A value that does not
      // parse, or would overflow when multiplied, leaves the total unset.
      if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
      std::uint64_t kib = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
      if (error == std::errc() && end == rest.data() + rest.size() && kib <= UINT64_MAX / 1024) {
        row.total_physical_memory = kib * 1024;
      }
      // Only the first MemTotal line is read.
      break;
    }
    return std::vector<ComputerSystemRow>{row};
  }

  Result<std::vector<GraphicsAdapterDesc>> graphics_adapters() override {
    TOLM_TRY(cards, drm_cards());
    std::vector<GraphicsAdapterDesc> adapters;
    for (const auto& card : *cards) {
      // Firmware frame buffers and virtual displays have no PCI device and,
      // like a software renderer, no memory of their own to report.
      adapters.push_back(
          {card.name.value_or(""), card.vram.value_or(0), card.pci ? 0 : kAdapterFlagSoftware});
    }
    return adapters;
  }

  Result<std::vector<VideoControllerRow>> video_controllers() override {
    TOLM_TRY(cards, drm_cards());
    std::vector<VideoControllerRow> rows;
    for (const auto& card : *cards) {
      VideoControllerRow row;
      row.name = card.name;
      row.driver_version = card.driver_version;
      // A 32-bit field: memory beyond it is not reported here.
      if (card.vram && *card.vram <= UINT32_MAX) {
        // For example, 8 GiB is 8589934592 bytes, more than 4294967295, so adapter_ram stays
        // unset.
        row.adapter_ram = static_cast<std::uint32_t>(*card.vram);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

}  // namespace

DeviceSource& system_device_source() {
  // A single instance for the whole process, built on the first call.
  static LinuxDeviceSource source;
  return source;
}

}  // namespace tolm::platform
