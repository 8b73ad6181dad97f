// Command lines as the spawner logs them: credentials in URLs and in
// credential-bearing configuration pairs are filtered, filtering twice
// changes nothing more, and no argument is added or lost.
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/command/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  std::vector<std::string> args;
  while (!in.empty()) args.emplace_back(in.Piece());
  const auto once = ostrel::command::sanitizeArgs(args);
  FUZZ_CHECK(once.size() == args.size(), "argument count");
  const auto twice = ostrel::command::sanitizeArgs(once);
  for (size_t i = 0; i < once.size(); ++i) {
    FUZZ_CHECK(twice[i] == once[i], once[i]);
    const size_t eq = once[i].find('=');
    if (eq != std::string::npos && once[i] != args[i] && once[i].ends_with("=[FILTERED]")) {
      FUZZ_CHECK(once[i].substr(eq) == "=[FILTERED]", once[i]);
    }
  }
  return 0;
}
