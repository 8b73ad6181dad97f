// ostrel-blackbox probes Git repositories over smart HTTP in endless rounds
// and serves the measurements as Prometheus gauges:
//
//   ostrel-blackbox [-version] config.toml
//
// The configuration is described in internal/blackbox/config.h.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/blackbox/blackbox.h"
#include "internal/blackbox/config.h"
#include "internal/helper/env/env.h"
#include "internal/log/logger.h"
#include "internal/version/version.h"

namespace ostrel::blackbox {
namespace {

constexpr char kProgramName[] = "ostrel-blackbox";

void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The usage text: the banner on standard output, the options on standard
// error.
void Usage(const char* argv0) {
  Out(Sprintf("%s, version %v\n", kProgramName, version::GetVersionString()));
  Out(Sprintf("Usage: %v [OPTIONS] configfile\n", argv0));
  std::fflush(stdout);
  Err("  -version\n    \tPrint version and exit\n");
}

// The command line in the usual single-dash form: "-version" (also
// "--version", "-version=false"), "-h" or "-help" for the usage; the first
// argument that is no option, or everything after "--", is positional.
// Returns the exit status when the program ends here.
std::optional<int> ParseFlags(int argc, char** argv, bool& printVersion, std::vector<std::string>& positional) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      return 0;
    }
    if (name != "version") {
      Err(Sprintf("flag provided but not defined: -%s\n", name));
      Usage(argv[0]);
      return 2;
    }
    if (!value) {
      printVersion = true;
      continue;
    }
    auto parsed = env::ParseBool(*value);
    if (!parsed) {
      Err(Sprintf("invalid boolean value %q for -%s: parse error\n", *value, name));
      Usage(argv[0]);
      return 2;
    }
    printVersion = *parsed;
  }
  for (; i < argc; ++i) positional.emplace_back(argv[i]);
  return std::nullopt;
}

int Main(int argc, char** argv) {
  bool printVersion = false;
  std::vector<std::string> args;
  if (auto status = ParseFlags(argc, argv, printVersion, args)) return *status;
  if (printVersion) {
    Out(Sprintf("%s, version %v\n", kProgramName, version::GetVersionString()));
    return 0;
  }
  if (args.size() != 1 || args[0].empty()) {
    Usage(argv[0]);
    return 1;
  }

  auto cfg = [&]() -> Result<Config> {
    auto text = os::ReadFile(args[0]);
    if (!text) return std::unexpected(text.error());
    return ParseConfig(*text);
  }();
  if (!cfg) {
    Out(Sprintf("reading configuration: %v", cfg.error()));
    return 1;
  }

  auto logger = log::Configure(std::make_shared<FdWriter>(1), cfg->Logging.Format, cfg->Logging.Level);
  if (!logger) {
    Out(Sprintf("configuring logger failed: %v", logger.error()));
    return 1;
  }

  std::shared_ptr<Blackbox> bb = New(*logger, *cfg);
  monitoring::RegisterCollector(bb);
  if (Error err = bb->Run()) {
    logger->WithError(err).Error("blackbox probe failed");
    // The probes' thread runs on: end without unwinding under it.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::blackbox

int main(int argc, char** argv) { return ostrel::blackbox::Main(argc, argv); }
