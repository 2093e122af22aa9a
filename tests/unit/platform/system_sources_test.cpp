// Smoke tests of this machine's device and hardware sources: they answer
// without failing and with sane values; exact values are machine-dependent.
#include <gtest/gtest.h>

#include "platform/device_sources.hpp"
#include "platform/hardware_sources.hpp"

namespace tolm::platform {
namespace {

TEST(SystemDeviceSource, AnswersEveryQueryWithSaneRows) {
  auto& source = system_device_source();
  EXPECT_GE(source.logical_processor_count(), 1u);
  // The connection is made before any of the row queries below.
  ASSERT_TRUE(source.connect());

  const auto processors = source.processors();
  ASSERT_TRUE(processors) << processors.error();
  ASSERT_FALSE(processors->empty());
  std::uint32_t logical = 0;
  // Rows with no logical-processor count add 0; the total across all rows must still reach at
  // least 1.
  for (const auto& row : *processors) logical += row.number_of_logical_processors.value_or(0);
  EXPECT_GE(logical, 1u);

  const auto os = source.operating_systems();
  ASSERT_TRUE(os) << os.error();
  // Exactly one operating-system row, and below exactly one computer-system row, carrying the
  // memory total.
  ASSERT_EQ(os->size(), 1u);
  EXPECT_TRUE(os->front().os_architecture.has_value());
  EXPECT_TRUE(os->front().version.has_value());

  const auto memory = source.computer_systems();
  ASSERT_TRUE(memory) << memory.error();
  ASSERT_EQ(memory->size(), 1u);
  EXPECT_GT(memory->front().total_physical_memory.value_or(0), 0u);

  const auto adapters = source.graphics_adapters();
  const auto controllers = source.video_controllers();
  ASSERT_TRUE(adapters) << adapters.error();
  ASSERT_TRUE(controllers) << controllers.error();
  // Each graphics adapter has a matching video-controller row, so the two lists have the same
  // length.
  EXPECT_EQ(adapters->size(), controllers->size());
}

TEST(SystemHardwareSource, AnswersWithoutFailing) {
  auto& source = system_hardware_source();
  // The machine id may be absent; when it is present, it has no embedded NUL.
  if (const auto guid = source.machine_guid()) {
    EXPECT_EQ(guid->find('\0'), std::string::npos);
  }
  (void)source.system_volume_serial();
  for (const auto& adapter : source.network_adapters()) {
    EXPECT_LE(adapter.physical_address.size(), 8u);
    EXPECT_FALSE(adapter.friendly_name.empty());
    // The loopback interface is left out of the adapter list.
    EXPECT_NE(adapter.friendly_name, "lo");  // no device behind it
  }
}

}  // namespace
}  // namespace tolm::platform
