// plcctl's procedures against simulated devices: what list reads and sends,
// what backup saves, what restore writes, and the checks on a PIB file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_network.h"
#include "upgrade/history.h"
#include "upgrade/record.h"

namespace {

using namespace sim_network;

// Runs plcctl's procedures directly on simulated devices. Both list and restore go through
// visit_adapters with a fresh scan of the interfaces, and get their results out through the
// visitor's void pointer, since a plain function pointer can't capture anything.
class PlcctlCommands : public SimNetworkTest {
 protected:
  void SetUp() override {
    SimNetworkTest::SetUp();
    // Messages and history entries carry this name: the expected errors begin with "plcctl:", and
    // the backup test builds its history line from it.
    program_name = "plcctl";
    channel_.flags = CHANNEL_SYSTEM_NAME;
  }

  // The visitor for list: data points at the vector that receives the entries. Returning 0 lets
  // the walk go on to the next adapter.
  static int collect(plc_context *context, void *data) {
    read_adapter_entry(context, context->channel->name,
                       static_cast<std::vector<adapter_entry> *>(data));
    return 0;
  }

  // The interfaces as one scan finds them.
  static std::vector<capture_interface> interfaces() {
    std::vector<capture_interface> found;
    capture_interfaces(&found);
    return found;
  }

  // Zero walks all the interfaces; another value limits the walk to the interface with that index.
  // The walk itself must return 0, and the entries come back in the order of the visits.
  std::vector<adapter_entry> list(int only_ifindex = 0) {
    std::vector<adapter_entry> entries;
    EXPECT_EQ(0, visit_adapters(&context_, interfaces(), only_ifindex, FIRST_ANSWERED_FIRST,
                                collect, &entries));
    return entries;
  }

  // The types of every request the devices received, in order.
  std::vector<uint16_t> requests_sent() const {
    std::vector<uint16_t> types;
    for (const auto &frame : fake_pcap::sent)
      types.push_back(get_le16(frame.data(), MMTYPE_OFFSET));
    return types;
  }

  // Cuts a PIB buffer down to the length its header gives, which is the part a backup file holds.
  // The vector must be at least that long, or the range would run past its end.
  static std::vector<uint8_t> written(const std::vector<uint8_t> &pib) {
    return {pib.begin(), pib.begin() + get_le16(pib.data(), PIB_LENGTH_OFFSET)};
  }

  void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // Restores `pib` (whole file bytes) on the first device of eth0.
  int restore(std::vector<uint8_t> pib) {
    // The PIB and the result travel in one struct because the visitor gets a single pointer. The
    // result starts at -1, which differs from the 0 of a finished restore and the 1 of one with
    // nothing to write, so a visitor that never ran shows up.
    struct target {
      std::vector<uint8_t> pib;
      int result;
    } t = {pib, -1};
    // The length passed on below comes from the PIB's own header, not from the vector's size, so
    // this zero padding isn't counted as part of the PIB.
    t.pib.resize(PIB_BUFFER_SIZE, 0);
    auto visit = [](plc_context *context, void *data) {
      auto *t = static_cast<target *>(data);
      // The restore tests create no file saved.pib: the bytes come from memory, and the name turns
      // up in the messages and the history.
      t->result = restore_adapter(context, t->pib.data(),
                                  get_le16(t->pib.data(), PIB_LENGTH_OFFSET), "saved.pib");
      // visit_adapters hands this 1 back, as the check below expects. The result of
      // restore_adapter itself leaves through t.
      return 1;
    };
    EXPECT_EQ(1, visit_adapters(&context_, interfaces(), 0, FIRST_ANSWERED_FIRST, visit, &t));
    return t.result;
  }
};

using PlcctlCommandsDeathTest = PlcctlCommands;

// One of the three devices answers discovery twice and must still be listed once. Each version
// text says 4234, even for the devices on builds 5000 and 4235, so the builds checked at the end
// can't have been taken from that text.
TEST_F(PlcctlCommands, ListReadsVersionTypeAndBuildWithOnlyTheTwoReadRequests) {
  add_interface("eth1");
  add_device(out_of_date_device(0x01), "eth0");
  add_device(current_device(0x02, 5000), "eth1");
  sim_device &twice = add_device(current_device(0x03), "eth1");
  twice.answer_discovery_twice = true;
  // A type outside the known ones is listed as 0, as the last expected row shows.
  twice.device_type = 9;  // none of the known types
  // The walk sends one discovery on each of the two interfaces and two reads to each of the three
  // devices: 2 + 3 * 2 = 8 requests. The doubled discovery answer adds none.
  std::vector<adapter_entry> entries = list();
  ASSERT_EQ(3u, entries.size());
  const struct {
    const char *interface;
    uint8_t device;
    uint32_t build;
    uint8_t type;
  } expected[] = {{"eth0", 0x01, 4234, 3}, {"eth1", 0x02, 5000, 3}, {"eth1", 0x03, 4234 + 1, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(expected[i].interface, entries[i].interface);
    EXPECT_EQ(address_text(address_of(expected[i].device)),
              address_text({entries[i].address[0], entries[i].address[1], entries[i].address[2],
                            entries[i].address[3], entries[i].address[4], entries[i].address[5]}));
    EXPECT_TRUE(entries[i].answered);
    EXPECT_EQ(expected[i].type, entries[i].device_type);
    EXPECT_STREQ("INT6400-MAC-3-3-4234-00", entries[i].version);
  }
  EXPECT_EQ(4234u, entries[0].build);
  EXPECT_EQ(5000u, entries[1].build);
  EXPECT_EQ(4235u, entries[2].build);
  // Discovery, then a version and an attributes request per device.
  EXPECT_EQ((std::vector<uint16_t>{DEVICE_VERSION_REQ, DEVICE_VERSION_REQ, DEVICE_ATTRIBUTES_REQ,
                                   DEVICE_VERSION_REQ, DEVICE_VERSION_REQ, DEVICE_ATTRIBUTES_REQ,
                                   DEVICE_VERSION_REQ, DEVICE_ATTRIBUTES_REQ}),
            requests_sent());
}

TEST_F(PlcctlCommands, ListKeepsADeviceThatStopsAnsweringAfterDiscovery) {
  sim_device &device = add_device(out_of_date_device(0x01));
  // The first version request a device gets is the discovery itself; the second is the one that
  // reads its version. Losing that reply leaves the device found but without a version.
  device.faults.push_back({sim_fault_kind::drop_confirm, DEVICE_VERSION_REQ, 2});
  sim_device &half = add_device(out_of_date_device(0x02));
  half.faults.push_back({sim_fault_kind::drop_confirm, DEVICE_ATTRIBUTES_REQ, 1});
  std::vector<adapter_entry> entries = list();
  ASSERT_EQ(2u, entries.size());
  // An entry counts as answered only if both reads succeeded. Whatever did arrive is kept, and the
  // missing half stays empty: the first device lacks its version, the second its build.
  EXPECT_FALSE(entries[0].answered);
  EXPECT_STREQ("", entries[0].version);
  EXPECT_EQ(4234u, entries[0].build);  // the attributes still came
  EXPECT_FALSE(entries[1].answered);
  EXPECT_STREQ("INT6400-MAC-3-3-4234-00", entries[1].version);
  EXPECT_EQ(0u, entries[1].build);
}

// The listing tells that a record exists, not that it can be used. The second adapter's record
// names a backup that isn't in the folder, and the third's doesn't hold a backup's name at all,
// yet both count as pending.
TEST_F(PlcctlCommands, ListMarksAnAdapterWithARecordOfAnUnfinishedUpgrade) {
  add_device(out_of_date_device(0x01));
  add_device(out_of_date_device(0x02));
  add_device(out_of_date_device(0x03));
  std::array<uint8_t, 6> second = address_of(0x02);
  const uint8_t digest[SHA256_LENGTH] = {};
  ASSERT_EQ(0, journal_write(second.data(), "00B052112202-20261214T101500Z.pib", digest));
  // A record's file name is the adapter's address in hex without colons, plus .resume, so this one
  // belongs to 00:B0:52:11:22:03.
  std::ofstream("00B052112203.resume") << "../elsewhere.pib\n";  // a record that cannot serve
  std::vector<adapter_entry> entries = list();
  ASSERT_EQ(3u, entries.size());
  EXPECT_FALSE(entries[0].resume_pending);
  EXPECT_TRUE(entries[1].resume_pending);
  EXPECT_TRUE(entries[2].resume_pending);
}

TEST_F(PlcctlCommands, ListWalksOnlyTheInterfaceAsked) {
  add_interface("eth1");
  add_device(out_of_date_device(0x01), "eth0");
  add_device(out_of_date_device(0x02), "eth1");
  // Index 2 is eth1, the interface added second.
  std::vector<adapter_entry> entries = list(2);
  ASSERT_EQ(1u, entries.size());
  EXPECT_STREQ("eth1", entries[0].interface);
  // A single open shows that eth0 was not even opened, rather than walked and then left out of the
  // list.
  EXPECT_EQ(1, fake_pcap::open_count);
}

TEST_F(PlcctlCommands, BackupSavesThePibAsServedAndChangesNothing) {
  sim_device &device = add_device(out_of_date_device(0x01));
  // A copy, because the check after the visit compares the device's whole PIB with what it held
  // before.
  std::vector<uint8_t> before = device.user_pib;
  testing::internal::CaptureStdout();
  int result = visit_adapters(
      &context_, interfaces(), 0, FIRST_ANSWERED_FIRST,
      [](plc_context *context, void *) { return backup_adapter(context); }, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, result);
  std::vector<std::string> files = backup_files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("00B052112201-20261214T101500Z.pib", files[0]);
  EXPECT_EQ("eth0 00:B0:52:11:22:01 User PIB saved in " + directory.path() + "/" + files[0] + "\n",
            out);
  EXPECT_EQ(written(before), file_bytes(files[0]));
  struct stat status;
  ASSERT_EQ(0, stat(files[0].c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  EXPECT_EQ(0, record->changing_requests);
  EXPECT_EQ(before, device.user_pib);
  // The history knows the file as this adapter's, made by plcctl backup; its
  // build was not asked for.
  uint8_t digest[SHA256_LENGTH];
  char digest_text[SHA256_TEXT_SIZE];
  std::vector<uint8_t> saved = file_bytes(files[0]);
  // backup_sha256 fills digest, and sha256_text writes it as hex into digest_text, which the
  // expected history line uses.
  sha256_text(backup_sha256(saved.data(), saved.size(), digest), digest_text);
  std::ifstream history("history.jsonl");
  std::string text(std::istreambuf_iterator<char>(history), {});
  // The whole file is compared as text, so the order of the keys and the spacing are fixed along
  // with the values, and a second entry would fail the test too.
  EXPECT_EQ(std::string("{\"time\":\"2026-12-14T10:15:00Z\",\"program\":\"") + program_name +
                "\",\"event\":\"backup\",\"reason\":\"plcctl-backup\",\"interface\":"
                "\"eth0\",\"address\":\"00:B0:52:11:22:01\",\"build_before\":null,"
                "\"build_after\":null,\"backup\":\"" +
                directory.path() + "/" + files[0] + "\",\"sha256\":\"" + digest_text +
                "\",\"outcome\":\"saved\"}\n",
            text);
}

TEST_F(PlcctlCommands, RestoreWritesAnOlderDevicesPibAsItIs) {
  sim_device &device = add_device(out_of_date_device(0x01));
  std::vector<uint8_t> saved = written(device.user_pib);
  // If the device still held the saved PIB, the restore would write nothing and return 1, as in
  // RestoreOfWhatTheDeviceHoldsWritesNothing.
  device.user_pib = device.factory_pib;  // as an upgrade cut short after the factory defaults
  std::vector<uint8_t> held = written(device.user_pib);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, restore(saved));
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> files = backup_files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(held, file_bytes(files[0]));  // what it held, kept first
  EXPECT_EQ("eth0 00:B0:52:11:22:01 User PIB saved in " + directory.path() + "/" + files[0] +
                "\neth0 00:B0:52:11:22:01 restored from saved.pib\n",
            out);
  // Build 4234 is older than 4235, so the bytes arrive unstamped, exactly as they were saved. The
  // next test has the other case.
  EXPECT_EQ(saved, written(device.user_pib));
  EXPECT_EQ(1u, device.restart_count);
  EXPECT_EQ(4234u, device.build);
}

// A device on build 4235 takes only a stamped PIB, so the restore stamps the saved one on its way.
// After a good restore the device's bytes differ from the file's, and the comparison has to be
// with the stamped form.
TEST_F(PlcctlCommands, RestoreStampsThePibForANewDevice) {
  sim_device &device = add_device(current_device(0x01));
  std::vector<uint8_t> saved = written(sim_reference_pib(2));
  device.user_pib = sim_factory_pib(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, restore(saved));
  testing::internal::GetCapturedStdout();
  std::vector<uint8_t> stamped = saved;
  // stamp_pib gets only a pointer and no size, so the vector is first brought to the full buffer
  // size, as the restore helper does.
  stamped.resize(PIB_BUFFER_SIZE, 0);
  stamp_pib(stamped.data());
  EXPECT_EQ(written(stamped), written(device.user_pib));
  // Shows that the stamp really changes bytes. Were the two forms equal, the check above would
  // pass without any stamping.
  EXPECT_NE(saved, written(device.user_pib));
}

TEST_F(PlcctlCommands, RestoreOfWhatTheDeviceHoldsWritesNothing) {
  sim_device &device = add_device(out_of_date_device(0x01));
  testing::internal::CaptureStdout();
  // A result of 1 sets "nothing to do" apart from the 0 of a completed write. No backup is made in
  // this case either, as the last check shows.
  EXPECT_EQ(1, restore(written(device.user_pib)));
  EXPECT_EQ("eth0 00:B0:52:11:22:01 already holds saved.pib: nothing written\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, record->changing_requests);
  EXPECT_TRUE(backup_files().empty());
}

TEST_F(PlcctlCommands, RestoreWaitsForTheFirmwareNotTheBootLoader) {
  sim_device &device = add_device(out_of_date_device(0x01));
  // After its restart the device answers as its boot loader for a while, so an answer alone
  // doesn't mean that the firmware is back.
  device.boot_loader_ms = 2000;
  std::vector<uint8_t> saved = written(device.user_pib);
  device.user_pib = device.factory_pib;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, restore(saved));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(saved, written(device.user_pib));
  // Makes sure the case really arose: had no request met the boot loader, the checks above would
  // pass without testing the wait.
  bool answered_as_boot_loader = false;
  for (const sim_request &request : device.requests)
    answered_as_boot_loader |= request.outcome == "boot loader";
  EXPECT_TRUE(answered_as_boot_loader);
}

TEST_F(PlcctlCommandsDeathTest, RestoreRefusesAPibOfNoKnownVariantForANewDevice) {
  add_device(current_device(0x01));
  // This PIB belongs to no known variant, so it can't be stamped, and a device on build 4235 takes
  // no other kind.
  std::vector<uint8_t> unknown = written(sim_reference_pib(0));
  // The pattern is anchored at both ends, so the error output must hold this message and nothing
  // else.
  EXPECT_EXIT(restore(unknown), testing::ExitedWithCode(1),
              "^plcctl: eth0 00:B0:52:11:22:01 saved.pib: PIB of no known variant; build 4235 "
              "takes only a stamped one\n$");
  EXPECT_EQ(0, record->changing_requests);
}

TEST_F(PlcctlCommandsDeathTest, RestoreEndsWhenTheFlashIsRefused) {
  sim_device &device = add_device(out_of_date_device(0x01));
  std::vector<uint8_t> saved = written(device.user_pib);
  device.user_pib = device.factory_pib;
  // The flash is refused: the device keeps the factory PIB.
  device.faults.push_back({sim_fault_kind::refuse, FLASH_MODULE_REQ, 1, 0x44});
  // EXPECT_EXIT runs the restore in a child process. What the child changes in its ordinary memory
  // is lost here, but the files it wrote remain, so the outcome can be read back from the history.
  EXPECT_EXIT(restore(saved), testing::ExitedWithCode(1),
              "Device refused request\nplcctl: Can't flash PIB\n$");
  // The history holds the backup of what the device had, then the restore
  // that failed, of the file given.
  std::ifstream history("history.jsonl");
  std::vector<nlohmann::json> lines;
  // Each line is a JSON object of its own, so the file is parsed line by line; as a whole it would
  // not be valid JSON.
  for (std::string line; std::getline(history, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("before-restore", lines[0]["reason"]);
  EXPECT_EQ(4234, lines[0]["build_before"]);
  EXPECT_EQ("restore", lines[1]["event"]);
  // The history gives the full path, although restore_adapter was handed just saved.pib.
  EXPECT_EQ(directory.path() + "/saved.pib", lines[1]["backup"]);
  EXPECT_EQ(4234, lines[1]["build_before"]);
  // A failed restore has no later build to report, and the field says so with null, not with 0.
  EXPECT_TRUE(lines[1]["build_after"].is_null());
  EXPECT_EQ("failed", lines[1]["outcome"]);
}

// One adapter's configuration carries its keys and identity: on another it
// is refused, whatever the file is called, before any frame that changes it.
TEST_F(PlcctlCommandsDeathTest, RestoreRefusesAnotherAdaptersBackup) {
  add_device(out_of_date_device(0x01));
  std::vector<uint8_t> theirs = written(sim_reference_pib(2));
  uint8_t digest[SHA256_LENGTH];
  // The history ties the SHA-256 of a backup to the adapter it came from. This entry gives the
  // bytes of theirs to 00:B0:52:11:22:02 under a path that has nothing in common with saved.pib,
  // so the digest is what links the two.
  history_entry entry = history_about(&context_, "backup", "plcctl-backup", "saved");
  const uint8_t second[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x02};
  std::memcpy(entry.address, second, ADDRESS_LENGTH);
  entry.interface = "eth0";
  entry.backup = "/elsewhere/00B052112202-20261214T101500Z.pib";
  entry.sha256 = backup_sha256(theirs.data(), theirs.size(), digest);
  ASSERT_EQ(0, history_append(entry));
  EXPECT_EXIT(restore(theirs), testing::ExitedWithCode(1),
              "^plcctl: Can't restore saved.pib onto 00:B0:52:11:22:01: it is the backup of "
              "00:B0:52:11:22:02\n$");
  EXPECT_EQ(0, record->changing_requests);
  // The refusal comes even before the backup of what the adapter holds now, so the folder gains no
  // file.
  EXPECT_TRUE(backup_files().empty());
}

// An accepted file returns its length, and a refused one returns -1 with the reason in why. The
// sizes are tested on both sides of each limit: 11362 and 16000 bytes pass, 11361 and 16001 don't.
TEST(LoadPibFile, TakesOnlyAWholePibThatHoldsItsOwnChecksum) {
  scoped_temp_dir folder("pib_file");
  const std::string &base = folder.path();
  std::vector<uint8_t> good = sim_reference_pib(1);
  good.resize(get_le16(good.data(), PIB_LENGTH_OFFSET));
  std::vector<uint8_t> cut(good.begin(), good.begin() + 8000);
  std::vector<uint8_t> flipped = good;
  // One changed bit here leaves the size, the length field and the version right, so only the
  // checksum can give it away.
  flipped[100] ^= 0x01;
  std::vector<uint8_t> too_large = good;
  // The length field still holds good's smaller length, yet the reason expected is the upper
  // limit: that limit is checked before the size is compared with the field.
  too_large.resize(16001, 0);
  // A PIB of `length` bytes, version `major`.`minor`, holding its own
  // checksum: whole, but maybe not one this tool could have saved.
  auto whole_pib = [](uint16_t length, uint8_t major, uint8_t minor) {
    std::vector<uint8_t> pib(length, 0);
    pib[PIB_VERSION_OFFSET] = major;
    pib[PIB_VERSION_OFFSET + 1] = minor;
    put_le16(pib.data(), PIB_LENGTH_OFFSET, length);
    // The checksum is computed while its own field is still zero and is then stored there. The
    // version and the length must be set before this line, or the checksum would not cover them.
    put_le32(pib.data(), PIB_CHECKSUM_OFFSET, checksum32(pib.data(), length, 0));
    return pib;
  };
  std::vector<uint8_t> longest = whole_pib(16000, 4, 3);
  // The length is read low byte first from the fifth and sixth bytes: 'v' is 0x76 and 'i' is 0x69,
  // which make 0x6976, or 26998.
  std::vector<uint8_t> text = {'{', '"', 'd', 'e', 'v', 'i', 'c', 'e',
                               's', '"', ':', '[', ']', '}', '\n'};
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    std::string why;
  } cases[] = {
      {"good", good, static_cast<int>(good.size()), ""},
      {"longest", longest, 16000, ""},
      {"cut", cut, -1,
       "wrong size: 8000 bytes, but its length field says " + std::to_string(good.size())},
      {"flipped", flipped, -1, "bad checksum: the PIB does not hold its own checksum"},
      {"too large", too_large, -1, "too large for a PIB: 16001 bytes, at most 16000"},
      {"empty", {}, -1, "not a PIB: 0 bytes, too short for a PIB's header"},
      {"header cut",
       {4, 3, 12, 0, 12, 0, 0, 0, 0, 0, 0},
       -1,
       "not a PIB: 11 bytes, too short for a PIB's header"},
      {"text", text, -1, "wrong size: 15 bytes, but its length field says 26998"},  // "vi"
      {"old version", whole_pib(16000, 4, 2), -1, "not a PIB of version 4.3: version 4.2"},
      {"64 bytes", whole_pib(64, 4, 3), -1, "too short for a PIB: 64 bytes, at least 11362"},
      {"shortest", whole_pib(11362, 4, 3), 11362, ""},
      {"one short", whole_pib(11361, 4, 3), -1, "too short for a PIB: 11361 bytes, at least 11362"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = base + "/" + c.name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    // The filler isn't zero, so the zeros expected after the file's last byte must have been
    // written by load_pib_file itself.
    std::vector<uint8_t> pib(PIB_BUFFER_SIZE, 0xEE);
    char why[160] = "";
    EXPECT_EQ(c.result, load_pib_file(path.c_str(), pib.data(), why, sizeof why));
    // For an accepted file the expected reason is empty, so why must be left without any text.
    EXPECT_EQ(c.why, why);
    if (c.result > 0) {
      std::vector<uint8_t> expected = c.bytes;
      expected.resize(PIB_BUFFER_SIZE, 0);
      EXPECT_EQ(expected, pib);
    }
  }
  const struct {
    std::string path;
    const char *why;
  } unreadable[] = {
      {base + "/missing", "No such file or directory"},
      {base, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {base + "/fifo", "not a regular file"},  // no writer: opening must not wait for one
  };
  // The table holds just the path, so the FIFO can be made after it. It must exist before the
  // loop, or its row would report a missing file instead.
  ASSERT_EQ(0, mkfifo((base + "/fifo").c_str(), 0600));
  for (const auto &c : unreadable) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> pib(PIB_BUFFER_SIZE);
    char why[160] = "";
    EXPECT_EQ(-1, load_pib_file(c.path.c_str(), pib.data(), why, sizeof why));
    EXPECT_STREQ(c.why, why);
  }
}

}  // namespace
