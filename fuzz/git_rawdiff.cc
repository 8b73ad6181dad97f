// `git diff --raw -z` output through the raw diff reader, and raw entries
// written by the diff component's writer and read back. Input: byte 0
// chooses which. Checks: a record read holds no separator in its fields
// and a destination path only for copies and renames; an entry written and
// read back keeps every field.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/rawdiff/rawdiff.h"
#include "internal/ostrel/diff/raw.h"

namespace {

void parse(std::string_view output) {
  ostrel::StringReader src{std::string(output)};
  auto parser = ostrel::rawdiff::NewParser(src);
  for (;;) {
    auto d = parser.NextDiff();
    if (!d) return;
    for (const std::string* field : {&d->SrcMode, &d->DstMode, &d->SrcSHA, &d->DstSHA}) {
      FUZZ_CHECK(field->find(' ') == std::string::npos, *field);
    }
    for (const std::string* field : {&d->Status, &d->SrcPath, &d->DstPath}) {
      FUZZ_CHECK(field->find('\0') == std::string::npos, *field);
    }
    const bool pair = !d->Status.empty() && (d->Status[0] == 'C' || d->Status[0] == 'R');
    FUZZ_CHECK(pair || d->DstPath.empty(), d->DstPath);
  }
}

std::string octal(int32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", static_cast<unsigned>(mode));
  return buf;
}

void roundTrip(ostrel::fuzz::Input& in) {
  ostrel::diff::Raw raw;
  raw.SrcMode = static_cast<int32_t>(in.Integer(3));
  raw.DstMode = static_cast<int32_t>(in.Integer(3));
  raw.Status = "AMDTRCUX"[in.Byte() % 8];
  raw.Score = in.Byte() % 101;
  const bool sha256 = in.Bool();
  std::string hex = "0123456789abcdef";
  for (std::string* oid : {&raw.SrcOID, &raw.DstOID}) {
    for (size_t i = 0; i < (sha256 ? 64u : 40u); ++i) oid->push_back(hex[in.Byte() % 16]);
  }
  raw.SrcPath = in.Piece();
  if (raw.Status == 'R' || raw.Status == 'C') raw.DstPath = in.Piece();
  const std::string bytes = raw.ToBytes();

  ostrel::StringReader src{bytes};
  auto parser = ostrel::rawdiff::NewParser(src);
  auto d = parser.NextDiff();
  if (raw.Status == 'R' || raw.Status == 'C') {
    if (raw.DstPath.empty()) return;  // written without one: not a record of a pair
  }
  FUZZ_CHECK(d.has_value(), bytes);
  FUZZ_CHECK(d->SrcMode == octal(raw.SrcMode) && d->DstMode == octal(raw.DstMode), bytes);
  FUZZ_CHECK(d->SrcSHA == raw.SrcOID && d->DstSHA == raw.DstOID, bytes);
  std::string status(1, raw.Status);
  if (raw.Status == 'R' || raw.Status == 'C') status += (raw.Score < 10 ? "00" : raw.Score < 100 ? "0" : "") + std::to_string(raw.Score);
  FUZZ_CHECK(d->Status == status, d->Status);
  FUZZ_CHECK(d->SrcPath == raw.SrcPath && d->DstPath == raw.DstPath, bytes);
  FUZZ_CHECK(parser.NextDiff().error() == ostrel::ErrEOF, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    roundTrip(in);
  } else {
    parse(in.Rest());
  }
  return 0;
}
