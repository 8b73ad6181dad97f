// ostrel-backup: backs up and restores many repositories in one run.
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/ostrelbackup/ostrelbackup.h"

int main(int argc, char** argv) {
  auto app = ostrel::cli::ostrelbackup::NewApp();
  return app->Run(ostrel::Context::Background(), std::vector<std::string>(argv, argv + argc));
}
