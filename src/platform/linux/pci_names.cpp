/*
 * Looks up device names through libpci's name database by vendor and device id, and provides the
 * small sysfs file readers the hardware sources use. read_number parses the first line that
 * read_first_line returns. sysfs_device_name reads the vendor and device files with it, tries the
 * PCI name first and falls back to the name of the driver symlink.
 */
#include "platform/linux/pci_names.hpp"

extern "C" {
#include <pci/pci.h>
}

#include <charconv>
#include <fstream>
#include <memory>

namespace tolm::platform::linux_sources {

namespace fs = std::filesystem;

namespace {

// Has the shape of libpci's printf-style message callbacks; installed below so that lookups print
// nothing.
void ignore_message(char*, ...) {}

struct PciAccessDeleter {
  void operator()(pci_access* access) const { pci_cleanup(access); }
};

}  // namespace

std::string pci_device_name(std::uint16_t vendor, std::uint16_t device) {
  // Only the name database is used, so the access needs no pci_init (which
  // would probe the bus and exit the process on failure).
  std::unique_ptr<pci_access, PciAccessDeleter> access(pci_alloc());
  // If allocation fails, the result is an empty name.
  if (!access) return {};
  access->warning = ignore_message;
  access->debug = ignore_message;
  char buffer[256] = {};
  const char* name = pci_lookup_name(access.get(), buffer, sizeof buffer,
                                     PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, vendor, device);
  // A null lookup result becomes an empty string, and callers treat that as "no name".
  return name != nullptr ? std::string(name) : std::string();
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // Only an empty file gives nothing; a first line of "\n" gives "", and a last line without a
  // break is still returned.
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
  auto text = read_first_line(path);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // Only trailing blanks are trimmed, so " 5" fails to parse.
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
    digits.remove_suffix(1);
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Example: "0x10de" parses in base 16 to 4318; "12abc" fails because the parse stops early, and
  // a bare "0x" fails because no digits are left.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> sysfs_device_name(const fs::path& device_dir) {
  const auto vendor = read_number(device_dir / "vendor");
  const auto device = read_number(device_dir / "device");
  // Ids above 0xffff are not passed on, because the cast would truncate them.
  if (vendor && device && *vendor <= 0xffff && *device <= 0xffff) {
    std::string name =
        pci_device_name(static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*device));
    if (!name.empty()) return name;
  }
  std::error_code error;
  const fs::path driver = fs::read_symlink(device_dir / "driver", error);
  // The last part of the driver link's target is used as the name.
  if (!error && !driver.filename().empty()) return driver.filename().string();
  return std::nullopt;
}

}  // namespace tolm::platform::linux_sources
