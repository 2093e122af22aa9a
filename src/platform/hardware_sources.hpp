#pragma once
// The machine values behind the hardware id: the machine's own id, the serial
// of the system volume and the network adapters.
//
// Linux: /etc/machine-id, the file-system id of "/" folded to 32 bits, and
// the interfaces of getifaddrs that sit on a real device (/sys/class/net/*/device);
// bridges, veth pairs, tun/tap and other software interfaces are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolm::platform {

inline constexpr std::uint32_t kOperStatusUp = 1;
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// One network adapter as the system lists it. Names are UTF-8.
struct AdapterEntry {
  std::string description;
  std::string friendly_name;
  std::vector<unsigned char> physical_address;  // 0 to 8 bytes
  std::uint32_t oper_status = 0;                // kOperStatusUp when up
  std::uint32_t if_type = kIfTypeOther;
};

class HardwareSource {
 public:
  virtual ~HardwareSource() = default;
  // The machine id text as stored (cut at a NUL, not trimmed); absent when it
  // cannot be read.
  virtual std::optional<std::string> machine_guid() = 0;
  // Absent when the system volume cannot be queried or has no serial.
  virtual std::optional<std::uint32_t> system_volume_serial() = 0;
  // In the system's order; empty when the list cannot be had.
  virtual std::vector<AdapterEntry> network_adapters() = 0;
};

// This machine's values.
HardwareSource& system_hardware_source();

}  // namespace tolm::platform
