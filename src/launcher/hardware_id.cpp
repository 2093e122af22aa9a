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

constexpr std::array<std::string_view, 13> kVirtualWords = {
    "virtual",   "vmware",      "vbox",        "virtualbox", "hyper-v",   "hyperv",
    "vpn",       "tap-windows", "tap windows", "nordlynx",   "wireguard", "microsoft wi-fi direct",
    "bluetooth",
};

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    i += 1;
    return lead;
  }
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Full Unicode lower-casing: the C.UTF-8 locale's mappings (independent of the
// process locale), plus U+0130, the one code point whose full lower case is
// two code points.
std::string to_lower_unicode(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const std::string valid = base::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t cp = next_code_point(valid, i);
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (utf8 != static_cast<locale_t>(0)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string volume_serial_text(std::optional<std::uint32_t> serial) {
  return serial ? fmt::format("{:08x}", *serial) : std::string();
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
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
  return hex_lower(std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
}

std::string choose_adapter_mac(const std::vector<platform::AdapterEntry>& adapters) {
  std::vector<std::string> physical;
  for (const auto& adapter : adapters) {
    if (auto mac = keep_physical_adapter(adapter)) physical.push_back(std::move(*mac));
  }
  if (physical.empty()) return {};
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
  base::ensure_sodium();
  const DeviceIds ids = read_device_ids(source);
  const std::string text =
      fmt::format("{}|{}|{}", ids.machine_guid, ids.volume_serial, ids.adapter_mac);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string HardwareIdCache::get(platform::HardwareSource& source) {
  std::call_once(once_, [&] { hwid_ = compute_hwid(source); });
  return hwid_;
}

std::string hardware_id() {
  static HardwareIdCache cache;
  return cache.get(platform::system_hardware_source());
}

}  // namespace tolm::launcher
