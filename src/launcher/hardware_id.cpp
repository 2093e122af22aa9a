/*
 * Derives the hardware id from three values read through a platform::HardwareSource: the trimmed
 * machine GUID, the system volume serial as eight hex digits, and the smallest address among
 * adapters that pass the physical filter. compute_hwid joins them with "|" and hashes the text
 * with libsodium's SHA-256. HardwareIdCache runs that computation once per cache object, and
 * hardware_id keeps one static cache for the process. A value that cannot be read becomes empty
 * text, so the joined text still has both separators.
 */
#include "launcher/hardware_id.hpp"

#include <sodium.h>

#include <locale.h>
#include <algorithm>
#include <array>
#include <clocale>
#include <cwctype>

#include <fmt/format.h>

#include "base/secrets.hpp"
#include "base/utf8.hpp"

namespace tolm::launcher {

namespace {

// Entries are matched as substrings of the lower-cased name, so each must be lower-case; a size
// above the entry count would leave empty views, and find of an empty view matches every name.
constexpr std::array<std::string_view, 13> kVirtualWords = {
    "virtual",   "vmware",      "vbox",        "virtualbox", "hyper-v",   "hyperv",
    "vpn",       "tap-windows", "tap windows", "nordlynx",   "wireguard", "microsoft wi-fi direct",
    "bluetooth",
};

// Full Unicode lower-casing: the C.UTF-8 locale's mappings (independent of the
// process locale), plus U+0130, the one code point whose full lower case is
// two code points.
std::string to_lower_unicode(std::string_view text) {
  // Invalid bytes are repaired first, so the byte-wise scan below sees only well-formed sequences.
  std::string valid = base::to_valid_utf8(text);
  std::string expanded;
  expanded.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // compare against the two-byte sequence; on a match three bytes are written and the extra ++i
    // skips the second source byte.
    if (valid.compare(i, 2, "\xC4\xB0") == 0) {
      expanded += "i\xCC\x87";
      ++i;
    } else {
      expanded += valid[i];
    }
  }
  return base::to_lower_code_points(expanded);
}

std::string volume_serial_text(std::optional<std::uint32_t> serial) {
  // Zero-padded lower-case hex: serial 0x1A2B gives "00001a2b"; an absent serial gives empty text.
  return serial ? fmt::format("{:08x}", *serial) : std::string();
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The high nibble comes first: byte 0x3C yields '3' then 'c'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool is_virtual_adapter(std::string_view name) {
  if (name.empty()) return false;
  const std::string lowered = to_lower_unicode(name);
  return std::any_of(kVirtualWords.begin(), kVirtualWords.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

std::optional<std::string> keep_physical_adapter(const platform::AdapterEntry& adapter) {
  // An adapter is dropped at its first failing check: not up, loopback or tunnel type, a virtual
  // word in either name, an address not exactly 6 bytes long, or an all-zero address.
  if (adapter.oper_status != platform::kOperStatusUp) return std::nullopt;
  if (adapter.if_type == platform::kIfTypeSoftwareLoopback ||
      adapter.if_type == platform::kIfTypeTunnel) {
    return std::nullopt;
  }
  if (is_virtual_adapter(adapter.description)) return std::nullopt;
  if (is_virtual_adapter(adapter.friendly_name)) return std::nullopt;
  const auto& address = adapter.physical_address;
  if (address.size() != 6) return std::nullopt;
  if (std::all_of(address.begin(), address.end(), [](unsigned char b) { return b == 0; })) {
    return std::nullopt;
  }
  // Six bytes give 12 hex digits with no separators.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
}

std::string choose_adapter_mac(const std::vector<platform::AdapterEntry>& adapters) {
  std::vector<std::string> physical;
  for (const auto& adapter : adapters) {
    if (auto mac = keep_physical_adapter(adapter)) physical.push_back(std::move(*mac));
  }
  if (physical.empty()) return {};
  // All entries are 12 lower-case hex digits, so the smallest string is also the numerically
  // smallest address.
  return *std::min_element(physical.begin(), physical.end());
}

DeviceIds read_device_ids(platform::HardwareSource& source) {
  DeviceIds ids;
  if (auto guid = source.machine_guid()) ids.machine_guid = std::string(base::trim_unicode(*guid));
  ids.volume_serial = volume_serial_text(source.system_volume_serial());
  ids.adapter_mac = choose_adapter_mac(source.network_adapters());
  return ids;
}

std::string compute_hwid(platform::HardwareSource& source) {
  // Called before hashing so libsodium is initialized.
  base::ensure_sodium();
  const DeviceIds ids = read_device_ids(source);
  // Missing values keep their separators: a GUID "g" with no serial and no address gives "g||".
  const std::string text =
      fmt::format("{}|{}|{}", ids.machine_guid, ids.volume_serial, ids.adapter_mac);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HardwareIdCache::get(platform::HardwareSource& source) {
  // Only one caller runs compute_hwid. The source passed on later calls is ignored. If the
  // computation throws, the flag stays unset and the next caller tries again.
  std::call_once(once_, [&] { hwid_ = compute_hwid(source); });
  return hwid_;
}

std::string hardware_id() {
  // A function-local static: built on first use and shared by every caller in the process.
  static HardwareIdCache cache;
  return cache.get(platform::system_hardware_source());
}

}  // namespace tolm::launcher
