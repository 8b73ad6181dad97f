#include <unistd.h>

#include <cstdio>

#include "cmd/ostrel-ssh/ssh.h"

int main(int argc, char** argv) {
  const int code = ostrel::ssh::Main(argc, argv);
  // A sender still blocked on standard input ends with the process, without
  // the process's destructors running under it.
  std::fflush(nullptr);
  ::_exit(code);
}
