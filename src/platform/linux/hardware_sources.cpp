/*
 * Collects machine identity for the HardwareSource interface on Linux: a machine id read from one
 * of two files, a 32-bit value folded from the root file system's id, and the network adapters
 * that sit on a real device. The adapter listing walks the getifaddrs list and keeps only
 * link-layer entries whose interface has a sysfs device link. For each of those it reads the
 * operstate and type files under /sys/class/net and gets a device name from the shared
 * linux_sources helpers. One source object, built on first use, is handed out by
 * system_hardware_source.
 */
#include "platform/hardware_sources.hpp"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/utf8.hpp"
#include "platform/linux/pci_names.hpp"

namespace tolm::platform {

namespace fs = std::filesystem;
using linux_sources::read_first_line;
using linux_sources::read_number;

namespace {

// A stored id longer than this is not an id.
constexpr std::size_t kMachineIdLimit = 512;

// Absent when the file cannot be opened, a read fails, or the id is over the limit; otherwise the
// text up to the first NUL, made valid UTF-8.
std::optional<std::string> read_machine_id(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte past the limit is asked for, so a full read of 513 bytes shows that the file is too
  // long.
  text.resize(kMachineIdLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMachineIdLimit) return std::nullopt;
  // Text after a NUL byte is dropped, so "abc\0def" yields "abc".
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return base::to_valid_utf8(text);
}

// operstate texts share their meaning and order with the interface MIB.
std::uint32_t oper_status(const fs::path& net_dir) {
  static constexpr std::pair<const char*, std::uint32_t> kStates[] = {
      {"up", 1},      {"down", 2},       {"testing", 3},        {"unknown", 4},
      {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7},
  };
  const auto state = read_first_line(net_dir / "operstate");
  // A missing or unreadable operstate counts as "unknown" (4), the same answer as an unlisted
  // text.
  if (!state) return 4;
  for (const auto& [text, value] : kStates) {
    if (*state == text) return value;
  }
  return 4;
}

// Maps the kernel's ARPHRD number in the type file to this program's interface kinds; a missing or
// unparsable file gives kIfTypeOther.
std::uint32_t if_type(const fs::path& net_dir) {
  const auto type = read_number(net_dir / "type");
  if (!type) return kIfTypeOther;
  switch (*type) {
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
      return kIfTypeTunnel;
    case ARPHRD_ETHER: {
      std::error_code error;
      // An Ethernet-typed interface with a wireless or phy80211 entry is reported as wireless; an
      // error while checking counts as absent.
      if (fs::exists(net_dir / "wireless", error) || fs::exists(net_dir / "phy80211", error)) {
        return kIfTypeWireless;
      }
      return kIfTypeEthernet;
    }
    default:
      return kIfTypeOther;
  }
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

class LinuxHardwareSource final : public HardwareSource {
 public:
  std::optional<std::string> machine_guid() override {
    // The second file is tried only when the first gives no id.
    if (auto id = read_machine_id("/etc/machine-id")) return id;
    return read_machine_id("/var/lib/dbus/machine-id");
  }

  std::optional<std::uint32_t> system_volume_serial() override {
    struct statvfs info {};
    if (::statvfs("/", &info) != 0) return std::nullopt;
    // Example: fsid 0x0000000100000002 folds to 0x0000000100000003, and the cast keeps the low 32
    // bits, 3.
    const std::uint64_t fsid = info.f_fsid;
    // Both halves carry the volume's identity (ext4 folds its UUID into them).
    const auto serial = static_cast<std::uint32_t>(fsid ^ (fsid >> 32));
    // File systems without an id report 0.
    if (fsid == 0) return std::nullopt;
    return serial;
  }

  std::vector<AdapterEntry> network_adapters() override {
    std::vector<AdapterEntry> adapters;
    ifaddrs* raw = nullptr;
    // On failure the list is empty rather than an error.
    if (::getifaddrs(&raw) != 0) return adapters;
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
      // Only AF_PACKET entries are kept, because they carry the link-level address as a
      // sockaddr_ll.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
          entry->ifa_name == nullptr) {
        continue;
      }
      const std::string name = entry->ifa_name;
      const fs::path net_dir = fs::path("/sys/class/net") / name;
      const fs::path device_dir = net_dir / "device";
      std::error_code error;
      // Only interfaces on a real device; software ones have no device link.
      if (!fs::exists(device_dir, error)) continue;
      // The cast holds because the family was checked to be AF_PACKET above.
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // The reported address length is clamped to the sll_addr array, so the copy stays in bounds;
      // Ethernet gives 6 bytes.
      const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
      AdapterEntry adapter;
      // With neither PCI ids nor a driver link, the description is an empty string.
      adapter.description =
          base::to_valid_utf8(linux_sources::sysfs_device_name(device_dir).value_or(""));
      adapter.friendly_name = base::to_valid_utf8(name);
      adapter.physical_address.assign(link->sll_addr, link->sll_addr + length);
      adapter.oper_status = oper_status(net_dir);
      adapter.if_type = if_type(net_dir);
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }
};

}  // namespace

// A function-local static, built once on first call.
HardwareSource& system_hardware_source() {
  static LinuxHardwareSource source;
  return source;
}

}  // namespace tolm::platform
