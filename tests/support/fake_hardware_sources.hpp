#pragma once
// A hardware source with set values that counts how often it is read.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_sources.hpp"

namespace tolm::test {

class FakeHardwareSource final : public platform::HardwareSource {
 public:
  std::optional<std::string> guid;
  std::optional<std::uint32_t> serial;
  std::vector<platform::AdapterEntry> adapters;
  std::atomic<int> reads{0};

  std::optional<std::string> machine_guid() override {
    ++reads;
    return guid;
  }
  std::optional<std::uint32_t> system_volume_serial() override { return serial; }
  std::vector<platform::AdapterEntry> network_adapters() override { return adapters; }
};

// An up Ethernet adapter with a readable name and the given address.
platform::AdapterEntry physical_adapter(std::vector<unsigned char> address,
                                        std::string description = "Intel(R) Ethernet I219-V",
                                        std::string friendly_name = "eth0");

}  // namespace tolm::test
