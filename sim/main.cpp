#include <cstdio>
#include <cstring>
#include <string>

#include "sim/sim_device.h"

static int write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return -1;
  size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
  return std::fclose(file) == 0 && written == bytes.size() ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-digests") == 0) {
    for (int variant = 1; variant <= 2; ++variant) {
      std::array<uint8_t, 32> digest = sim_pib_digest(sim_reference_pib(variant));
      std::printf("variant %d %s\n", variant, sim_hex(digest.data(), digest.size()).c_str());
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--write-samples") == 0) {
    std::string dir = argv[2];
    write_file(dir + "/sample.nvm", sim_sample_nvm(1 << 20));
    write_file(dir + "/pib1.pib", sim_reference_pib(1));
    write_file(dir + "/pib2.pib", sim_reference_pib(2));
    write_file(dir + "/factory1.pib", sim_factory_pib(1));
    return 0;
  }
  return 1;
}
