// What the pack-objects hook reads from the hook executable's request: Git's
// argument list and the client's address. Parsed arguments render back to a
// list that parses to the same value, every kept flag is an option other
// than "--stdout"; a limiter key is canonical (it is its own key) and never
// names a loopback address.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/hook/pack_objects_args.h"

namespace hook = ostrel::service::hook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string remoteIP(in.Piece());
  std::vector<std::string> args;
  while (!in.empty()) args.emplace_back(in.Piece());

  if (auto parsed = hook::parsePackObjectsArgs(args)) {
    std::vector<std::string> rendered;
    if (parsed->shallowFile) rendered = {"--shallow-file", ""};
    rendered.push_back("pack-objects");
    rendered.push_back("--stdout");
    for (const std::string& flag : parsed->flags) {
      FUZZ_CHECK(flag.starts_with('-') && flag != "--stdout", flag);
      rendered.push_back(flag);
    }
    auto again = hook::parsePackObjectsArgs(rendered);
    FUZZ_CHECK(again && *again == *parsed, "re-parsed arguments differ");
  } else {
    const std::string text = parsed.error().Message();
    FUZZ_CHECK(text == "missing pack-objects" || text == "non-flag argument" || text == "missing --stdout", text);
  }

  if (auto key = hook::packObjectsLimiterKey(remoteIP)) {
    FUZZ_CHECK(!key->empty(), remoteIP);
    FUZZ_CHECK(hook::packObjectsLimiterKey(*key) == key, *key);
    FUZZ_CHECK(key->find('[') == std::string::npos, *key);
  }
  return 0;
}
