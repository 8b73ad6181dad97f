// The common check of the smart-HTTP answer parsers' targets: an answer
// parsed whole through a reader and fed in pieces of any sizes ends alike,
// with the same record.
#ifndef OSTREL_FUZZ_HTTP_ANSWER_H_
#define OSTREL_FUZZ_HTTP_ANSWER_H_

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"

namespace ostrel::fuzz {

// Parses the input with a fresh Parser both ways; same(a, b) compares the
// records. The first byte chooses the piece size.
template <typename Parser, typename Same>
void CheckHTTPAnswer(const uint8_t* data, size_t size, Same&& same) {
  Input in(data, size);
  const size_t piece = in.Byte() + 1;
  const std::string_view answer = in.Rest();

  Parser whole;
  StringReader r{std::string(answer)};
  const Error wholeErr = whole.Parse(r);

  Parser fed;
  Error fedErr;
  for (size_t off = 0; off < answer.size() && !fedErr; off += piece) {
    fedErr = fed.Feed(answer.substr(off, std::min(piece, answer.size() - off)));
  }
  if (!fedErr) fedErr = fed.Finish();
  FUZZ_CHECK(wholeErr.Message() == fedErr.Message(), wholeErr.Message() + " / " + fedErr.Message());
  FUZZ_CHECK(same(whole, fed), std::string(answer));
}

}  // namespace ostrel::fuzz

#endif  // OSTREL_FUZZ_HTTP_ANSWER_H_
