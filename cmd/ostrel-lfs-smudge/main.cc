/*
 * Exits with the code lfssmudge::Main returns, after flushing the C output streams.
 */
#include <cstdio>

#include "cmd/ostrel-lfs-smudge/lfs_smudge.h"

int main(int argc, char** argv) {
  const int code = ostrel::lfssmudge::Main(argc, argv);
  std::fflush(nullptr);
  return code;
}
