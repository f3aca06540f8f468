// The Ethernet header every frame starts with, shared by the channel (which
// filters on it) and the management messages (which are built behind it).
//
//   offset  size  field
//   0       6     destination address
//   6       6     source address
//   12      2     EtherType, big-endian
#pragma once

#include <cstdint>

constexpr int DESTINATION_OFFSET = 0;
constexpr int SOURCE_OFFSET = 6;
constexpr int ETHERTYPE_OFFSET = 12;
constexpr int ETHERNET_HEADER_LENGTH = 14;

// The EtherType of the HomePlug AV management messages.
constexpr uint16_t HOMEPLUG_ETHERTYPE = 0x88E1;
