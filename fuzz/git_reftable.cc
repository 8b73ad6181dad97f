// Reftable headers and footers read from repositories: whatever parses
// holds a supported version, magic and hash ID, re-encodes to the bytes it
// came from, and a table's footer lies where its version says.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/reftable/reftable.h"

namespace reftable = ostrel::reftable;

namespace {

// Appends the low n bytes of v, most significant first: Put(out, 0x0102, 4) adds 00 00 01 02.
void Put(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Rebuilds the header in on-disk order: 4 + 1 + 3 + 8 + 8 = 24 bytes for version 1, and 28 for
// version 2, which adds the hash ID.
std::string Encode(const reftable::header& h) {
  std::string out(h.Magic.data(), 4);
  out.push_back(static_cast<char>(h.Version));
  out.append(reinterpret_cast<const char*>(h.BlockSize.data()), 3);
  Put(out, h.MinUpdateIndex, 8);
  Put(out, h.MaxUpdateIndex, 8);
  if (h.Version == 2) out.append(h.HashID.data(), 4);
  return out;
}

void CheckHeader(const reftable::header& h, std::string_view data) {
  FUZZ_CHECK(h.Version == 1 || h.Version == 2, data);
  FUZZ_CHECK(std::string_view(h.Magic.data(), 4) == "REFT", data);
  if (h.Version == 2) {
    const std::string_view id(h.HashID.data(), 4);
    FUZZ_CHECK(id == "sha1" || id == "s256", data);
  }
  // substr clips to the data there is, so input shorter than the header cannot compare equal.
  FUZZ_CHECK(data.substr(0, reftable::HeaderSize(h.Version)) == Encode(h), data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  // 0 parses the bytes as a header, 1 as a footer, 2 as a whole table read from disk.
  const uint8_t mode = in.Byte() % 3;
  const std::string_view bytes = in.Rest();

  if (mode == 0) {
    ostrel::StringReader r{std::string(bytes)};
    if (auto h = reftable::parseHeader(r)) CheckHeader(*h, bytes);
    return 0;
  }
  if (mode == 1) {
    ostrel::StringReader r{std::string(bytes)};
    auto f = reftable::parseFooter(r);
    if (!f) return 0;
    // A footer opens with the same fields as the header, so the same check covers its start.
    CheckHeader(*f, bytes);
    std::string encoded = Encode(*f);
    // Order matters here: five 8-byte values, then the 4-byte CRC, follow the header fields,
    // giving 68 bytes for version 1 and 72 for version 2.
    for (uint64_t v : {f->RefIndexOffset, f->ObjectOffsetAndLen, f->ObjectIndexOffset, f->LogOffset,
                       f->LogIndexPosition}) {
      Put(encoded, v, 8);
    }
    Put(encoded, f->CRC32, 4);
    FUZZ_CHECK(bytes.substr(0, encoded.size()) == encoded, bytes);
    return 0;
  }

  // Made once per process; later runs overwrite the same table file in it.
  static const std::string dir = [] {
    auto made = ostrel::os::MkdirTemp("", "fuzz-reftable-*");
    if (!made) std::abort();
    return *made;
  }();
  const std::string path = dir + "/table.ref";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes, which must be on disk before ParseTable opens the path.
    std::fclose(f);
  }
  auto table = reftable::ParseTable(path);
  if (table) {
    const std::string content(bytes);
    // Byte 4, right after the magic, is the version that decides the footer's size; the footer
    // must end exactly at the end of the file.
    FUZZ_CHECK((*table)->footerOffset() + reftable::FooterSize(static_cast<uint8_t>(content[4])) == content.size(),
               content);
    FUZZ_CHECK(!(*table)->Close(), content);
  }
  return 0;
}
