// ostrel: the Git repository server and its operator tools.
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/ostrel/app.h"

int main(int argc, char** argv) {
  auto app = ostrel::cli::NewApp();
  return app->Run(ostrel::Context::Background(), std::vector<std::string>(argv, argv + argc));
}
