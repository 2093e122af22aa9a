/*
 * Checks each step that builds the hardware id: turning bytes into lower-case hex, sorting network
 * adapters into physical and virtual ones, and choosing one adapter address. It then checks
 * reading a machine id and a volume serial, and digesting these values into the id.
 * FakeHardwareSource supplies the id, the serial and the adapter entries, and counts its reads.
 * physical_adapter builds an entry that passes every filter, so each case changes one field. The
 * expected digests are fixed strings, so any change in how the values are read or joined changes
 * them. HardwareIdCache must read the source once and answer every later caller from the stored
 * value.
 */
#include "launcher/hardware_id.hpp"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_hardware_sources.hpp"

namespace tolm::launcher {
namespace {

using test::FakeHardwareSource;
using test::physical_adapter;

TEST(HexLower, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_lower(""), "");
  // Each byte gives two digits with its leading zero kept, so the 4 bytes give 8 characters.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(IsVirtualAdapter, FindsTheMarkerWordsInAnyCase) {
  // The whole name is lower-cased before searching for marker words, so letter case and
  // neighbouring characters do not hide a marker. Both the hyphenated and the joined spellings
  // count, as do a hyphen and a space.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"Intel(R) Ethernet Connection I219-V", false},
      {"Realtek PCIe GbE Family Controller", false},
      {"VMware Virtual Ethernet Adapter for VMnet8", true},
      {"VirtualBox Host-Only Ethernet Adapter", true},
      {"vEthernet (Default Switch) HYPER-V", true},
      {"Hyperv adapter", true},
      {"Cisco AnyConnect VPN Virtual Miniport", true},
      {"TAP-Windows Adapter V9", true},
      {"tap windows adapter", true},
      {"NordLynx", true},
      {"WireGuard Tunnel", true},
      {"Microsoft Wi-Fi Direct Virtual Adapter #2", true},
      {"Bluetooth Device (Personal Area Network)", true},
      {"VBOX", true},
      {"ÀVPN", true},  // non-ASCII letters around a marker do not hide it
      // Full lower-casing: U+0130 becomes "i" and a combining dot, which no
      // longer spells the marker.
      {"V\xC4\xB0RTUAL", false},
      {"ＶＰＮ", false},  // full-width letters are other letters
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_virtual_adapter(name), expected) << name;
  }
}

TEST(KeepPhysicalAdapter, KeepsOnlyUpRealAdaptersWithSixByteAddresses) {
  const std::vector<unsigned char> mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  struct Case {
    const char* name;
    platform::AdapterEntry adapter;
    std::optional<std::string> expected;
  };
  // Each case starts from a fully physical adapter and changes one field, so any rejection comes
  // from that field alone.
  auto with = [&](auto change) {
    auto adapter = physical_adapter(mac);
    change(adapter);
    return adapter;
  };
  // Wireless adapters are kept, while loopback and tunnel types are not. A marker word in either
  // the description or the friendly name rejects the adapter, and the address must be exactly six
  // bytes and not all zero.
  const std::vector<Case> cases = {
      {"physical", physical_adapter(mac), "001a2b3c4d5e"},
      {"down", with([](auto& a) { a.oper_status = 2; }), std::nullopt},
      {"loopback", with([](auto& a) { a.if_type = platform::kIfTypeSoftwareLoopback; }),
       std::nullopt},
      {"tunnel", with([](auto& a) { a.if_type = platform::kIfTypeTunnel; }), std::nullopt},
      {"wireless", with([](auto& a) { a.if_type = platform::kIfTypeWireless; }), "001a2b3c4d5e"},
      {"virtual description", with([](auto& a) { a.description = "Hyper-V Virtual Ethernet"; }),
       std::nullopt},
      {"virtual friendly name", with([](auto& a) { a.friendly_name = "wireguard0"; }),
       std::nullopt},
      {"all-zero address", with([](auto& a) { a.physical_address.assign(6, 0); }), std::nullopt},
      {"five bytes", with([](auto& a) { a.physical_address.resize(5); }), std::nullopt},
      {"eight bytes", with([](auto& a) { a.physical_address.resize(8, 1); }), std::nullopt},
      {"no address", with([](auto& a) { a.physical_address.clear(); }), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_physical_adapter(c.adapter), c.expected) << c.name;
  }
}

TEST(ChooseAdapterMac, TakesTheSmallestAddressWhateverTheOrder) {
  const auto a = physical_adapter({0x10, 0, 0, 0, 0, 2});
  const auto b = physical_adapter({0x0f, 0xff, 0xff, 0xff, 0xff, 0xff});
  auto vpn = physical_adapter({0, 0, 0, 0, 0, 1}, "Contoso VPN Adapter");
  // Addresses are compared byte by byte from the first, so 0f... beats 10... even though its last
  // byte is larger. The VPN entry has the lowest address but is filtered out before comparing, and
  // when nothing is left the result is empty.
  EXPECT_EQ(choose_adapter_mac({a, b, vpn}), "0fffffffffff");
  EXPECT_EQ(choose_adapter_mac({vpn, b, a}), "0fffffffffff");
  EXPECT_EQ(choose_adapter_mac({vpn}), "");
  EXPECT_EQ(choose_adapter_mac({}), "");
}

TEST(ReadDeviceIds, TrimsTheMachineIdAndPadsTheSerial) {
  struct Case {
    const char* name;
    std::optional<std::string> guid;
    std::optional<std::uint32_t> serial;
    DeviceIds expected;
  };
  // The serial becomes eight zero-padded lower-case hex digits, so 0xABCD gives 0000abcd and 0
  // gives 00000000. An id of only blanks, including the ideographic space U+3000, trims to empty,
  // and unreadable values give empty strings.
  const std::vector<Case> cases = {
      {"plain", "guid-1", 0xABCD, {"guid-1", "0000abcd", "001a2b3c4d5e"}},
      {"blanks around", " \t\u3000guid-1\n ", 0xFFFFFFFF, {"guid-1", "ffffffff", "001a2b3c4d5e"}},
      {"blank id", "   ", 0, {"", "00000000", "001a2b3c4d5e"}},
      {"nothing readable", std::nullopt, std::nullopt, {"", "", "001a2b3c4d5e"}},
  };
  for (const auto& c : cases) {
    FakeHardwareSource source;
    source.guid = c.guid;
    source.serial = c.serial;
    source.adapters = {physical_adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})};
    const auto ids = read_device_ids(source);
    EXPECT_EQ(ids.machine_guid, c.expected.machine_guid) << c.name;
    EXPECT_EQ(ids.volume_serial, c.expected.volume_serial) << c.name;
    EXPECT_EQ(ids.adapter_mac, c.expected.adapter_mac) << c.name;
  }
}

TEST(ComputeHwid, DigestsTheThreeValuesJoinedByBars) {
  FakeHardwareSource source;
  source.guid = "guid-1";
  source.serial = 0xABCD;
  source.adapters = {physical_adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})};
  EXPECT_EQ(compute_hwid(source),
            "037ba0f20d7ca974edb3f018f1ed9345d8a7e0110ff641f766e5674d243946ea");

  // A source with nothing readable still yields a fixed digest rather than an error.
  FakeHardwareSource empty;
  EXPECT_EQ(compute_hwid(empty),
            "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866");
}

TEST(HardwareIdCache, ComputesOnceForConcurrentAndLaterCallers) {
  FakeHardwareSource source;
  source.guid = "guid-1";
  HardwareIdCache cache;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Eight threads race on the first call, and source.reads below shows that only one of them
    // read the source.
    threads.emplace_back([&, i] { ids[i] = cache.get(source); });
  }
  for (auto& t : threads) t.join();
  // The change has no effect because the cache answers from its stored value.
  source.guid = "changed";
  EXPECT_EQ(cache.get(source), ids[0]);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(source.reads, 1);
}

TEST(HardwareId, IsSixtyFourLowerCaseHexDigitsAndStable) {
  const std::string id = hardware_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // This is the real machine, so only the format and a repeat call are checked.
  EXPECT_EQ(hardware_id(), id);
}

}  // namespace
}  // namespace tolm::launcher
