// A whole upgrade as a decoder we did not write sees it: the frames captured
// on the device's side, decoded by Wireshark's HomePlug AV dissector.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "e2e_support.h"

namespace {

const std::string A = "00:b0:52:00:00:0a";

struct decoded_request {
  std::string destination;
  std::string mmv;
  std::string mmtype;
  std::string oui;
  std::string module;
  std::string length;
  std::string offset;
};

std::vector<std::string> split(const std::string &line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, separator)) fields.push_back(field);
  while (fields.size() < 7) fields.emplace_back();
  return fields;
}

// The frames in tcpdump's capture file at `path` whose message type is
// `mmtype`. The file is a 24-byte header, then each frame behind a 16-byte
// record header that holds its captured length at offset 8 (this machine's
// byte order, little-endian here); a frame's message type follows its
// Ethernet header and message version, at offset 15.
size_t frames_of_type(const std::string &path, uint16_t mmtype) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  size_t count = 0;
  for (size_t at = 24; at + 16 <= bytes.size();) {
    size_t length = get_le32(bytes.data(), at + 8);
    size_t frame = at + 16;
    if (frame + length > bytes.size()) break;
    if (length >= 17 && get_le16(bytes.data(), frame + 15) == mmtype) ++count;
    at = frame + length;
  }
  return count;
}

class Wire : public NetworkTest {};

TEST_F(Wire, AnUpgradeDecodesAsTheRequestsTheToolMeant) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/tcpdump", X_OK) != 0)
    GTEST_SKIP() << "tshark and tcpdump are needed (scripts/bootstrap installs them)";
  add_link(0);
  start_sim(0, devices_json({device_json("00:B0:52:00:00:0A", 4000, "\"restart_ms\": 400")}));

  std::string capture = work + "/upgrade.pcap";
  std::string log = work + "/tcpdump.log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string why;
  pid_t tcpdump = netns::spawn_in_far_network(far,
                                              {"/usr/bin/tcpdump", "-i", "dev0", "-U", "-Z", "root",
                                               "-B", "65536", "-w", capture, "ether proto 0x88e1"},
                                              &why, log_fd);
  close(log_fd);
  ASSERT_GT(tcpdump, 0) << why;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("listening on") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  tool_run run = run_tool({"-q", "-N", nvm_path});
  ASSERT_EQ(0, run.status) << run.err;
  // tcpdump drops what it has not yet written when it is stopped, and on a
  // busy machine it can write a second or more behind: wait until the
  // capture holds the device's answer to the tool's last request, the second
  // build read's confirm (0xA069), which follows every other frame.
  for (int i = 0; i < 1000 && frames_of_type(capture, 0xA069) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  netns::end_process(tcpdump);
  std::ifstream tcpdump_log(log);
  std::stringstream tcpdump_said;
  tcpdump_said << tcpdump_log.rdbuf();
  ASSERT_NE(std::string::npos, tcpdump_said.str().find("\n0 packets dropped by kernel"))
      << "the capture is incomplete: " << tcpdump_said.str();

  // Only what the tool sent: every frame not from the device.
  std::string command = "/usr/bin/tshark -r '" + capture + "' -Y 'homeplug-av && eth.src != " + A +
                        "' -T fields -E separator='|' -e eth.dst -e homeplug_av.mmhdr.mmver"
                        " -e homeplug_av.mmhdr.mmtype.qualcomm -e homeplug_av.vendor.oui"
                        " -e homeplug_av.module_id -e homeplug_av.mem.len_16bits"
                        " -e homeplug_av.mem.offset 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::vector<decoded_request> requests;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto f = split(text, '|');
    requests.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  pclose(pipe);
  ASSERT_GT(requests.size(), 1000u);

  std::string types;
  for (const decoded_request &r : requests) {
    EXPECT_EQ("0", r.mmv);
    EXPECT_EQ("0x00b052", r.oui);
    types += r.mmtype + " ";
  }
  // Discovery, the check, the user PIB read, factory defaults and its
  // restart, the factory PIB read, the downloads, the keyed flash and its
  // restart, the user PIB download, its flash, the last restart, the user
  // PIB read back and the build read again to verify the new firmware runs.
  std::regex order(
      "0xa000 0xa000 0xa068 (0xa024 ){12}0xa07c (0xa000 )+(0xa024 )+(0xa020 )+0xa080 "
      "(0xa000 )+(0xa020 )+0xa028 (0xa000 )+(0xa024 ){12}0xa068 ");
  EXPECT_TRUE(std::regex_match(types, order))
      << requests.size()
      << " requests; the last: " << types.substr(types.size() > 400 ? types.size() - 400 : 0);
  EXPECT_EQ("00:b0:52:00:00:01", requests[0].destination);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(A, requests[i].destination) << i;

  // The downloads: the NVM file as module 1, then the factory and the user
  // PIB as module 2, each in 1024-byte chunks at rising offsets.
  std::vector<uint8_t> nvm = read_file(nvm_path);
  std::vector<uint8_t> factory = read_file(work + "/factory-variant1.pib");
  std::vector<uint8_t> user = read_file(work + "/pib-variant1.pib");
  std::vector<std::string> expected;
  auto chunks = [&](int module, size_t total) {
    for (size_t offset = 0; offset < total; offset += 1024) {
      size_t length = std::min<size_t>(1024, total - offset);
      expected.push_back(std::to_string(module) + " " + std::to_string(length) + " " +
                         std::to_string(offset));
    }
  };
  chunks(1, nvm.size());
  chunks(2, get_le16(factory.data(), 4));
  chunks(2, get_le16(user.data(), 4));
  std::vector<std::string> written;
  for (const decoded_request &r : requests)
    if (r.mmtype == "0xa020")
      written.push_back(std::to_string(std::stoul(r.module, nullptr, 16)) + " " +
                        std::to_string(std::stoul(r.length, nullptr, 16)) + " " +
                        std::to_string(std::stoul(r.offset, nullptr, 16)));
  EXPECT_EQ(expected, written);
}

}  // namespace
