// The interface list over real links: veth pairs in a private network, as the
// capture library lists them among everything else on the machine.
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    EXPECT_EQ(0, channel_open_listed(&link, HOMEPLUG_ETHERTYPE, interfaces).status);
    EXPECT_EQ("nic" + std::to_string(index), std::string(link.name));
    uint8_t address[6];
    ASSERT_TRUE(netns::interface_address(device, address));
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6),
              std::vector<uint8_t>(link.host, link.host + 6));
    channel_close(&link);
    std::free(link.name);
  }
}

TEST_F(InterfaceListTest, RefusesAPositionWithNoInterface) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  for (int index : {0, 3}) {
    SCOPED_TRACE(index);
    channel link = {};
    link.ifindex = index;
    fault f = channel_open_listed(&link, HOMEPLUG_ETHERTYPE, interfaces);
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(EINVAL, f.errnum);
    EXPECT_EQ("invalid interface: " + std::to_string(index), f.line);
    EXPECT_EQ(nullptr, link.handle);
  }
}

// Frames from three stations reach plc0; a capture opened for one of them
// reads that station's frames only, as a worker on one adapter must, and the
// capture of any station reads all three.
TEST_F(InterfaceListTest, ACaptureForOneStationReadsOnlyItsFrames) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  const int plc0 = capture_interface_index(interfaces, "plc0");
  ASSERT_NE(-1, plc0);
  const uint8_t stations[3][6] = {
      {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01},
      {0x00, 0xB0, 0x52, 0x00, 0x00, 0x02},
      {0x00, 0xB0, 0x52, 0x00, 0x01, 0x01},
  };
  for (const uint8_t *wanted : {stations[1], static_cast<const uint8_t *>(nullptr)}) {
    SCOPED_TRACE(wanted ? "one station" : "any station");
    channel link = {};
    link.ifindex = plc0;
    link.timeout_ms = CHANNEL_TIMEOUT_MS;
    ASSERT_EQ(0, channel_open_station(&link, HOMEPLUG_ETHERTYPE, interfaces, wanted).status);

    // Each station sends two frames to the host, the last byte numbering them.
    std::string why;
    bool sent = true;
    ASSERT_TRUE(netns::run_in_far_network(
        far_,
        [&] {
          uint8_t address[6];
          int fd = netns::open_packet_socket("dev0", ETH_P_ALL, address, &why);
          if (fd < 0) {
            sent = false;
            return;
          }
          for (int round = 0; round < 2; ++round) {
            for (int n = 0; n < 3; ++n) {
              uint8_t frame[60] = {};
              std::memcpy(frame, link.host, 6);
              std::memcpy(frame + 6, stations[n], 6);
              frame[12] = 0x88;
              frame[13] = 0xE1;
              frame[59] = static_cast<uint8_t>(round * 3 + n);
              if (send(fd, frame, sizeof frame, 0) != sizeof frame) sent = false;
            }
          }
          close(fd);
        },
        &why))
        << why;
    ASSERT_TRUE(sent) << why;

    std::vector<int> read;
    uint8_t buffer[FRAME_BUFFER_SIZE];
    int length;
    while ((length = channel_receive(&link, buffer, sizeof buffer)) > 0) read.push_back(buffer[59]);
    EXPECT_EQ(wanted ? std::vector<int>({1, 4}) : std::vector<int>({0, 1, 2, 3, 4, 5}), read);
    channel_close(&link);
    std::free(link.name);
  }
}
