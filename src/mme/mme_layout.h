// Byte layout of the vendor management messages, offsets from the start of
// the Ethernet frame. Multi-byte payload numbers are little-endian.
//
//   offset  size  field
//   0       6     destination address
//   6       6     source address
//   12      2     EtherType 0x88E1, big-endian
//   14      1     MMV, management message version (always 0)
//   15      2     MMTYPE, little-endian; a confirm is its request + 1
//   17      3     OUI 00 B0 52
//   20      ...   payload
#pragma once

#include <cstdint>

#include "common/ethernet.h"

constexpr int MME_HEADER_LENGTH = 6;
constexpr int MMV_OFFSET = 14;
constexpr int MMTYPE_OFFSET = 15;
constexpr int OUI_OFFSET = 17;
constexpr int PAYLOAD_OFFSET = 20;

constexpr uint8_t MME_VERSION = 0;
constexpr uint8_t VENDOR_OUI[3] = {0x00, 0xB0, 0x52};
constexpr uint8_t LOCAL_MANAGEMENT_ADDRESS[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

constexpr int SHORT_REQUEST_LENGTH = 64;
constexpr int WRITE_MODULE_REQUEST_LENGTH = 1056;

// The message catalogue.
constexpr uint16_t DEVICE_VERSION_REQ = 0xA000;
constexpr uint16_t DEVICE_VERSION_CNF = 0xA001;
constexpr uint16_t WRITE_MODULE_REQ = 0xA020;
constexpr uint16_t WRITE_MODULE_CNF = 0xA021;
constexpr uint16_t READ_MODULE_REQ = 0xA024;
constexpr uint16_t READ_MODULE_CNF = 0xA025;
constexpr uint16_t FLASH_MODULE_REQ = 0xA028;
constexpr uint16_t FLASH_MODULE_CNF = 0xA029;
constexpr uint16_t DEVICE_ATTRIBUTES_REQ = 0xA068;
constexpr uint16_t DEVICE_ATTRIBUTES_CNF = 0xA069;
constexpr uint16_t FACTORY_DEFAULTS_REQ = 0xA07C;
constexpr uint16_t FACTORY_DEFAULTS_CNF = 0xA07D;
constexpr uint16_t KEYED_FLASH_REQ = 0xA080;
constexpr uint16_t KEYED_FLASH_CNF = 0xA081;

// Status byte of a confirm: offset 20, or 24 for the four link messages below.
constexpr int STATUS_OFFSET = 20;
constexpr int LINK_STATUS_OFFSET = 24;

// DEVICE_VERSION.CNF
constexpr int VERSION_DEVICE_TYPE_OFFSET = 21;
constexpr int VERSION_TEXT_OFFSET = 23;
constexpr int VERSION_CHIP_ID_OFFSET = 88;

// DEVICE_ATTRIBUTES.REQ / .CNF
constexpr int ATTRIBUTES_COOKIE_OFFSET = 20;
constexpr uint32_t ATTRIBUTES_COOKIE = 0x55555555;
constexpr int ATTRIBUTES_BUILD_OFFSET = 77;

// FLASH_MODULE.REQ, KEYED_FLASH.REQ
constexpr int FLASH_MODULE_NUMBER_OFFSET = 20;
constexpr int KEYED_FLASH_ACTION_OFFSET = 20;
constexpr int KEYED_FLASH_KEY_OFFSET = 22;

// READ_MODULE.REQ: module 20, length 22 (16), offset 24 (32)
// READ_MODULE.CNF: status 20, length 26 (16), offset 28 (32), checksum 32, data 36
constexpr int READ_REQ_MODULE_OFFSET = 20;
constexpr int READ_REQ_LENGTH_OFFSET = 22;
constexpr int READ_REQ_OFFSET_OFFSET = 24;
constexpr int READ_CNF_LENGTH_OFFSET = 26;
constexpr int READ_CNF_OFFSET_OFFSET = 28;
constexpr int READ_CNF_CHECKSUM_OFFSET = 32;
constexpr int READ_CNF_DATA_OFFSET = 36;
// A module's own 16-bit length sits at its bytes 4 and 5, so in the first chunk.
constexpr int MODULE_LENGTH_OFFSET = 4;
constexpr int READ_CNF_MODULE_LENGTH_OFFSET = READ_CNF_DATA_OFFSET + MODULE_LENGTH_OFFSET;

// WRITE_MODULE.REQ: module 20, length 22 (16), offset 24 (32), checksum 28, data 32
// WRITE_MODULE.CNF: status 20, length 23 (16), offset 25 (32), unaligned
constexpr int WRITE_REQ_MODULE_OFFSET = 20;
constexpr int WRITE_REQ_LENGTH_OFFSET = 22;
constexpr int WRITE_REQ_OFFSET_OFFSET = 24;
constexpr int WRITE_REQ_CHECKSUM_OFFSET = 28;
constexpr int WRITE_REQ_DATA_OFFSET = 32;
constexpr int WRITE_CNF_LENGTH_OFFSET = 23;
constexpr int WRITE_CNF_OFFSET_OFFSET = 25;

constexpr int MODULE_CHUNK_LENGTH = 1024;
constexpr uint8_t IMAGE_MODULE = 1;
constexpr uint8_t PIB_MODULE = 2;
