// Small NVM files built in memory for the tests: valid chains that a test
// spoils one field at a time, and descriptors that read them back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "common/common.h"
#include "nvm/nvm.h"

// Word 10 is not looked at by the checks, so the tests let it carry the
// header's own checksum.
constexpr int NVM_SEAL_OFFSET = 40;

// Makes the 44 bytes at `offset` check again after a test changed a word.
inline void seal_nvm_header(std::vector<uint8_t> &bytes, size_t offset) {
  put_le32(bytes.data(), offset + NVM_SEAL_OFFSET, 0);
  put_le32(bytes.data(), offset + NVM_SEAL_OFFSET,
           checksum32(bytes.data() + offset, NVM_HEADER_LENGTH, 0));
}

// A valid file: each image of the given length behind its own header, the
// headers chained head to tail. Images and the words nobody interprets carry
// a pattern, so that a checksum over the wrong bytes does not pass by luck.
inline std::vector<uint8_t> nvm_chain(const std::vector<uint32_t> &image_lengths) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < image_lengths.size(); ++i) {
    size_t header = bytes.size();
    uint32_t length = image_lengths[i];
    bytes.resize(header + NVM_HEADER_LENGTH + length);
    uint8_t *image = bytes.data() + header + NVM_HEADER_LENGTH;
    for (uint32_t j = 0; j < length; ++j) image[j] = static_cast<uint8_t>(j * 29 + i * 7 + 3);
    for (int word = 1; word < 11; ++word) {
      put_le32(bytes.data(), header + 4 * word, 0x01010101u * static_cast<uint32_t>(word + 16 * i));
    }
    put_le32(bytes.data(), header + NVM_HEADER_VERSION_OFFSET, NVM_HEADER_VERSION);
    put_le32(bytes.data(), header + NVM_IMAGE_LENGTH_OFFSET, length);
    put_le32(bytes.data(), header + NVM_IMAGE_CHECKSUM_OFFSET, checksum32(image, length, 0));
    uint32_t next = i + 1 < image_lengths.size()
                        ? static_cast<uint32_t>(header + NVM_HEADER_LENGTH + length)
                        : 0;
    put_le32(bytes.data(), header + NVM_NEXT_HEADER_OFFSET, next);
    seal_nvm_header(bytes, header);
  }
  return bytes;
}

// A memory-backed descriptor holding `bytes`, positioned at the start; the
// caller closes it.
inline int nvm_descriptor(const std::vector<uint8_t> &bytes) {
  int descriptor = memfd_create("nvm", MFD_CLOEXEC);
  if (descriptor < 0) return -1;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(descriptor, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  lseek(descriptor, 0, SEEK_SET);
  return descriptor;
}
