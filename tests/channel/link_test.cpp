// The interface list over real links: veth pairs in a private network, as the
// capture library lists them among everything else on the machine.
#include <gtest/gtest.h>
#include <pcap.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "support/netns.h"

namespace {

// The tool's namespace holds lo and two veth interfaces, plc0 and plc1.
class InterfaceListTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns::enter_private_network(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(netns::create_far_network(&far_, &why)) << why;
    ASSERT_TRUE(netns::create_link(far_, "plc0", "dev0", 0, &why)) << why;
    ASSERT_TRUE(netns::create_link(far_, "plc1", "dev1", 0, &why)) << why;
    program_name = "plc-upgrade";
  }
  void TearDown() override { netns::close_far_network(&far_); }

  netns::far_network far_;
};

class InterfaceListDeathTest : public InterfaceListTest {};

// The two veth interfaces in the order the capture library lists them
// among everything else it finds (lo, any, nflog, ...).
std::vector<std::string> veth_interfaces_in_library_order() {
  std::vector<std::string> names;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_if_t *list = nullptr;
  if (pcap_findalldevs(&list, errbuf) != 0) return names;
  for (pcap_if_t *device = list; device; device = device->next) {
    std::string name = device->name;
    if (name == "plc0" || name == "plc1") names.push_back(name);
  }
  pcap_freealldevs(list);
  return names;
}

}  // namespace

TEST_F(InterfaceListTest, HoldsExactlyTheEthernetInterfacesInTheLibrarysOrder) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  std::vector<std::string> names;
  for (const capture_interface &interface : interfaces) names.push_back(interface.name);
  EXPECT_EQ(veth_interfaces_in_library_order(), names);

  for (int index = 1; index <= 2; ++index) {
    SCOPED_TRACE(index);
    const std::string &device = names[static_cast<size_t>(index) - 1];
    channel link = {};
    link.ifindex = index;
    link.timeout_ms = CHANNEL_TIMEOUT_MS;
    EXPECT_EQ(0, channel_open_listed(&link, HOMEPLUG_ETHERTYPE, interfaces));
    EXPECT_EQ("nic" + std::to_string(index), std::string(link.name));
    uint8_t address[6];
    ASSERT_TRUE(netns::interface_address(device, address));
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6),
              std::vector<uint8_t>(link.host, link.host + 6));
    channel_close(&link);
    std::free(link.name);
  }
}

TEST_F(InterfaceListDeathTest, RefusesAPositionWithNoInterface) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  for (int index : {0, 3}) {
    SCOPED_TRACE(index);
    channel link = {};
    link.ifindex = index;
    EXPECT_EXIT(
        channel_open_listed(&link, HOMEPLUG_ETHERTYPE, interfaces), testing::ExitedWithCode(1),
        "^plc-upgrade: Invalid argument: invalid interface: " + std::to_string(index) + "\n$");
  }
}
