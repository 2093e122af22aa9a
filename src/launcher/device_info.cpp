/*
 * Builds a DeviceInfo from a platform::DeviceSource and turns it into JSON. collect_device_info
 * first fills in fallback values, then asks the source in a fixed order: connect, processors,
 * operating systems, computer systems, graphics adapters, video controllers. A failed connect
 * returns the fallbacks at once. Each later failed query logs a warning and leaves only its own
 * fields at their fallbacks. The adapter list is read before the video controllers because
 * map_gpu_record looks up each controller's memory in it through find_adapter_memory, and uses the
 * controller row's own figure when no adapter matches.
 */
#include "launcher/device_info.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::launcher {

namespace {

// Sums saturate: a row set that overflows 32 bits is nonsense, not a reason
// to wrap to a small number.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  // Widening to 64 bits first means the addition itself cannot wrap; e.g. 4294967295 + 2 gives
  // 4294967297, which is then clamped to 4294967295.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// The usable adapters: software adapters and empty names are left out, a
// name ends at its first NUL.
std::vector<DxgiAdapter> usable_adapters(const std::vector<platform::GraphicsAdapterDesc>& descs) {
  std::vector<DxgiAdapter> adapters;
  for (const auto& desc : descs) {
    if ((desc.flags & platform::kAdapterFlagSoftware) != 0) continue;
    // When there is no NUL, find returns npos and substr(0, npos) keeps the whole text.
    std::string name = desc.description.substr(0, desc.description.find('\0'));
    if (name.empty()) continue;
    // Names go through to_valid_utf8 so later trimming and lower-casing work on valid text; the
    // memory figure is copied unchanged.
    adapters.push_back({base::to_valid_utf8(name), desc.dedicated_video_memory});
  }
  return adapters;
}

void apply_processors(const std::vector<platform::ProcessorRow>& rows, std::uint32_t system_count,
                      CpuInfo& cpu) {
  // With no rows the cpu keeps what the caller set: the fallback name, zero physical cores and the
  // system count.
  if (rows.empty()) return;
  // Reset to the fallback so that rows with no non-blank name end as Unknown; the first row whose
  // trimmed name is non-empty wins.
  cpu.name = default_unknown();
  for (const auto& row : rows) {
    if (!row.name) continue;
    const std::string_view trimmed = base::trim_unicode(*row.name);
    if (!trimmed.empty()) {
      cpu.name = std::string(trimmed);
      break;
    }
  }
  std::uint32_t physical = 0;
  std::uint32_t logical = 0;
  // Cores are summed over every row, and a missing count adds zero.
  for (const auto& row : rows) {
    physical = add_saturating(physical, row.number_of_cores.value_or(0));
    logical = add_saturating(logical, row.number_of_logical_processors.value_or(0));
  }
  cpu.physical_cores = physical;
  // The logical count never drops below the system's own count: rows reporting 4 logical
  // processors on a system count of 8 give 8.
  cpu.logical_cores = std::max(logical, system_count);
}

}  // namespace

std::string default_unknown() {
  return "Unknown";
}
std::string default_arch() {
  return "x86_64";
}

std::optional<std::uint64_t> find_adapter_memory(std::string_view name,
                                                 const std::vector<DxgiAdapter>& adapters) {
  // A blank name returns absent before any comparison, because an empty key would be contained in
  // every adapter name.
  const std::string key = base::ascii_lower(base::trim_unicode(name));
  if (key.empty()) return std::nullopt;
  // Two passes, so an exact match later in the list beats an earlier containment match.
  for (const auto& adapter : adapters) {
    if (base::ascii_lower(base::trim_unicode(adapter.name)) == key)
      return adapter.dedicated_video_memory;
  }
  for (const auto& adapter : adapters) {
    const std::string lowered = base::ascii_lower(base::trim_unicode(adapter.name));
    // Containment is tested both ways: key "gpu 100" matches adapter "vendor gpu 100", and key
    // "vendor gpu 100" matches adapter "gpu 100".
    if (lowered.find(key) != std::string::npos || key.find(lowered) != std::string::npos) {
      return adapter.dedicated_video_memory;
    }
  }
  return std::nullopt;
}

GpuInfo map_gpu_record(const platform::VideoControllerRow& row,
                       const std::vector<DxgiAdapter>& adapters) {
  GpuInfo gpu;
  // A row with no name is looked up below as "Unknown".
  gpu.name = row.name.value_or(default_unknown());
  gpu.driver_version = row.driver_version.value_or(default_unknown());
  if (auto memory = find_adapter_memory(gpu.name, adapters)) {
    gpu.memory_bytes = *memory;
  } else {
    // The row's own adapter_ram is used only when no adapter matched, and 0 when that is missing
    // too.
    gpu.memory_bytes = row.adapter_ram.value_or(0);
  }
  return gpu;
}

DeviceInfo collect_device_info(platform::DeviceSource& source) {
  const std::uint32_t system_count = source.logical_processor_count();
  DeviceInfo info;
  // The logical count comes from the system before connecting, so it survives even when nothing
  // else can be read.
  info.cpu = {default_unknown(), 0, system_count};
  info.os = {default_unknown(), default_unknown(), default_unknown(), default_arch()};
  // Without a connection none of the queries are attempted.
  if (auto connected = source.connect(); !connected) {
    base::log_warn("device_info: connect: {}", connected.error());
    return info;
  }

  if (auto rows = source.processors(); !rows) {
    base::log_warn("device_info: /proc/cpuinfo: {}", rows.error());
  } else {
    apply_processors(*rows, system_count, info.cpu);
  }

  if (auto rows = source.operating_systems(); !rows) {
    base::log_warn("device_info: /etc/os-release: {}", rows.error());
  } else if (!rows->empty()) {
    // Only the first operating-system row is used; an empty list keeps the fallbacks without a
    // warning.
    const auto& row = rows->front();
    info.os.name = row.caption.value_or(default_unknown());
    info.os.version = row.version.value_or(default_unknown());
    info.os.build = row.build_number.value_or(default_unknown());
    info.os.arch = row.os_architecture.value_or(default_arch());
  }

  if (auto rows = source.computer_systems(); !rows) {
    base::log_warn("device_info: /proc/meminfo: {}", rows.error());
  } else if (!rows->empty()) {
    // A missing total becomes 0.
    info.memory.total_bytes = rows->front().total_physical_memory.value_or(0);
  }

  // Stays empty when the adapter query fails, so every controller then takes its memory from its
  // own row.
  std::vector<DxgiAdapter> adapters;
  if (auto descs = source.graphics_adapters(); !descs) {
    base::log_warn("device_info: /sys/class/drm (адаптеры): {}", descs.error());
  } else {
    adapters = usable_adapters(*descs);
  }

  if (auto rows = source.video_controllers(); !rows) {
    base::log_warn("device_info: /sys/class/drm + libpci: {}", rows.error());
  } else {
    // One GpuInfo per controller row, in the source's order; a failed query leaves gpus empty.
    for (const auto& row : *rows) info.gpus.push_back(map_gpu_record(row, adapters));
  }
  return info;
}

DeviceInfo collect_device_info() {
  return collect_device_info(platform::system_device_source());
}

base::Json device_info_to_json(const DeviceInfo& info) {
  // The JSON names are camelCase, unlike the struct members; renaming one changes the envelope's
  // shape.
  base::Json cpu = base::Json::object();
  cpu["name"] = info.cpu.name;
  cpu["physicalCores"] = info.cpu.physical_cores;
  cpu["logicalCores"] = info.cpu.logical_cores;
  base::Json os = base::Json::object();
  os["name"] = info.os.name;
  os["version"] = info.os.version;
  os["build"] = info.os.build;
  os["arch"] = info.os.arch;
  base::Json memory = base::Json::object();
  memory["totalBytes"] = info.memory.total_bytes;
  base::Json gpus = base::Json::array();
  for (const auto& gpu : info.gpus) {
    base::Json entry = base::Json::object();
    entry["name"] = gpu.name;
    entry["driverVersion"] = gpu.driver_version;
    entry["memoryBytes"] = gpu.memory_bytes;
    gpus.push_back(std::move(entry));
  }
  base::Json device = base::Json::object();
  device["cpu"] = std::move(cpu);
  device["os"] = std::move(os);
  device["memory"] = std::move(memory);
  device["gpus"] = std::move(gpus);
  return device;
}

}  // namespace tolm::launcher
