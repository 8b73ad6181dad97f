// The branch iterator's reader of full-commit records over Git's output:
// it never crashes, every record it returns re-encodes to the bytes it
// consumed, a clean end comes only at a record boundary, and each record
// builds a branch.
#include "fuzz/choppy_reader.h"
#include "fuzz/fuzz.h"
#include "internal/ostrel/service/ref/refs.h"

namespace {

std::string encode(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += f + '\0';
  return out + '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const size_t step = 1 + in.Byte();
  const std::string_view text = in.Rest();
  ostrel::fuzz::ChoppyReader r(text, step);
  ostrel::ref::commitRecordReader reader(r);

  std::string consumed;
  std::vector<std::string> fields;
  for (;;) {
    const ostrel::Error err = reader.Next(fields);
    if (err) {
      if (ostrel::Is(err, ostrel::ErrEOF)) FUZZ_CHECK(consumed == text, "a clean end before the input's end");
      return 0;
    }
    FUZZ_CHECK(fields.size() == ostrel::ref::fullCommitFields.size(), "field count");
    FUZZ_CHECK(fields[ostrel::ref::kRawSizeField] == std::to_string(fields[ostrel::ref::kRawField].size()),
               fields[ostrel::ref::kRawSizeField]);
    consumed += encode(fields);
    FUZZ_CHECK(text.starts_with(consumed), "a record that is not what the input held");
    ostrel::Result<ostrel::Branch> branch = ostrel::ref::buildBranch(fields);
    FUZZ_CHECK(branch.has_value(), "a record that builds no branch");
    FUZZ_CHECK(branch->target_commit().body().size() <= 10240, "body not cut");
  }
}
