// Checks on the NVM file given with -N: its name before it is opened, then
// its chain of 44-byte headers, each followed by its image.
#pragma once

#include <cstdint>

#include "common/common.h"
#include "common/fault.h"

// nvm_header: eleven little-endian 32-bit words.
//   bytes  0-3   header_version, must be 0x60000000
//   bytes 12-15  image_length
//   bytes 16-19  image_checksum, checksum32 of the image with seed 0
//   bytes 36-39  next_header, absolute file offset of the next header; 0 ends
// All 44 bytes together check to 0 with checksum32 and seed 0.
constexpr int NVM_HEADER_LENGTH = 44;
constexpr uint32_t NVM_HEADER_VERSION = 0x60000000;
constexpr int NVM_HEADER_VERSION_OFFSET = 0;
constexpr int NVM_IMAGE_LENGTH_OFFSET = 12;
constexpr int NVM_IMAGE_CHECKSUM_OFFSET = 16;
constexpr int NVM_NEXT_HEADER_OFFSET = 36;

// Reads until `count` bytes have come, the file ends or a read fails: one
// read brings at most about 2 GiB, and may bring less. Returns the bytes
// read; when fewer than `count`, errno is 0 at the end of the file and the
// failing read's own number otherwise.
size_t read_fully(int descriptor, uint8_t *buffer, size_t count);
// Writes all `count` bytes, going on after short and interrupted writes.
// Returns 0; -1 with errno from the write that failed.
int write_fully(int descriptor, const void *bytes, size_t count);

// 1 when every character of the path's last component (after the last '/' or
// '\\') is an ASCII letter, digit, '.', '_' or '-'; 0 otherwise.
int check_file_name(const char *path);

// Opens `path` read-only without ever blocking (a FIFO with no writer), its
// descriptor into `descriptor`, and returns no fault. Takes regular files
// only: the fault "%s: not a regular file" otherwise, or the path with the
// errno of the call that failed; nothing is left open then.
fault open_nvm_file(const char *path, int *descriptor);

// Walks and checks the whole chain; returns no fault when it checks, or the
// first fault met, its line naming the file and the header's place in the
// chain ("Bad header checksum: %s (%d)", ...). Leaves the file position
// wherever the walk ended.
fault check_nvm_file(const nvm_file *file);

// The same walk, by the same rules and with the same faults, over the whole
// file's `length` bytes held at `image`; `name` is the file's name for the
// lines.
fault check_nvm_image(const char *name, const uint8_t *image, size_t length);

// Reads the whole file into a new buffer (malloc; the caller frees it), from
// offset 0 to the end found by seeking, and checks the chain in that buffer.
// Returns no fault, the buffer in `image` and its length in `length`; or,
// with nothing allocated, a fault naming the file: the failing call's errno,
// EFBIG past 2 GiB, "%s: file shrank while being read", the chain check's,
// or "need %lu bytes" when the buffer cannot be had.
fault load_nvm_file(const nvm_file *file, uint8_t **image, int32_t *length);

// The complement of `seed` XORed with the next `length` bytes' whole words,
// read a word at a time from `descriptor`; all ones when a word cannot be read
// in full. 0 means the image checks.
uint32_t check_image(int descriptor, uint32_t length, uint32_t seed);
