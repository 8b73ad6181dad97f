// The branch iterator's reader of full-commit records over Git's output:
// it never crashes, every record it returns re-encodes to the bytes it
// consumed, a clean end comes only at a record boundary, and each record
// builds a branch.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/service/ref/refs.h"

namespace {

// Hands out the input in pieces whose sizes the input chooses.
class pieceReader final : public ostrel::Reader {
 public:
  pieceReader(std::string_view text, size_t step) : text_(text), step_(step) {}
  ostrel::Result<size_t> Read(std::span<char> buf) override {
    if (text_.empty()) return std::unexpected(ostrel::ErrEOF);
    const size_t n = std::min({buf.size(), step_, text_.size()});
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t step_;
};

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
  pieceReader r(text, step);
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
