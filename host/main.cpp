/*
 * Prints the version if any argument is --version, otherwise leaves all arguments to RunHost.
 */
#include <cstdio>
#include <cstring>

#include "host/ui/host_main.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tobrelquin %s\n", kHostVersion);
      return 0;
    }
  }
  return RunHost(argc, argv);
}
