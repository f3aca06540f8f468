// The fixed capture filter against one the capture library compiles from its
// own filter language: both run in the library's BPF interpreter over the
// same frames and must agree on every one.
#include <gtest/gtest.h>
#include <pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace {

using address = std::vector<uint8_t>;

const address BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct crafted_frame {
  std::string what;
  std::vector<uint8_t> bytes;
};

const address STATION = {0x00, 0xB0, 0x52, 0x12, 0x34, 0x56};

std::vector<uint8_t> frame_of(const address &destination, uint16_t ethertype, size_t length = 60,
                              const address &source = STATION) {
  std::vector<uint8_t> frame(length < 14 ? 14 : length, 0x11);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = static_cast<uint8_t>(ethertype >> 8);
  frame[13] = static_cast<uint8_t>(ethertype);
  frame.resize(length);
  return frame;
}

std::string text_of(const address &a) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

// Frames at and around every boundary the filter draws, for station `host`.
std::vector<crafted_frame> crafted_frames(const address &host) {
  std::vector<crafted_frame> frames = {
      {"to host", frame_of(host, 0x88E1)},
      {"broadcast", frame_of(BROADCAST, 0x88E1)},
      {"to host, longest frame", frame_of(host, 0x88E1, 1514)},
      {"to host, jumbo frame", frame_of(host, 0x88E1, 9000)},
      {"to host, headers only", frame_of(host, 0x88E1, 14)},
      {"to host, no EtherType", frame_of(host, 0x88E1, 12)},
      {"to host, half an EtherType", frame_of(host, 0x88E1, 13)},
      {"to host, half an address", frame_of(host, 0x88E1, 3)},
      {"empty", {}},
      {"local management address", frame_of({0x00, 0xB0, 0x52, 0x00, 0x00, 0x01}, 0x88E1)},
      {"IPv4 multicast", frame_of({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x88E1)},
      {"IPv6 multicast", frame_of({0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 0x88E1)},
      {"bridge group", frame_of({0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 0x88E1)},
      {"all zero", frame_of({0, 0, 0, 0, 0, 0}, 0x88E1)},
      {"HomePlug AV 0x88E2 to host", frame_of(host, 0x88E2)},
      {"0x88E0 broadcast", frame_of(BROADCAST, 0x88E0)},
      {"byte-swapped EtherType to host", frame_of(host, 0xE188)},
      {"IPv4 to host", frame_of(host, 0x0800)},
      {"length field to host", frame_of(host, 0x0040)},
      {"0xFFFF broadcast", frame_of(BROADCAST, 0xFFFF)},
  };
  std::vector<uint8_t> tagged = frame_of(host, 0x8100, 64);  // VLAN tag, then 0x88E1
  tagged[16] = 0x88;
  tagged[17] = 0xE1;
  frames.push_back({"VLAN-tagged to host", tagged});
  for (size_t i = 0; i < 6; ++i) {
    address near_host = host;
    near_host[i] ^= 0x01;
    frames.push_back(
        {"host with byte " + std::to_string(i) + " changed", frame_of(near_host, 0x88E1)});
    address near_broadcast = BROADCAST;
    near_broadcast[i] = 0xFE;
    frames.push_back({"broadcast with byte " + std::to_string(i) + " changed",
                      frame_of(near_broadcast, 0x88E1)});
  }
  return frames;
}

// Random frames whose addresses and types fall near the boundaries often.
std::vector<crafted_frame> random_frames(const address &host, int count) {
  std::mt19937 random(1514);
  std::vector<crafted_frame> frames;
  for (int n = 0; n < count; ++n) {
    address destination(6);
    for (auto &b : destination) b = static_cast<uint8_t>(random());
    switch (random() % 4) {
      case 0:
        destination = host;
        break;
      case 1:
        destination = BROADCAST;
        break;
      case 2:
        destination = host;
        destination[random() % 6] = static_cast<uint8_t>(random());
        break;
      default:
        break;
    }
    uint16_t ethertype = random() % 2 ? 0x88E1 : static_cast<uint16_t>(random());
    size_t length = random() % 8 ? 60 : random() % 70;
    frames.push_back({"random " + std::to_string(n), frame_of(destination, ethertype, length)});
  }
  return frames;
}

// The crafted frames for `host`, each sent by `source` and by stations that
// differ from it in one byte, plus random frames whose sources are often
// `source` or near it.
std::vector<crafted_frame> sourced_frames(const address &host, const address &source) {
  std::vector<address> senders = {source, BROADCAST, {0, 0, 0, 0, 0, 0}, host};
  for (size_t i = 0; i < 6; ++i) {
    senders.push_back(source);
    senders.back()[i] ^= 0x80;
  }
  std::vector<crafted_frame> frames;
  for (size_t n = 0; n < senders.size(); ++n) {
    for (crafted_frame frame : crafted_frames(host)) {
      for (size_t i = 6; i < 12 && i < frame.bytes.size(); ++i) frame.bytes[i] = senders[n][i - 6];
      frame.what += ", from " + text_of(senders[n]);
      frames.push_back(frame);
    }
  }
  std::mt19937 random(88);
  for (crafted_frame frame : random_frames(host, 3000)) {
    address sender = source;
    if (random() % 3 == 0) sender[random() % 6] = static_cast<uint8_t>(random());
    for (size_t i = 6; i < 12 && i < frame.bytes.size(); ++i) frame.bytes[i] = sender[i - 6];
    frames.push_back(frame);
  }
  return frames;
}

// Runs `ours` and the capture library's own compilation of `expression`
// over every frame: each must get the same verdict, and an admitted frame is
// admitted whole. Returns how many `ours` admitted; -1 when the expression
// does not compile.
int admitted_alike(const bpf_insn *ours, const std::string &expression,
                   const std::vector<crafted_frame> &frames) {
  // What pcap_compile_nopcap did, by the calls it is now deprecated for.
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65536);
  bpf_program oracle = {};
  if (!dead || pcap_compile(dead, &oracle, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    ADD_FAILURE() << expression << ": " << (dead ? pcap_geterr(dead) : "no capture handle");
    if (dead) pcap_close(dead);
    return -1;
  }
  pcap_close(dead);
  int admitted = 0;
  for (const crafted_frame &frame : frames) {
    SCOPED_TRACE(frame.what);
    auto length = static_cast<u_int>(frame.bytes.size());
    u_int verdict = bpf_filter(ours, frame.bytes.data(), length, length);
    u_int expected = bpf_filter(oracle.bf_insns, frame.bytes.data(), length, length);
    EXPECT_EQ(expected != 0, verdict != 0);
    if (verdict != 0) {
      EXPECT_EQ(length, verdict);  // the whole frame
      ++admitted;
    }
  }
  pcap_freecode(&oracle);
  return admitted;
}

}  // namespace

TEST(CaptureFilter, AgreesWithTheLibrarysCompiledFilter) {
  const address hosts[] = {
      {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
      {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // an interface without address
      // Hosts that share a first part with broadcast: a wrong jump out of
      // the byte-by-byte comparison shows only with these.
      {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
  };
  for (const address &host : hosts) {
    SCOPED_TRACE(text_of(host));
    bpf_insn ours[CAPTURE_SOURCE_FILTER_LENGTH];
    ASSERT_EQ(CAPTURE_FILTER_LENGTH,
              build_capture_filter(ours, HOMEPLUG_ETHERTYPE, host.data(), nullptr));

    std::vector<crafted_frame> frames = crafted_frames(host);
    std::vector<crafted_frame> more = random_frames(host, 3000);
    frames.insert(frames.end(), more.begin(), more.end());
    int admitted = admitted_alike(
        ours, "ether proto 0x88e1 and (ether dst " + text_of(host) + " or ether broadcast)",
        frames);
    EXPECT_GT(admitted, 100);  // the table does reach both sides of the filter
  }
}

// The crafted frames' expected verdicts, stated outright for one host, so
// that the oracle itself is checked on the cases that matter most.
TEST(CaptureFilter, AdmitsTheEtherTypeToTheHostOrBroadcastOnly) {
  const address host = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  bpf_insn ours[CAPTURE_SOURCE_FILTER_LENGTH];
  build_capture_filter(ours, HOMEPLUG_ETHERTYPE, host.data(), nullptr);
  std::vector<std::string> admitted;
  for (const crafted_frame &frame : crafted_frames(host)) {
    auto length = static_cast<u_int>(frame.bytes.size());
    if (bpf_filter(ours, frame.bytes.data(), length, length) != 0) admitted.push_back(frame.what);
  }
  EXPECT_EQ((std::vector<std::string>{"to host", "broadcast", "to host, longest frame",
                                      "to host, jumbo frame", "to host, headers only"}),
            admitted);
}

TEST(CaptureFilter, WithASourceAgreesWithTheLibrarysCompiledFilter) {
  const struct {
    address host, source;
  } cases[] = {
      {{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, STATION},
      {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {STATION, STATION},  // a station that talks to itself
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(text_of(c.host) + " from " + text_of(c.source));
    bpf_insn ours[CAPTURE_SOURCE_FILTER_LENGTH];
    ASSERT_EQ(CAPTURE_SOURCE_FILTER_LENGTH,
              build_capture_filter(ours, HOMEPLUG_ETHERTYPE, c.host.data(), c.source.data()));

    std::vector<crafted_frame> frames = sourced_frames(c.host, c.source);
    int admitted =
        admitted_alike(ours,
                       "ether src " + text_of(c.source) + " and ether proto 0x88e1 and " +
                           "(ether dst " + text_of(c.host) + " or ether broadcast)",
                       frames);
    EXPECT_GT(admitted, 100);
    EXPECT_LT(admitted, static_cast<int>(frames.size()) - 100);
  }
}

// Only the source's own frames pass, and of those exactly what passes
// without a source.
TEST(CaptureFilter, WithASourceAdmitsOnlyThatStationsFrames) {
  const address host = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const address source = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x07};
  bpf_insn ours[CAPTURE_SOURCE_FILTER_LENGTH];
  build_capture_filter(ours, HOMEPLUG_ETHERTYPE, host.data(), source.data());
  std::vector<std::string> admitted;
  for (const crafted_frame &frame : sourced_frames(host, source)) {
    auto length = static_cast<u_int>(frame.bytes.size());
    if (frame.what.rfind("random", 0) == 0) continue;
    if (bpf_filter(ours, frame.bytes.data(), length, length) != 0) admitted.push_back(frame.what);
  }
  const std::string from = ", from 00:b0:52:00:00:07";
  EXPECT_EQ((std::vector<std::string>{
                "to host" + from, "broadcast" + from, "to host, longest frame" + from,
                "to host, jumbo frame" + from, "to host, headers only" + from}),
            admitted);
}

TEST(CaptureFilter, WithoutASourceIsTheProgramOfAnyStation) {
  const address host = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const address zero = {0, 0, 0, 0, 0, 0};
  const address source = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x07};
  bpf_insn any[CAPTURE_SOURCE_FILTER_LENGTH] = {};
  bpf_insn zeroed[CAPTURE_SOURCE_FILTER_LENGTH] = {};
  bpf_insn sourced[CAPTURE_SOURCE_FILTER_LENGTH] = {};
  EXPECT_EQ(CAPTURE_FILTER_LENGTH, build_capture_filter(any, 0x88E1, host.data(), nullptr));
  EXPECT_EQ(CAPTURE_FILTER_LENGTH, build_capture_filter(zeroed, 0x88E1, host.data(), zero.data()));
  build_capture_filter(sourced, 0x88E1, host.data(), source.data());
  EXPECT_EQ(0, std::memcmp(any, zeroed, sizeof any));
  // With a source, the program without one follows the source's check whole.
  EXPECT_EQ(0, std::memcmp(any, sourced + CAPTURE_SOURCE_FILTER_LENGTH - CAPTURE_FILTER_LENGTH,
                           CAPTURE_FILTER_LENGTH * sizeof(bpf_insn)));
}

// Several stations, as one capture for every adapter of a run on one
// interface: exactly the frames that any of them may send pass, as the
// library's own filter for the same stations has it; 64 stations reach
// further than a conditional jump can.
TEST(CaptureFilter, WithSeveralStationsAgreesWithTheLibrarysCompiledFilter) {
  const address host = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  for (int count : {1, 2, 3, 64}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> stations;
    std::string sources;
    for (int i = 0; i < count; ++i) {
      // Stations that share all but their last byte, and one that shares
      // only its last two bytes with the first.
      address station = {0x00, 0xB0, 0x52, 0x00, 0x01, static_cast<uint8_t>(i)};
      if (i == 2) station = {0x02, 0x11, 0x22, 0x33, 0x01, 0x00};
      stations.insert(stations.end(), station.begin(), station.end());
      sources += (i == 0 ? "ether src " : " or ether src ") + text_of(station);
    }
    std::vector<bpf_insn> ours(static_cast<size_t>(stations_filter_length(count)));
    ASSERT_EQ(stations_filter_length(count),
              build_capture_filter_stations(ours.data(), HOMEPLUG_ETHERTYPE, host.data(),
                                            stations.data(), count));
    std::vector<crafted_frame> frames;
    for (int i = 0; i < count; i += std::max(1, count / 4)) {
      address station(stations.begin() + 6 * i, stations.begin() + 6 * i + 6);
      std::vector<crafted_frame> more = sourced_frames(host, station);
      frames.insert(frames.end(), more.begin(), more.end());
    }
    int admitted = admitted_alike(ours.data(),
                                  "(" + sources + ") and ether proto 0x88e1 and (ether dst " +
                                      text_of(host) + " or ether broadcast)",
                                  frames);
    EXPECT_GT(admitted, 100);
    EXPECT_LT(admitted, static_cast<int>(frames.size()) - 100);
  }
}
