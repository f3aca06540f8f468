/*
 * Runs upgrade_all_interfaces over simulated interfaces and devices and checks which interfaces
 * are opened, in what order devices are handled, what is written to the error stream and what ends
 * up in tally_. A test first sets up links, devices and context_, then runs the sweep, then
 * compares the lines, the tally and the fake_pcap counters. Those counters and tally_ keep adding
 * up within a test, so tests that loop over cases reset what they compare. Faults that end the run
 * are checked through EXPECT_EXIT, where what the sweep did is read back from record.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "sim_network.h"

namespace {

using namespace sim_network;

// Gives the whole line with its newline, so that expected output for several devices is built by
// joining calls in the order the sweep should reach them.
std::string up_to_date(const std::string &interface, uint8_t device) {
  return interface + " " + address_text(address_of(device)) + " Firmware is up-to-date\n";
}

class Sweep : public SimNetworkTest {};

TEST_F(Sweep, NumbersTheInterfacesFromOneInListOrder) {
  // Stands between eth0 and eth1 in the list: if it were counted, eth1 would come out as nic3
  // instead of nic2.
  fake_pcap::devices.push_back({"lo", {0, 0, 0, 0, 0, 0}, true});  // not counted
  add_interface("eth1");
  add_device(current_device(0x01), "eth0");
  add_device(current_device(0x02), "eth1");
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ(up_to_date("nic1", 0x01) + up_to_date("nic2", 0x02), lines);
  EXPECT_EQ(2, tally_.current);
  EXPECT_EQ(0, tally_.upgraded);
  EXPECT_EQ(2, fake_pcap::open_count);
  EXPECT_EQ(2, fake_pcap::close_count);
  // One walk over the capture sources names and addresses both interfaces.
  EXPECT_EQ(1, fake_pcap::scan_count);
}

TEST_F(Sweep, ChecksTheDeviceThatAnsweredLastFirst) {
  for (uint8_t device : {0x0A, 0x0B, 0x0C}) add_device(current_device(device));
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ(up_to_date("nic1", 0x0C) + up_to_date("nic1", 0x0B) + up_to_date("nic1", 0x0A), lines);
  EXPECT_EQ(3, tally_.current);
}

// An adapter is counted, and worked on, once however often it answers.
TEST_F(Sweep, ChecksADeviceThatAnsweredTwiceOnce) {
  // A repeated answer taken as a new device would give a third line and a count of 3.
  add_device(current_device(0x0A)).answer_discovery_twice = true;
  add_device(current_device(0x0B));
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ(up_to_date("nic1", 0x0B) + up_to_date("nic1", 0x0A), lines);
  EXPECT_EQ(2, tally_.current);
}

TEST_F(Sweep, AnInterfaceWithoutDevicesIsOpenedAskedOnceAndClosed) {
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(1, fake_pcap::open_count);
  EXPECT_EQ(1, fake_pcap::close_count);
  // An assertion that stops the test, because the next line reads sent[0].
  ASSERT_EQ(1u, fake_pcap::sent.size());
  EXPECT_EQ(DEVICE_VERSION_REQ, get_le16(fake_pcap::sent[0].data(), MMTYPE_OFFSET));
  EXPECT_EQ(0, tally_.current + tally_.upgraded);
}

TEST_F(Sweep, AnInterfaceListThatCannotBeFetchedEndsTheSweepQuietly) {
  // A device that would answer is present, so the silence below comes from the failed list and not
  // from an empty network.
  add_device(current_device(0x01));
  fake_pcap::fail_findalldevs = true;
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(0, fake_pcap::open_count);
  EXPECT_TRUE(fake_pcap::sent.empty());
}

// -i: only the interfaces named, each keeping the number it has in the whole
// list; a name that is not there leaves every interface alone.
TEST_F(Sweep, WalksOnlyTheInterfacesNamed) {
  add_interface("eth1");
  add_interface("eth2");
  add_device(current_device(0x01), "eth0");
  add_device(current_device(0x02), "eth1");
  add_device(current_device(0x03), "eth2");
  // Lines follow list order, not the order of the names: {"eth2", "eth0"} still gives nic1 before
  // nic3. A repeated name is walked once, and one unknown name beside a good one, as in {"eth0",
  // "eth9"}, stops the walk before anything is opened.
  const struct {
    std::vector<std::string> names;
    std::string lines;
    // One number serves for the return value, the opens and the current count, because each of the
    // three interfaces has exactly one up-to-date device.
    int walked;
  } cases[] = {
      {{}, up_to_date("nic1", 0x01) + up_to_date("nic2", 0x02) + up_to_date("nic3", 0x03), 3},
      {{"eth1"}, up_to_date("nic2", 0x02), 1},
      {{"eth2", "eth0"}, up_to_date("nic1", 0x01) + up_to_date("nic3", 0x03), 2},
      {{"eth1", "eth1"}, up_to_date("nic2", 0x02), 1},
      {{"eth9"}, "", 0},
      {{"eth0", "eth9"}, "", 0},
      {{"lo"}, "", 0},
  };
  fake_pcap::devices.push_back({"lo", {0, 0, 0, 0, 0, 0}, true});  // no Ethernet interface
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    fake_pcap::open_count = 0;
    fake_pcap::sent.clear();
    tally_ = {};
    // Starts at a value no case expects, so a result that was never assigned can't pass for 0.
    int walked = -1;
    std::string lines =
        error_lines([&] { walked = upgrade_all_interfaces(&context_, &tally_, c.names); });
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(c.walked, walked);
    EXPECT_EQ(c.walked, fake_pcap::open_count);
    EXPECT_EQ(c.walked, tally_.current);
    if (c.walked == 0) {
      EXPECT_TRUE(fake_pcap::sent.empty());
    }
  }
}

// The frame dumps name no interface: a verbose run first says which system
// interface each number is.
TEST_F(Sweep, AVerboseRunFirstNamesEachInterfaceItWalks) {
  add_interface("eth\t1");  // a name is shown escaped
  add_interface("eth2");
  add_device(current_device(0x03), "eth2");
  context_.flags |= PLC_VERBOSE;
  std::string lines = error_lines([&] {
    testing::internal::CaptureStdout();  // the frame dumps
    // The names are given in reverse and with the raw tab; the output has list order and the tab
    // as \x09. Both naming lines come before the first device line, and the unnamed eth0 still
    // uses up nic1.
    upgrade_all_interfaces(&context_, &tally_, {"eth2", "eth\t1"});
    testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ("Interface nic2 is eth\\x091\nInterface nic3 is eth2\n" + up_to_date("nic3", 0x03),
            lines);
}

class CheckDevice : public SimNetworkTest {};

TEST_F(CheckDevice, CountsABuildOf4235OrMoreUnsignedAsCurrent) {
  const struct {
    // 0x80000000 would be negative as a signed number and so fall below 4235; it tells an unsigned
    // comparison from a signed one.
    uint32_t build;
    bool current;
  } cases[] = {{4235, true}, {0x80000000u, true}, {0xFFFFFFFFu, true}, {4234, false}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.build);
    tally_ = {};
    // Without this the devices of earlier rounds would answer too and add their own lines and
    // counts.
    links["eth0"].clear();
    sim_device &device = add_device(current_device(0x01, c.build));
    std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
    // Only the first line is compared for an upgrade, which goes on to write more. With no newline
    // at all, npos + 1 wraps to 0 and the result is empty.
    std::string first_line = lines.substr(0, lines.find('\n') + 1);
    if (c.current) {
      EXPECT_EQ(up_to_date("nic1", 0x01), lines);
      EXPECT_EQ(1, tally_.current);
      EXPECT_EQ(0, tally_.upgraded);
      EXPECT_EQ(0u, device.restart_count);
    } else {
      EXPECT_EQ("nic1 00:B0:52:11:22:01 Firmware is out-of-date\n", first_line);
      EXPECT_EQ(0, tally_.current);
      EXPECT_EQ(1, tally_.upgraded);
      EXPECT_EQ(CURRENT_FIRMWARE_BUILD, device.build);
    }
  }
}

TEST_F(CheckDevice, QuietWritesNothingAndStillCountsAndUpgrades) {
  context_.flags |= PLC_QUIET;
  add_device(current_device(0x01));
  sim_device &old = add_device(out_of_date_device(0x02));
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ("", lines);
  EXPECT_EQ(1, tally_.current);
  EXPECT_EQ(1, tally_.upgraded);
  EXPECT_EQ(nvm_bytes, old.firmware);
  EXPECT_EQ(1u, backup_files().size());
}

TEST_F(CheckDevice, SendsEveryOutOfDateDeviceTheWholeFile) {
  // The first device's read leaves the file position at its end.
  sim_device &first = add_device(out_of_date_device(0x01));
  // The reference to the first device is still read after this call, so adding a device must leave
  // earlier ones in place.
  sim_device &second = add_device(out_of_date_device(0x02));
  error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ(2, tally_.upgraded);
  EXPECT_EQ(nvm_bytes, first.firmware);
  EXPECT_EQ(nvm_bytes, second.firmware);
}

TEST_F(CheckDevice, MemoryStaysFlatOverManyDevices) {
  set_nvm_file(sim_sample_nvm(1 << 20));
  for (uint8_t device = 1; device <= 8; ++device) add_device(current_device(device));
  auto in_use = [] {
    // glibc may map a large block outside the heap, where uordblks misses it, so hblkhd is added.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // heap chunks and mapped blocks
  };
  // Taken after the setup, so the file and the eight devices weigh equally in both readings. The
  // sizes are unsigned, hence the limit is added to this one: after - before would wrap if memory
  // shrank.
  size_t before = in_use();
  error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  size_t after = in_use();
  EXPECT_EQ(8, tally_.current);
  // Keeping one device's copy of the file would already pass 1 MiB.
  EXPECT_LT(after, before + (1 << 20));
}

class CheckDeviceDeathTest : public SimNetworkTest {};

TEST_F(CheckDeviceDeathTest, ADeviceGoneSilentAfterDiscoveryEndsTheRun) {
  context_.retry_count = 3;
  add_device(current_device(0x01));
  // The new handler holds its own copy of the old one; calling fake_pcap::on_send from inside it
  // would call itself.
  auto deliver = fake_pcap::on_send;
  fake_pcap::on_send = [this, deliver](const std::vector<uint8_t> &frame) {
    if (fake_pcap::sent.size() == 1)
      deliver(frame);  // the device answers the discovery request only
    else
      record->frames++;
  };
  // EXPECT_EXIT runs the sweep in a child process, whose changes to ordinary variables are lost
  // here. The frame count survives only because record is visible to both processes.
  EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
              "^plc-upgrade: nic1 00:B0:52:11:22:01 Device not connected\n$");
  EXPECT_EQ(1 + 3, record->frames);  // discovery, then three polls
}

TEST_F(CheckDeviceDeathTest, AnNvmFileThatCannotBeReadEndsTheRunBeforeTheDeviceIsAsked) {
  add_device(current_device(0x01));
  // Write-only: the seeks work, the read fails.
  close(context_.nvm_file.descriptor);
  // Reading from a write-only descriptor fails with EBADF, whose text is the message expected
  // below.
  context_.nvm_file.descriptor = open(nvm_path.c_str(), O_WRONLY);
  EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
              "^plc-upgrade: Bad file descriptor: " + literal(nvm_path) + "\n$");
  EXPECT_EQ(1, record->frames);  // discovery alone

  // A pipe cannot be sought: its length would be -1.
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  close(context_.nvm_file.descriptor);
  // context_ now holds the read end in place of the closed file; the write end stays with this
  // test, which closes it last.
  context_.nvm_file.descriptor = ends[0];
  // The first half left this at 1, which would otherwise be added to the second run's count.
  record->frames = 0;
  EXPECT_EXIT(upgrade_all_interfaces(&context_, &tally_), testing::ExitedWithCode(1),
              "^plc-upgrade: Illegal seek: " + literal(nvm_path) + "\n$");
  EXPECT_EQ(1, record->frames);
  close(ends[1]);
}

}  // namespace
