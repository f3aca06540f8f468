// The byte layouts the simulated adapter reads and writes, seen from the
// device's side. The simulator keeps its own copy of every offset on purpose:
// a layout mistake in the tool must not be mirrored here and pass unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame header, offsets from the start of the frame:
//
//   0  6  destination address
//   6  6  source address
//  12  2  EtherType 0x88E1, big-endian
//  14  1  management message version, 0
//  15  2  MMTYPE, little-endian
//  17  3  vendor OUI 00 B0 52
//  20     payload
constexpr size_t SIM_DESTINATION = 0;
constexpr size_t SIM_SOURCE = 6;
constexpr size_t SIM_ETHERTYPE = 12;
constexpr size_t SIM_MMV = 14;
constexpr size_t SIM_MMTYPE = 15;
constexpr size_t SIM_OUI = 17;
constexpr size_t SIM_PAYLOAD = 20;
constexpr size_t SIM_HEADER_LENGTH = 20;
constexpr uint16_t SIM_ETHERTYPE_MME = 0x88E1;
constexpr uint8_t SIM_OUI_BYTES[3] = {0x00, 0xB0, 0x52};
constexpr uint8_t SIM_LOCAL_ADDRESS[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
constexpr uint8_t SIM_BROADCAST_ADDRESS[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t SIM_MIN_CONFIRM_LENGTH = 64;
constexpr size_t SIM_MAX_FRAME_LENGTH = 1514;
constexpr uint8_t SIM_PADDING_BYTE = 0xEE;      // fills a confirm padded past its fields
constexpr uint32_t SIM_STATION_SPACING_MS = 1;  // between the discovery answers of stations

// Requests; each confirm is its request's MMTYPE plus one.
constexpr uint16_t SIM_WRITE_MODULE_REQ = 0xA020;
constexpr uint16_t SIM_READ_MODULE_REQ = 0xA024;
constexpr uint16_t SIM_FLASH_MODULE_REQ = 0xA028;
constexpr uint16_t SIM_DEVICE_VERSION_REQ = 0xA000;
constexpr uint16_t SIM_DEVICE_ATTRIBUTES_REQ = 0xA068;
constexpr uint16_t SIM_FACTORY_DEFAULTS_REQ = 0xA07C;
constexpr uint16_t SIM_KEYED_FLASH_REQ = 0xA080;
constexpr uint16_t SIM_CONFIRM = 1;
// An indication no request asks for, sent by the "unrelated frame" fault.
constexpr uint16_t SIM_UNRELATED_MMTYPE = 0xA0B6;

// The status byte of every confirm the simulator sends.
constexpr size_t SIM_STATUS = 20;

// DEVICE_VERSION.CNF: 20 status, 21 device type, 23 version text (zero
// terminated), 88 chip identification value (32-bit).
constexpr size_t SIM_VERSION_DEVICE_TYPE = 21;
constexpr size_t SIM_VERSION_TEXT = 23;
constexpr size_t SIM_VERSION_TEXT_SIZE = 64;  // room for the text and its terminator
constexpr size_t SIM_VERSION_CHIP_ID = 88;
constexpr size_t SIM_VERSION_CONFIRM_LENGTH = 128;
constexpr const char *SIM_BOOT_LOADER_TEXT = "BootLoader";

// DEVICE_ATTRIBUTES.CNF: 20 status, 77 firmware build (32-bit).
constexpr size_t SIM_ATTRIBUTES_BUILD = 77;
constexpr size_t SIM_ATTRIBUTES_CONFIRM_LENGTH = 128;

// READ_MODULE.REQ: 20 module, 22 length (16-bit), 24 offset (32-bit).
// READ_MODULE.CNF: 20 status, 26 length echo, 28 offset echo, 32 checksum32
// of the data, 36 data.
constexpr size_t SIM_READ_REQ_MODULE = 20;
constexpr size_t SIM_READ_REQ_LENGTH = 22;
constexpr size_t SIM_READ_REQ_OFFSET = 24;
constexpr size_t SIM_READ_CNF_LENGTH = 26;
constexpr size_t SIM_READ_CNF_OFFSET = 28;
constexpr size_t SIM_READ_CNF_CHECKSUM = 32;
constexpr size_t SIM_READ_CNF_DATA = 36;

// WRITE_MODULE.REQ: 20 module, 22 length (16-bit), 24 offset (32-bit), 28
// checksum32 of the data, 32 data. WRITE_MODULE.CNF: 20 status, 23 length
// echo (16-bit), 25 offset echo (32-bit), neither aligned.
constexpr size_t SIM_WRITE_REQ_MODULE = 20;
constexpr size_t SIM_WRITE_REQ_LENGTH = 22;
constexpr size_t SIM_WRITE_REQ_OFFSET = 24;
constexpr size_t SIM_WRITE_REQ_CHECKSUM = 28;
constexpr size_t SIM_WRITE_REQ_DATA = 32;
constexpr size_t SIM_WRITE_CNF_LENGTH = 23;
constexpr size_t SIM_WRITE_CNF_OFFSET = 25;

constexpr size_t SIM_CHUNK_MAX = 1024;
constexpr uint8_t SIM_IMAGE_MODULE = 1;
constexpr uint8_t SIM_PIB_MODULE = 2;
constexpr size_t SIM_MODULE_MAX = 16 * 1024 * 1024;  // what a staging area holds

// FLASH_MODULE.REQ: 20 module. KEYED_FLASH.REQ: 20 action, 22 key (16 bytes).
constexpr size_t SIM_FLASH_REQ_MODULE = 20;
constexpr size_t SIM_KEYED_REQ_ACTION = 20;
constexpr size_t SIM_KEYED_REQ_KEY = 22;
constexpr uint8_t SIM_KEYED_ACTION_FACTORY = 3;
constexpr size_t SIM_KEY_LENGTH = 16;

// Refusal codes the simulated device gives.
constexpr uint8_t SIM_BAD_MODULE = 0x10;
constexpr uint8_t SIM_BAD_LENGTH = 0x12;
constexpr uint8_t SIM_BAD_CHECKSUM = 0x14;
constexpr uint8_t SIM_BAD_OFFSET = 0x20;
constexpr uint8_t SIM_KEYED_BAD_HEADER = 0x1C;
constexpr uint8_t SIM_KEYED_BAD_IMAGE = 0x20;
constexpr uint8_t SIM_BAD_PIB = 0x24;
constexpr uint8_t SIM_NO_PIB = 0x42;
constexpr uint8_t SIM_BAD_PIB_CHECKSUM = 0x44;
constexpr uint8_t SIM_KEY_MISMATCH = 0x58;

// PIB, offsets from its first byte:
//
//      0  2      version, 4 then 3
//      4  2      length of the PIB in bytes (16-bit)
//      8  4      checksum32 of `length` bytes, taken while this field is 0
//     18  16     key of the keyed flash
//    116  64     identifier text, zero padded
//   2576  4620   region whose SHA-256 names the PIB's variant
//  11354  4      stamp value (unaligned)
//  11358  4      stamp flag (unaligned)
constexpr size_t SIM_PIB_VERSION = 0;
constexpr size_t SIM_PIB_LENGTH = 4;
constexpr size_t SIM_PIB_CHECKSUM = 8;
constexpr size_t SIM_PIB_KEY = 18;
constexpr size_t SIM_PIB_IDENTIFIER = 116;
constexpr size_t SIM_PIB_IDENTIFIER_SIZE = 64;
constexpr size_t SIM_PIB_DIGEST_START = 2576;
constexpr size_t SIM_PIB_DIGEST_LENGTH = 4620;
constexpr size_t SIM_PIB_STAMP_VALUE = 11354;
constexpr size_t SIM_PIB_STAMP_FLAG = 11358;
constexpr size_t SIM_PIB_BUFFER_SIZE = 16000;  // what the tool holds a PIB in

// NVM header, eleven little-endian 32-bit words before each image:
//
//   0  0x60000000     header version
//  12  image length
//  16  checksum32 of the image
//  36  absolute offset of the next header; 0 ends the chain
//  the XOR of all eleven words is 0xFFFFFFFF (checksum32 of the header is 0)
constexpr size_t SIM_NVM_HEADER_LENGTH = 44;
constexpr size_t SIM_NVM_VERSION = 0;
constexpr size_t SIM_NVM_IMAGE_LENGTH = 12;
constexpr size_t SIM_NVM_IMAGE_CHECKSUM = 16;
constexpr size_t SIM_NVM_NEXT_HEADER = 36;
constexpr size_t SIM_NVM_HEADER_CHECKSUM = 40;
constexpr uint32_t SIM_NVM_HEADER_VERSION = 0x60000000;
