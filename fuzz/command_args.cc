// Command lines as the spawner logs them: no argument is added or lost,
// filtering twice changes nothing more, and the value of a credential-
// bearing configuration pair never survives, whatever it holds.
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
  for (size_t i = 0; i < once.size(); ++i) FUZZ_CHECK(twice[i] == once[i], once[i]);

  const std::string secret = args.empty() ? std::string() : args[0];
  const auto header = ostrel::command::sanitizeArgs({"-c", "http.extraHeader=" + secret, "remote.x.token=" + secret});
  FUZZ_CHECK(header[1] == "http.extraHeader=[FILTERED]", header[1]);
  FUZZ_CHECK(header[2] == "remote.x.token=[FILTERED]", header[2]);
  return 0;
}
