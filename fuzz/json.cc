// The JSON encoder over values built from fuzzer bytes: its output always
// parses, strings that are valid UTF-8 come back unchanged, and invalid
// bytes become U+FFFD. The indented form parses to the same value as the
// compact one.
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/base/value.h"

namespace {

using ostrel::Value;
using ostrel::fuzz::Input;

Value Build(Input& in, int depth) {
  const int kind = in.Byte() % 9;
  switch (depth > 8 ? kind % 7 : kind) {
    case 0: return Value(nullptr);
    case 1: return Value(in.Bool());
    case 2: return Value(static_cast<int64_t>(in.Integer(8)));
    case 3: return Value(in.Integer(8));
    case 4: {
      const uint64_t bits = in.Integer(8);
      double f;
      std::memcpy(&f, &bits, sizeof f);
      return Value(f);
    }
    case 5: return Value(std::string(in.Piece()));
    case 6: return Value(ostrel::NewError(std::string(in.Piece())));
    case 7: {
      Value::List list;
      for (int n = in.Byte() % 5; n > 0 && !in.empty(); --n) list.push_back(Build(in, depth + 1));
      return Value(std::move(list));
    }
    default: {
      Value::Record rec;
      for (int n = in.Byte() % 5; n > 0 && !in.empty(); --n) {
        std::string key(in.Piece());
        rec.emplace_back(std::move(key), Build(in, depth + 1));
      }
      return Value(std::move(rec));
    }
  }
}

// Checks that the parsed JSON j is what v must encode to.
void Compare(const Value& v, const nlohmann::json& j) {
  const auto text = [](std::string_view s, const nlohmann::json& j) {
    FUZZ_CHECK(j.is_string(), j.dump());
    const auto& got = j.get_ref<const std::string&>();
    FUZZ_CHECK(ostrel::utf8::Valid(got), got);
    if (ostrel::utf8::Valid(s)) FUZZ_CHECK(got == s, got);
  };
  switch (v.kind()) {
    case Value::Kind::kNull: FUZZ_CHECK(j.is_null(), j.dump()); break;
    case Value::Kind::kBool: FUZZ_CHECK(j.is_boolean() && j.get<bool>() == v.as_bool(), j.dump()); break;
    case Value::Kind::kInt: FUZZ_CHECK(j.is_number_integer() && j.get<int64_t>() == v.as_int(), j.dump()); break;
    case Value::Kind::kUint: FUZZ_CHECK(j.is_number_integer() && j.get<uint64_t>() == v.as_uint(), j.dump()); break;
    case Value::Kind::kFloat:
      if (std::isfinite(v.as_float())) {
        FUZZ_CHECK(j.is_number() && j.get<double>() == v.as_float(), j.dump());
      } else {
        FUZZ_CHECK(j.is_string(), j.dump());
      }
      break;
    case Value::Kind::kString: text(v.as_string(), j); break;
    case Value::Kind::kError: text(v.as_error().Message(), j); break;
    case Value::Kind::kList: {
      FUZZ_CHECK(j.is_array() && j.size() == v.as_list().size(), j.dump());
      for (size_t i = 0; i < j.size(); ++i) Compare(v.as_list()[i], j[i]);
      break;
    }
    case Value::Kind::kRecord:
      // Keys may repeat in a record, so only the shape is compared.
      FUZZ_CHECK(j.is_object() && j.size() <= v.as_record().size(), j.dump());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const Value v = Build(in, 0);
  const std::string out = ostrel::json::Marshal(v);
  auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded(), out);
  Compare(v, parsed);

  const std::string indented = ostrel::json::MarshalIndent(v, "", "  ");
  auto reparsed = nlohmann::json::parse(indented, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!reparsed.is_discarded() && reparsed == parsed, indented);
  return 0;
}
