// The labels of conflict markers in a conflicted file as the conflicts
// service rewrites them, the file arriving in two pieces split where the
// first byte says. The pieces give the same text as the whole file; a file
// without marker lines comes back unchanged; the rewritten text has as many
// lines as the file.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/conflicts/markers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t splitAt = in.Integer(2);
  const std::string text(in.Rest());
  const size_t split = std::min(splitAt, text.size());

  const std::string whole = ostrel::conflicts::rewriteMarkers(text, "o1", "a.txt", "t2", "b.txt");
  FUZZ_CHECK(std::count(whole.begin(), whole.end(), '\n') == std::count(text.begin(), text.end(), '\n'), whole);
  if (text.find("<<<<<<< o1") == std::string::npos && text.find(">>>>>>> t2") == std::string::npos) {
    FUZZ_CHECK(whole == text, whole);
  }

  std::string pieces;
  const auto emit = [&pieces](std::string_view piece) -> ostrel::Error {
    pieces += piece;
    return nullptr;
  };
  ostrel::conflicts::markerRewriter rewriter("o1", "a.txt", "t2", "b.txt");
  ostrel::Result<size_t> taken = rewriter.Rewrite(std::string_view(text).substr(0, split), false, emit);
  FUZZ_CHECK(taken.has_value() && *taken <= split, text);
  FUZZ_CHECK(rewriter.Rewrite(std::string_view(text).substr(*taken), true, emit).has_value(), text);
  FUZZ_CHECK(pieces == whole, pieces);
  return 0;
}
