// The parent's side of the firmware downloads of a run of several adapters,
// over the fake capture library: the requests it sends for a worker are the
// ones write_module sends, it takes each confirm only from the adapter
// asked, and its answer says how the download ended.
#include "upgrade/shared_download.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "mme/mme.h"
#include "support/fake_pcap.h"
#include "support/frames.h"
#include "support/tool_context.h"

using frames::confirm_frame;

namespace {

// `length` bytes that differ from chunk to chunk.
std::vector<uint8_t> image_bytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 1024);
  return bytes;
}

// The WRITE_MODULE.CNF from `source` that accepts the chunk of `request`;
// `spoil` may change it first.
std::vector<uint8_t> accepting(const std::vector<uint8_t> &request,
                               const uint8_t *source = frames::DEVICE) {
  std::vector<uint8_t> frame = confirm_frame(WRITE_MODULE_CNF, 0, source);
  put_le16(frame.data(), WRITE_CNF_LENGTH_OFFSET,
           get_le16(request.data(), WRITE_REQ_LENGTH_OFFSET));
  put_le32(frame.data(), WRITE_CNF_OFFSET_OFFSET,
           get_le32(request.data(), WRITE_REQ_OFFSET_OFFSET));
  return frame;
}

// Every device on the link answers the requests sent to it, each confirm
// spoilt by `spoil` (which may empty it: no answer) with the number of the
// request, from 0.
void serve(std::function<void(std::vector<uint8_t> &, size_t)> spoil = nullptr) {
  fake_pcap::on_send = [spoil](const std::vector<uint8_t> &request) {
    std::vector<uint8_t> confirm = accepting(request, request.data());  // from the destination
    if (spoil) spoil(confirm, fake_pcap::sent.size() - 1);
    if (!confirm.empty()) fake_pcap::queue_frame(confirm);
  };
}

class SharedDownload : public testing::Test {
 protected:
  void SetUp() override {
    fake_pcap::reset();
    fake_pcap::devices = {{"eth0", std::vector<uint8_t>(HOST, HOST + ADDRESS_LENGTH)}};
    ASSERT_EQ(1, capture_interfaces(&interfaces_));
    program_name = "plc-upgrade";
    channel_ = closed_channel(1);
    frame_.assign(FRAME_BUFFER_SIZE, 0);
    context_ = run_context(&channel_, frame_.data());
    hub_ = {&context_, &interfaces_, &adapters_, {}, {}};
    image_ = image_bytes(2500);
  }
  void TearDown() override {
    close_download_captures(&hub_);
    fake_pcap::on_send = nullptr;
    for (int descriptor : sockets_) close(descriptor);
  }

  // A worker on the adapter at `address` asks for the image: returns the
  // worker's end of its socket.
  int ask(const uint8_t *address) {
    adapter_place adapter = {1, {}};
    std::memcpy(adapter.address, address, ADDRESS_LENGTH);
    adapters_.push_back(adapter);
    int pair[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    sockets_.insert(sockets_.end(), {pair[0], pair[1]});
    EXPECT_EQ(0, ask_for_download(pair[1], image_.data(), static_cast<uint32_t>(image_.size())));
    EXPECT_TRUE(take_download_request(&hub_, pair[0], adapter));
    return pair[1];
  }

  // Moves the downloads on until the worker at `worker` is answered, the
  // clock 10 ms further each time.
  download_answer answer_to(int worker) {
    for (int round = 0; round < 100; ++round) {
      uint8_t bytes[DOWNLOAD_ANSWER_SIZE];
      if (recv(worker, bytes, sizeof bytes, MSG_DONTWAIT) == DOWNLOAD_ANSWER_SIZE) {
        download_answer answer = {};
        EXPECT_EQ(0, decode_download_answer(bytes, &answer));
        return answer;
      }
      advance_downloads(&hub_);
      fake_pcap::advance_ms(10);
    }
    ADD_FAILURE() << "no answer";
    return {DOWNLOAD_DECLINED, 0, 0};
  }

  // The requests write_module sends for the image when the worker sends it
  // itself; the record of sent frames is cleared after.
  std::vector<std::vector<uint8_t>> sent_alone() {
    std::memcpy(channel_.peer, frames::DEVICE, ADDRESS_LENGTH);
    std::memcpy(channel_.host, HOST, ADDRESS_LENGTH);
    EXPECT_EQ(0, write_module(&context_, IMAGE_MODULE, image_.data(), 2500).status);
    std::vector<std::vector<uint8_t>> alone = fake_pcap::sent;
    fake_pcap::sent.clear();
    return alone;
  }

  // The requests sent to `address`, in order.
  static std::vector<std::vector<uint8_t>> sent_to(const uint8_t *address) {
    std::vector<std::vector<uint8_t>> to;
    for (const auto &frame : fake_pcap::sent)
      if (std::memcmp(frame.data(), address, ADDRESS_LENGTH) == 0) to.push_back(frame);
    return to;
  }

  std::vector<capture_interface> interfaces_;
  std::vector<adapter_place> adapters_;
  channel channel_;
  std::vector<uint8_t> frame_;
  plc_context context_;
  download_hub hub_;
  std::vector<uint8_t> image_;
  std::vector<int> sockets_;
};

TEST_F(SharedDownload, SendsTheRequestsWriteModuleSends) {
  serve();
  std::vector<std::vector<uint8_t>> alone = sent_alone();
  ASSERT_EQ(3u, alone.size());

  int worker = ask(frames::DEVICE);
  download_answer answer = answer_to(worker);
  EXPECT_EQ(DOWNLOAD_DONE, answer.outcome);
  EXPECT_EQ(alone, fake_pcap::sent);
}

// A worker's image moves into the memory file it hands over at load: the
// same bytes, one copy, and the parent sends from it as from any other.
TEST_F(SharedDownload, AnImageSharedAtLoadGoesDownFromItsFile) {
  serve();
  std::vector<std::vector<uint8_t>> alone = sent_alone();

  auto *loaded = static_cast<uint8_t *>(std::malloc(image_.size()));
  std::memcpy(loaded, image_.data(), image_.size());
  uint8_t *unshared = share_firmware(loaded, 2500);  // no parent: as it is
  EXPECT_EQ(loaded, unshared);

  adapter_place adapter = {1, {}};
  std::memcpy(adapter.address, frames::DEVICE, ADDRESS_LENGTH);
  adapters_.push_back(adapter);
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
  sockets_.insert(sockets_.end(), {pair[0], pair[1]});
  download_through_parent(pair[1], &interfaces_);
  uint8_t *shared = share_firmware(unshared, 2500);
  EXPECT_NE(unshared, shared);
  EXPECT_EQ(0, std::memcmp(image_.data(), shared, 2500));
  EXPECT_EQ(0, ask_for_download(pair[1], shared, 2500));
  EXPECT_TRUE(take_download_request(&hub_, pair[0], adapter));
  EXPECT_EQ(DOWNLOAD_DONE, answer_to(pair[1]).outcome);
  EXPECT_EQ(alone, fake_pcap::sent);
  release_firmware(shared);
  download_through_parent(-1, nullptr);
}

TEST_F(SharedDownload, EachWayADownloadEndsIsAnsweredAsWriteModuleEnds) {
  std::vector<uint8_t> stranger = frames::device_address(7);
  const struct {
    const char *name;
    std::function<void()> setup;
    download_outcome outcome;
    uint8_t fault;
    size_t requests;  // sent before the end
  } cases[] = {
      {"the second chunk refused",
       [] {
         serve([](std::vector<uint8_t> &f, size_t n) { f[STATUS_OFFSET] = n == 1 ? 0x44 : 0; });
       },
       DOWNLOAD_FAULT, TRANSFER_REFUSED, 2},
      {"the second chunk's offset echo wrong",
       [] {
         serve([](std::vector<uint8_t> &f, size_t n) {
           if (n == 1) put_le32(f.data(), WRITE_CNF_OFFSET_OFFSET, 0);
         });
       },
       DOWNLOAD_FAULT, TRANSFER_OFFSET, 2},
      {"the second chunk's length echo wrong",
       [] {
         serve([](std::vector<uint8_t> &f, size_t n) {
           if (n == 1) put_le16(f.data(), WRITE_CNF_LENGTH_OFFSET, 1000);
         });
       },
       DOWNLOAD_FAULT, TRANSFER_LENGTH, 2},
      {"no confirm to the third chunk",
       [] {
         serve([](std::vector<uint8_t> &f, size_t n) {
           if (n == 2) f.clear();
         });
       },
       DOWNLOAD_NOT_ANSWERED, 0, 3},
      {"the second chunk's confirm from another station",
       [stranger] {
         serve([stranger](std::vector<uint8_t> &f, size_t n) {
           if (n == 1) std::memcpy(f.data() + ADDRESS_LENGTH, stranger.data(), ADDRESS_LENGTH);
         });
       },
       DOWNLOAD_NOT_ANSWERED, 0, 2},
      {"the first request not sent",
       [] {
         serve();
         fake_pcap::fail_send = true;
       },
       DOWNLOAD_NOT_SENT, 0, 0},
      {"the capture failing",
       [] { fake_pcap::on_send = [](const std::vector<uint8_t> &) { fake_pcap::queue_error(); }; },
       DOWNLOAD_CAPTURE_ERROR, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup();
    int worker = ask(frames::DEVICE);
    download_answer answer = answer_to(worker);
    EXPECT_EQ(c.outcome, answer.outcome);
    EXPECT_EQ(c.fault, answer.fault);
    if (c.outcome == DOWNLOAD_CAPTURE_ERROR) {
      EXPECT_EQ(EIO, answer.error_number);
    }
    EXPECT_EQ(c.requests, fake_pcap::sent.size());
  }
}

// Two adapters on one interface, their confirms mixed on one capture: each
// chunk waits for its own adapter's confirm, though the other's echoes the
// same length and offset.
TEST_F(SharedDownload, TwoAtOnceTakeOnlyTheirOwnConfirms) {
  serve();
  std::vector<uint8_t> second = frames::device_address(7);
  int first_worker = ask(frames::DEVICE);
  int second_worker = ask(second.data());
  EXPECT_EQ(DOWNLOAD_DONE, answer_to(first_worker).outcome);
  EXPECT_EQ(DOWNLOAD_DONE, answer_to(second_worker).outcome);
  for (const uint8_t *address : {frames::DEVICE, static_cast<const uint8_t *>(second.data())}) {
    std::vector<std::vector<uint8_t>> requests = sent_to(address);
    ASSERT_EQ(3u, requests.size());
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(i * 1024, get_le32(requests[i].data(), WRITE_REQ_OFFSET_OFFSET));
  }
}

TEST(DownloadAnswer, UnknownOutcomesAreRefused) {
  download_answer answer = {DOWNLOAD_FAULT, TRANSFER_CHECKSUM, 5};
  uint8_t bytes[DOWNLOAD_ANSWER_SIZE];
  encode_download_answer(&answer, bytes);
  download_answer read = {};
  ASSERT_EQ(0, decode_download_answer(bytes, &read));
  EXPECT_EQ(DOWNLOAD_FAULT, read.outcome);
  EXPECT_EQ(TRANSFER_CHECKSUM, read.fault);
  EXPECT_EQ(5, read.error_number);
  bytes[0] = DOWNLOAD_FAULT + 1;
  EXPECT_EQ(-1, decode_download_answer(bytes, &read));
  EXPECT_EQ(DOWNLOAD_FAULT, read.outcome);
}

}  // namespace
