/*
 * Drives the simulated device through sim_handle_frame with hand-built request frames and a clock
 * passed in as a number, so a restart lasting seconds costs no real time. The helpers build a
 * request, hand it over and return the replies, and tests then read fields out of the confirm at
 * fixed byte offsets and compare the device's stored images, counters and request log. State lives
 * in the sim_device a test creates: staged images, faults, restart silence and flood timing carry
 * over from one call to the next, so the order of calls and their times matter. The tests go from
 * plain requests through flashing and restarts to scripted faults and hostile behaviour such as
 * runts, many stations and floods.
 */
#include "sim/sim_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common.h"

namespace {

// The device is expected to answer at DEVICE, LOCAL and BROADCAST. OTHER differs from DEVICE in
// the last byte alone, so a match on just the first five bytes would be caught.
const std::array<uint8_t, 6> DEVICE = {0x00, 0xB0, 0x52, 0x10, 0x00, 0x07};
const std::array<uint8_t, 6> HOST = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const std::array<uint8_t, 6> LOCAL = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
const std::array<uint8_t, 6> BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::array<uint8_t, 6> OTHER = {0x00, 0xB0, 0x52, 0x10, 0x00, 0x08};

// The common starting point. Many expectations are tied to these values: build 4100 becomes 4235
// only through a keyed flash, and a restart at time 0 is over at 300. The two PIBs differ on
// purpose, in their keys and in their length fields (12000 for the user PIB, 11800 for the factory
// one), so a test can tell which of them is in use.
sim_device test_device() {
  sim_device device;
  device.address = DEVICE;
  device.build = 4100;
  device.new_build = 4235;
  device.version_text = "MAC-SIM-4100";
  device.device_type = 3;
  device.chip_id = 0x7400;
  device.restart_ms = 300;
  device.firmware = sim_sample_nvm(4096, 2);
  device.user_pib = sim_reference_pib(1);
  device.factory_pib = sim_factory_pib(1);
  return device;
}

// A request as the tool sends it: 64 bytes from HOST, or 1056 for WRITE_MODULE.
std::vector<uint8_t> request(uint16_t mmtype, const std::array<uint8_t, 6> &to = DEVICE) {
  // 1056 is the 32 bytes ahead of the data in a write plus a full 1024-byte chunk. Zero fill
  // matters: byte 14, the version, is never set here and must be 0 for the request to be answered.
  std::vector<uint8_t> frame(mmtype == 0xA020 ? 1056 : 64, 0);
  std::memcpy(frame.data(), to.data(), 6);
  std::memcpy(frame.data() + 6, HOST.data(), 6);
  put_be16(frame.data(), 12, 0x88E1);
  put_le16(frame.data(), 15, mmtype);
  frame[17] = 0x00;
  frame[18] = 0xB0;
  frame[19] = 0x52;
  return frame;
}

// The defaults ask for a full chunk of module 2, the PIB. Length and offset are not checked here,
// so tests can ask for ranges the device must refuse.
std::vector<uint8_t> read_request(uint32_t offset, uint16_t length = 1024, uint8_t module = 2) {
  std::vector<uint8_t> frame = request(0xA024);
  frame[20] = module;
  put_le16(frame.data(), 22, length);
  put_le32(frame.data(), 24, offset);
  return frame;
}

// The checksum is computed over the data handed in, so a chunk from a damaged image is still a
// valid chunk. At most 1024 bytes fit behind the 32-byte head; a test that wants a larger length
// must patch the field at 22 afterwards.
std::vector<uint8_t> write_request(uint8_t module, uint32_t offset, const uint8_t *data,
                                   uint16_t length) {
  std::vector<uint8_t> frame = request(0xA020);
  frame[20] = module;
  put_le16(frame.data(), 22, length);
  put_le32(frame.data(), 24, offset);
  put_le32(frame.data(), 28, checksum32(data, length, 0));
  std::memcpy(frame.data() + 32, data, length);
  return frame;
}

// Reads 16 bytes from key, which callers take from a PIB at offset 18. Action 3 is the one the
// device accepts; the refusal test passes 2.
std::vector<uint8_t> keyed_flash_request(const uint8_t *key, uint8_t action = 3) {
  std::vector<uint8_t> frame = request(0xA080);
  frame[20] = action;
  std::memcpy(frame.data() + 22, key, 16);
  return frame;
}

std::vector<uint8_t> flash_module_request(uint8_t module = 2) {
  std::vector<uint8_t> frame = request(0xA028);
  frame[20] = module;
  return frame;
}

// Starts each call with an empty reply list, so the size of the result is the number of frames
// this one request brought. Passing no time means time 0, which falls inside the silence if the
// device was restarted at 0.
std::vector<sim_reply> handle(sim_device &device, const std::vector<uint8_t> &frame,
                              uint64_t now_ms = 0) {
  std::vector<sim_reply> replies;
  sim_handle_frame(device, frame.data(), frame.size(), now_ms, replies);
  return replies;
}

// The one confirm a request brings, checked to be of the confirm's type and
// sent from the device to the host.
std::vector<uint8_t> confirm_of(sim_device &device, const std::vector<uint8_t> &frame,
                                uint64_t now_ms = 0) {
  std::vector<sim_reply> replies = handle(device, frame, now_ms);
  EXPECT_EQ(1u, replies.size());
  // The EXPECT above does not leave the function, so a missing or extra reply still needs a return
  // value. 64 filler bytes let callers index the status and the echoes without reading past an
  // empty vector.
  if (replies.size() != 1) return std::vector<uint8_t>(64, 0xEE);
  const std::vector<uint8_t> &reply = replies[0].frame;
  // The sender is compared with the DEVICE constant and not with device.address, so a test that
  // gives the device another address has to use handle instead.
  EXPECT_EQ(0, std::memcmp(reply.data(), HOST.data(), 6));
  EXPECT_EQ(0, std::memcmp(reply.data() + 6, DEVICE.data(), 6));
  // A confirm's type is its request's type plus one, for example 0xA020 is confirmed by 0xA021.
  EXPECT_EQ(get_le16(frame.data(), 15) + 1, get_le16(reply.data(), 15));
  return reply;
}

// Downloads `data` as `module` in 1024-byte chunks; returns the statuses.
std::vector<uint8_t> download(sim_device &device, uint8_t module,
                              const std::vector<uint8_t> &data) {
  // Empty data sends no request at all and returns no statuses; the "no firmware" and "nothing
  // staged" cases depend on that. Chunks go out in ascending order from offset 0, as the device
  // demands, and all at time 0, so call this before any restart. 2500 bytes become chunks of 1024,
  // 1024 and 452.
  std::vector<uint8_t> statuses;
  for (size_t offset = 0; offset < data.size(); offset += 1024) {
    uint16_t length = static_cast<uint16_t>(std::min<size_t>(1024, data.size() - offset));
    statuses.push_back(confirm_of(device, write_request(module, static_cast<uint32_t>(offset),
                                                        data.data() + offset, length))[20]);
  }
  return statuses;
}

// Reads up to the first zero byte, so the text in the frame must be followed by one.
std::string text_at(const std::vector<uint8_t> &frame, size_t offset) {
  return reinterpret_cast<const char *>(frame.data() + offset);
}

}  // namespace

TEST(SimHandleFrame, AnswersDeviceVersionAtItsThreeAddresses) {
  for (const auto &to : {DEVICE, LOCAL, BROADCAST}) {
    // A fresh device for each address keeps the log at exactly one entry, which is checked below.
    sim_device device = test_device();
    std::vector<uint8_t> confirm = confirm_of(device, request(0xA000, to));
    const uint8_t header[20] = {
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // to the sender
        0x00, 0xB0, 0x52, 0x10, 0x00, 0x07,  // from the device's own address
        0x88, 0xE1, 0x00,                    // EtherType, version
        0x01, 0xA0,                          // DEVICE_VERSION.CNF
        0x00, 0xB0, 0x52,                    // OUI
    };
    // The last field read below is the four bytes at 88 to 91, so 92 bytes is the least that can
    // be examined.
    ASSERT_GE(confirm.size(), 92u);
    EXPECT_EQ(0, std::memcmp(header, confirm.data(), 20));
    EXPECT_EQ(0, confirm[20]);
    EXPECT_EQ(3, confirm[21]);
    EXPECT_EQ("MAC-SIM-4100", text_at(confirm, 23));
    EXPECT_EQ(0x7400u, get_le32(confirm.data(), 88));
    ASSERT_EQ(1u, device.requests.size());
    EXPECT_EQ("confirmed", device.requests[0].outcome);
  }
}

// Separates two kinds of silence. Frames that are not requests to this device leave no trace in
// the log, while requests that reach it but cannot be served are logged as "ignored".
TEST(SimHandleFrame, IgnoresWhatIsNotARequestToIt) {
  sim_device device = test_device();
  std::vector<uint8_t> to_other = request(0xA000, OTHER);
  std::vector<uint8_t> a_confirm = request(0xA001, LOCAL);
  std::vector<uint8_t> not_mme = request(0xA000);
  not_mme[13] = 0x00;
  std::vector<uint8_t> runt = request(0xA000);
  // 19 bytes end one short of the full header, whose OUI occupies bytes 17 to 19.
  runt.resize(19);
  for (const auto &frame : {to_other, a_confirm, not_mme, runt}) {
    EXPECT_TRUE(handle(device, frame).empty());
  }
  EXPECT_TRUE(device.requests.empty());

  // A request with a foreign OUI or version, or a truncated one, is logged
  // but not answered.
  std::vector<uint8_t> foreign_oui = request(0xA000);
  foreign_oui[19] = 0x53;
  std::vector<uint8_t> version_1 = request(0xA000);
  version_1[14] = 1;
  std::vector<uint8_t> short_keyed = request(0xA080);
  // The key occupies bytes 22 to 37, so a keyed flash needs 38 bytes and this one lacks the last.
  short_keyed.resize(37);
  std::vector<uint8_t> unknown = request(0xA030);
  for (const auto &frame : {foreign_oui, version_1, short_keyed, unknown}) {
    EXPECT_TRUE(handle(device, frame).empty());
  }
  ASSERT_EQ(4u, device.requests.size());
  for (const sim_request &r : device.requests) EXPECT_EQ("ignored", r.outcome);
}

TEST(SimHandleFrame, ReportsItsBuildAtOffset77) {
  sim_device device = test_device();
  // Four different bytes make a swapped byte order or an offset wrong by one show up in the value.
  device.build = 0x01020304;
  std::vector<uint8_t> confirm = confirm_of(device, request(0xA068));
  ASSERT_GE(confirm.size(), 81u);
  EXPECT_EQ(0, confirm[20]);
  EXPECT_EQ(0x01020304u, get_le32(confirm.data(), 77));
}

TEST(SimHandleFrame, ServesTheActivePibInCheckedChunks) {
  sim_device device = test_device();
  const std::vector<uint8_t> &pib = device.user_pib;  // 12000 bytes
  std::vector<uint8_t> read;
  // 12000 bytes take 12 reads: eleven full ones up to 11264, and one from there that runs 288
  // bytes past the end.
  for (uint32_t offset = 0; offset < pib.size(); offset += 1024) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> confirm = confirm_of(device, read_request(offset));
    ASSERT_EQ(36u + 1024, confirm.size());
    EXPECT_EQ(0, confirm[20]);
    EXPECT_EQ(1024, get_le16(confirm.data(), 26));
    EXPECT_EQ(offset, get_le32(confirm.data(), 28));
    // The confirm carries its own checksum of the 1024 data bytes at 36, zeros past the end
    // included, so the last chunk is verified like the others.
    EXPECT_EQ(checksum32(confirm.data() + 36, 1024, 0), get_le32(confirm.data(), 32));
    read.insert(read.end(), confirm.begin() + 36, confirm.end());
  }
  // The last chunk is confirmed whole, zeros past the module's end.
  ASSERT_EQ(12288u, read.size());
  EXPECT_EQ(pib, std::vector<uint8_t>(read.begin(), read.begin() + 12000));
  EXPECT_EQ(std::vector<uint8_t>(288, 0), std::vector<uint8_t>(read.begin() + 12000, read.end()));
  // Bytes 4 and 5 of a PIB hold its own length, little-endian. In a confirm of offset 0 the same
  // field is found at 36 + 4 = 40, where later tests read it.
  EXPECT_EQ(12000, get_le16(read.data(), 4));

  ASSERT_EQ(12u, device.requests.size());
  EXPECT_EQ(2, device.requests[11].module);
  EXPECT_EQ(11264, device.requests[11].offset);
  EXPECT_EQ(1024, device.requests[11].length);
}

TEST(SimHandleFrame, RefusesAReadItCannotServe) {
  const struct {
    uint8_t module;
    uint16_t length;
    uint8_t status;
  } cases[] = {{1, 1024, 0x10}, {2, 0, 0x12}, {2, 1025, 0x12}};
  for (const auto &c : cases) {
    // Folds both inputs into one number for the failure message: module 2 with length 1025 prints
    // 21025.
    SCOPED_TRACE(c.module * 10000 + c.length);
    sim_device device = test_device();
    std::vector<uint8_t> confirm = confirm_of(device, read_request(0, c.length, c.module));
    EXPECT_EQ(c.status, confirm[20]);
    EXPECT_EQ(c.length, get_le16(confirm.data(), 26));
    // A refusal carries no chunk: 64 bytes instead of the 1060 of a served read. The requested
    // length is still echoed.
    EXPECT_EQ(64u, confirm.size());
    EXPECT_EQ("refused", device.requests[0].outcome);
  }
}

// Modules 1 and 2 are staged in staged[0] and staged[1] and must not disturb each other. The two
// downloads run one after the other, and restarting module 1 later must leave the PIB as it was.
TEST(SimHandleFrame, StagesWrittenChunksPerModule) {
  sim_device device = test_device();
  std::vector<uint8_t> firmware = sim_sample_nvm(2500, 3);
  std::vector<uint8_t> pib = sim_factory_pib(1);
  EXPECT_EQ(std::vector<uint8_t>(3, 0), download(device, 1, firmware));
  EXPECT_EQ(std::vector<uint8_t>(12, 0), download(device, 2, pib));
  EXPECT_EQ(firmware, device.staged[0]);
  EXPECT_EQ(pib, device.staged[1]);

  // A new download from offset 0 replaces what was staged.
  EXPECT_EQ(std::vector<uint8_t>(1, 0), download(device, 1, std::vector<uint8_t>(10, 0xAB)));
  EXPECT_EQ(std::vector<uint8_t>(10, 0xAB), device.staged[0]);
  EXPECT_EQ(pib, device.staged[1]);
}

TEST(SimHandleFrame, EchoesAWrittenChunkAt23And25) {
  sim_device device = test_device();
  std::vector<uint8_t> data(452, 0x5A);
  // The device takes chunks only in sequence, so 2048 bytes have to be staged before a chunk at
  // offset 2048 is accepted. Together with the 452 that follow they make the 2500 checked at the
  // end.
  ASSERT_EQ(0, download(device, 1, std::vector<uint8_t>(2048, 1))[0]);
  std::vector<uint8_t> confirm = confirm_of(device, write_request(1, 2048, data.data(), 452));
  const uint8_t payload[9] = {
      0x00,                    // 20 status
      0x00, 0x00,              // 21 not examined
      0xC4, 0x01,              // 23 length 452
      0x00, 0x08, 0x00, 0x00,  // 25 offset 2048
  };
  EXPECT_EQ(64u, confirm.size());
  EXPECT_EQ(0, std::memcmp(payload, confirm.data() + 20, sizeof payload));
  EXPECT_EQ(2500u, device.staged[0].size());
}

// Each case starts with 1024 bytes staged, which makes 1024 the only offset that continues the
// download. Apart from the two sequence cases the frames use that offset, so the fault named is
// the one that decides the status. The refusal must still echo the length and offset it was sent,
// even when they are the bad values.
TEST(SimHandleFrame, RefusesABadChunkAndKeepsWhatWasStaged) {
  std::vector<uint8_t> data(1024, 0x33);
  std::vector<uint8_t> bad_checksum = write_request(1, 1024, data.data(), 1024);
  // Byte 40 is the ninth data byte, changed after the checksum was computed.
  bad_checksum[40] ^= 1;
  std::vector<uint8_t> too_long = write_request(1, 1024, data.data(), 1024);
  // Patched after building, because write_request copies as many bytes as the length it is given.
  // The expected 0x12 means the length is reported, not a checksum mismatch.
  put_le16(too_long.data(), 22, 1025);
  const struct {
    const char *name;
    std::vector<uint8_t> frame;
    uint8_t status;
  } cases[] = {
      {"checksum", bad_checksum, 0x14},
      {"skipped chunk", write_request(1, 2048, data.data(), 1024), 0x20},
      {"repeated chunk", write_request(1, 0 + 512, data.data(), 1024), 0x20},
      {"module 3", write_request(3, 1024, data.data(), 1024), 0x10},
      {"length", too_long, 0x12},
      {"empty", write_request(1, 1024, data.data(), 0), 0x12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim_device device = test_device();
    ASSERT_EQ(0, download(device, 1, data)[0]);
    std::vector<uint8_t> confirm = confirm_of(device, c.frame);
    EXPECT_EQ(c.status, confirm[20]);
    EXPECT_EQ(get_le16(c.frame.data(), 22), get_le16(confirm.data(), 23));
    EXPECT_EQ(get_le32(c.frame.data(), 24), get_le32(confirm.data(), 25));
    EXPECT_EQ(data, device.staged[0]);
  }
}

TEST(SimHandleFrame, KeyedFlashInstallsTheStagedFirmwareAndFactoryPib) {
  sim_device device = test_device();
  device.new_version_text = "MAC-SIM-4235";
  std::vector<uint8_t> firmware = sim_sample_nvm(5000, 4);
  std::vector<uint8_t> factory = sim_factory_pib(1);
  // Byte 200 lies outside the key at 18 to 33, so the image is new but its key is unchanged.
  factory[200] ^= 0xFF;  // a factory PIB the device did not hold before
  // The PIB's checksum is taken with its own field at 8 set to zero. Clearing it first is
  // essential: otherwise the old checksum would be summed into the new one and the device would
  // refuse the image with 0x44.
  put_le32(factory.data(), 8, 0);
  put_le32(factory.data(), 8, checksum32(factory.data(), factory.size(), 0));
  download(device, 1, firmware);
  download(device, 2, factory);

  // The key comes from the staged factory PIB, which is what the device compares it with. Flashing
  // at 10 with a restart of 300 ms puts the device back at 310.
  std::vector<uint8_t> confirm = confirm_of(device, keyed_flash_request(factory.data() + 18), 10);
  EXPECT_EQ(0, confirm[20]);
  EXPECT_EQ(4235u, device.build);
  EXPECT_EQ(firmware, device.firmware);
  EXPECT_EQ(factory, device.factory_pib);
  // One staged image ends up as both PIBs, unlike the plain module flash, which replaces only the
  // user PIB.
  EXPECT_EQ(factory, device.user_pib);
  EXPECT_EQ(std::vector<uint8_t>(factory.begin() + 18, factory.begin() + 34), device.key_given);
  EXPECT_EQ(1u, device.restart_count);
  EXPECT_TRUE(device.staged[0].empty());
  EXPECT_TRUE(device.staged[1].empty());
  // This has to come before the requests below, because back() is the latest logged request.
  EXPECT_EQ(3, device.requests.back().action);

  // Back after the restart with the new build and text.
  EXPECT_TRUE(handle(device, request(0xA000), 100).empty());
  EXPECT_EQ("MAC-SIM-4235", text_at(confirm_of(device, request(0xA000), 310), 23));
  EXPECT_EQ(4235u, get_le32(confirm_of(device, request(0xA068), 320).data(), 77));
}

// Each case breaks one condition of a keyed flash and leaves the others good, so the status
// identifies the check that failed. Damaged images still download without complaint, since each
// chunk's checksum is computed from the damaged bytes; the fault is found only when the flash
// examines the whole image.
TEST(SimHandleFrame, KeyedFlashRefusesAndChangesNothing) {
  const std::vector<uint8_t> firmware = sim_sample_nvm(3000, 4);
  const std::vector<uint8_t> factory = sim_factory_pib(1);
  std::vector<uint8_t> spoiled_firmware = firmware;
  spoiled_firmware[100] ^= 1;
  std::vector<uint8_t> spoiled_pib = factory;
  spoiled_pib[5000] ^= 1;
  const std::vector<uint8_t> user_pib = sim_reference_pib(1);
  const std::vector<uint8_t> user_key(user_pib.begin() + 18, user_pib.begin() + 34);
  const std::vector<uint8_t> factory_key(factory.begin() + 18, factory.begin() + 34);
  const struct {
    const char *name;
    std::vector<uint8_t> firmware;
    std::vector<uint8_t> pib;
    std::vector<uint8_t> key;
    uint8_t action;
    uint8_t status;
  } cases[] = {
      {"the user PIB's key", firmware, factory, user_key, 3, 0x58},
      {"action 2", firmware, factory, factory_key, 2, 0x10},
      {"no firmware", {}, factory, factory_key, 3, 0x1C},
      {"spoiled firmware", spoiled_firmware, factory, factory_key, 3, 0x20},
      {"no PIB", firmware, {}, factory_key, 3, 0x42},
      {"PIB checksum", firmware, spoiled_pib, factory_key, 3, 0x44},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim_device device = test_device();
    // A copy taken before the downloads, so the comparison covers the installed images and not the
    // staged ones, which are allowed to change.
    const sim_device before = device;
    download(device, 1, c.firmware);
    download(device, 2, c.pib);
    std::vector<uint8_t> confirm = confirm_of(device, keyed_flash_request(c.key.data(), c.action));
    EXPECT_EQ(c.status, confirm[20]);
    EXPECT_EQ(before.build, device.build);
    EXPECT_EQ(before.firmware, device.firmware);
    EXPECT_EQ(before.factory_pib, device.factory_pib);
    EXPECT_EQ(before.user_pib, device.user_pib);
    // The key is recorded even when it is refused, and also when the action is what was wrong.
    EXPECT_EQ(c.key, device.key_given);
    EXPECT_EQ(0u, device.restart_count);
    // Time 1 is well inside the 300 ms a restart would have taken, so an answer here proves that
    // none began.
    EXPECT_EQ(1u, handle(device, request(0xA000), 1).size());  // no restart: still answering
  }
}

TEST(SimHandleFrame, FlashModuleMakesTheStagedPibTheUserPib) {
  sim_device device = test_device();
  std::vector<uint8_t> pib = sim_reference_pib(2);
  download(device, 2, pib);
  EXPECT_EQ(0, confirm_of(device, flash_module_request())[20]);
  EXPECT_EQ(pib, device.user_pib);
  EXPECT_EQ(sim_factory_pib(1), device.factory_pib);
  EXPECT_EQ(1u, device.restart_count);
  EXPECT_EQ(2, device.requests.back().module);
}

TEST(SimHandleFrame, FlashModuleRefusesAPibItCannotUse) {
  std::vector<uint8_t> spoiled = sim_reference_pib(2);
  spoiled[9000] ^= 1;
  // Cutting the image loses its tail but keeps the length field at its start, so the field claims
  // more than was staged. The expected status is 0x24, the same as for nothing staged, and not the
  // checksum status 0x44.
  std::vector<uint8_t> short_of_its_length = sim_reference_pib(2);
  short_of_its_length.resize(13000);
  const struct {
    const char *name;
    std::vector<uint8_t> pib;
    uint8_t module;
    uint8_t status;
  } cases[] = {
      {"module 1", sim_reference_pib(2), 1, 0x10},
      {"nothing staged", {}, 2, 0x24},
      {"checksum", spoiled, 2, 0x44},
      {"shorter than its length field", short_of_its_length, 2, 0x24},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim_device device = test_device();
    download(device, 2, c.pib);
    EXPECT_EQ(c.status, confirm_of(device, flash_module_request(c.module))[20]);
    EXPECT_EQ(sim_reference_pib(1), device.user_pib);
    EXPECT_EQ(0u, device.restart_count);
  }
}

TEST(SimHandleFrame, FactoryDefaultsRestoresTheFactoryPib) {
  sim_device device = test_device();
  EXPECT_EQ(0, confirm_of(device, request(0xA07C))[20]);
  EXPECT_EQ(sim_factory_pib(1), device.user_pib);
  EXPECT_EQ(1u, device.restart_count);
  // What a read now serves, once the device is back.
  EXPECT_TRUE(handle(device, request(0xA000), 50).empty());
  std::vector<uint8_t> confirm = confirm_of(device, read_request(0), 300);
  // 11800 is the factory PIB's own length; before the reset a read of offset 0 gave 12000 here.
  EXPECT_EQ(11800, get_le16(confirm.data(), 40));
}

TEST(SimHandleFrame, IsSilentWhileRestartingThenAnswers) {
  sim_device device = test_device();
  device.restart_ms = 300;
  download(device, 2, sim_reference_pib(1));
  handle(device, request(0xA07C), 1000);
  // The silence includes its first millisecond and excludes its end: a restart at 1000 covers 1000
  // to 1299, and 1300 is answered.
  for (uint64_t at : {1000, 1050, 1299}) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(handle(device, request(0xA000), at).empty());
    EXPECT_TRUE(handle(device, read_request(0), at).empty());
  }
  EXPECT_EQ(sim_phase::normal, sim_phase_at(device, 1300));
  EXPECT_EQ(0, confirm_of(device, request(0xA000), 1300)[20]);
  // Nothing staged survives a restart, and requests during it staged nothing.
  EXPECT_TRUE(device.staged[1].empty());
  // The last log entry is the answered request at 1300, so the one before it is the read at 1299.
  EXPECT_EQ("silent", device.requests[device.requests.size() - 2].outcome);
}

// With no restart time there is no clock to end the silence; it lasts until one request has been
// lost. Asking for the phase at 5000 does not end it, the request at 5000 does, and the one at
// 5001 is answered.
TEST(SimHandleFrame, ZeroRestartTimeSwallowsExactlyOneRequest) {
  sim_device device = test_device();
  device.restart_ms = 0;
  handle(device, request(0xA07C), 1000);
  EXPECT_EQ(sim_phase::silent, sim_phase_at(device, 5000));  // no request came yet
  EXPECT_TRUE(handle(device, request(0xA000), 5000).empty());
  EXPECT_EQ(1u, handle(device, request(0xA000), 5001).size());
}

// The tool after a restarting request: it reads confirms until 50 ms of
// silence, then polls every 250 ms (a 50 ms read, a 200 ms sleep) until the
// device is silent, then until it answers again.
TEST(SimHandleFrame, RestartIsSeenByAToolThatPolls) {
  // Polls fall at 50, 300, 550 and so on. With 30 ms the time is over by the first poll, yet that
  // poll must still go unanswered: the silence lasts until it has swallowed at least one request.
  // 300 ms ends exactly at the second poll, which is answered; 301 misses it and waits for 550.
  // 5000 ms is first passed by the poll at 5050.
  const struct {
    uint32_t restart_ms;
    uint64_t first_answer_ms;  // time of the first answered poll after the request
  } cases[] = {{0, 300}, {30, 300}, {300, 300}, {301, 550}, {5000, 5050}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.restart_ms);
    sim_device device = test_device();
    device.restart_ms = c.restart_ms;
    ASSERT_EQ(1u, handle(device, request(0xA07C), 0).size());
    uint64_t now = 50;
    bool silence_seen = false;
    uint64_t answered_at = 0;
    // 300 polls reach 74800 ms, far past the longest case, so a device that never returns fails
    // the test instead of hanging it. An answered_at of 0 can stand for "not yet" because the
    // first poll is at 50.
    for (int poll = 0; poll < 300 && !answered_at; ++poll, now += 250) {
      bool answered = !handle(device, request(0xA000), now).empty();
      if (!silence_seen) {
        silence_seen = !answered;
        // Reached on the first poll, which therefore has to be silent; a tool that saw an answer
        // there could take the device for not having restarted.
        EXPECT_TRUE(silence_seen);
      } else if (answered) {
        answered_at = now;
      }
    }
    EXPECT_EQ(c.first_answer_ms, answered_at);
  }
}

// Three phases after a restart at 0: silent until 300, boot loader until 800, then normal. In the
// boot loader phase the version request is answered, with another text, while the read at 400 and
// the 0xA068 request at 799 get nothing.
TEST(SimHandleFrame, AnswersAsItsBootLoaderAfterTheSilence) {
  sim_device device = test_device();
  device.restart_ms = 300;
  device.boot_loader_ms = 500;
  handle(device, request(0xA07C), 0);
  EXPECT_TRUE(handle(device, request(0xA000), 100).empty());
  EXPECT_EQ("BootLoader", text_at(confirm_of(device, request(0xA000), 300), 23));
  EXPECT_TRUE(handle(device, read_request(0), 400).empty());
  EXPECT_TRUE(handle(device, request(0xA068), 799).empty());
  EXPECT_EQ("boot loader", device.requests.back().outcome);
  EXPECT_EQ("MAC-SIM-4100", text_at(confirm_of(device, request(0xA000), 800), 23));
}

// The silence is counted from when the confirm goes out, not from the request: 0 + 40 starts it
// and 40 + 100 = 140 ends it. Starting at once would have the device restart before its own
// confirm was sent.
TEST(SimHandleFrame, RestartWaitsForTheDelayedConfirm) {
  sim_device device = test_device();
  device.reply_delay_ms = 40;
  device.restart_ms = 100;
  std::vector<sim_reply> replies = handle(device, request(0xA07C), 0);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(40u, replies[0].delay_ms);
  EXPECT_EQ(sim_phase::normal, sim_phase_at(device, 39));
  EXPECT_TRUE(handle(device, request(0xA000), 60).empty());
  EXPECT_TRUE(handle(device, request(0xA000), 139).empty());
  replies = handle(device, request(0xA000), 140);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(40u, replies[0].delay_ms);
}

TEST(SimHandleFrame, NeverSilentAndNeverReturning) {
  sim_device eager = test_device();
  eager.never_silent = true;
  handle(eager, request(0xA07C), 0);
  // The restart still takes place and is counted; only the silence after it is left out.
  EXPECT_EQ(1u, eager.restart_count);
  EXPECT_EQ(1u, handle(eager, request(0xA000), 1).size());

  sim_device gone = test_device();
  gone.never_return = true;
  handle(gone, request(0xA07C), 0);
  EXPECT_TRUE(handle(gone, request(0xA000), 50).empty());
  EXPECT_TRUE(handle(gone, request(0xA000), 3600000).empty());
}

TEST(SimFaults, RefuseAnswersWithTheStatusAndChangesNothing) {
  sim_device device = test_device();
  // A fault names its kind, the request type, which request of that type it hits and the status to
  // give. 0 in the third place hits each such request; 2 hits the second alone, hence the statuses
  // 0, 0x01 and 0 at the end of this test.
  device.faults.push_back({sim_fault_kind::refuse, 0xA028, 0, 0x44});
  device.faults.push_back({sim_fault_kind::refuse, 0xA000, 2, 0x01});
  download(device, 2, sim_reference_pib(2));
  EXPECT_EQ(0x44, confirm_of(device, flash_module_request())[20]);
  EXPECT_EQ(sim_reference_pib(1), device.user_pib);
  EXPECT_EQ(0u, device.restart_count);
  EXPECT_EQ("refused", device.requests.back().outcome);
  EXPECT_EQ(0x44, device.requests.back().status);

  EXPECT_EQ(0, confirm_of(device, request(0xA000))[20]);
  EXPECT_EQ(0x01, confirm_of(device, request(0xA000))[20]);
  EXPECT_EQ(0, confirm_of(device, request(0xA000))[20]);
}

// The request is carried out in full and only its answer is lost, so the 2048 staged bytes let the
// download go on at offset 2048 without sending the chunk again.
TEST(SimFaults, DropConfirmLosesOnlyTheConfirm) {
  sim_device device = test_device();
  device.faults.push_back({sim_fault_kind::drop_confirm, 0xA020, 2});
  std::vector<uint8_t> data(3000, 0x44);
  EXPECT_EQ(1u, handle(device, write_request(1, 0, data.data(), 1024)).size());
  EXPECT_TRUE(handle(device, write_request(1, 1024, data.data() + 1024, 1024)).empty());
  EXPECT_EQ(2048u, device.staged[0].size());
  EXPECT_EQ("dropped", device.requests.back().outcome);
  EXPECT_EQ(1u, handle(device, write_request(1, 2048, data.data() + 2048, 952)).size());
}

TEST(SimFaults, UnrelatedFrameGoesOutBeforeTheConfirm) {
  sim_device device = test_device();
  device.reply_delay_ms = 5;
  device.faults.push_back({sim_fault_kind::unrelated_before, 0xA024, 1});
  std::vector<sim_reply> replies = handle(device, read_request(0));
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(0, std::memcmp(replies[0].frame.data(), HOST.data(), 6));
  EXPECT_EQ(0x88E1, get_be16(replies[0].frame.data(), 12));
  // The extra frame passes for traffic to the host with the right EtherType, so only its type
  // tells it from the confirm that follows.
  EXPECT_NE(0xA025, get_le16(replies[0].frame.data(), 15));
  EXPECT_EQ(0xA025, get_le16(replies[1].frame.data(), 15));
  EXPECT_EQ(5u, replies[0].delay_ms);
  EXPECT_EQ(5u, replies[1].delay_ms);
  EXPECT_EQ(1u, handle(device, read_request(1024)).size());
}

TEST(SimFaults, AnotherStationsBroadcastGoesOutBeforeTheConfirm) {
  sim_device device = test_device();
  device.faults.push_back({sim_fault_kind::broadcast_before, 0xA024, 2});
  EXPECT_EQ(1u, handle(device, read_request(0)).size());
  std::vector<sim_reply> replies = handle(device, read_request(1024));
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(std::vector<uint8_t>(6, 0xFF),
            std::vector<uint8_t>(replies[0].frame.begin(), replies[0].frame.begin() + 6));
  std::array<uint8_t, 6> station = device.address;
  // The other station's address is the device's own with bit 0x02 set in the first byte:
  // 00:B0:52:10:00:07 becomes 02:B0:52:10:00:07.
  station[0] |= 0x02;
  EXPECT_EQ(0, std::memcmp(replies[0].frame.data() + 6, station.data(), 6));
  EXPECT_EQ(0x88E1, get_be16(replies[0].frame.data(), 12));
  EXPECT_NE(0xA025, get_le16(replies[0].frame.data(), 15));
  EXPECT_EQ(0xA025, get_le16(replies[1].frame.data(), 15));
}

// Sends the same request to a good and a faulty device and compares the confirms byte by byte, so
// a fault that touches more than its one field is caught.
TEST(SimFaults, SpoilsTheEchoesAndChecksumOfModuleConfirms) {
  std::vector<uint8_t> data(1024, 7);
  const struct {
    sim_fault_kind kind;
    std::vector<uint8_t> request;
    size_t changed;  // the one field that differs from a good confirm
    size_t width;
  } cases[] = {
      {sim_fault_kind::bad_length_echo, read_request(0), 26, 2},
      {sim_fault_kind::bad_offset_echo, read_request(0), 28, 4},
      {sim_fault_kind::bad_checksum, read_request(0), 32, 4},
      {sim_fault_kind::bad_length_echo, write_request(1, 0, data.data(), 1024), 23, 2},
      {sim_fault_kind::bad_offset_echo, write_request(1, 0, data.data(), 1024), 25, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.changed);
    sim_device good = test_device();
    sim_device faulty = test_device();
    uint16_t mmtype = get_le16(c.request.data(), 15);
    faulty.faults.push_back({c.kind, mmtype, 1});
    std::vector<uint8_t> expected = confirm_of(good, c.request);
    std::vector<uint8_t> spoiled = confirm_of(faulty, c.request);
    ASSERT_EQ(expected.size(), spoiled.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i < c.changed || i >= c.changed + c.width) {
        EXPECT_EQ(expected[i], spoiled[i]) << i;
      }
    }
    // Four bytes are read even where the field has two. That is still exact, because the loop has
    // already found the bytes outside the field equal, so a difference can only come from the
    // field.
    EXPECT_NE(get_le32(expected.data(), c.changed), get_le32(spoiled.data(), c.changed));
    // The second request of the type is answered well again.
    EXPECT_EQ(confirm_of(good, c.request), confirm_of(faulty, c.request));
  }
}

// Doubling applies to requests sent to LOCAL or BROADCAST; one sent to the device's own address
// still brings a single confirm.
TEST(SimFaults, AnswersDiscoveryTwice) {
  sim_device device = test_device();
  device.answer_discovery_twice = true;
  std::vector<sim_reply> replies = handle(device, request(0xA000, LOCAL));
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(replies[0].frame, replies[1].frame);
  EXPECT_EQ(2u, handle(device, request(0xA000, BROADCAST)).size());
  EXPECT_EQ(1u, handle(device, request(0xA000, DEVICE)).size());
}

TEST(SimFaults, ServesAPibClaimingMoreThan16000Bytes) {
  sim_device device = test_device();
  // Changes only the length the PIB claims when it is served; the stored image keeps its 12000
  // bytes.
  device.pib_length_field = 20000;
  EXPECT_EQ(20000, get_le16(confirm_of(device, read_request(0)).data(), 40));
  // Past the stored PIB the device goes on serving zeros.
  std::vector<uint8_t> confirm = confirm_of(device, read_request(19456));
  EXPECT_EQ(0, confirm[20]);
  EXPECT_EQ(std::vector<uint8_t>(1024, 0),
            std::vector<uint8_t>(confirm.begin() + 36, confirm.end()));
  // The checksum of a block of zeros is all ones, not zero.
  EXPECT_EQ(0xFFFFFFFFu, get_le32(confirm.data(), 32));
}

TEST(SimFaults, DelaysEveryConfirm) {
  sim_device device = test_device();
  device.reply_delay_ms = 30;
  // The restarting request comes last, so none of the others can fall into its silence.
  for (uint16_t mmtype : {0xA000, 0xA068, 0xA07C}) {
    std::vector<sim_reply> replies = handle(device, request(mmtype, DEVICE), 10000 * mmtype);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(30u, replies[0].delay_ms);
  }
}

TEST(SimRogue, PadsCutsAndSendsRuntsOfTheConfirm) {
  // An undisturbed device supplies the reference frames, so the padded, cut and short ones can be
  // checked as prefixes of a real confirm.
  sim_device plain = test_device();
  const std::vector<uint8_t> version = confirm_of(plain, request(0xA000));
  const std::vector<uint8_t> chunk = confirm_of(plain, read_request(0));

  sim_device device = test_device();
  // The fifth value is a frame size: what to pad to, cut to, or send as a runt. The two runts go
  // out in the order they are listed. The cut applies to the second read only, so the loop below
  // must take the whole confirm first.
  device.faults = {{sim_fault_kind::long_confirm, 0xA000, 0, 0, 1600},
                   {sim_fault_kind::cut_confirm, 0xA024, 2, 0, 36},
                   {sim_fault_kind::runt_before, 0xA024, 0, 0, 14},
                   {sim_fault_kind::runt_before, 0xA024, 0, 0, 19}};
  std::vector<uint8_t> padded = confirm_of(device, request(0xA000));
  ASSERT_EQ(1600u, padded.size());
  EXPECT_EQ(version, std::vector<uint8_t>(padded.begin(), padded.begin() + version.size()));
  EXPECT_EQ(std::vector<uint8_t>(1600 - version.size(), 0xEE),
            std::vector<uint8_t>(padded.begin() + version.size(), padded.end()));

  // Runts of the confirm's head, then the confirm: whole the first time, cut
  // after its header (echoes and checksum intact) the second.
  for (size_t cut : {chunk.size(), size_t{36}}) {
    SCOPED_TRACE(cut);
    std::vector<sim_reply> replies = handle(device, read_request(0));
    ASSERT_EQ(3u, replies.size());
    EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 14), replies[0].frame);
    EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 19), replies[1].frame);
    EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + cut), replies[2].frame);
  }
}

TEST(SimRogue, AnswersAtEachOfItsStations) {
  sim_device device = test_device();
  // Starting at FE makes the count carry into the next byte. The last station is 0x00FE + 299 =
  // 0x0229, which gives the ending 02:29, and 02:2A is the first address past the range.
  device.address = {0x00, 0xB0, 0x52, 0x10, 0x00, 0xFE};
  device.stations = 300;
  std::vector<sim_reply> replies = handle(device, request(0xA000, LOCAL));
  ASSERT_EQ(300u, replies.size());
  const std::array<uint8_t, 6> expected[] = {{0x00, 0xB0, 0x52, 0x10, 0x00, 0xFE},
                                             {0x00, 0xB0, 0x52, 0x10, 0x00, 0xFF},
                                             {0x00, 0xB0, 0x52, 0x10, 0x01, 0x00},
                                             {0x00, 0xB0, 0x52, 0x10, 0x02, 0x29}};
  const size_t indexes[] = {0, 1, 2, 299};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(indexes[i]);
    const std::vector<uint8_t> &frame = replies[indexes[i]].frame;
    EXPECT_EQ(0, std::memcmp(frame.data() + 6, expected[i].data(), 6));
    EXPECT_EQ(0xA001, get_le16(frame.data(), 15));
    EXPECT_EQ(indexes[i], replies[indexes[i]].delay_ms);  // one answer a millisecond
  }

  // The last station answers from its own address; the one after it is not
  // the device's.
  replies = handle(device, request(0xA068, expected[3]));
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(0, std::memcmp(replies[0].frame.data() + 6, expected[3].data(), 6));
  EXPECT_EQ(device.build, get_le32(replies[0].frame.data(), 77));
  EXPECT_TRUE(handle(device, request(0xA068, {0x00, 0xB0, 0x52, 0x10, 0x02, 0x2A})).empty());
  // Differs from the second station only in the third byte, so a comparison of the low bytes alone
  // would wrongly accept it.
  EXPECT_TRUE(handle(device, request(0xA068, {0x00, 0xB0, 0x53, 0x10, 0x00, 0xFF})).empty());
}

// The flood frames sim_flood gives at each of `times`, one list per time.
std::vector<size_t> flood_at(sim_device &device, const std::vector<uint64_t> &times) {
  // Each call moves the device's flood schedule on, so times must ascend, and a later call
  // continues from where the last one stopped.
  std::vector<size_t> counts;
  for (uint64_t at : times) {
    std::vector<std::vector<uint8_t>> frames;
    sim_flood(device, at, frames);
    counts.push_back(frames.size());
  }
  return counts;
}

TEST(SimRogue, FloodsTheToolOnlyInTheChosenPhases) {
  sim_device device = test_device();
  device.restart_ms = 300;
  device.flood.every_ms = 5;
  device.flood.in_normal = false;
  std::vector<std::vector<uint8_t>> frames;
  // Nothing before it knows where the tool is.
  EXPECT_EQ(UINT64_MAX, sim_flood(device, 0, frames));
  EXPECT_TRUE(frames.empty());

  handle(device, request(0xA07C), 1000);  // restarts: silent from 1000 to 1300
  EXPECT_EQ(1005u, sim_flood(device, 1000, frames));
  ASSERT_EQ(1u, frames.size());
  const uint8_t header[20] = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // to the tool
      0x02, 0xB0, 0x52, 0x10, 0x00, 0x07,  // from a station of the device's own
      0x88, 0xE1, 0x00,                    // EtherType, version
      0xB6, 0xA0,                          // a type no request asks for
      0x00, 0xB0, 0x52,                    // OUI
  };
  ASSERT_EQ(64u, frames[0].size());
  EXPECT_EQ(0, std::memcmp(header, frames[0].data(), 20));
  // Not before it is due; a late call sends one frame, not the ones missed.
  EXPECT_EQ((std::vector<size_t>{0, 1, 1}), flood_at(device, {1004, 1005, 1200}));
  EXPECT_EQ(1205u, device.flood_next_ms);

  // This request is needed for the silence to end at 1300, since it lasts until at least one
  // request has been swallowed. From then on the device is in its normal phase, where this flood
  // is switched off.
  handle(device, request(0xA000), 1250);  // swallowed: answers again from 1300
  EXPECT_EQ((std::vector<size_t>{1, 0, 0}), flood_at(device, {1299, 1304, 1400}));
  // One frame each at 1000, 1005, 1200 and 1299.
  EXPECT_EQ(4u, device.flood_frames);
}

TEST(SimRogue, FloodsInBurstsWithPauses) {
  sim_device device = test_device();
  // Bursts of 20 ms and pauses of 30 ms repeat after 50 ms, so with a frame due every 10 ms two
  // are sent and three steps are skipped. in_normal is not set here, and the frames counted show
  // that it is on by default.
  device.flood = {.every_ms = 10, .burst_ms = 20, .pause_ms = 30};
  handle(device, request(0xA000), 500);
  EXPECT_EQ((std::vector<size_t>{1, 1, 0, 0, 0, 1, 1, 0}),
            flood_at(device, {500, 510, 520, 530, 540, 550, 560, 570}));
}

TEST(SimMmtypeName, NamesRequestsAndConfirms) {
  EXPECT_EQ("KEYED_FLASH.REQ", sim_mmtype_name(0xA080));
  EXPECT_EQ("READ_MODULE.CNF", sim_mmtype_name(0xA025));
  // A type without a name is given as its hexadecimal number, so a log line still identifies it.
  EXPECT_EQ("0xA030", sim_mmtype_name(0xA030));
  EXPECT_EQ(0xA028, sim_request_by_name("FLASH_MODULE"));
  // The lookup takes the bare name; with the ".REQ" that sim_mmtype_name adds it finds nothing and
  // returns 0.
  EXPECT_EQ(0, sim_request_by_name("FLASH_MODULE.REQ"));
}
