#pragma once
// Names of PCI devices from the system's id database (libpci), and the sysfs
// reads that lead to them; shared by the device and hardware sources.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolm::platform::linux_sources {

// "Vendor Device" as the id database names them, or the numeric form when the
// ids are unknown there.
std::string pci_device_name(std::uint16_t vendor, std::uint16_t device);

// The name of a sysfs device folder: its PCI name when it has PCI ids, else
// the name of its driver; absent when it has neither.
std::optional<std::string> sysfs_device_name(const std::filesystem::path& device_dir);

// The first line of a small sysfs or /proc file, without its line break.
std::optional<std::string> read_first_line(const std::filesystem::path& path);

// A number written in decimal or with a 0x prefix.
std::optional<std::uint64_t> read_number(const std::filesystem::path& path);

}  // namespace tolm::platform::linux_sources
