/*
 * Stands in for the platform's device source. Each query appends its name to `calls` and returns
 * whatever the test stored in the matching field, so a test can script results and failures and
 * then check which queries ran and in what order.
 */
#pragma once
// A device source whose rows and failures are set by the test; it records
// which queries ran.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/device_sources.hpp"

namespace tolm::test {

class FakeDeviceSource final : public platform::DeviceSource {
 public:
  std::uint32_t system_count = 0;
  Status connect_result;
  Result<std::vector<platform::ProcessorRow>> processor_rows;
  Result<std::vector<platform::OperatingSystemRow>> os_rows;
  Result<std::vector<platform::ComputerSystemRow>> computer_rows;
  Result<std::vector<platform::GraphicsAdapterDesc>> adapter_descs;
  Result<std::vector<platform::VideoControllerRow>> controller_rows;
  // Names of the queries in the order they ran.
  std::vector<std::string> calls;

  // Returns the stored count without recording anything, so `calls` never lists it.
  std::uint32_t logical_processor_count() override { return system_count; }
  // The call is recorded before the stored result is returned, so a failing result still shows in
  // `calls` that the query was tried.
  Status connect() override {
    calls.emplace_back("connect");
    return connect_result;
  }
  Result<std::vector<platform::ProcessorRow>> processors() override {
    calls.emplace_back("processors");
    return processor_rows;
  }
  Result<std::vector<platform::OperatingSystemRow>> operating_systems() override {
    calls.emplace_back("operating_systems");
    return os_rows;
  }
  Result<std::vector<platform::ComputerSystemRow>> computer_systems() override {
    calls.emplace_back("computer_systems");
    return computer_rows;
  }
  Result<std::vector<platform::GraphicsAdapterDesc>> graphics_adapters() override {
    calls.emplace_back("graphics_adapters");
    return adapter_descs;
  }
  Result<std::vector<platform::VideoControllerRow>> video_controllers() override {
    calls.emplace_back("video_controllers");
    return controller_rows;
  }
};

}  // namespace tolm::test
