// kestrane: the router in front of the repository servers.
//
//   kestrane -config FILE [serve]
//
// Serving is also what the program does without a subcommand.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "internal/cli/kestrane/serve.h"

int main(int argc, char** argv) {
  // The flag is spelled with one dash or two.
  std::vector<std::string> args(argv, argv + argc);
  for (std::string& a : args) {
    if (a == "-config" || a.starts_with("-config=")) a = "-" + a;
  }
  CLI::App app("a ostrel proxy", "kestrane");
  std::string config;
  app.add_option("--config", config, "load configuration from FILE");
  auto* serve = app.add_subcommand("serve", "launch the server daemon");
  app.require_subcommand(0, 1);
  std::vector<const char*> cargs;
  for (const std::string& a : args) cargs.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargs.size()), cargs.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  (void)serve;
  if (config.empty()) {
    std::fprintf(stderr, "config file is required\n");
    return 1;
  }
  return ostrel::cli::kestrane::Serve(config);
}
