// A pack's ".bitmap" file as the pack reader loads it, against an index of
// a few objects: it loads or is refused, and what loads can be walked (each
// commit's set resolved, every object labelled) without a read or write
// outside what the file holds.
//
// The first byte picks what the harness mends, so that inputs get past the
// checks that random bytes rarely pass: bit 0 writes the index's pack ID
// into the header, bit 1 appends the right checksum; the rest of the byte,
// plus one, is the number of objects in the pack.
#include <cstdio>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/git/packfile/bitmap.h"
#include "internal/git/packfile/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);

  ostrel::packfile::Index index;
  const std::string rawID(20, '\x5a');
  index.ID = std::string(40, '5');
  for (size_t i = 1; i < index.ID.size(); i += 2) index.ID[i] = 'a';
  const size_t objects = (mode >> 2) + 1;
  for (size_t i = 0; i < objects; ++i) {
    auto o = std::make_shared<ostrel::packfile::Object>();
    char oid[41];
    std::snprintf(oid, sizeof oid, "%040zx", i);
    o->OID = oid;
    // Pack order is the reverse of index order, as it often is.
    o->Offset = 12 + 100 * (objects - i);
    index.Objects.push_back(std::move(o));
  }
  if ((mode & 1) && file.size() >= 32) file.replace(12, 20, rawID);
  if (mode & 2) {
    auto hasher = ostrel::git::ObjectHashSHA1.Hash();
    hasher->Write(file);
    file += hasher->Sum();
  }

  ostrel::StringReader r(file);
  if (index.LoadBitmapFrom(r, file.size())) return 0;
  FUZZ_CHECK(index.Bitmap != nullptr, "a loaded bitmap");
  for (size_t i = 0; i < index.Bitmap->NumBitmapCommits(); ++i) {
    auto c = index.Bitmap->BitmapCommit(i);
    if (!c) break;
  }
  (void)index.LabelObjectTypes();
  return 0;
}
