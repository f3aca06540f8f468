// Holds the run lock's abstract name as whoever runs it, the way a user
// without any right to the tools could: "bind" binds it, "listen" also
// listens, "queued" listens with a backlog of 0 and fills it with a
// connection of its own, so that anyone else's connect would wait. Writes
// "ready" and holds on until its standard input closes.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const char *mode = argv[1];
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const char name[] = "plc-upgrade";
  std::memcpy(address.sun_path + 1, name, sizeof name - 1);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
  int held = socket(AF_UNIX, SOCK_STREAM, 0);
  if (held == -1 || bind(held, reinterpret_cast<sockaddr *>(&address), size) != 0) return 1;
  if (std::strcmp(mode, "listen") == 0 && listen(held, 4) != 0) return 1;
  if (std::strcmp(mode, "queued") == 0) {
    int own = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listen(held, 0) != 0 || connect(own, reinterpret_cast<sockaddr *>(&address), size) != 0)
      return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
