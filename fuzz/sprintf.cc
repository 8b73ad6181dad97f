// Sprintf and Errorf with formats and arguments from fuzzer bytes: any
// format is rendered (mismatches are written into the text), the same call
// always gives the same text, %w wraps what it names, and floats printed
// with 17 or more significant digits read back as the same number.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace {

using ostrel::FormatArg;
using ostrel::fuzz::Input;

const ostrel::Error kSentinel = ostrel::NewError("sentinel");

double FloatOf(uint64_t bits) {
  double f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// What arguments refer to: a FormatArg may point into its value.
struct Keep {
  std::deque<std::string> strings;
  std::deque<std::vector<std::string>> lists;
  std::deque<std::map<std::string, int>> maps;
};

// Arguments of every kind the formatter tells apart.
std::vector<FormatArg> Args(Input& in, Keep& keep) {
  std::vector<FormatArg> args;
  for (int n = in.Byte() % 6; n > 0 && !in.empty(); --n) {
    switch (in.Byte() % 12) {
      case 0: args.emplace_back(static_cast<int64_t>(in.Integer(8))); break;
      case 1: args.emplace_back(in.Integer(8)); break;
      case 2: args.emplace_back(FloatOf(in.Integer(8))); break;
      case 3: args.emplace_back(static_cast<float>(FloatOf(in.Integer(8)))); break;
      case 4: args.emplace_back(std::string_view(keep.strings.emplace_back(in.Piece()))); break;
      case 5: args.emplace_back(in.Bool()); break;
      case 6: args.emplace_back(ostrel::Errorf("%w: %s", kSentinel, in.Piece())); break;
      case 7: {
        auto& list = keep.lists.emplace_back();
        list.emplace_back(in.Piece());
        list.emplace_back(in.Piece());
        args.emplace_back(list);
        break;
      }
      case 8: {
        auto& map = keep.maps.emplace_back();
        map.emplace(in.Piece(), 1);
        map.emplace("b", 2);
        args.emplace_back(map);
        break;
      }
      case 9: args.emplace_back(ostrel::Duration(static_cast<int64_t>(in.Integer(8)))); break;
      case 10: args.emplace_back(static_cast<char32_t>(in.Integer(4))); break;
      default: args.emplace_back(ostrel::Error()); break;
    }
  }
  return args;
}

void CheckFloatDigits(Input& in) {
  const double v = FloatOf(in.Integer(8));
  if (!std::isfinite(v)) return;
  const char verb = "eEgG"[in.Byte() % 4];
  // 17 significant digits: %.16e, %.17g.
  const int prec = (verb == 'e' || verb == 'E' ? 16 : 17) + static_cast<int>(in.Integer(2) % 1200);
  const std::string format = "%." + std::to_string(prec) + verb;
  const std::string out = ostrel::Sprintf(format, v);
  char* end = nullptr;
  const double back = std::strtod(out.c_str(), &end);
  FUZZ_CHECK(end == out.c_str() + out.size(), format + " gave " + out);
  FUZZ_CHECK(back == v, format + " gave " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.Byte() == 0xFF) {
    CheckFloatDigits(in);
    return 0;
  }
  const std::string format(in.Piece());
  // Huge widths and precisions are valid and only cost time (large
  // precisions of floats have their own check above).
  if (format.size() > 256) return 0;
  for (size_t i = 0, run = 0; i < format.size(); ++i) {
    run = format[i] >= '0' && format[i] <= '9' ? run + 1 : 0;
    if (run > 4) return 0;
  }
  Keep keep;
  const std::vector<FormatArg> args = Args(in, keep);
  const std::string a = ostrel::SprintfArgs(format, args);
  const std::string b = ostrel::SprintfArgs(format, args);
  FUZZ_CHECK(a == b, format);
  const ostrel::Error err = ostrel::ErrorfArgs(format, args);
  FUZZ_CHECK(err, format);
  bool wrapped = false;
  for (const FormatArg& arg : args) wrapped |= arg.kind() == FormatArg::Kind::kError && arg.error();
  if (!wrapped) FUZZ_CHECK(!ostrel::Is(err, kSentinel), format);
  return 0;
}
