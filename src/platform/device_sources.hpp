#pragma once
// What the machine says about its processor, operating system, memory and
// graphics adapters, as rows of fields that may each be absent.
//
// Linux: /proc/cpuinfo (one processor row per physical package), os-release and
// uname, /proc/meminfo, and /sys/class/drm/card* named through libpci.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::platform {

struct ProcessorRow {
  std::optional<std::string> name;
  std::optional<std::uint32_t> number_of_cores;
  std::optional<std::uint32_t> number_of_logical_processors;
};

struct OperatingSystemRow {
  std::optional<std::string> caption;
  std::optional<std::string> version;
  std::optional<std::string> build_number;
  std::optional<std::string> os_architecture;
};

struct ComputerSystemRow {
  std::optional<std::uint64_t> total_physical_memory;
};

struct VideoControllerRow {
  std::optional<std::string> name;
  std::optional<std::string> driver_version;
  std::optional<std::uint32_t> adapter_ram;
};

inline constexpr std::uint32_t kAdapterFlagSoftware = 2;

// One graphics adapter as the adapter list describes it; the description may
// hold a NUL and everything after it.
struct GraphicsAdapterDesc {
  std::string description;
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t flags = 0;
};

// Errors are display texts for the log.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // The system's count of logical processors; 0 when unknown.
  virtual std::uint32_t logical_processor_count() = 0;
  // Makes the queries below possible; a failure ends the collection.
  virtual Status connect() = 0;
  virtual Result<std::vector<ProcessorRow>> processors() = 0;
  virtual Result<std::vector<OperatingSystemRow>> operating_systems() = 0;
  virtual Result<std::vector<ComputerSystemRow>> computer_systems() = 0;
  // Fails when the adapter list itself cannot be had; adapters that cannot be
  // described are left out.
  virtual Result<std::vector<GraphicsAdapterDesc>> graphics_adapters() = 0;
  virtual Result<std::vector<VideoControllerRow>> video_controllers() = 0;
};

// This machine's source.
DeviceSource& system_device_source();

}  // namespace tolm::platform
