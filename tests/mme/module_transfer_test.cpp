/*
 * Exercises read_module and write_module against a simulated device on a fake capture layer
 * instead of a real link. Builders make a module and the confirms a device would send for it;
 * serve_module and accept_chunks install them as fake_pcap::on_send, which answers each request by
 * queueing a frame for the code to read next. The tests then look at the requests recorded in
 * fake_pcap::sent, at the caller's buffer and at the error reported. fake_pcap's state is global,
 * so a test that loops over cases resets it first and installs its handler afterwards.
 * check_read_confirm and check_write_confirm are also called directly, to pin the order in which
 * faults are found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "mme/mme.h"
#include "support/fake_pcap.h"
#include "support/frames.h"

using frames::confirm_frame;
using frames::zero_padded;

namespace {

// The size of the buffer the upgrade reads a PIB into.
constexpr int CALLER_BUFFER_SIZE = 16000;

// `length` bytes of a fixed pseudo-random sequence, so that no two chunks
// share a checksum.
std::vector<uint8_t> module_bytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = 1;
  for (uint8_t &byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
    // platform. From x = 1 the first step gives 0x41C67EA6, and bits 16 to 23 of that make the
    // first byte, 0xC6. The checksums spelled out in SendsEveryChunkAsAFullRequest depend on this
    // exact sequence, so changing a constant or the shift means working them out again.
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// A PIB whose length field claims `module_length`; `stored` bytes of it exist
// on the device (more than claimed, so the last chunk carries bytes past the
// module's end).
std::vector<uint8_t> pib_module(uint16_t module_length, size_t stored) {
  std::vector<uint8_t> pib = module_bytes(stored);
  // The field replaces two bytes of the sequence inside the module itself, so `stored` must reach
  // past it: put_le16 gets a bare pointer and cannot know where the vector ends.
  put_le16(pib.data(), MODULE_LENGTH_OFFSET, module_length);
  return pib;
}

// The READ_MODULE.CNF a sound device sends for `length` bytes at `offset` of
// `module`, zeros past what it holds.
std::vector<uint8_t> read_confirm(const std::vector<uint8_t> &module, uint16_t length,
                                  uint32_t offset) {
  std::vector<uint8_t> frame =
      confirm_frame(READ_MODULE_CNF, 0, frames::DEVICE, READ_CNF_DATA_OFFSET + length);
  put_le16(frame.data(), READ_CNF_LENGTH_OFFSET, length);
  put_le32(frame.data(), READ_CNF_OFFSET_OFFSET, offset);
  // Stops at the end of the chunk or of the module, whichever comes first. For a 3000-byte module
  // asked for 1024 bytes at 2048, 952 bytes are copied and the other 72 stay as they were.
  for (uint32_t i = 0; i < length && offset + i < module.size(); ++i)
    frame[READ_CNF_DATA_OFFSET + i] = module[offset + i];
  // Must come after the data is in place. The sum runs over all `length` bytes, including those
  // past the module's end, because that is what the reader checks.
  put_le32(frame.data(), READ_CNF_CHECKSUM_OFFSET,
           checksum32(frame.data() + READ_CNF_DATA_OFFSET, length, 0));
  return frame;
}

// The WRITE_MODULE.CNF that accepts `length` bytes at `offset`.
std::vector<uint8_t> write_confirm(uint16_t length, uint32_t offset, uint8_t status = 0) {
  // A status other than 0 makes this a refusal, while the length and offset are still echoed;
  // tests use that to combine a refusal with wrong echoes.
  std::vector<uint8_t> frame = confirm_frame(WRITE_MODULE_CNF, status);
  put_le16(frame.data(), WRITE_CNF_LENGTH_OFFSET, length);
  put_le32(frame.data(), WRITE_CNF_OFFSET_OFFSET, offset);
  return frame;
}

// A device serving `module` through READ_MODULE: it answers each request
// with the length and offset asked for; `spoil` may change the confirm to
// the `n`th request (counting from 0) before it goes out.
void serve_module(std::vector<uint8_t> module,
                  std::function<void(std::vector<uint8_t> &, size_t)> spoil = nullptr) {
  // Both captures are copies, because the handler is called long after serve_module has returned.
  fake_pcap::on_send = [module, spoil](const std::vector<uint8_t> &request) {
    std::vector<uint8_t> confirm =
        read_confirm(module, get_le16(request.data(), READ_REQ_LENGTH_OFFSET),
                     get_le32(request.data(), READ_REQ_OFFSET_OFFSET));
    // A request is already in `sent` when the handler runs, hence the minus 1 to count from 0. The
    // change is made after the checksum was computed, so altered data no longer agrees with it
    // unless the spoiler recomputes it.
    if (spoil) spoil(confirm, fake_pcap::sent.size() - 1);
    // A spoiler that clears the confirm makes the device silent: nothing is queued and the read
    // runs into its time limit.
    if (!confirm.empty()) fake_pcap::queue_frame(confirm);
  };
}

// A device accepting every WRITE_MODULE chunk.
void accept_chunks() {
  // The echoes are taken from the request itself, so one handler serves chunks of any length and
  // offset.
  fake_pcap::on_send = [](const std::vector<uint8_t> &request) {
    fake_pcap::queue_frame(write_confirm(get_le16(request.data(), WRITE_REQ_LENGTH_OFFSET),
                                         get_le32(request.data(), WRITE_REQ_OFFSET_OFFSET)));
  };
}

// Fixture for whole reads. The 0xCC fill makes any byte written outside the module's length
// visible, within the buffer as well as in the guard behind it.
class ReadModule : public ExchangeTest {
 protected:
  static constexpr size_t GUARD = 64;
  // The caller's PIB buffer and a guard region after it, all 0xCC.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(CALLER_BUFFER_SIZE + GUARD, 0xCC);
  // Passes the size without the guard, so a write into the last 64 bytes is an overrun of what the
  // callee was told it may use.
  int read() { return read_module(&context_, buffer_.data(), CALLER_BUFFER_SIZE, &failure_); }
  // Also checks that each request asked for a full 1024 bytes, even where less of the module
  // remains.
  std::vector<uint32_t> offsets_asked() {
    std::vector<uint32_t> offsets;
    for (const auto &request : fake_pcap::sent) {
      EXPECT_EQ(1024, get_le16(request.data(), READ_REQ_LENGTH_OFFSET));
      offsets.push_back(get_le32(request.data(), READ_REQ_OFFSET_OFFSET));
    }
    return offsets;
  }
};

// A length that is an exact multiple of the chunk size must not cause a further, empty request:
// 2048 bytes are two chunks. The second request is the one compared in full, since its offset is
// not zero and so shows the byte order.
TEST_F(ReadModule, AsksThePibAWholeChunkAtATime) {
  serve_module(pib_module(2048, 2048));
  EXPECT_EQ(2048, read());
  ASSERT_EQ(2u, fake_pcap::sent.size());
  EXPECT_EQ(zero_padded(
                {
                    0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,  // 0 destination: the peer
                    0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // 6 source: host
                    0x88, 0xE1,                          // 12 EtherType
                    0x00,                                // 14 MMV
                    0x24, 0xA0,                          // 15 MMTYPE 0xA024
                    0x00, 0xB0, 0x52,                    // 17 OUI
                    0x02,                                // 20 module: the PIB
                    0x00,                                // 21 reserved
                    0x00, 0x04,                          // 22 length 1024
                    0x00, 0x04, 0x00, 0x00,              // 24 offset 1024
                },
                64),
            fake_pcap::sent[1]);
}

// The total is learned from the length field inside the first chunk, so even a module of length 0
// costs one request. For 3000 the last chunk starts at 2048 and just 952 of its bytes may reach
// the buffer, although the device sends real data beyond them. For 16000, fifteen full chunks
// cover 15360 bytes and the sixteenth supplies the last 640.
TEST_F(ReadModule, CopiesExactlyTheModulesLength) {
  const struct {
    uint16_t module_length;
    size_t stored;  // bytes the device holds, the rest of the last chunk being zeros
    std::vector<uint32_t> offsets;
  } cases[] = {
      {3000, 4000, {0, 1024, 2048}},
      {1024, 2000, {0}},
      {0, 1024, {0}},
      {6, 6, {0}},
      {CALLER_BUFFER_SIZE,
       CALLER_BUFFER_SIZE + 1000,  // fills the buffer to its last byte
       {0, 1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192, 9216, 10240, 11264, 12288, 13312, 14336,
        15360}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.module_length);
    fake_pcap::reset();
    // Without the refill, bytes left by the previous case could hide a missing copy or look like
    // an overrun.
    std::fill(buffer_.begin(), buffer_.end(), 0xCC);
    std::vector<uint8_t> module = pib_module(c.module_length, c.stored);
    serve_module(module);
    EXPECT_EQ(c.module_length, read());
    EXPECT_EQ(c.offsets, offsets_asked());
    // Compares the guard too: everything from module_length to the end of buffer_ has to be 0xCC
    // still.
    std::vector<uint8_t> expected(buffer_.size(), 0xCC);
    std::copy_n(module.begin(), c.module_length, expected.begin());
    EXPECT_EQ(expected, buffer_);
  }
}

TEST_F(ReadModule, AConfirmCutShortReadsAsZerosPastItsEnd) {
  // A device that sends only the module's own bytes: the rest of the chunk is
  // zero in the cleared frame buffer, and its checksum covers it so.
  std::vector<uint8_t> module = pib_module(24, 24);
  std::vector<uint8_t> confirm = read_confirm(module, 1024, 0);
  // Shortens the frame alone. Its length field still echoes 1024 and its checksum still covers the
  // 1000 zeros cut off here, so the read succeeds just when the missing bytes read as zeros.
  confirm.resize(READ_CNF_DATA_OFFSET + 24);
  fake_pcap::queue_frame(confirm);
  EXPECT_EQ(24, read());
  EXPECT_TRUE(std::equal(module.begin(), module.end(), buffer_.begin()));
}

// 16001 is the smallest length that does not fit and 65535 the largest the 16-bit field can hold.
// The first chunk already reveals the length, which is why exactly one request goes out and the
// buffer keeps its fill.
TEST_F(ReadModule, AModuleLargerThanTheBufferIsRefusedBeforeAnyCopy) {
  for (uint16_t length : {static_cast<uint16_t>(CALLER_BUFFER_SIZE + 1), uint16_t{65535}}) {
    SCOPED_TRACE(length);
    fake_pcap::reset();
    serve_module(pib_module(length, 65535));
    std::string lines = error_lines([&] { EXPECT_EQ(-1, read()); });
    EXPECT_EQ("plc-upgrade: Module too large for buffer\n", lines);
    EXPECT_EQ(1u, fake_pcap::sent.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer_.size(), 0xCC), buffer_);
  }
}

TEST_F(ReadModule, EachFailureIsOneLineAndNoModule) {
  // Wrong echoes are reported with the interface and the device's address in front; the other
  // failures carry the program's name instead.
  const std::string device = "nic1 00:B0:52:11:22:33 ";
  // The module is 3000 bytes in three chunks, so `at` picks the first, middle or last one. The
  // last case flips byte 1023 of the chunk at 2048, which is module byte 3071 and past the
  // module's end: the checksum has to cover the whole chunk, not just the part that is copied.
  const struct {
    const char *name;
    size_t at;  // the request whose confirm is spoiled
    std::function<void(std::vector<uint8_t> &)> spoil;
    std::string lines;
  } cases[] = {
      {"silence", 1, [](std::vector<uint8_t> &c) { c.clear(); },
       "plc-upgrade: Read timeout or network error\n"},
      {"refused", 0, [](std::vector<uint8_t> &c) { c[STATUS_OFFSET] = 0x14; },
       "plc-upgrade: Device refused request\n"},
      {"short length echo", 1, [](std::vector<uint8_t> &c) { put_le16(c.data(), 26, 952); },
       device + "Data length error\n"},
      {"offset echo", 2, [](std::vector<uint8_t> &c) { put_le32(c.data(), 28, 0); },
       device + "Data offset error\n"},
      {"checksum field", 0,
       [](std::vector<uint8_t> &c) { c[READ_CNF_CHECKSUM_OFFSET + 3] ^= 0x80; },
       "plc-upgrade: Bad Packet Checksum\n"},
      {"last data byte", 2, [](std::vector<uint8_t> &c) { c[READ_CNF_DATA_OFFSET + 1023] ^= 0x01; },
       "plc-upgrade: Bad Packet Checksum\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_pcap::reset();
    serve_module(pib_module(3000, 3072), [&c](std::vector<uint8_t> &confirm, size_t n) {
      if (n == c.at) c.spoil(confirm);
    });
    std::string lines = error_lines([&] { EXPECT_EQ(-1, read()); });
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(c.at + 1, fake_pcap::sent.size());  // no request after the failure
  }
}

TEST_F(ReadModule, AFailedSendIsReported) {
  fake_pcap::fail_send = true;
  std::string lines = error_lines([&] { EXPECT_EQ(-1, read()); });
  EXPECT_EQ("plc-upgrade: Send timeout or network error\n", lines);
}

// Each spoiled frame but the checksum one carries a second fault that belongs later in the order,
// so the result shows which check runs first: status, then length, then offset, then checksum.
TEST(CheckReadConfirm, ReportsTheFirstFaultInOrder) {
  std::vector<uint8_t> module = pib_module(3000, 3000);
  auto confirm = [&module](std::function<void(uint8_t *)> spoil) {
    std::vector<uint8_t> frame = read_confirm(module, 1024, 2048);
    // The built frame ends with the chunk's last byte. Growing it to the size of the real frame
    // buffer gives the final case a byte at data position 1024 to change.
    frame.resize(FRAME_BUFFER_SIZE);
    if (spoil) spoil(frame.data());
    return check_read_confirm(frame.data(), 1024, 2048);
  };
  EXPECT_EQ(TRANSFER_OK, confirm(nullptr));
  EXPECT_EQ(TRANSFER_REFUSED, confirm([](uint8_t *f) {
              f[STATUS_OFFSET] = 0x10;
              put_le16(f, READ_CNF_LENGTH_OFFSET, 1);
            }));
  EXPECT_EQ(TRANSFER_LENGTH, confirm([](uint8_t *f) {
              put_le16(f, READ_CNF_LENGTH_OFFSET, 1025);
              put_le32(f, READ_CNF_OFFSET_OFFSET, 0);
            }));
  // 2048 + 2^24 differs from the expected offset in its highest byte alone, so a comparison of
  // fewer than 32 bits would let it pass.
  EXPECT_EQ(TRANSFER_OFFSET, confirm([](uint8_t *f) {
              put_le32(f, READ_CNF_OFFSET_OFFSET, 2048 + (1u << 24));
              f[READ_CNF_CHECKSUM_OFFSET] ^= 1;
            }));
  EXPECT_EQ(TRANSFER_CHECKSUM, confirm([](uint8_t *f) { f[READ_CNF_DATA_OFFSET + 500] ^= 0x40; }));
  // Bytes past the chunk are not the checksum's business.
  EXPECT_EQ(TRANSFER_OK, confirm([](uint8_t *f) { f[READ_CNF_DATA_OFFSET + 1024] ^= 0x40; }));
}

// Fixture for downloads. The accepting device is a default; tests that need another one replace
// on_send after resetting.
class WriteModule : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    accept_chunks();
  }
};

// 2500 bytes make chunks of 1024, 1024 and 452, the last length being 0x01C4 and so C4 01 on the
// wire. Every request has the same full size, however little data it carries.
TEST_F(WriteModule, SendsEveryChunkAsAFullRequest) {
  std::vector<uint8_t> data = module_bytes(2500);
  EXPECT_EQ(0, write_module(&context_, IMAGE_MODULE, data.data(), 2500).status);
  ASSERT_EQ(3u, fake_pcap::sent.size());
  const struct {
    uint8_t length[2];
    uint8_t offset[4];
    uint8_t checksum[4];  // worked out apart from the code
  } chunks[] = {
      {{0x00, 0x04}, {0x00, 0x00, 0x00, 0x00}, {0x46, 0xD9, 0xB0, 0x6A}},
      {{0x00, 0x04}, {0x00, 0x04, 0x00, 0x00}, {0x4C, 0x62, 0x47, 0xD8}},
      {{0xC4, 0x01}, {0x00, 0x08, 0x00, 0x00}, {0x87, 0x04, 0x3B, 0xB0}},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto &c = chunks[i];
    // clang-format off
    std::vector<uint8_t> expected = zero_padded(
        {
            0x00, 0xB0, 0x52, 0x11, 0x22, 0x33,                          // 0 destination: the peer
            0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,                          // 6 source: host
            0x88, 0xE1,                                                  // 12 EtherType
            0x00,                                                        // 14 MMV
            0x20, 0xA0,                                                  // 15 MMTYPE 0xA020
            0x00, 0xB0, 0x52,                                            // 17 OUI
            0x01,                                                        // 20 module: the NVM image
            0x00,                                                        // 21 reserved
            c.length[0], c.length[1],                                    // 22 length
            c.offset[0], c.offset[1], c.offset[2], c.offset[3],          // 24 offset
            c.checksum[0], c.checksum[1], c.checksum[2], c.checksum[3],  // 28 checksum
        },
        WRITE_MODULE_REQUEST_LENGTH);
    // clang-format on
    size_t offset = i * 1024, length = std::min<size_t>(1024, 2500 - offset);
    // For i = 2 the offset is 2048 and the length 452, which leaves 572 zeros at the end. They
    // also show that nothing of the previous chunk stays in the shared frame buffer.
    std::copy_n(data.begin() + offset, length, expected.begin() + 32);  // 32 data, zeros after
    EXPECT_EQ(expected, fake_pcap::sent[i]);
  }
}

// 1025 bytes leave a single byte for the second chunk. With no whole 32-bit word to sum, the
// checksum is 0xFFFFFFFF, yet the byte itself is still sent with a length of 1.
TEST_F(WriteModule, ALastChunkShorterThanAWordHasTheEmptyChecksum) {
  std::vector<uint8_t> data = module_bytes(1025);
  EXPECT_EQ(0, write_module(&context_, PIB_MODULE, data.data(), 1025).status);
  ASSERT_EQ(2u, fake_pcap::sent.size());
  const std::vector<uint8_t> &last = fake_pcap::sent[1];
  EXPECT_EQ(1056u, last.size());
  EXPECT_EQ(1, get_le16(last.data(), WRITE_REQ_LENGTH_OFFSET));
  EXPECT_EQ(1024u, get_le32(last.data(), WRITE_REQ_OFFSET_OFFSET));
  EXPECT_EQ(0xFFFFFFFFu, get_le32(last.data(), WRITE_REQ_CHECKSUM_OFFSET));
  EXPECT_EQ(data[1024], last[WRITE_REQ_DATA_OFFSET]);
  EXPECT_TRUE(std::all_of(last.begin() + 33, last.end(), [](uint8_t b) { return b == 0; }));
}

// A null pointer is acceptable when the length is 0, and the result is success rather than a
// fault.
TEST_F(WriteModule, NothingToSendSendsNothing) {
  EXPECT_EQ(0, write_module(&context_, PIB_MODULE, nullptr, 0).status);
  EXPECT_TRUE(fake_pcap::sent.empty());
}

TEST_F(WriteModule, SkipsFramesOfOtherKindsToEachChunksConfirm) {
  // Each in front of every chunk's confirm, the whole download long.
  std::vector<uint8_t> broadcast =
      confirm_frame(DEVICE_VERSION_CNF, 0, frames::device_address(7).data());
  std::memset(broadcast.data(), 0xFF, ADDRESS_LENGTH);
  // This stray and the next two are acceptable confirms of the first chunk but for one header
  // field. If that field were not compared, one of them would be taken for the answer, and its
  // offset of 0 would then fail at the chunk at 1024.
  std::vector<uint8_t> other_version = write_confirm(1024, 0);
  other_version[MMV_OFFSET] = 1;
  std::vector<uint8_t> other_vendor = write_confirm(1024, 0);
  other_vendor[OUI_OFFSET] ^= 0x01;
  std::vector<uint8_t> other_ethertype = write_confirm(1024, 0);
  other_ethertype[ETHERTYPE_OFFSET] = 0x08;
  other_ethertype[ETHERTYPE_OFFSET + 1] = 0x00;
  const struct {
    const char *name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"another station's broadcast", broadcast},
      {"a read confirm", confirm_frame(READ_MODULE_CNF)},
      {"a write request", confirm_frame(WRITE_MODULE_REQ)},
      {"a write confirm of another version", other_version},
      {"a write confirm of another vendor", other_vendor},
      {"another EtherType", other_ethertype},
      {"a runt of the confirm's first 19 bytes",
       std::vector<uint8_t>(other_version.begin(), other_version.begin() + 19)},
  };
  std::vector<uint8_t> data = module_bytes(2500);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake_pcap::reset();
    std::vector<uint8_t> stray = c.frame;
    // The two waits of 20 come to 40 per chunk, inside the usual limit of 50 ms, so the real
    // confirm still arrives in time.
    fake_pcap::on_send = [stray](const std::vector<uint8_t> &request) {
      fake_pcap::queue_frame(stray);
      fake_pcap::queue_frame(stray, 20);
      fake_pcap::queue_frame(write_confirm(get_le16(request.data(), WRITE_REQ_LENGTH_OFFSET),
                                           get_le32(request.data(), WRITE_REQ_OFFSET_OFFSET)),
                             20);
    };
    std::string lines = error_lines(
        [&] { EXPECT_EQ(0, write_module(&context_, IMAGE_MODULE, data.data(), 2500).status); });
    EXPECT_EQ("", lines);
    ASSERT_EQ(3u, fake_pcap::sent.size());  // one request per chunk, none repeated
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(i * 1024, get_le32(fake_pcap::sent[i].data(), WRITE_REQ_OFFSET_OFFSET));
  }
}

// In contrast to read_module, write_module prints nothing and hands its fault back, with the
// peer's address attached. Each case breaks the very first chunk, so at most one request may have
// been sent.
TEST_F(WriteModule, EveryFailureEndsTheDownloadWithItsFault) {
  const struct {
    const char *line;
    std::function<void()> fault;
  } cases[] = {
      {"Send timeout or network error", [] { fake_pcap::fail_send = true; }},
      {"Read timeout or network error", [] { fake_pcap::on_send = nullptr; }},
      {"Read timeout or network error",
       [] {
         // Other stations' frames keep coming past the time limit; the
         // confirm behind them is too late.
         fake_pcap::on_send = [](const std::vector<uint8_t> &) {
           // Six waits of 10 add up to 60, past the usual 50 ms. The limit therefore has to hold
           // for the whole wait; restarting it at each unrelated frame would let the late confirm
           // through.
           for (int i = 0; i < 6; ++i) fake_pcap::queue_frame(confirm_frame(READ_MODULE_CNF), 10);
           fake_pcap::queue_frame(write_confirm(1024, 0));
         };
       }},
      {"Device refused request",
       [] {
         fake_pcap::on_send = [](const std::vector<uint8_t> &) {
           fake_pcap::queue_frame(write_confirm(1024, 0, 0x14));
         };
       }},
      {"Data length error",
       [] {
         fake_pcap::on_send = [](const std::vector<uint8_t> &) {
           fake_pcap::queue_frame(write_confirm(1023, 0));
         };
       }},
      {"Data offset error",
       [] {
         // This is the echo the second chunk would get, so it must be refused as the answer to the
         // chunk at 0.
         fake_pcap::on_send = [](const std::vector<uint8_t> &) {
           fake_pcap::queue_frame(write_confirm(1024, 1024));
         };
       }},
  };
  std::vector<uint8_t> data = module_bytes(2500);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    fake_pcap::reset();
    c.fault();
    fault f;
    std::string lines =
        error_lines([&] { f = write_module(&context_, IMAGE_MODULE, data.data(), 2500); });
    EXPECT_EQ("", lines);  // the caller writes it
    EXPECT_EQ(1, f.status);
    EXPECT_EQ(0, f.errnum);
    EXPECT_EQ(c.line, f.line);
    ASSERT_TRUE(f.has_adapter);
    EXPECT_EQ(0, std::memcmp(frames::DEVICE, f.adapter, ADDRESS_LENGTH));
    // No chunk after the first fault.
    EXPECT_EQ(fake_pcap::fail_send ? 0u : 1u, fake_pcap::sent.size());
  }
}

// The arguments are those of the last chunk of a 2500-byte download, 452 bytes at 2048. The order
// is header, status, length, offset, and the frames below again combine faults to show it.
TEST(CheckWriteConfirm, ReportsTheFirstFaultInOrder) {
  auto check = [](std::vector<uint8_t> frame) {
    frame.resize(FRAME_BUFFER_SIZE);
    return check_write_confirm(frame.data(), 452, 2048);
  };
  EXPECT_EQ(TRANSFER_OK, check(write_confirm(452, 2048)));
  // The echoes sit at 23 and 25, not where a read confirm has them.
  std::vector<uint8_t> misplaced = confirm_frame(WRITE_MODULE_CNF);
  put_le16(misplaced.data(), READ_CNF_LENGTH_OFFSET, 452);
  put_le32(misplaced.data(), READ_CNF_OFFSET_OFFSET, 2048);
  EXPECT_EQ(TRANSFER_LENGTH, check(misplaced));
  // Has both a wrong version and a refusing status. The header is judged first, since the status
  // byte of some other message means nothing here.
  std::vector<uint8_t> other = write_confirm(452, 2048, 0x10);
  other[MMV_OFFSET] = 1;
  EXPECT_EQ(TRANSFER_UNEXPECTED, check(other));
  EXPECT_EQ(TRANSFER_REFUSED, check(write_confirm(1, 0, 0x10)));
  EXPECT_EQ(TRANSFER_LENGTH, check(write_confirm(1024, 0)));
  EXPECT_EQ(TRANSFER_OFFSET, check(write_confirm(452, 2048 + (1u << 24))));
}

}  // namespace
