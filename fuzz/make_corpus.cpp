// Writes the seed corpus of the fuzz targets into the folder given (fuzz/corpus
// of the source tree): valid inputs and a few known faults of each kind, from
// which the fuzzer mutates. Usage: fuzz_make_corpus FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "confirm_input.h"
#include "mme/mme.h"
#include "mme/mme_layout.h"
#include "nvm/nvm.h"
#include "pib/pib.h"
#include "sim/sim_device.h"
#include "upgrade/sweep.h"

namespace {

using bytes = std::vector<uint8_t>;

// Set once by main() before any seed function runs. write_seed() puts it at the front of each path
// it builds.
std::string folder;

// The result of mkdir() is ignored: on a second run the directory is already there, and any other
// failure shows up when fopen() cannot create the file in it. An existing seed of the same name is
// overwritten, but one whose name is no longer in the code stays in the folder.
void write_seed(const std::string &target, const std::string &name, const bytes &content) {
  std::string directory = folder + "/" + target;
  mkdir(directory.c_str(), 0755);
  std::string path = directory + "/" + name;
  FILE *file = std::fopen(path.c_str(), "wb");
  // fclose() is part of the test because buffered bytes may only reach the disk there, so a full
  // disk can show up that late. Any failure ends the program with status 1 and leaves the seeds
  // written so far.
  if (!file || std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// NVM files.

bytes nvm_header(uint32_t image_length, uint32_t image_checksum, uint32_t next_header) {
  // Starts all zero, so a field that isn't set below reads as 0.
  bytes header(NVM_HEADER_LENGTH, 0);
  put_le32(header.data(), NVM_HEADER_VERSION_OFFSET, NVM_HEADER_VERSION);
  put_le32(header.data(), NVM_IMAGE_LENGTH_OFFSET, image_length);
  put_le32(header.data(), NVM_IMAGE_CHECKSUM_OFFSET, image_checksum);
  put_le32(header.data(), NVM_NEXT_HEADER_OFFSET, next_header);
  // Must come last: the checksum covers the finished header while its own four bytes at offset 40
  // are still zero. A field changed after this line would make it stale.
  put_le32(header.data(), 40, checksum32(header.data(), header.size(), 0));
  return header;
}

void append(bytes &to, const bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

void nvm_seeds() {
  write_seed("fuzz_nvm_file", "sample-256", sim_sample_nvm(256, 1));
  write_seed("fuzz_nvm_file", "sample-1000", sim_sample_nvm(1000, 2));

  // Length and checksum in the header are taken from these eight bytes, which follow it directly.
  bytes image = {1, 2, 3, 4, 5, 6, 7, 8};
  bytes one = nvm_header(8, checksum32(image.data(), image.size(), 0), 0);
  append(one, image);
  write_seed("fuzz_nvm_file", "one-image", one);

  // The second header leads back to the first.
  bytes loop = nvm_header(0, 0xFFFFFFFF, NVM_HEADER_LENGTH);
  // The next offset of 1 lies inside the first header, not at its start, so the chain goes
  // backwards and to an odd place at once.
  append(loop, nvm_header(0, 0xFFFFFFFF, 1));
  write_seed("fuzz_nvm_file", "chain-goes-back", loop);

  // 0x80000000 turns negative when it is held in a signed 32-bit integer.
  write_seed("fuzz_nvm_file", "top-bit-next", nvm_header(0, 0xFFFFFFFF, 0x80000000));
  write_seed("fuzz_nvm_file", "next-past-end", nvm_header(0, 0xFFFFFFFF, 0x1000));
  // The header is at least 44 bytes long, since its checksum ends there, so header plus image
  // length wraps in 32 bits: 0xFFFFFFF0 + 44 gives 28. Only eight image bytes really follow.
  bytes huge = nvm_header(0xFFFFFFF0, 0, 0);
  append(huge, image);
  write_seed("fuzz_nvm_file", "huge-image-length", huge);
}

// PIBs to stamp: a control byte, then the buffer.

void stamp_seeds() {
  // Variants 0 to 2 are also the range that the device file's "pib_variant" accepts.
  for (int variant = 0; variant <= 2; ++variant) {
    bytes seed = {0};
    append(seed, sim_reference_pib(variant));
    write_seed("fuzz_stamp_pib", "reference-" + std::to_string(variant), seed);
    seed = {0};
    append(seed, sim_factory_pib(variant));
    write_seed("fuzz_stamp_pib", "factory-" + std::to_string(variant), seed);
  }
  bytes long_length = {1};
  append(long_length, sim_reference_pib(1));
  // The + 1 steps over the control byte, so that the offset counts from the start of the PIB.
  // 65535 is the largest value the 16-bit field can hold, far from the PIB's real length.
  put_le16(long_length.data() + 1, PIB_LENGTH_OFFSET, 65535);
  write_seed("fuzz_stamp_pib", "length-65535", long_length);
  bytes tiny = {3, 4, 3, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0};
  write_seed("fuzz_stamp_pib", "spliced-length-11", tiny);
}

// Command lines: a control byte, then words separated by NUL bytes.

// The whole literal, its inner NUL bytes included.
template <size_t N>
std::string words(const char (&text)[N]) {
  // N counts the NUL that ends every literal, hence N - 1. The length has to be passed: a string
  // made from the pointer alone would stop at the first inner NUL. "p\0-N" is an array of 5 and
  // gives 4 bytes.
  return std::string(text, N - 1);
}

void option_seeds() {
  const struct {
    const char *name;
    uint8_t control;
    std::string words;
  } lines[] = {
      {"plain", 1, words("plc-upgrade\0-N\0fw.nvm")},
      {"clusters", 1, words("/usr/bin/plc-upgrade\0x\0-qv\0-Nfile\0y\0--\0-e")},
      {"operand-missing", 1, words("a\\b/p\0-q\0-i")},
      {"operand-missing-colon", 2, words("p\0-N")},
      {"unknown-quiet", 0, words("p\0-x\0-:\0-\0-qN")},
      {"long-word", 1, words("p\0--vers\0x")},
      {"dash-operand", 1, words("p\0-N\0-q\0--\0-v")},
  };
  for (const auto &line : lines) {
    // The control byte goes first, then the words are copied by iterator, which keeps the NUL
    // bytes between them.
    bytes seed = {line.control};
    seed.insert(seed.end(), line.words.begin(), line.words.end());
    write_seed("fuzz_options", line.name, seed);
  }
}

// plcctl's command lines: the control byte is the reason's buffer size less one.
void plcctl_seeds() {
  // A control byte of 159 thus asks for a reason buffer of 160 bytes, 7 for 8 and 0 for a single
  // byte. Some literals are split after \0 because the next word starts with digits: written in
  // one piece, \000 would be read as one octal escape and swallow the two zeros of the address.
  const struct {
    const char *name;
    uint8_t control;
    std::string words;
  } lines[] = {
      {"list-json", 159, words("plcctl\0-i\0eth0\0list\0--json")},
      {"backup-two", 159,
       words("plcctl\0backup\0"
             "00:B0:52:00:01:0A\0"
             "00b05200010b")},
      {"restore-named", 159, words("plcctl\0restore\0dir/00b05200010a-20261214T101500Z.pib")},
      {"restore-target", 159,
       words("plcctl\0-ieth1\0restore\0-x.pib\0"
             "00B05200010A")},
      {"dashes", 159, words("plcctl\0--\0restore\0-x.pib")},
      {"help", 159, words("plcctl\0-?\0list")},
      {"unknown-short-buffer", 7, words("plcctl\0-?x\0list")},
      {"no-command", 0, words("plcctl\0-i\0eth0")},
  };
  for (const auto &line : lines) {
    bytes seed = {line.control};
    seed.insert(seed.end(), line.words.begin(), line.words.end());
    write_seed("fuzz_plcctl_arguments", line.name, seed);
  }
}

// Confirm sequences.

const uint8_t HOST[ADDRESS_LENGTH] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// The source address of every confirm that names no other. Seeds that need several devices pass
// their own.
const uint8_t DEVICE[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0xAA, 0xBB, 0xCC};

// The rest of the frame stays zero. `length` must reach past STATUS_OFFSET, since the fields are
// written without a bounds check; the default of 60 is the shortest Ethernet frame without its
// check sequence.
bytes confirm(uint16_t mmtype, uint8_t status, size_t length = 60, const uint8_t *source = DEVICE) {
  bytes frame(length, 0);
  std::memcpy(frame.data() + DESTINATION_OFFSET, HOST, ADDRESS_LENGTH);
  std::memcpy(frame.data() + SOURCE_OFFSET, source, ADDRESS_LENGTH);
  put_be16(frame.data(), ETHERTYPE_OFFSET, 0x88E1);
  frame[MMV_OFFSET] = MME_VERSION;
  // Little-endian, unlike the Ethertype above, which is in network order.
  put_le16(frame.data(), MMTYPE_OFFSET, mmtype);
  std::memcpy(frame.data() + OUI_OFFSET, VENDOR_OUI, sizeof VENDOR_OUI);
  frame[STATUS_OFFSET] = status;
  return frame;
}

bytes version_confirm(uint8_t status, uint8_t type, const char *text, uint32_t chip_id = 0,
                      const uint8_t *source = DEVICE) {
  bytes frame = confirm(DEVICE_VERSION_CNF, status, 128, source);
  frame[VERSION_DEVICE_TYPE_OFFSET] = type;
  // Copied without its NUL: the zero fill of the 128-byte frame ends the text. The text has to fit
  // between its offset and the end of the frame.
  std::memcpy(frame.data() + VERSION_TEXT_OFFSET, text, std::strlen(text));
  put_le32(frame.data(), VERSION_CHIP_ID_OFFSET, chip_id);
  return frame;
}

// Each confirm carries a full chunk and says so in its length field, even where the module ends
// earlier.
bytes read_confirm(const bytes &module, uint32_t offset) {
  bytes frame = confirm(READ_MODULE_CNF, 0, READ_CNF_DATA_OFFSET + MODULE_CHUNK_LENGTH);
  put_le16(frame.data(), READ_CNF_LENGTH_OFFSET, MODULE_CHUNK_LENGTH);
  put_le32(frame.data(), READ_CNF_OFFSET_OFFSET, offset);
  // Stops at the module's end and leaves the rest zero: for a 3000-byte module at offset 2048, 952
  // bytes are copied.
  for (uint32_t i = 0; i < MODULE_CHUNK_LENGTH && offset + i < module.size(); ++i)
    frame[READ_CNF_DATA_OFFSET + i] = module[offset + i];
  // Taken after the copy and over the whole chunk, zero padding included, to agree with the length
  // field.
  put_le32(frame.data(), READ_CNF_CHECKSUM_OFFSET,
           checksum32(frame.data() + READ_CNF_DATA_OFFSET, MODULE_CHUNK_LENGTH, 0));
  return frame;
}

bytes write_confirm(uint8_t status, uint16_t length, uint32_t offset) {
  bytes frame = confirm(WRITE_MODULE_CNF, status);
  put_le16(frame.data(), WRITE_CNF_LENGTH_OFFSET, length);
  put_le32(frame.data(), WRITE_CNF_OFFSET_OFFSET, offset);
  return frame;
}

// Builds one input: a head of six bytes, then records. Each method appends one record and returns
// the object, so that a seed reads as the sequence of events the exchange will meet.
struct confirm_seed {
  bytes input;
  confirm_seed(fuzzed_exchange exchange, uint8_t control, uint8_t retry_count,
               uint16_t parameter = 0) {
    // The two zeros hold the place of `parameter`, which the next line stores low byte first: 2500
    // becomes C4 09. What it means depends on the exchange: a module, an action or a length.
    input = {exchange, control, retry_count, CHANNEL_TIMEOUT_MS, 0, 0};
    put_le16(input.data(), 4, parameter);
  }
  // A tag, a 16-bit length with the low byte first, then the frame: 128 bytes are announced as 80
  // 00. The other two records are a tag alone.
  confirm_seed &frame(const bytes &frame, uint8_t record = RECORD_FRAME) {
    input.push_back(record);
    input.push_back(static_cast<uint8_t>(frame.size()));
    input.push_back(static_cast<uint8_t>(frame.size() >> 8));
    append(input, frame);
    return *this;
  }
  confirm_seed &timeout() {
    input.push_back(RECORD_TIMEOUT);
    return *this;
  }
  confirm_seed &capture_error() {
    input.push_back(RECORD_ERROR);
    return *this;
  }
};

void confirm_seeds() {
  // The chained calls return a reference to a temporary, which lives until the end of the
  // statement. The seed is written within that call, so nothing may keep the reference.
  auto seed = [](const char *name, const confirm_seed &s) {
    write_seed("fuzz_confirms", name, s.input);
  };
  const uint8_t second[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x02};
  const uint8_t third[ADDRESS_LENGTH] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x03};
  // Well formed, but of a type that no exchange below is answered with. It stands between the
  // expected confirms.
  const bytes unrelated = confirm(0xA0B6, 0);

  seed("discover-three", confirm_seed(EXCHANGE_DISCOVER, 0, 1)
                             .frame(version_confirm(0, 1, "MAC-7400-1.0"))
                             .frame(unrelated)
                             .frame(version_confirm(0, 1, "MAC-7400-1.0", 0, second))
                             .frame(version_confirm(0, 1, "MAC-7400-1.0", 0, third)));
  seed("discover-small-list", confirm_seed(EXCHANGE_DISCOVER, CONTROL_SMALL_BUFFER, 1, 13)
                                  .frame(version_confirm(0, 1, "A"))
                                  .frame(version_confirm(0, 1, "B", 0, second))
                                  .frame(version_confirm(0, 1, "C", 0, third))
                                  .capture_error());
  seed("wait-for-reset", confirm_seed(EXCHANGE_WAIT_FOR_RESET, 0, 3)
                             .frame(version_confirm(0, 1, "MAC-7400-1.0"))
                             .frame(unrelated)
                             .timeout());
  seed("wait-for-answer-boot-loader", confirm_seed(EXCHANGE_WAIT_FOR_ANSWER, 0, 3)
                                          .timeout()
                                          .frame(version_confirm(0, 3, "BootLoader", 0x7400)));
  seed("wait-for-answer-type-5",
       confirm_seed(EXCHANGE_WAIT_FOR_ANSWER, 0, 2).frame(version_confirm(0, 5, "BootLoader")));
  // A whole restart: the boot loader answers, then silence, then the firmware.
  seed("wait-for-start-boot-loader", confirm_seed(EXCHANGE_WAIT_FOR_START, 0, 3)
                                         .frame(version_confirm(0, 3, "BootLoader", 0x7400))
                                         .timeout()
                                         .frame(version_confirm(0, 1, "MAC-QCA7420-1.5.0.26")));
  seed("wait-for-start-firmware", confirm_seed(EXCHANGE_WAIT_FOR_START, CONTROL_SMALL_BUFFER, 2, 16)
                                      .frame(unrelated)
                                      .frame(version_confirm(0, 1, "MAC-QCA7420-1.5.0.26-FINAL")));
  seed("wait-for-start-refused", confirm_seed(EXCHANGE_WAIT_FOR_START, CONTROL_QUIET, 2)
                                     .frame(version_confirm(1, 1, "MAC-7400-1.0")));
  bytes attributes = confirm(DEVICE_ATTRIBUTES_CNF, 0, 128);
  put_le32(attributes.data(), ATTRIBUTES_BUILD_OFFSET, CURRENT_FIRMWARE_BUILD);
  seed("firmware-build",
       confirm_seed(EXCHANGE_FIRMWARE_BUILD, 0, 1).frame(unrelated).frame(attributes));
  // The same confirm type at 77 bytes instead of 128, with no build stored.
  seed("firmware-build-short",
       confirm_seed(EXCHANGE_FIRMWARE_BUILD, 0, 1).frame(confirm(DEVICE_ATTRIBUTES_CNF, 0, 77)));
  seed("factory-defaults", confirm_seed(EXCHANGE_FACTORY_DEFAULTS, 0, 1)
                               .frame(confirm(FACTORY_DEFAULTS_CNF, 0))
                               .frame(confirm(FACTORY_DEFAULTS_CNF, 1)));
  seed("flash-module",
       confirm_seed(EXCHANGE_FLASH_MODULE, 0, 1, PIB_MODULE).frame(confirm(FLASH_MODULE_CNF, 0)));
  seed(
      "flash-module-refused",
      confirm_seed(EXCHANGE_FLASH_MODULE, 0, 1, PIB_MODULE).frame(confirm(FLASH_MODULE_CNF, 0x44)));
  seed("keyed-flash", confirm_seed(EXCHANGE_KEYED_FLASH, 0, 1, KEYED_FLASH_ACTION)
                          .frame(unrelated)
                          .frame(confirm(KEYED_FLASH_CNF, 0)));

  const bytes pib = sim_reference_pib(1);
  confirm_seed whole(EXCHANGE_READ_MODULE, 0, 1);
  // One confirm per chunk, in order, until the whole PIB is covered.
  for (uint32_t offset = 0; offset < pib.size(); offset += MODULE_CHUNK_LENGTH)
    whole.frame(read_confirm(pib, offset));
  seed("read-module-pib", whole);
  // The length is changed before read_confirm() takes the checksum, so the frame agrees with
  // itself and only the PIB's claimed length is wrong.
  bytes too_long = pib;
  put_le16(too_long.data(), PIB_LENGTH_OFFSET, 65535);
  seed("read-module-65535",
       confirm_seed(EXCHANGE_READ_MODULE, 0, 1).frame(read_confirm(too_long, 0)));
  bytes bad = read_confirm(pib, 0);
  // Flipped after the checksum was stored, so it is certain not to match the data.
  bad[READ_CNF_CHECKSUM_OFFSET] ^= 1;
  seed("read-module-bad-checksum", confirm_seed(EXCHANGE_READ_MODULE, 0, 1).frame(bad));
  bytes small(3000, 0x11);
  put_le16(small.data(), PIB_LENGTH_OFFSET, 3000);
  seed("read-module-small-buffer", confirm_seed(EXCHANGE_READ_MODULE, CONTROL_SMALL_BUFFER, 1, 3000)
                                       .frame(read_confirm(small, 0))
                                       .frame(read_confirm(small, 1024))
                                       .frame(read_confirm(small, 2048)));

  // The lengths add up to the parameter: 1024 + 1024 + 452 = 2500.
  seed("write-module-2500", confirm_seed(EXCHANGE_WRITE_MODULE, 0, 1, 2500)
                                .frame(write_confirm(0, 1024, 0))
                                .frame(write_confirm(0, 1024, 1024))
                                .frame(write_confirm(0, 452, 2048)));
  // 1025 is one byte more than a full chunk, so a second confirm is still due when the unrelated
  // frame arrives.
  seed("write-module-unexpected", confirm_seed(EXCHANGE_WRITE_MODULE, 0, 1, 1025)
                                      .frame(write_confirm(0, 1024, 0))
                                      .frame(unrelated));
}

}  // namespace

int main(int argc, char **argv) {
  // Status 2 marks wrong usage, apart from the 1 that write_seed() exits with.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  // Needed before the first write_seed(), because mkdir() makes one level at a time. The parent of
  // the folder must exist already.
  mkdir(folder.c_str(), 0755);
  nvm_seeds();
  stamp_seeds();
  option_seeds();
  plcctl_seeds();
  confirm_seeds();
  return 0;
}
