// The hex dump of a frame as the tool writes it in verbose mode, for tests
// that compare what reached the output stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"

inline std::string dump_of(const std::vector<uint8_t> &frame) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  hex_dump(frame.data(), 0, static_cast<uint32_t>(frame.size()), stream);
  std::fclose(stream);
  std::string dump(text, size);
  std::free(text);
  return dump;
}
