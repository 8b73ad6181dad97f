// The show-ref decoder over Git's output: it never crashes, every reference
// it returns is a line of the input split at its first blank, and once the
// input has ended it keeps saying so.
#include <algorithm>

#include "fuzz/choppy_reader.h"
#include "fuzz/fuzz.h"
#include "internal/git/gitcmd/show_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t step = 1 + in.Byte();
  const std::string_view text = in.Rest();
  ostrel::fuzz::ChoppyReader r(text, step);
  ostrel::gitcmd::ShowRefDecoder d(r);

  std::string_view rest = text;
  for (;;) {
    ostrel::git::Reference ref;
    const ostrel::Error err = d.Decode(ref);
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (err) {
      if (ostrel::Is(err, ostrel::ErrEOF)) {
        FUZZ_CHECK(rest.empty(), "end of input before its end");
        FUZZ_CHECK(ostrel::Is(d.Decode(ref), ostrel::ErrEOF), "the end of input is not kept");
        return 0;
      }
      FUZZ_CHECK(line.find(' ') == std::string_view::npos, line);
      continue;
    }
    FUZZ_CHECK(ref.Target + " " + ref.Name.String() == line, line);
    FUZZ_CHECK(!ref.IsSymbolic, line);
  }
}
