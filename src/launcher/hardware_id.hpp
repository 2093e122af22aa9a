#pragma once
// The hardware id: SHA-256, in lower-case hex, of "{machine id}|{volume
// serial}|{adapter address}". Computed once per process; nothing here fails
// or logs, a value that cannot be read is an empty text.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware_sources.hpp"

namespace tolm::launcher {

struct DeviceIds {
  std::string machine_guid;
  std::string volume_serial;
  std::string adapter_mac;
};

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::string_view bytes);

// True when the name, fully lower-cased, contains one of the words that mark
// virtual, VPN, tunnel, Wi-Fi Direct or Bluetooth adapters.
bool is_virtual_adapter(std::string_view name);

// The adapter's 12-digit address when it counts as physical.
std::optional<std::string> keep_physical_adapter(const platform::AdapterEntry& adapter);

// The smallest physical address, whatever the system's order; empty when none.
std::string choose_adapter_mac(const std::vector<platform::AdapterEntry>& adapters);

DeviceIds read_device_ids(platform::HardwareSource& source);
std::string compute_hwid(platform::HardwareSource& source);

// Computes the id on its first call and answers the same text afterwards;
// concurrent first callers wait for the one computation.
class HardwareIdCache {
 public:
  std::string get(platform::HardwareSource& source);

 private:
  std::once_flag once_;
  std::string hwid_;
};

// The process's hardware id, from this machine's values.
std::string hardware_id();

}  // namespace tolm::launcher
