#include <unistd.h>

#include <cstdio>

#include "cmd/ostrel-hooks/hooks.h"

int main(int argc, char** argv) {
  const int code = ostrel::hooks::Main(argc, argv);
  // Tasks that the hooks abandon (a sender still reading standard input)
  // end with the process, without running the process's destructors
  // under them.
  std::fflush(nullptr);
  ::_exit(code);
}
