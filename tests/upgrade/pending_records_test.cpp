// The records whose adapters did not answer discovery: which they are, the
// search for each by its own address, and the line for one still silent.
#include "upgrade/pending_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim_network.h"
#include "upgrade/record.h"

namespace {

using namespace sim_network;

adapter_place place_of(uint8_t last, int ifindex = 0) {
  std::array<uint8_t, 6> address = address_of(last);
  adapter_place place = {ifindex, {}};
  std::memcpy(place.address, address.data(), ADDRESS_LENGTH);
  return place;
}

std::vector<uint8_t> lasts_of(const std::vector<adapter_place> &places) {
  std::vector<uint8_t> lasts;
  for (const adapter_place &place : places) lasts.push_back(place.address[5]);
  return lasts;
}

TEST(PendingRecords, AreTheRecordsOfAdaptersNotDiscoveredInTheirOrder) {
  const struct {
    const char *name;
    std::vector<adapter_place> records;
    std::vector<adapter_place> discovered;
    std::vector<uint8_t> pending;
  } cases[] = {
      {"no record", {}, {place_of(1, 1)}, {}},
      {"every adapter met", {place_of(1), place_of(2)}, {place_of(2, 1), place_of(1, 2)}, {}},
      {"none met", {place_of(1), place_of(2)}, {}, {1, 2}},
      {"some met",
       {place_of(1), place_of(2), place_of(3)},
       {place_of(2, 1), place_of(9, 1)},
       {1, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<adapter_place> pending = pending_records(c.records, c.discovered);
    EXPECT_EQ(c.pending, lasts_of(pending));
    for (const adapter_place &place : pending) EXPECT_EQ(0, place.ifindex);
  }
}

class PendingRecordsTest : public SimNetworkTest {
 protected:
  // A record of an unfinished upgrade for the device ending in `last`, and
  // the backup it names, holding `pib`.
  std::string leave_record(uint8_t last, const std::vector<uint8_t> &pib) {
    std::array<uint8_t, 6> address = address_of(last);
    char backup[64];
    std::snprintf(backup, sizeof backup, "00B0521122%02X-20261213T090000Z.pib", last);
    std::ofstream(backup, std::ios::binary)
        .write(reinterpret_cast<const char *>(pib.data()),
               static_cast<std::streamsize>(pib.size()));
    uint8_t digest[SHA256_LENGTH];
    EXPECT_EQ(0,
              journal_write(address.data(), backup, backup_sha256(pib.data(), pib.size(), digest)));
    return backup;
  }

  std::string in_state(const std::string &name) const { return directory.path() + "/" + name; }

  // The DEVICE_VERSION.REQ sent to the device ending in `last` itself.
  static int polls_of(uint8_t last) {
    std::array<uint8_t, 6> address = address_of(last);
    int polls = 0;
    for (const auto &frame : fake_pcap::sent)
      if (std::memcmp(frame.data(), address.data(), 6) == 0 &&
          get_le16(frame.data(), MMTYPE_OFFSET) == DEVICE_VERSION_REQ)
        ++polls;
    return polls;
  }
};

TEST_F(PendingRecordsTest, JournalListTakesOnlyTheNamesRecordsAreWrittenUnder) {
  for (const char *name : {"00B052112209.resume", "00B052112201.resume",
                           "00b052112202.resume",      // lower case: never written so
                           "00B052112203.resume.new",  // a record being written
                           "00B0521122.resume", "00B052112204.pib", "00B05211220G.resume"})
    std::ofstream(name) << "x\n";
  ASSERT_EQ(0, mkdir("00B052112205.resume", 0700));  // of any kind
  std::vector<adapter_place> records;
  ASSERT_EQ(0, journal_list(&records));
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x05, 0x09}), lasts_of(records));
}

// An adapter killed mid-restart is silent when the next run discovers: it is
// polled at its own address and resumed after the adapters that answered.
TEST_F(PendingRecordsTest, AnAdapterThatMissedDiscoveryIsPolledAndResumedAfterTheOthers) {
  sim_device &late = add_device(out_of_date_device(0x01));
  std::vector<uint8_t> original = late.user_pib;
  late.user_pib = late.factory_pib;  // left at its factory defaults
  late.faults.push_back({sim_fault_kind::drop_confirm, DEVICE_VERSION_REQ, 1});
  std::string backup = leave_record(0x01, original);
  add_device(current_device(0x02));
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  const std::string late_line = "nic1 " + address_text(address_of(0x01)) + " ";
  EXPECT_EQ("nic1 " + address_text(address_of(0x02)) + " Firmware is up-to-date\n" + late_line +
                "Resuming upgrade from " + in_state(backup) + "\n" + late_line +
                "Firmware upgraded to build 4235\n",
            lines);
  EXPECT_EQ(1, tally_.current);
  EXPECT_EQ(1, tally_.upgraded);
  EXPECT_EQ(0, tally_.unfinished);
  EXPECT_EQ(CURRENT_FIRMWARE_BUILD, late.build);
  EXPECT_NE(0, access("00B052112201.resume", F_OK));
  // The first request after discovery that reached it was sent to its own
  // address: the broadcast one had gone unanswered.
  ASSERT_GE(late.requests.size(), 2u);
  EXPECT_EQ(DEVICE_VERSION_REQ, late.requests[1].mmtype);
  EXPECT_GE(polls_of(0x01), 1);
}

// Silent for as long as a restart wait may last: named with its backup and
// the ways on, counted, and its record left for the next run.
TEST_F(PendingRecordsTest, AnAdapterThatNeverAnswersIsNamedAfterTheOthersAndItsRecordStays) {
  std::string backup = leave_record(0x09, sim_reference_pib(1));
  add_device(current_device(0x02));
  uint64_t start_ms = fake_pcap::now_ms();
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_EQ("nic1 " + address_text(address_of(0x02)) + " Firmware is up-to-date\n" +
                "plc-upgrade: 00:B0:52:11:22:09 did not answer; its upgrade is unfinished and its "
                "configuration is in " +
                in_state(backup) +
                ": run plc-upgrade again once it is powered, or plcctl restore " +
                in_state(backup) + ", or remove " + in_state("00B052112209.resume") +
                " if it is gone for good\n",
            lines);
  EXPECT_EQ(1, tally_.current);
  EXPECT_EQ(1, tally_.unfinished);
  EXPECT_EQ(0, access("00B052112209.resume", F_OK));
  // Polled as a restart wait polls: retry_count times, poll_interval_ms
  // apart, and for no longer.
  EXPECT_EQ(static_cast<int>(context_.retry_count), polls_of(0x09));
  EXPECT_LE(
      fake_pcap::now_ms() - start_ms,
      uint64_t{context_.retry_count} * (context_.poll_interval_ms + CHANNEL_TIMEOUT_MS) + 1000);
}

TEST_F(PendingRecordsTest, ARecordThatCannotBeReadIsNamedWithItsReason) {
  context_.retry_count = 2;
  std::ofstream("00B052112209.resume") << "../elsewhere.pib\n";
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  const std::string record = in_state("00B052112209.resume");
  EXPECT_EQ(
      "plc-upgrade: 00:B0:52:11:22:09 did not answer; its upgrade is unfinished, but its "
      "record " +
          record + " can't be used: not a backup's name; remove " + record +
          " if it is gone for good\n",
      lines);
  EXPECT_EQ(1, tally_.unfinished);
  EXPECT_EQ(2, polls_of(0x09));
}

// No interface can carry an answer: named at once, with no wait.
TEST_F(PendingRecordsTest, WithNoInterfaceARecordIsNamedWithoutWaiting) {
  leave_record(0x09, sim_reference_pib(1));
  fake_pcap::devices.clear();
  std::string lines = error_lines([&] { upgrade_all_interfaces(&context_, &tally_); });
  EXPECT_NE(std::string::npos, lines.find("plc-upgrade: 00:B0:52:11:22:09 did not answer;"))
      << lines;
  EXPECT_EQ(1, tally_.unfinished);
  EXPECT_TRUE(fake_pcap::sleeps.empty());
  EXPECT_TRUE(fake_pcap::sent.empty());
}

// A search cut short stops between two rounds and leaves the silent
// adapters unfound.
TEST_F(PendingRecordsTest, TheSearchStopsWhenAskedBetweenRounds) {
  leave_record(0x09, sim_reference_pib(1));
  std::vector<adapter_place> pending = {place_of(0x09)};
  std::vector<capture_interface> interfaces;
  capture_interfaces(&interfaces);
  static int asked;
  asked = 0;
  auto stop_at_third = [] { return ++asked == 3; };
  EXPECT_EQ(0, find_pending_adapters(&context_, interfaces, {1}, &pending, stop_at_third));
  EXPECT_EQ(0, pending[0].ifindex);
  EXPECT_EQ(3, polls_of(0x09));
  EXPECT_EQ(&channel_, context_.channel);
}

}  // namespace
