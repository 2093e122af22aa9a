#pragma once
// A description of the machine for the launch envelope: processor, operating
// system, memory and graphics adapters. Best effort and never fails: a source
// that cannot be read is one WARN line and leaves its fields at the fallbacks.
// Nothing is cached; every call asks the source again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/device_sources.hpp"

namespace tolm::launcher {

struct CpuInfo {
  std::string name;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
};

struct OsInfo {
  std::string name;
  std::string version;
  std::string build;
  std::string arch;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
};

struct GpuInfo {
  std::string name;
  std::string driver_version;
  std::uint64_t memory_bytes = 0;
};

struct DeviceInfo {
  CpuInfo cpu;
  OsInfo os;
  MemoryInfo memory;
  std::vector<GpuInfo> gpus;
};

// One usable hardware adapter of the adapter list.
struct DxgiAdapter {
  std::string name;
  std::uint64_t dedicated_video_memory = 0;
};

std::string default_unknown();  // "Unknown"
std::string default_arch();     // "x86_64"

// The adapter memory for a controller name: an exact match (trimmed, ASCII
// case ignored) anywhere in the list wins, else the first containment match
// either way; absent when none.
std::optional<std::uint64_t> find_adapter_memory(std::string_view name,
                                                 const std::vector<DxgiAdapter>& adapters);

GpuInfo map_gpu_record(const platform::VideoControllerRow& row,
                       const std::vector<DxgiAdapter>& adapters);

DeviceInfo collect_device_info(platform::DeviceSource& source);
// From this machine's source.
DeviceInfo collect_device_info();

// The objects of the envelope's "device" field, keys in their fixed order.
base::Json device_info_to_json(const DeviceInfo& info);

}  // namespace tolm::launcher
