// The plc-sim program on a veth pair in private network namespaces: a raw
// socket on the near end plays the tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/common.h"
#include "sim/device_file.h"
#include "support/netns.h"
#include "support/scoped_temp_dir.h"

namespace {

// Discovery requests go to this address instead of a device's own. Each simulated device on the
// link answers them from its own address, so one request can bring several replies.
const uint8_t LOCAL[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
// Has to match the address 00:B0:52:00:00:10 written in the device files below, or requests sent
// to it reach no device.
const uint8_t DEVICE[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x10};

// Reads `fd` until `text` has arrived or 5 s have passed; returns what came.
std::string read_until(int fd, const std::string &text) {
  std::string seen;
  char block[256];
  // Only quiet polls use up the 5000 ms: 50 of them in a row or scattered end the wait, while a
  // poll that brings data costs nothing.
  for (int waited_ms = 0; seen.find(text) == std::string::npos && waited_ms < 5000;) {
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, 100) <= 0) {
      waited_ms += 100;
      continue;
    }
    ssize_t count = read(fd, block, sizeof block);
    // End of file means that no process holds the write end any more, so the text can't come; the
    // caller gets what was read so far and compares it.
    if (count <= 0) break;
    // The whole block is kept, so the result may run on past the text. Those extra bytes are gone
    // from the pipe, and a later call won't see them.
    seen.append(block, static_cast<size_t>(count));
  }
  return seen;
}

// Builds a 64-byte request: destination at 0, source at 6, EtherType at 12 in network order, then
// the message type at 15 in little-endian order, so 0xA068 is stored as 68 A0. Bytes not set here
// stay 0. The callers compare the result of send with the same 64.
std::vector<uint8_t> request(const uint8_t *to, const uint8_t *from, uint16_t mmtype) {
  std::vector<uint8_t> frame(64, 0);
  std::memcpy(frame.data(), to, 6);
  std::memcpy(frame.data() + 6, from, 6);
  put_be16(frame.data(), 12, 0x88E1);
  put_le16(frame.data(), 15, mmtype);
  frame[18] = 0xB0;
  frame[19] = 0x52;
  return frame;
}

// The next frame on `fd` within `limit_ms`, or an empty one.
std::vector<uint8_t> receive(int fd, int limit_ms) {
  pollfd watched = {fd, POLLIN, 0};
  if (poll(&watched, 1, limit_ms) <= 0) return {};
  // Larger than the 9000 asked for on the link, so a long frame arrives whole and its true size
  // can be checked.
  std::vector<uint8_t> frame(65536);
  ssize_t count = recv(fd, frame.data(), frame.size(), 0);
  // A failed recv gives an empty frame, the same as a timeout, so callers need to test for one
  // case only.
  frame.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return frame;
}

// SetUp makes the two ends of the link, start launches plc-sim at the far one and opens the raw
// socket at the near one, and stop ends it and collects its summary. Tests that launch plc-sim
// themselves still keep it in pid_ and output_, so that TearDown cleans up after a failed
// assertion.
class PlcSimOnALink : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Where the namespaces can't be made the test is skipped with the reason. The test framework
    // still runs TearDown then, so that has to cope with members nothing was stored in.
    if (!netns::enter_private_network(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(netns::create_far_network(&far_, &why)) << why;
    // Room for frames longer than a standard Ethernet frame.
    ASSERT_TRUE(netns::create_link(far_, "plc0", "dev0", 9000, &why)) << why;
  }

  void TearDown() override {
    // The process ends before its network is closed. A pid_ of -1 means that it was already waited
    // for; signalling the old number again could hit an unrelated process.
    if (pid_ > 0) netns::end_process(pid_);
    if (output_[0] >= 0) close(output_[0]);
    if (socket_ >= 0) close(socket_);
    netns::close_far_network(&far_);
  }

  // Starts plc-sim on dev0 with the device file `text`, holding `count`
  // devices, and waits until it is ready.
  void start(const std::string &text, int count = 1) {
    std::string error;
    ASSERT_EQ(0, write_whole_file(folder_ + "/devices.json",
                                  std::vector<uint8_t>(text.begin(), text.end()), error));
    // Close-on-exec keeps stray copies of the pipe out of other programs the test runs; a copy of
    // the write end left open there would hold back the end of file.
    ASSERT_EQ(0, pipe2(output_, O_CLOEXEC));
    std::string why;
    pid_ = netns::spawn_in_far_network(far_,
                                       {PLC_SIM_PATH, "-i", "dev0", "-d", folder_ + "/devices.json",
                                        "-r", folder_ + "/report.json"},
                                       &why, output_[1]);
    // With the test's own write end closed, read_until sees end of file as soon as plc-sim exits,
    // where it would otherwise sit out its 5 s.
    close(output_[1]);
    ASSERT_GT(pid_, 0) << why;
    // A request sent before plc-sim listens would be lost, so nothing is sent until this line has
    // come. Reading it here also takes it out of the pipe, which leaves stop with the later
    // output. The wording is "1 devices" for a single one too.
    ASSERT_NE(std::string::npos, read_until(output_[0], "devices on dev0\n")
                                     .find("plc-sim: " + std::to_string(count) + " devices"));

    // SOCK_RAW keeps the Ethernet header in what is sent and received, which is why the tests
    // count offsets from the destination address. The protocol filter keeps other traffic, such as
    // the kernel's own IPv6 packets, from being taken for a reply.
    socket_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88E1));
    ASSERT_GE(socket_, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x88E1);
    address.sll_ifindex = static_cast<int>(if_nametoindex("plc0"));
    // Binding ties the socket to plc0 for both directions: it receives from that interface alone,
    // and send needs no address.
    ASSERT_EQ(0, bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address));
    // Requests carry this as their source and the replies come back to it, so it has to be the
    // interface's real address.
    ASSERT_TRUE(netns::interface_address("plc0", host_));
  }

  // Stops plc-sim; returns its output after the ready line, up to `last`.
  std::string stop(const std::string &last = "\n") {
    // Once this has returned an exit status the process is gone, so its report can be read without
    // a race.
    int status = netns::end_process(pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The output waits in the pipe after the exit. With several devices the caller must pass the
    // last line: one read takes at most 256 bytes, and with the default the first newline would
    // end the reading.
    return read_until(output_[0], last);
  }

  netns::far_network far_;
  scoped_temp_dir temporary_{"plc-sim-link"};
  // Initialised from temporary_, so it has to stay declared after it.
  const std::string &folder_ = temporary_.path();
  pid_t pid_ = -1;
  // -1 marks a descriptor that isn't held; TearDown closes only the read end, since the write end
  // is closed right after the launch.
  int output_[2] = {-1, -1};
  int socket_ = -1;
  uint8_t host_[6] = {};
};

}  // namespace

TEST_F(PlcSimOnALink, AnswersAndReportsWhatItReceived) {
  start(R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 4100, "version": "V-4100"}]})");

  std::vector<uint8_t> discovery = request(LOCAL, host_, 0xA000);
  ASSERT_EQ(64, send(socket_, discovery.data(), discovery.size(), 0));
  std::vector<uint8_t> reply = receive(socket_, 2000);
  // The size is asserted before any offset is used, because the reads at 15 and 23 would otherwise
  // run past a short frame.
  ASSERT_GE(reply.size(), 92u);
  EXPECT_EQ(0, std::memcmp(reply.data(), host_, 6));
  EXPECT_EQ(0, std::memcmp(reply.data() + 6, DEVICE, 6));
  // A confirm's type is the request's plus one: 0xA000 brings 0xA001 and 0xA068 brings 0xA069.
  EXPECT_EQ(0xA001, get_le16(reply.data(), 15));
  EXPECT_STREQ("V-4100", reinterpret_cast<const char *>(reply.data() + 23));

  std::vector<uint8_t> attributes = request(DEVICE, host_, 0xA068);
  ASSERT_EQ(64, send(socket_, attributes.data(), attributes.size(), 0));
  reply = receive(socket_, 2000);
  // The 32-bit build number starts at 77, so the frame needs at least 77 + 4 = 81 bytes.
  ASSERT_GE(reply.size(), 81u);
  EXPECT_EQ(0xA069, get_le16(reply.data(), 15));
  EXPECT_EQ(4100u, get_le32(reply.data(), 77));
  EXPECT_TRUE(receive(socket_, 100).empty());  // one confirm per request, nothing more

  EXPECT_EQ("00:B0:52:00:00:10 build 4100 -> 4100, 0 restarts\n", stop());
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_EQ(0, read_whole_file(folder_ + "/report.json", bytes, error)) << error;
  nlohmann::json report = nlohmann::json::parse(bytes.begin(), bytes.end());
  const nlohmann::json &device = report["devices"][0];
  EXPECT_EQ(4100, device["build"]);
  // Requests are listed in the order they arrived, with the discovery counted like a request sent
  // to the device's own address.
  ASSERT_EQ(2u, device["requests"].size());
  EXPECT_EQ("DEVICE_VERSION.REQ", device["requests"][0]["request"]);
  EXPECT_EQ("DEVICE_ATTRIBUTES.REQ", device["requests"][1]["request"]);
  EXPECT_EQ("confirmed", device["requests"][1]["outcome"]);
}

TEST_F(PlcSimOnALink, SendsADelayedConfirmLate) {
  start(R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 1, "reply_delay_ms": 300}]})");
  std::vector<uint8_t> version = request(DEVICE, host_, 0xA000);
  ASSERT_EQ(64, send(socket_, version.data(), version.size(), 0));
  // With a delay of 300 ms, the first 150 ms must stay silent; the confirm then falls about 150 ms
  // into the next wait, whose 2000 ms leave room for a slow machine.
  EXPECT_TRUE(receive(socket_, 150).empty());
  EXPECT_EQ(0xA001, get_le16(receive(socket_, 2000).data(), 15));
  stop();
}

TEST_F(PlcSimOnALink, SendsRuntsLongConfirmsAndAFlood) {
  start(R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 4100,
    "flood": {"every_ms": 5},
    "faults": [{"kind": "runt_before", "request": "DEVICE_VERSION", "length": 14},
               {"kind": "long_confirm", "request": "DEVICE_ATTRIBUTES", "length": 1600}]}]})");
  std::vector<uint8_t> version = request(DEVICE, host_, 0xA000);
  ASSERT_EQ(64, send(socket_, version.data(), version.size(), 0));
  // The runt and the confirm, then only the flood, for about 200 ms.
  std::vector<uint8_t> runt = receive(socket_, 2000);
  // The runt has to be the very first frame, so the flood may not begin ahead of it. Its 14 bytes
  // are the Ethernet header alone, two addresses and the type, so there is no message type to
  // read.
  ASSERT_EQ(14u, runt.size());
  EXPECT_EQ(0, std::memcmp(runt.data(), host_, 6));
  EXPECT_EQ(0, std::memcmp(runt.data() + 6, DEVICE, 6));
  std::vector<uint8_t> confirm;
  int flood = 0;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> frame = receive(socket_, 1000);
    // Flood frames and the confirm arrive mixed, and both are at least 64 bytes long, which makes
    // the reads below valid. A silent second gives an empty frame and fails here.
    ASSERT_GE(frame.size(), 64u);
    EXPECT_EQ(0, std::memcmp(frame.data(), host_, 6));
    if (get_le16(frame.data(), 15) == 0xA001) {
      confirm = frame;
      continue;
    }
    EXPECT_EQ(0xA0B6, get_le16(frame.data(), 15));
    // A first byte of 0x02 marks a locally administered address, so the flood doesn't come from
    // the device's own 00:B0:52 address.
    EXPECT_EQ(0x02, frame[6]);
    ++flood;
  }
  // This also proves that the confirm came at all, since confirm stays empty, with size 0, until
  // then.
  EXPECT_EQ(128u, confirm.size());
  // Of the 40 frames one is the confirm, which leaves 39. A second confirm would bring the count
  // down to 38 and fail.
  EXPECT_GE(flood, 39);

  std::vector<uint8_t> attributes = request(DEVICE, host_, 0xA068);
  ASSERT_EQ(64, send(socket_, attributes.data(), attributes.size(), 0));
  // The flood is still running, so its frames are passed over until the confirm turns up.
  for (std::vector<uint8_t> frame = receive(socket_, 1000);; frame = receive(socket_, 1000)) {
    ASSERT_FALSE(frame.empty());
    if (get_le16(frame.data(), 15) == 0xA069) {
      EXPECT_EQ(1600u, frame.size());
      // The build is still at 77: the extra length doesn't shift the fields.
      EXPECT_EQ(4100u, get_le32(frame.data(), 77));
      break;
    }
  }
  stop();
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_EQ(0, read_whole_file(folder_ + "/report.json", bytes, error)) << error;
  // The simulator counts what it sent, including frames after the 40 read above, so the count made
  // here can only be equal or lower.
  EXPECT_LE(flood, nlohmann::json::parse(bytes.begin(), bytes.end())["devices"][0]["flood_frames"]);
}

// A shell starts background commands with SIGINT ignored; the simulator
// still stops on it and writes its report.
TEST_F(PlcSimOnALink, StopsOnAnInterruptItInheritedAsIgnored) {
  struct sigaction ignore = {}, previous = {};
  // An ignored signal stays ignored across fork and exec, while a handler would be reset to the
  // default. Setting it here before the launch therefore gives plc-sim the state a background
  // command has.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGINT, &ignore, &previous));
  start(R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 7}]})");
  // Restored as soon as the child has its copy, so that the test program itself can be interrupted
  // again.
  sigaction(SIGINT, &previous, nullptr);

  // Sent directly, without stop, because the test is about SIGINT and no other signal may end the
  // process.
  ASSERT_EQ(0, kill(pid_, SIGINT));
  int status = 0;
  ASSERT_EQ(pid_, waitpid(pid_, &status, 0));
  // Already waited for, so TearDown must not end it again.
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("00:B0:52:00:00:10 build 7 -> 7, 0 restarts\n", read_until(output_[0], "\n"));
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(0, read_whole_file(folder_ + "/report.json", bytes, error)) << error;
}

namespace {

uint64_t milliseconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still comes out right: from 1.9 s to 3.1 s it is 2000
  // - 800 = 1200 ms. The monotonic clock keeps a change of the system time out of the measurement.
  return static_cast<uint64_t>((now.tv_sec - start.tv_sec) * 1000 +
                               (now.tv_nsec - start.tv_nsec) / 1000000);
}

}  // namespace

// Eight adapters on one link, four of them reset at staggered times with
// timers of their own: each goes silent and comes back on its own timer
// while the others answer throughout, and every answer carries its
// sender's own address.
TEST_F(PlcSimOnALink, ServesEightAdaptersEachWithItsOwnRestartTimer) {
  constexpr int DEVICES = 8;
  // Device i is 00:B0:52:00:00:2i; the even ones are reset, at these times
  // and with these restart times: a later reset with a shorter timer comes
  // back first.
  const uint64_t reset_at_ms[DEVICES] = {0, 0, 150, 0, 300, 0, 450, 0};
  // Added to the reset times this gives the earliest returns: device 2 at 350 ms, 6 at 550, 4 at
  // 1000 and 0 at 1500. One timer shared by all, or a queue in order of reset, would give another
  // order. The odd devices have a time in the file too, but are never reset.
  const uint32_t restart_ms[DEVICES] = {1500, 300, 200, 300, 700, 300, 100, 300};
  const bool reset[DEVICES] = {true, false, true, false, true, false, true, false};
  uint8_t address[DEVICES][6];
  std::string file = R"({"devices": [)";
  for (int i = 0; i < DEVICES; ++i) {
    // The digit in the file is decimal text after a "2", and matches 0x20 + i only up to i = 9, so
    // DEVICES can't go beyond 10 without changing this.
    const uint8_t own[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, static_cast<uint8_t>(0x20 + i)};
    std::memcpy(address[i], own, 6);
    file += std::string(i ? ", " : "") + R"({"address": "00:B0:52:00:00:2)" + std::to_string(i) +
            R"(", "build": 4100, "restart_ms": )" + std::to_string(restart_ms[i]) + "}";
  }
  start(file + "]}", DEVICES);

  timespec begun;
  clock_gettime(CLOCK_MONOTONIC, &begun);
  uint64_t reset_sent_ms[DEVICES] = {};
  bool reset_done[DEVICES] = {};
  bool went_silent[DEVICES] = {};
  int64_t back_at_ms[DEVICES];  // the sending time of the first poll answered after the silence
  int missed[DEVICES] = {};     // polls left unanswered
  // 0 would be a valid time, so -1 stands for a device that hasn't come back.
  for (int64_t &t : back_at_ms) t = -1;
  int strangers = 0;

  // The latest return accepted below is 1500 + 1000 = 2500 ms after the first reset, which fits
  // within this limit.
  while (milliseconds_since(begun) < 3000) {
    for (int i = 0; i < DEVICES; ++i) {
      if (!reset[i] || reset_done[i] || milliseconds_since(begun) < reset_at_ms[i]) continue;
      std::vector<uint8_t> defaults = request(address[i], host_, 0xA07C);
      // Taken before the send, so the restart can't have begun earlier than the time noted.
      reset_sent_ms[i] = milliseconds_since(begun);
      ASSERT_EQ(64, send(socket_, defaults.data(), defaults.size(), 0));
      reset_done[i] = true;
    }
    // One poll to each device, then its answers for up to 100 ms.
    uint64_t polled_ms = milliseconds_since(begun);
    for (int i = 0; i < DEVICES; ++i) {
      std::vector<uint8_t> version = request(address[i], host_, 0xA000);
      ASSERT_EQ(64, send(socket_, version.data(), version.size(), 0));
    }
    bool answered[DEVICES] = {};
    int answers = 0;
    // The round ends early once all eight have answered. While a device is silent it lasts about
    // 100 ms, and that is how finely a return is measured. The short wait of 20 ms lets the
    // deadline be looked at often.
    while (answers < DEVICES && milliseconds_since(begun) < polled_ms + 100) {
      std::vector<uint8_t> frame = receive(socket_, 20);
      // The size test also catches the empty frame of a timeout before its type is read.
      if (frame.size() < 60 || get_le16(frame.data(), 15) != 0xA001)
        continue;  // confirms of resets
      int sender = -1;
      for (int i = 0; i < DEVICES; ++i)
        if (std::memcmp(frame.data() + 6, address[i], 6) == 0) sender = i;
      // Three things count as strangers: a source that is no device of this test, a reply sent to
      // another address, and a second answer from one device in the same round.
      if (sender < 0 || std::memcmp(frame.data(), host_, 6) != 0 || answered[sender]) {
        ++strangers;
        continue;
      }
      answered[sender] = true;
      ++answers;
    }
    for (int i = 0; i < DEVICES; ++i) {
      if (!answered[i]) ++missed[i];
      // Silence before a reset counts as missed but not as the restart. After it, a device must
      // first miss a poll and then answer one, so an answer given before it went down isn't taken
      // for its return.
      if (!reset_done[i]) continue;
      if (!answered[i]) went_silent[i] = true;
      if (answered[i] && went_silent[i] && back_at_ms[i] < 0)
        back_at_ms[i] = static_cast<int64_t>(polled_ms);
    }
    bool all_back = true;
    // Devices that aren't reset count as back, so the loop waits for the four others only.
    for (int i = 0; i < DEVICES; ++i) all_back = all_back && (!reset[i] || back_at_ms[i] >= 0);
    if (all_back) break;
  }

  EXPECT_EQ(0, strangers);
  for (int i = 0; i < DEVICES; ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    if (!reset[i]) {
      EXPECT_EQ(0, missed[i]);  // never silent while the others restart
      continue;
    }
    EXPECT_TRUE(went_silent[i]);
    // Has to stop the test here: -1 cast to an unsigned type is huge and would pass the lower
    // bound.
    ASSERT_GE(back_at_ms[i], 0);
    // Not before its own time was over, and not long after it either.
    EXPECT_GE(static_cast<uint64_t>(back_at_ms[i]), reset_sent_ms[i] + restart_ms[i]);
    // The second of slack covers the polling rounds of about 100 ms, the request an adapter lets
    // go by after its restart, and a busy machine.
    EXPECT_LE(static_cast<uint64_t>(back_at_ms[i]), reset_sent_ms[i] + restart_ms[i] + 1000);
  }
  EXPECT_LT(back_at_ms[2], back_at_ms[0]);  // reset later, timer shorter: back first

  // Device 7's line comes last. The eight lines make 388 bytes, more than one read of 256, so
  // stopping at the first newline could cut the list short.
  std::string report = stop("00:B0:52:00:00:27 build 4100 -> 4100, 0 restarts\n");
  for (int i = 0; i < DEVICES; ++i) {
    std::string line = "00:B0:52:00:00:2" + std::to_string(i) + " build 4100 -> 4100, " +
                       (reset[i] ? "1 restart\n" : "0 restarts\n");
    EXPECT_NE(std::string::npos, report.find(line)) << line << " in " << report;
  }
}

// One process for several links: each link's adapters answer on it alone,
// and each link's report holds its own adapters.
TEST_F(PlcSimOnALink, ServesSeveralLinksEachAdapterOnItsOwn) {
  std::string why;
  ASSERT_TRUE(netns::create_link(far_, "plc1", "dev1", 0, &why)) << why;
  const char *const files[2] = {R"({"devices": [{"address": "00:B0:52:00:00:10", "build": 4100}]})",
                                R"({"devices": [{"address": "00:B0:52:00:00:20", "build": 4235},
                      {"address": "00:B0:52:00:00:21", "build": 4235}]})"};
  std::vector<std::string> arguments = {PLC_SIM_PATH};
  for (int i = 0; i < 2; ++i) {
    std::string name = folder_ + "/devices" + std::to_string(i) + ".json";
    std::string error;
    ASSERT_EQ(
        0, write_whole_file(name, std::vector<uint8_t>(files[i], files[i] + std::strlen(files[i])),
                            error));
    // Each link adds its own group of -i, -d and -r, so the second one reads devices1.json for
    // dev1 and writes report1.json.
    arguments.insert(arguments.end(), {"-i", "dev" + std::to_string(i), "-d", name, "-r",
                                       folder_ + "/report" + std::to_string(i) + ".json"});
  }
  ASSERT_EQ(0, pipe2(output_, O_CLOEXEC));
  pid_ = netns::spawn_in_far_network(far_, arguments, &why, output_[1]);
  close(output_[1]);
  ASSERT_GT(pid_, 0) << why;
  // Compared as a whole, so the links must be announced in the order of the arguments and with
  // nothing in between.
  EXPECT_EQ("plc-sim: 1 devices on dev0\nplc-sim: 2 devices on dev1\n",
            read_until(output_[0], "on dev1\n"));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string near = "plc" + std::to_string(i);
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88E1));
    ASSERT_GE(fd, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x88E1);
    address.sll_ifindex = static_cast<int>(if_nametoindex(near.c_str()));
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
    uint8_t host[6];
    ASSERT_TRUE(netns::interface_address(near, host));
    std::vector<uint8_t> discovery = request(LOCAL, host, 0xA000);
    ASSERT_EQ(64, send(fd, discovery.data(), discovery.size(), 0));
    std::vector<uint8_t> sources;
    // Reads on until 300 ms pass in silence instead of stopping at the expected number, so that an
    // answer too many is found as well.
    for (std::vector<uint8_t> reply; !(reply = receive(fd, 300)).empty();)
      if (reply.size() >= 12 && std::memcmp(reply.data(), host, 6) == 0)
        sources.push_back(reply[11]);
    close(fd);
    std::vector<uint8_t> own =
        i == 0 ? std::vector<uint8_t>{0x10} : std::vector<uint8_t>{0x20, 0x21};
    // Order and repeats count: the second link must give 0x20 and then 0x21, once each, and an
    // adapter of the other link would show up as an extra byte.
    EXPECT_EQ(own, sources);
  }

  EXPECT_EQ(
      "00:B0:52:00:00:10 build 4100 -> 4100, 0 restarts\n"
      "00:B0:52:00:00:20 build 4235 -> 4235, 0 restarts\n"
      "00:B0:52:00:00:21 build 4235 -> 4235, 0 restarts\n",
      stop("00:B0:52:00:00:21 build 4235 -> 4235, 0 restarts\n"));
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_EQ(0, read_whole_file(folder_ + "/report" + std::to_string(i) + ".json", bytes, error));
    nlohmann::json report = nlohmann::json::parse(bytes.begin(), bytes.end());
    ASSERT_EQ(i == 0 ? 1u : 2u, report["devices"].size());
    EXPECT_EQ(i == 0 ? "00:B0:52:00:00:10" : "00:B0:52:00:00:20", report["devices"][0]["address"]);
    // Both links got a discovery, but each adapter may record only the one from its own link; a 2
    // here would mean that requests cross over.
    EXPECT_EQ(1u, report["devices"][0]["requests"].size());
  }
}

// A link that goes away, its interface deleted or set down, ends alone: its
// adapters' report is written at once, and the other link's adapters go on
// answering until plc-sim is stopped, which then says that a link failed.
TEST_F(PlcSimOnALink, ALinkThatGoesAwayEndsItsOwnAdaptersAlone) {
  const struct {
    const char *name;
    std::vector<std::string> command;  // run here or, with `far`, at the far end
    bool far;
  } cases[] = {
      {"deleted", {"link", "delete", "plc1"}, false},
      {"set down", {"link", "set", "dev1", "down"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    ASSERT_TRUE(netns::create_link(far_, "plc1", "dev1", 0, &why)) << why;
    std::vector<std::string> arguments = {PLC_SIM_PATH};
    for (int i = 0; i < 2; ++i) {
      std::string name = folder_ + "/devices" + std::to_string(i) + ".json";
      // The decimal 10 and 20 are pasted in as hexadecimal text, so the adapters are
      // 00:B0:52:00:00:10, which is DEVICE, and 00:B0:52:00:00:20.
      std::string text = R"({"devices": [{"address": "00:B0:52:00:00:)" +
                         std::to_string(10 * i + 10) + R"(", "build": 4100, "restart_ms": 100}]})";
      std::string error;
      ASSERT_EQ(0, write_whole_file(name, std::vector<uint8_t>(text.begin(), text.end()), error));
      // Both cases use the same folder, and a report left by the first would hide that the second
      // wrote none. In the first case there is nothing to remove, which does no harm.
      std::remove((folder_ + "/report" + std::to_string(i) + ".json").c_str());
      arguments.insert(arguments.end(), {"-i", "dev" + std::to_string(i), "-d", name, "-r",
                                         folder_ + "/report" + std::to_string(i) + ".json"});
    }
    ASSERT_EQ(0, pipe2(output_, O_CLOEXEC));
    pid_ = netns::spawn_in_far_network(far_, arguments, &why, output_[1]);
    close(output_[1]);
    ASSERT_GT(pid_, 0) << why;
    ASSERT_EQ("plc-sim: 1 devices on dev0\nplc-sim: 1 devices on dev1\n",
              read_until(output_[0], "on dev1\n"));

    // Deleting one end of a veth pair removes the other too, so the first case takes dev1 away
    // from the near side; the second leaves it in place but down.
    ASSERT_TRUE(netns::run_ip(c.command, &why, c.far ? &far_ : nullptr)) << why;
    // Only the lost link's adapter may be summed up now; the line for the one on dev0 comes after
    // plc-sim is stopped.
    EXPECT_EQ(
        "plc-sim: dev1: the interface went away\n"
        "00:B0:52:00:00:20 build 4100 -> 4100, 0 restarts\n",
        read_until(output_[0], "restarts\n"));
    // Written as soon as its link went, with plc-sim still running.
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_EQ(0, read_whole_file(folder_ + "/report1.json", bytes, error)) << error;
    EXPECT_EQ("00:B0:52:00:00:20",
              nlohmann::json::parse(bytes.begin(), bytes.end())["devices"][0]["address"]);

    // The other link's adapter still answers, and restarts, after it.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88E1));
    ASSERT_GE(fd, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x88E1);
    address.sll_ifindex = static_cast<int>(if_nametoindex("plc0"));
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
    uint8_t host[6];
    ASSERT_TRUE(netns::interface_address("plc0", host));
    // Version, factory defaults, then, its restart of 100 ms over, the
    // request it lets go by, and attributes.
    const struct {
      uint16_t mmtype;
      bool answered;
    } exchanges[] = {{0xA000, true}, {0xA07C, true}, {0xA000, false}, {0xA068, true}};
    for (const auto &e : exchanges) {
      SCOPED_TRACE(e.mmtype);
      std::vector<uint8_t> sent = request(DEVICE, host, e.mmtype);
      ASSERT_EQ(64, send(fd, sent.data(), sent.size(), 0));
      // An expected silence is watched for 200 ms only, while an answer may take up to 2 s.
      std::vector<uint8_t> reply = receive(fd, e.answered ? 2000 : 200);
      if (!e.answered) {
        EXPECT_TRUE(reply.empty());
        continue;
      }
      ASSERT_GE(reply.size(), 60u);
      EXPECT_EQ(e.mmtype + 1, get_le16(reply.data(), 15));
      // 300 ms is well past the restart of 100 ms, so the silence that follows is the one request
      // let go by and not the restart itself.
      if (e.mmtype == 0xA07C) usleep(300 * 1000);
    }
    close(fd);

    int status = netns::end_process(pid_);
    pid_ = -1;
    // Stopping is otherwise a success with status 0; here the lost link turns it into 1, although
    // the other link worked to the end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ("00:B0:52:00:00:10 build 4100 -> 4100, 1 restart\n",
              read_until(output_[0], "restart\n"));
    close(output_[0]);
    // Keeps TearDown from closing the same number again if a later assertion ends the test; the
    // next case stores a new pipe here.
    output_[0] = -1;
    ASSERT_EQ(0, read_whole_file(folder_ + "/report0.json", bytes, error)) << error;
    nlohmann::json report = nlohmann::json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(1, report["devices"][0]["restarts"]);
    // The request that got no answer is recorded too: two for the version, one for the defaults
    // and one for the attributes.
    EXPECT_EQ(4u, report["devices"][0]["requests"].size());
    // The next case needs the names plc1 and dev1 again. After a deletion there is nothing left
    // and the command fails, so its result isn't looked at.
    netns::run_ip({"link", "delete", "plc1"}, &why);  // what is left of the pair
  }
}
