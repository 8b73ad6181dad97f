// `git range-diff --no-color` output through the range-diff parser, read in
// pieces of sizes taken from the input. Checks: the pairs and the error do
// not depend on the read sizes; IDs are hexadecimal or dashes and only
// changed pairs carry patch lines; the pairs written back in Git's form
// (patch lines behind four bytes that no pair line begins with) read as the
// same pairs without error.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/choppy_reader.h"
#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/rangediff/rangediff.h"

namespace {

using ostrel::rangediff::CommitPair;

struct Parsed {
  std::vector<CommitPair> pairs;
  std::string err;
};

Parsed parse(std::string_view output, std::string_view sizes) {
  ostrel::fuzz::ChoppyReader reader(output, sizes);
  ostrel::rangediff::Parser parser(reader);
  Parsed parsed;
  while (parser.Parse()) parsed.pairs.push_back(parser.CommitPair());
  if (parser.Err()) parsed.err = parser.Err().Message();
  return parsed;
}

bool idOrDashes(std::string_view id) {
  if (id.empty()) return false;
  if (id.find_first_not_of('-') == std::string_view::npos) return true;
  return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

char symbol(ostrel::rangediff::Comparator comparison) {
  switch (comparison) {
    case ostrel::RangeDiffResponse::COMPARATOR_GREATER_THAN:
      return '>';
    case ostrel::RangeDiffResponse::COMPARATOR_LESS_THAN:
      return '<';
    case ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL:
      return '!';
    default:
      return '=';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the following bytes are read sizes.
  const size_t nsizes = in.empty() ? 0 : std::min<size_t>(static_cast<unsigned char>(in[0]) % 16, in.size() - 1);
  const std::string_view sizes = in.substr(in.empty() ? 0 : 1, nsizes);
  const std::string_view output = in.substr(in.empty() ? 0 : 1 + nsizes);

  const Parsed whole = parse(output, "");
  const Parsed choppy = parse(output, sizes);
  FUZZ_CHECK(whole.err == choppy.err && whole.pairs == choppy.pairs, std::string(output));
  if (whole.pairs.empty()) return 0;

  // The first line is the first pair line; its first ":" sets the column
  // of the numbers.
  const size_t column = output.find(':');
  FUZZ_CHECK(column != std::string_view::npos && column > 0 && column < output.find('\n'), std::string(output));
  const std::string number = std::string(column - 1, ' ') + "1";
  std::string again;
  for (const CommitPair& pair : whole.pairs) {
    FUZZ_CHECK(idOrDashes(pair.FromCommit) && idOrDashes(pair.ToCommit), std::string(output));
    FUZZ_CHECK(pair.CommitMessageTitle.find('\n') == std::string::npos, std::string(output));
    const bool changed = pair.Comparison == ostrel::RangeDiffResponse::COMPARATOR_NOT_EQUAL;
    FUZZ_CHECK(changed || pair.PatchData.empty(), std::string(output));
    FUZZ_CHECK(pair.PatchData.empty() || pair.PatchData.back() == '\n', std::string(output));
    again += number + ":  " + pair.FromCommit + " " + symbol(pair.Comparison) + " " + number + ":  " + pair.ToCommit +
             " " + pair.CommitMessageTitle + "\n";
    std::string_view patch = pair.PatchData;
    while (!patch.empty()) {
      const size_t end = patch.find('\n') + 1;
      again += "xxxx";
      again += patch.substr(0, end);
      patch.remove_prefix(end);
    }
  }
  const Parsed reparsed = parse(again, "");
  FUZZ_CHECK(reparsed.err.empty() && reparsed.pairs == whole.pairs, std::string(output) + "\n---\n" + again);
  return 0;
}
