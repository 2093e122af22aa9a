/*
 * Checks how collect_device_info turns the answers of a FakeDeviceSource into a device record, and
 * how device_info_to_json writes that record as JSON with a fixed key order. It also covers the
 * fallback values for each section and the WARN lines logged when a step fails. healthy_machine
 * gives a source where every query answers, and each case overwrites one field, often with
 * fail(...), which makes that query return an error. Each fixture test opens the log under its own
 * TempDir, so warn_lines reads only that test's lines. The last test reads the real machine and
 * only checks bounds.
 */
#include "launcher/device_info.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/fake_device_sources.hpp"
#include "support/temp_dir.hpp"

namespace tolm::launcher {
namespace {

using platform::GraphicsAdapterDesc;
using platform::OperatingSystemRow;
using platform::ProcessorRow;
using platform::VideoControllerRow;
using test::FakeDeviceSource;

// The WARN lines written since the log was opened, without their time.
std::vector<std::string> warn_lines(const test::TempDir& dir) {
  std::vector<std::string> lines;
  const std::string text = test::read_file(dir / "logs" / "launcher.log");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The kept text starts after the "[WARN] " marker, whose length is 7, so the time and level in
    // front of it are dropped.
    if (const auto at = line.find("[WARN] "); at != std::string::npos) {
      lines.push_back(line.substr(at + 7));
    }
    start = end + 1;
  }
  return lines;
}

// A machine where every source answers.
FakeDeviceSource healthy_machine() {
  FakeDeviceSource source;
  // The tests show that logicalCores is the larger of this count and the summed processor rows,
  // and that this count still applies when the processor query fails.
  source.system_count = 8;
  // The padding checks that the cpu name is trimmed on output.
  source.processor_rows = std::vector<ProcessorRow>{{"  Ryzen 7 5800X  ", 8, 16}};
  source.os_rows =
      std::vector<OperatingSystemRow>{{"Windows 11 Pro", "10.0.22631", "22631", "64-bit"}};
  source.computer_rows = std::vector<platform::ComputerSystemRow>{{34359738368ULL}};
  source.adapter_descs =
      std::vector<GraphicsAdapterDesc>{{"NVIDIA GeForce RTX 3070", 8589934592ULL, 0}};
  source.controller_rows =
      std::vector<VideoControllerRow>{{"NVIDIA GeForce RTX 3070", "31.0.15.3623", 4293918720U}};
  return source;
}

// This is the record when connect fails: logicalCores still shows healthy_machine's system_count
// of 8, and arch falls back to x86_64 while the other texts become Unknown.
const char* kFallback =
    R"({"cpu":{"name":"Unknown","physicalCores":0,"logicalCores":8},)"
    R"("os":{"name":"Unknown","version":"Unknown","build":"Unknown","arch":"x86_64"},)"
    R"("memory":{"totalBytes":0},"gpus":[]})";

class DeviceInfoTest : public ::testing::Test {
 protected:
  // Opening the log under this test's folder gives each test a fresh launcher.log for warn_lines
  // to read.
  void SetUp() override { base::init_log(dir_ / "logs"); }
  // Runs the whole path from collection through conversion to dumping, so key order and number
  // formatting are compared as text.
  std::string collect(FakeDeviceSource& source) {
    return base::dump_json(device_info_to_json(collect_device_info(source)));
  }
  test::TempDir dir_;
};

TEST_F(DeviceInfoTest, AHealthyMachineIsDescribedInTheFixedKeyOrder) {
  auto source = healthy_machine();
  EXPECT_EQ(
      collect(source),
      R"({"cpu":{"name":"Ryzen 7 5800X","physicalCores":8,"logicalCores":16},)"
      R"("os":{"name":"Windows 11 Pro","version":"10.0.22631","build":"22631","arch":"64-bit"},)"
      R"("memory":{"totalBytes":34359738368},)"
      R"("gpus":[{"name":"NVIDIA GeForce RTX 3070","driverVersion":"31.0.15.3623","memoryBytes":8589934592}]})");
  EXPECT_TRUE(warn_lines(dir_).empty());
  // connect comes first, then one query per section in the order the record's keys are written,
  // with the two graphics queries last.
  EXPECT_EQ(source.calls, (std::vector<std::string>{"connect", "processors", "operating_systems",
                                                    "computer_systems", "graphics_adapters",
                                                    "video_controllers"}));
}

TEST_F(DeviceInfoTest, ProcessorRowsAreSummedAndNamedByTheFirstNonBlankName) {
  struct Case {
    const char* name;
    std::uint32_t system_count;
    std::vector<ProcessorRow> rows;
    const char* cpu;
  };
  // In "blank names skipped", physical is 4+2+1 = 7 and logical is 8+2 = 10, since a missing count
  // adds nothing, and 10 beats a system count of 0. The name skips a null and a run of spaces with
  // a no-break space, then trims the tab and newline around the third name. In "sums saturate" the
  // physical sum stops at the largest 32-bit value instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"two sockets",
       32,
       {{"Xeon", 8, 16}, {"Xeon", 8, 16}},
       R"({"name":"Xeon","physicalCores":16,"logicalCores":32})"},
      {"system count larger",
       48,
       {{"Xeon", 8, 16}, {"Xeon", 8, 16}},
       R"({"name":"Xeon","physicalCores":16,"logicalCores":48})"},
      {"blank names skipped",
       0,
       {{std::nullopt, 4, 8}, {" \u00a0 ", 2, 2}, {"\tSecond\n", 1, std::nullopt}},
       R"({"name":"Second","physicalCores":7,"logicalCores":10})"},
      {"all blank",
       0,
       {{std::nullopt, 4, 8}, {"", std::nullopt, 4}},
       R"({"name":"Unknown","physicalCores":4,"logicalCores":12})"},
      {"no rows", 6, {}, R"({"name":"Unknown","physicalCores":0,"logicalCores":6})"},
      {"sums saturate",
       0,
       {{"Big", 4294967295U, 1}, {"Big", 1, 1}},
       R"({"name":"Big","physicalCores":4294967295,"logicalCores":2})"},
  };
  for (const auto& c : cases) {
    auto source = healthy_machine();
    // Only the processor inputs change, and every other source keeps its healthy answer.
    source.system_count = c.system_count;
    source.processor_rows = c.rows;
    const auto device = device_info_to_json(collect_device_info(source));
    EXPECT_EQ(base::dump_json(device["cpu"]), c.cpu) << c.name;
  }
}

TEST_F(DeviceInfoTest, OperatingSystemFieldsAreCopiedUntrimmedWithFallbacks) {
  struct Case {
    const char* name;
    std::vector<OperatingSystemRow> rows;
    const char* os;
  };
  // Unlike the cpu name, these fields are copied untrimmed. Only the first row is read, and each
  // missing field falls back on its own: arch to x86_64, the rest to Unknown.
  const std::vector<Case> cases = {
      {"null architecture",
       {{"Win", "10", "1", std::nullopt}},
       R"({"name":"Win","version":"10","build":"1","arch":"x86_64"})"},
      {"null caption",
       {{std::nullopt, "10", "1", "64-bit"}},
       R"({"name":"Unknown","version":"10","build":"1","arch":"64-bit"})"},
      {"untrimmed",
       {{" Debian ", " 6.1 ", "#1", "x86_64"}},
       R"({"name":" Debian ","version":" 6.1 ","build":"#1","arch":"x86_64"})"},
      {"only the first row",
       {{"A", "1", "1", "a"}, {"B", "2", "2", "b"}},
       R"({"name":"A","version":"1","build":"1","arch":"a"})"},
      {"no rows",
       {},
       R"({"name":"Unknown","version":"Unknown","build":"Unknown","arch":"x86_64"})"},
  };
  for (const auto& c : cases) {
    auto source = healthy_machine();
    source.os_rows = c.rows;
    const auto device = device_info_to_json(collect_device_info(source));
    EXPECT_EQ(base::dump_json(device["os"]), c.os) << c.name;
  }
}

TEST_F(DeviceInfoTest, AFailedConnectGivesExactlyTheFallbackRecordAndQueriesNothing) {
  auto source = healthy_machine();
  // A failed connect stops collection before any query runs, and the one WARN line is labelled
  // with the connect step.
  source.connect_result = fail("/proc: No such file or directory");
  EXPECT_EQ(collect(source), kFallback);
  EXPECT_EQ(source.calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(warn_lines(dir_),
            std::vector<std::string>{"device_info: connect: /proc: No such file or directory"});
}

TEST_F(DeviceInfoTest, AFailedQueryLeavesOnlyItsOwnFieldsAtTheFallbacks) {
  auto source = healthy_machine();
  source.processor_rows = fail("cpu gone");
  source.os_rows = fail("os gone");
  source.computer_rows = fail("memory gone");
  // Each failed query resets only its own section while the graphics sources still answer, and
  // each failure logs one WARN line labelled with its source, in query order.
  EXPECT_EQ(
      collect(source),
      R"({"cpu":{"name":"Unknown","physicalCores":0,"logicalCores":8},)"
      R"("os":{"name":"Unknown","version":"Unknown","build":"Unknown","arch":"x86_64"},)"
      R"("memory":{"totalBytes":0},)"
      R"("gpus":[{"name":"NVIDIA GeForce RTX 3070","driverVersion":"31.0.15.3623","memoryBytes":8589934592}]})");
  EXPECT_EQ(warn_lines(dir_), (std::vector<std::string>{
                                  "device_info: /proc/cpuinfo: cpu gone",
                                  "device_info: /etc/os-release: os gone",
                                  "device_info: /proc/meminfo: memory gone",
                              }));
}

TEST_F(DeviceInfoTest, GraphicsSourcesFailIndependently) {
  auto no_controllers = healthy_machine();
  // Adapters still answer here, yet the list is empty, so each entry comes from a controller row.
  no_controllers.controller_rows = fail("no rows");
  EXPECT_EQ(base::dump_json(device_info_to_json(collect_device_info(no_controllers))["gpus"]),
            "[]");

  auto no_adapters = healthy_machine();
  no_adapters.adapter_descs = fail("no factory");
  // Without adapters, each controller row becomes an entry from its own fields: a missing name or
  // driver version becomes Unknown, and a missing memory figure becomes 0.
  no_adapters.controller_rows = std::vector<VideoControllerRow>{
      {"NVIDIA GeForce RTX 3070", std::nullopt, 4293918720U}, {std::nullopt, "1.0", std::nullopt}};
  EXPECT_EQ(
      base::dump_json(device_info_to_json(collect_device_info(no_adapters))["gpus"]),
      R"([{"name":"NVIDIA GeForce RTX 3070","driverVersion":"Unknown","memoryBytes":4293918720},)"
      R"({"name":"Unknown","driverVersion":"1.0","memoryBytes":0}])");
  // Both collects write to the same log, so their warnings appear in the order the two collects
  // ran.
  EXPECT_EQ(warn_lines(dir_), (std::vector<std::string>{
                                  "device_info: /sys/class/drm + libpci: no rows",
                                  "device_info: /sys/class/drm (адаптеры): no factory",
                              }));
}

TEST_F(DeviceInfoTest, SoftwareAndNamelessAdaptersNeverSupplyMemory) {
  auto source = healthy_machine();
  // Each description is cut at its first NUL. The second adapter's name becomes empty, and the
  // third reads as the software adapter's name but without the software flag.
  source.adapter_descs = std::vector<GraphicsAdapterDesc>{
      {"Basic Render Driver", 1, platform::kAdapterFlagSoftware},
      {std::string("\0NVIDIA GeForce RTX 3070", 24), 2, 0},
      {std::string("Basic Render Driver\0garbage", 27), 3, 0},
  };
  // The software adapter's memory of 1 is never used, so the first controller takes 3 from the
  // third adapter in place of its own figure of 7.
  source.controller_rows = std::vector<VideoControllerRow>{
      {"Basic Render Driver", "1", 7U}, {"NVIDIA GeForce RTX 3070", "1", std::nullopt}};
  const auto gpus = device_info_to_json(collect_device_info(source))["gpus"];
  EXPECT_EQ(gpus[0]["memoryBytes"], 3);  // the description ends at its NUL
  EXPECT_EQ(gpus[1]["memoryBytes"], 0);  // only the nameless adapter had that name
}

TEST(FindAdapterMemory, ExactMatchesWinOverContainmentThenListOrder) {
  const std::vector<DxgiAdapter> adapters = {
      {"NVIDIA GeForce RTX 3070 Laptop GPU", 1},
      {"  nvidia geforce rtx 3070 ", 2},
      {"AMD Radeon", 3},
      {"AMD Radeon RX 6800", 4},
      {"Unknown", 5},
  };
  struct Case {
    std::string name;
    std::optional<std::uint64_t> memory;
  };
  // Names are compared trimmed and without regard to case. An exact match anywhere in the list
  // wins; otherwise the first adapter in list order whose name contains the key, or is contained
  // in it, wins. A blank or empty key finds nothing, even though every name contains the empty
  // string.
  const std::vector<Case> cases = {
      {"NVIDIA GeForce RTX 3070", 2},      // exact (case, blanks) beats the earlier containment
      {"\tNVIDIA GEFORCE RTX 3070\n", 2},  // the key is trimmed too
      {"GeForce RTX 3070 Laptop", 1},      // contained in an adapter name
      {"AMD Radeon RX 6800 XT", 3},        // contains an adapter name: first in list order
      {"Radeon", 3},
      {"Unknown", 5},  // looked up like any other name
      {"Intel UHD", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_adapter_memory(c.name, adapters), c.memory) << c.name;
  }
  // An empty adapter list gives no value, not 0.
  EXPECT_EQ(find_adapter_memory("AMD", {}), std::nullopt);
}

TEST(MapGpuRecord, FallsBackToAdapterRamThenZero) {
  const std::vector<DxgiAdapter> adapters = {{"Card A", 10}};
  // A matching adapter's memory replaces the row's own figure, so 10 replaces 7 even though the
  // names differ in case. Without a match the row's figure is kept, and with neither the result is
  // 0.
  EXPECT_EQ(map_gpu_record({"card a", "1", 7U}, adapters).memory_bytes, 10u);
  EXPECT_EQ(map_gpu_record({"Card B", "1", 4294967295U}, adapters).memory_bytes, 4294967295u);
  EXPECT_EQ(map_gpu_record({"Card B", std::nullopt, std::nullopt}, adapters).memory_bytes, 0u);
  const auto unnamed = map_gpu_record({std::nullopt, std::nullopt, std::nullopt}, adapters);
  EXPECT_EQ(unnamed.name, "Unknown");
  EXPECT_EQ(unnamed.driver_version, "Unknown");
}

// This test reads the real machine, so it checks only bounds that any machine should meet, not
// exact values.
TEST(CollectDeviceInfo, ThisMachineGivesSaneValues) {
  const auto info = collect_device_info();
  EXPECT_GE(info.cpu.logical_cores, 1u);
  EXPECT_FALSE(info.cpu.name.empty());
  EXPECT_FALSE(info.os.arch.empty());
  EXPECT_GT(info.memory.total_bytes, 0u);
  for (const auto& gpu : info.gpus) EXPECT_FALSE(gpu.name.empty());
}

}  // namespace
}  // namespace tolm::launcher
