// kestrane: the router in front of the repository servers, and its
// administrative subcommands.
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/cli/kestrane/app.h"

int main(int argc, char** argv) {
  auto app = ostrel::cli::kestrane::NewApp();
  return app->Run(ostrel::Context::Background(), std::vector<std::string>(argv, argv + argc));
}
