/*
 * Builds the adapter entry that tests give a fake hardware source: the given address and names,
 * with the status set to up and the interface type set to Ethernet.
 */
#include "support/fake_hardware_sources.hpp"

namespace tolm::test {

platform::AdapterEntry physical_adapter(std::vector<unsigned char> address, std::string description,
                                        std::string friendly_name) {
  platform::AdapterEntry adapter;
  adapter.description = std::move(description);
  adapter.friendly_name = std::move(friendly_name);
  adapter.physical_address = std::move(address);
  adapter.oper_status = platform::kOperStatusUp;
  adapter.if_type = platform::kIfTypeEthernet;
  return adapter;
}

}  // namespace tolm::test
