// Simulated devices behind the fake capture library, and a fixture that runs
// the tool's sweep against them in a temporary working directory.
//
// Every frame the tool sends goes to each simulated device on the interface
// the channel has open, at the fake clock's time; the devices' replies are
// queued for the tool's reads in the order they are sent. What the death
// tests' children send is counted in memory shared with the parent.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "console/console.h"
#include "mme/mme_layout.h"
#include "pib/pib.h"
#include "sim/sim_device.h"
#include "support/fake_pcap.h"
#include "support/scoped_temp_dir.h"
#include "support/tool_context.h"
#include "upgrade/adapters.h"
#include "upgrade/record.h"
#include "upgrade/state.h"
#include "upgrade/sweep.h"

namespace sim_network {

inline std::array<uint8_t, 6> address_of(uint8_t last) {
  return {0x00, 0xB0, 0x52, 0x11, 0x22, last};
}

inline std::string address_text(const std::array<uint8_t, 6> &address) {
  char text[ADDRESS_TEXT_SIZE];
  hex_text(address.data(), 6, text, sizeof text);
  return text;
}

// An out-of-date device holding the reference PIBs of `variant`, ready to be
// upgraded to build 4235. Each restart is a silence of 600 ms.
inline sim_device out_of_date_device(uint8_t last, int variant = 1) {
  sim_device device;
  device.address = address_of(last);
  device.build = 4234;
  device.new_build = 4235;
  device.version_text = "INT6400-MAC-3-3-4234-00";
  device.new_version_text = "INT6400-MAC-3-3-4235-00";
  device.device_type = 3;
  device.restart_ms = 600;
  device.firmware.assign(2000, 0xEE);
  device.user_pib = sim_reference_pib(variant);
  device.factory_pib = sim_factory_pib(variant);
  return device;
}

inline sim_device current_device(uint8_t last, uint32_t build = CURRENT_FIRMWARE_BUILD) {
  sim_device device = out_of_date_device(last);
  device.build = build;
  return device;
}

// What a run sent, kept where a death test's forked child can write it.
struct wire_record {
  int frames;                 // every frame sent
  int changing_requests;      // FACTORY_DEFAULTS, WRITE_MODULE, KEYED_FLASH, FLASH_MODULE
  int changes_before_backup;  // of those, sent while no "*.pib" file existed
};

inline bool changes_device(uint16_t mmtype) {
  return mmtype == FACTORY_DEFAULTS_REQ || mmtype == WRITE_MODULE_REQ ||
         mmtype == KEYED_FLASH_REQ || mmtype == FLASH_MODULE_REQ;
}

// The names of the "*.pib" files in the working directory.
inline std::vector<std::string> backup_files() {
  std::vector<std::string> names;
  if (DIR *directory = opendir(".")) {
    while (const dirent *entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pib") == 0) names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

inline std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The requests a device received, consecutive repeats of one request (and
// module) taken as one step.
inline std::vector<std::string> steps_of(const sim_device &device) {
  std::vector<std::string> steps;
  for (const sim_request &request : device.requests) {
    std::string step = sim_mmtype_name(request.mmtype);
    if (request.module >= 0) step += " " + std::to_string(request.module);
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  return steps;
}

// Renews a PIB's checksum after a test changed its bytes, so that it is
// whole again.
inline void renew_checksum(std::vector<uint8_t> &pib) {
  uint16_t length = get_le16(pib.data(), PIB_LENGTH_OFFSET);
  put_le32(pib.data(), PIB_CHECKSUM_OFFSET, 0);
  put_le32(pib.data(), PIB_CHECKSUM_OFFSET, checksum32(pib.data(), length, 0));
}

// A regular expression that matches `text` literally.
inline std::string literal(const std::string &text) {
  std::string pattern;
  for (char c : text) {
    if (std::strchr(".[]{}()*+?^$|\\", c)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// One host with its interfaces and the devices behind each, plus a working
// directory of its own and an NVM file; counters and buffers cleared.
class SimNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    // The shared record below reaches the parent only from a forked child.
    GTEST_FLAG_SET(death_test_style, "fast");
    fake_pcap::reset();
    fake_pcap::now = {1797243300, 0};  // 2026-12-14 10:15:00 UTC
    program_name = "plc-upgrade";
    tally_ = {};
    void *mapping = mmap(nullptr, sizeof(wire_record), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mapping);
    record = static_cast<wire_record *>(mapping);
    *record = {};

    ASSERT_NE(nullptr, getcwd(previous_directory, sizeof previous_directory));
    ASSERT_EQ(0, chdir(directory.path().c_str()));
    char why[128];
    ASSERT_EQ(0, use_state_dir(directory.path().c_str(), false, why, sizeof why)) << why;

    channel_ = closed_channel(0);
    frame_.assign(FRAME_BUFFER_SIZE, 0);
    context_ = run_context(&channel_, frame_.data());
    set_nvm_file(sim_sample_nvm(3000));

    add_interface("eth0");
    fake_pcap::on_send = [this](const std::vector<uint8_t> &frame) { deliver(frame); };
  }

  void TearDown() override {
    fake_pcap::on_send = nullptr;
    if (context_.nvm_file.descriptor != -1) close(context_.nvm_file.descriptor);
    std::free(channel_.name);
    ASSERT_EQ(0, chdir(previous_directory));
    munmap(record, sizeof(wire_record));
  }

  // Another Ethernet interface in the capture library's list.
  void add_interface(const std::string &name) {
    std::vector<uint8_t> address(HOST, HOST + 6);
    address[5] = static_cast<uint8_t>(address[5] + links.size());
    fake_pcap::devices.push_back({name, address});
    links[name];
  }

  // Makes `path` the working folder and the state folder.
  void enter_folder(const std::string &path) {
    ASSERT_EQ(0, chdir(path.c_str()));
    char why[128];
    ASSERT_EQ(0, use_state_dir(path.c_str(), false, why, sizeof why)) << why;
  }

  // The devices answer in the order they were added.
  sim_device &add_device(const sim_device &device, const std::string &interface = "eth0") {
    return links[interface].emplace_back(device);
  }

  // Writes `bytes` as the run's NVM file, opened as the entry opens it.
  void set_nvm_file(const std::vector<uint8_t> &bytes) {
    if (context_.nvm_file.descriptor != -1) close(context_.nvm_file.descriptor);
    nvm_path = directory.file("firmware.nvm");
    std::ofstream(nvm_path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    nvm_bytes = bytes;
    context_.nvm_file.descriptor = open(nvm_path.c_str(), O_RDONLY | O_CLOEXEC);
    context_.nvm_file.name = nvm_path.c_str();
  }

  std::map<std::string, std::deque<sim_device>> links;
  wire_record *record = nullptr;
  scoped_temp_dir directory{"sim_network"};
  char previous_directory[PATH_MAX];
  std::string nvm_path;
  std::vector<uint8_t> nvm_bytes;
  channel channel_;
  std::vector<uint8_t> frame_;
  plc_context context_;
  run_tally tally_ = {};

 private:
  void deliver(const std::vector<uint8_t> &frame) {
    record->frames++;
    if (frame.size() >= 17 && changes_device(get_le16(frame.data(), MMTYPE_OFFSET))) {
      record->changing_requests++;
      if (backup_files().empty()) record->changes_before_backup++;
    }
    std::vector<sim_reply> replies;
    for (sim_device &device : links[fake_pcap::opened_device])
      sim_handle_frame(device, frame.data(), frame.size(), fake_pcap::now_ms(), replies);
    for (const sim_reply &reply : replies) fake_pcap::queue_frame(reply.frame, reply.delay_ms);
  }
};

}  // namespace sim_network
