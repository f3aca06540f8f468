/*
 * Exercises listing, opening and closing capture channels against a fake libpcap, so no real
 * interface is needed. The fixture fills the fake's global state with a device list; a test picks
 * a position in channel_.ifindex, opens, and compares the channel's fields with what the fake
 * recorded, such as the device, timeout, ring size and filter bytes. Positions count from 1 in the
 * filtered list of Ethernet devices, not in the raw device list. Openings expected to fail end the
 * process, so they run as death tests in a child.
 */
#include <gtest/gtest.h>
#include <pcap.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "console/console.h"
#include "support/fake_pcap.h"

namespace {

const std::vector<uint8_t> ETH0 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const std::vector<uint8_t> WLAN0 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// What a Linux host lists: loopback and pseudo-devices around two Ethernet
// devices.
std::vector<fake_pcap::device> host_devices() {
  std::vector<fake_pcap::device> devices(7);
  devices[0] = {"lo", {0, 0, 0, 0, 0, 0}, true, true};
  devices[1] = {"any", {}, false, true};
  devices[2] = {"eth0", ETH0, false, true};
  devices[3] = {"nflog", {}, false, false};  // an AF_PACKET entry of another type
  // Has a six-byte address like the Ethernet devices and differs from eth0 only in the last flag,
  // so an address alone must not get a device listed.
  devices[4] = {"bluetooth0", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}, false, false};
  // Sixth entry here but position 2 for a channel, because only eth0 before it qualifies.
  devices[5] = {"wlan0", WLAN0, false, true};
  devices[6] = {"usbmon1", {}, false, true};
  return devices;
}

// The 21 instructions as the device list's owner must install them, written
// out from the table: opcode, jt, jf, k.
std::vector<bpf_insn> expected_filter(uint16_t ethertype, const std::vector<uint8_t> &host) {
  // clang-format off
  return {
      {0x28, 0, 0, 12},       {0x15, 0, 18, ethertype}, {0x30, 0, 0, 0},  {0x15, 0, 10, host[0]},
      {0x30, 0, 0, 1},        {0x15, 0, 8, host[1]},    {0x30, 0, 0, 2},  {0x15, 0, 6, host[2]},
      {0x30, 0, 0, 3},        {0x15, 0, 4, host[3]},    {0x30, 0, 0, 4},  {0x15, 0, 2, host[4]},
      {0x30, 0, 0, 5},        {0x15, 4, 0, host[5]},    {0x20, 0, 0, 0},  {0x15, 0, 4, 0xFFFFFFFF},
      {0x28, 0, 0, 4},        {0x15, 0, 2, 0xFFFF},     {0x80, 0, 0, 0},  {0x16, 0, 0, 0},
      {0x06, 0, 0, 0},
  };
  // clang-format on
}

std::vector<bpf_insn> installed_filter() {
  // The fake records the program as raw bytes, so the size is divided by the 8 bytes of a
  // bpf_insn: 168 bytes give 21 instructions.
  std::vector<bpf_insn> program(fake_pcap::filter_installed.size() / sizeof(bpf_insn));
  std::memcpy(program.data(), fake_pcap::filter_installed.data(),
              program.size() * sizeof(bpf_insn));
  return program;
}

class ChannelOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    // The fake's state is global and outlives a test, so it is reset before the devices are filled
    // in.
    fake_pcap::reset();
    fake_pcap::devices = host_devices();
    program_name = "plc-upgrade";
    // Clearing the channel leaves name null, which lets TearDown free it even when a test never
    // opened anything.
    channel_ = {};
    channel_.timeout_ms = CHANNEL_TIMEOUT_MS;
  }
  void TearDown() override {
    // Also reached by tests that never opened the channel or have already closed it, so
    // channel_close has to accept both.
    channel_close(&channel_);
    // Closing keeps the label, so it is released separately here.
    std::free(channel_.name);
  }

  // Opens the interface at channel_.ifindex of the list as it stands now.
  int open_channel(uint16_t ethertype) {
    std::vector<capture_interface> interfaces;
    capture_interfaces(&interfaces);
    return channel_open_listed(&channel_, ethertype, interfaces);
  }

  channel channel_;
};

// GoogleTest runs suites whose names end in DeathTest before the others, which is why these tests
// need a suite name of their own.
class ChannelOpenDeathTest : public ChannelOpenTest {};

}  // namespace

// Must stay in the global namespace: comparing two vectors looks the operator up through
// bpf_insn's own namespace and would not find it in the unnamed one.
bool operator==(const bpf_insn &a, const bpf_insn &b) {
  return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
}

std::ostream &operator<<(std::ostream &out, const bpf_insn &i) {
  // jt and jf are unsigned chars and would print as characters without the int casts. A jump reads
  // as {0x15, 0, 18, 0x88e1}.
  return out << "{0x" << std::hex << i.code << ", " << std::dec << int(i.jt) << ", " << int(i.jf)
             << ", 0x" << std::hex << i.k << std::dec << "}";
}

TEST_F(ChannelOpenTest, ListsOnlyEthernetDevicesInTheLibrarysOrder) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  EXPECT_EQ("eth0", interfaces[0].name);
  EXPECT_EQ(ETH0, std::vector<uint8_t>(interfaces[0].address, interfaces[0].address + 6));
  EXPECT_EQ("wlan0", interfaces[1].name);
  EXPECT_EQ(WLAN0, std::vector<uint8_t>(interfaces[1].address, interfaces[1].address + 6));
  // A null list asks for the count alone.
  EXPECT_EQ(2, capture_interfaces(nullptr));
}

TEST_F(ChannelOpenTest, FindsADeviceByItsSystemNameInThatList) {
  std::vector<capture_interface> interfaces;
  ASSERT_EQ(2, capture_interfaces(&interfaces));
  EXPECT_EQ(1, capture_interface_index(interfaces, "eth0"));
  EXPECT_EQ(2, capture_interface_index(interfaces, "wlan0"));
  // The first three exist on the host but are filtered out; "eth" and "eth00" show that a name
  // must match whole, not as a prefix in either direction.
  for (const char *name : {"lo", "any", "nflog", "eth", "eth00", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-1, capture_interface_index(interfaces, name));
  }
  EXPECT_EQ(-1, capture_interface_index({}, "eth0"));
}

TEST_F(ChannelOpenDeathTest, RefusesAPositionWithNoInterface) {
  // With two interfaces listed, 0 lies below the first position and 3 is one past the last.
  for (int index : {0, -1, 3}) {
    SCOPED_TRACE(index);
    channel_.ifindex = index;
    EXPECT_EXIT(
        open_channel(HOMEPLUG_ETHERTYPE), testing::ExitedWithCode(1),
        "^plc-upgrade: Invalid argument: invalid interface: " + std::to_string(index) + "\n$");
  }
}

TEST_F(ChannelOpenTest, OpensTheInterfaceAtItsPositionWithItsFilter) {
  channel_.ifindex = 2;
  EXPECT_EQ(0, open_channel(HOMEPLUG_ETHERTYPE));
  EXPECT_STREQ("nic2", channel_.name);  // the label, not the device name
  EXPECT_EQ("wlan0", fake_pcap::opened_device);
  EXPECT_EQ(WLAN0, std::vector<uint8_t>(channel_.host, channel_.host + 6));
  EXPECT_NE(nullptr, channel_.handle);
  EXPECT_EQ(50, fake_pcap::read_timeout_ms);
  // Jumps count from the next instruction: a wrong ethertype at index 1 skips 18 and lands on
  // index 20, which rejects. A match on the last host byte at index 13 skips 4 to index 18, past
  // the broadcast check, and accepts the whole frame.
  EXPECT_EQ(expected_filter(0x88E1, WLAN0), installed_filter());

  // Reopening renews the label, the address and the filter.
  channel_close(&channel_);
  channel_.ifindex = 1;
  EXPECT_EQ(0, open_channel(0x1234));
  EXPECT_STREQ("nic1", channel_.name);
  EXPECT_EQ(ETH0, std::vector<uint8_t>(channel_.host, channel_.host + 6));
  EXPECT_EQ(expected_filter(0x1234, ETH0), installed_filter());
  // Two openings but one close so far; TeardDown closes the second handle.
  EXPECT_EQ(2, fake_pcap::open_count);
  EXPECT_EQ(1, fake_pcap::close_count);
}

// Frames are captured up to the frame buffer's 1514 bytes, in immediate mode,
// where libpcap gives each a 1584-byte ring slot (68 bytes of header and
// room, then the frame, rounded up to 16): the ring asked for holds 256 of
// them, no more.
TEST_F(ChannelOpenTest, AsksForARingOf256FullFrames) {
  channel_.ifindex = 1;
  open_channel(HOMEPLUG_ETHERTYPE);
  EXPECT_EQ(1514, fake_pcap::snapshot_length);
  EXPECT_TRUE(fake_pcap::immediate_mode);
  // 68 + 1514 is 1582, rounded up to 1584, so the ring comes to 405504 bytes.
  EXPECT_EQ(256 * 1584, fake_pcap::buffer_size);
}

TEST_F(ChannelOpenTest, InstallsTheStationsCheckBeforeTheFilterWhenGivenOne) {
  const uint8_t station[6] = {0x00, 0xB0, 0x52, 0x0A, 0xBC, 0xFF};
  const uint8_t any[6] = {};
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  channel_.ifindex = 2;
  EXPECT_EQ(0, channel_open_station(&channel_, HOMEPLUG_ETHERTYPE, interfaces, station));
  EXPECT_STREQ("nic2", channel_.name);
  EXPECT_EQ("wlan0", fake_pcap::opened_device);
  // Both mismatches must reach the final reject at index 24 of the 25 instructions: from index 1
  // that is 2 + 22, from index 3 it is 4 + 20.
  std::vector<bpf_insn> expected = {
      {0x20, 0, 0, 6},
      {0x15, 0, 22, 0x00B0520A},  // bytes 6-9 are the station's first four
      {0x28, 0, 0, 10},
      {0x15, 0, 20, 0xBCFF},  // 10-11 its last two; else the last: reject
  };
  // The usual filter follows unchanged, since its relative jumps still hold four places further
  // on.
  for (const bpf_insn &i : expected_filter(0x88E1, WLAN0)) expected.push_back(i);
  EXPECT_EQ(expected, installed_filter());

  // An all-zero station is any station: the filter of channel_open_listed.
  channel_close(&channel_);
  EXPECT_EQ(0, channel_open_station(&channel_, HOMEPLUG_ETHERTYPE, interfaces, any));
  EXPECT_EQ(expected_filter(0x88E1, WLAN0), installed_filter());
}

TEST_F(ChannelOpenTest, LabelsTheInterfaceWithItsSystemNameWhenAsked) {
  channel_.flags = CHANNEL_SYSTEM_NAME;
  channel_.ifindex = 2;
  EXPECT_EQ(0, open_channel(HOMEPLUG_ETHERTYPE));
  EXPECT_STREQ("wlan0", channel_.name);
  channel_close(&channel_);
  channel_.ifindex = 1;
  EXPECT_EQ(0, open_channel(HOMEPLUG_ETHERTYPE));
  EXPECT_STREQ("eth0", channel_.name);
  EXPECT_EQ(expected_filter(0x88E1, ETH0), installed_filter());
}

TEST_F(ChannelOpenTest, LabelsTheTwelfthInterfaceNic12) {
  // With the default devices gone, position n is the device named eth followed by n.
  fake_pcap::devices.clear();
  for (uint8_t i = 1; i <= 12; ++i)
    fake_pcap::devices.push_back({"eth" + std::to_string(i), {0x02, 0, 0, 0, 0, i}, false, true});
  channel_.ifindex = 12;
  open_channel(HOMEPLUG_ETHERTYPE);
  EXPECT_STREQ("nic12", channel_.name);
  EXPECT_EQ("eth12", fake_pcap::opened_device);
}

// The label the run's other lines use, and the name a person knows the
// interface by.
TEST_F(ChannelOpenDeathTest, NamesTheLabelAndTheSystemNameWhenOpeningFails) {
  const struct {
    bool *fault;
    uint32_t flags;
    // Has no leading anchor, so whatever is printed before this text is not checked. The
    // parentheses are escaped because the line is a regular expression.
    const char *line;
  } cases[] = {
      {&fake_pcap::fail_activate, 0, "Can't open interface: nic2 \\(wlan0\\)\n$"},
      {&fake_pcap::fail_immediate, 0, "Can't set pcap mintocopy: nic2 \\(wlan0\\)\n$"},
      {&fake_pcap::fail_setfilter, 0, "Can't store filter: nic2 \\(wlan0\\)\n$"},
      {&fake_pcap::fail_activate, CHANNEL_SYSTEM_NAME, "Can't open interface: wlan0\n$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The death test runs in a child that inherits these flags, while the parent keeps them set;
    // without clearing, the previous case's fault would carry over into this one.
    fake_pcap::fail_activate = fake_pcap::fail_immediate = fake_pcap::fail_setfilter = false;
    *c.fault = true;
    channel_.flags = c.flags;
    channel_.ifindex = 2;
    EXPECT_EXIT(open_channel(HOMEPLUG_ETHERTYPE), testing::ExitedWithCode(1), c.line);
  }
}

TEST(InterfaceLabelText, EscapesTheSystemName) {
  char label[] = "nic3";
  channel channel = {};
  channel.name = label;
  // The name holds a raw escape byte that would start a terminal control sequence; the label text
  // must show it as the four characters \x1B instead.
  capture_interface named = {"eth\x1b[2J", {}};
  char text[INTERFACE_LABEL_SIZE];
  EXPECT_STREQ("nic3 (eth\\x1B[2J)", interface_label_text(&channel, named, text, sizeof text));
}

TEST_F(ChannelOpenTest, ClosesTheHandle) {
  channel_.ifindex = 1;
  open_channel(HOMEPLUG_ETHERTYPE);
  EXPECT_EQ(0, channel_close(&channel_));
  EXPECT_EQ(1, fake_pcap::close_count);
  EXPECT_STREQ("nic1", channel_.name);  // kept until the next opening
}
