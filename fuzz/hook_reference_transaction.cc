// What the prepared reference-transaction hook reads from outside: Git's
// reference updates on its standard input and the values for-each-ref
// prints for their references. The updates left for the vote are a
// subsequence of Git's lines, kept byte for byte; with every checked
// reference at its old value nothing is left out, and with none known no
// checked line is left.
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/ostrel/hook/manager.h"

namespace {

bool IsSubsequenceOfLines(std::string_view part, std::string_view whole) {
  while (!part.empty()) {
    const size_t end = std::min(part.find('\n'), part.size() - 1) + 1;
    const std::string_view line = part.substr(0, end);
    for (;;) {
      if (whole.empty()) return false;
      const size_t wend = std::min(whole.find('\n'), whole.size() - 1) + 1;
      const std::string_view candidate = whole.substr(0, wend);
      whole.remove_prefix(wend);
      if (candidate == line) break;
    }
    part.remove_prefix(end);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const ostrel::git::ObjectHash& hash = in.Bool() ? ostrel::git::ObjectHashSHA256 : ostrel::git::ObjectHashSHA1;
  const std::string changes(in.Piece());
  const std::string output(in.Rest());

  const std::set<std::string, std::less<>> names = ostrel::hook::checkedReferences(hash, changes);
  const auto values = ostrel::hook::parseReferenceValues(output, names);
  for (const auto& [name, value] : values) FUZZ_CHECK(names.contains(name), name);

  const std::string applied = ostrel::hook::withoutRejectedUpdates(hash, changes, values);
  FUZZ_CHECK(IsSubsequenceOfLines(applied, changes), applied);
  FUZZ_CHECK(ostrel::hook::withoutRejectedUpdates(hash, applied, values) == applied, applied);
  FUZZ_CHECK(ostrel::hook::checkedReferences(hash, ostrel::hook::withoutRejectedUpdates(hash, changes, {})).empty(),
             changes);

  // Every checked reference at the old value of its first line: only a
  // reference listed again with another old value can be left out.
  std::map<std::string, std::string, std::less<>> atOld;
  std::string_view rest = changes;
  bool repeated = false;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size() - 1) + 1;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end);
    if (line.ends_with('\n')) line.remove_suffix(1);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view name = line.substr(second + 1);
    if (!names.contains(name)) continue;
    auto [it, inserted] = atOld.emplace(name, line.substr(0, first));
    if (!inserted && it->second != line.substr(0, first)) repeated = true;
  }
  if (!repeated) FUZZ_CHECK(ostrel::hook::withoutRejectedUpdates(hash, changes, atOld) == changes, changes);
  return 0;
}
