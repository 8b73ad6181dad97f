// MVCC manifests as found on disk: parsing never crashes, and what parses
// lists only paths that stay inside the repository's `mvcc` directory.
//
// The first byte chooses the input's form: odd, the rest is a manifest
// without its checksum, which the target appends (so the fuzzer reaches the
// checks behind it); even, the rest is the whole file.
#include <memory>
#include <set>

#include "fuzz/fuzz.h"
#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/object_id.h"

namespace {

class checkingVisitor final : public ostrel::mvcc::ArtifactVisitor {
 public:
  ostrel::Error OnObject(const ostrel::Context&, const ostrel::mvcc::Artifact& a) override { return visit(a); }
  ostrel::Error OnReference(const ostrel::Context&, const ostrel::mvcc::Artifact& a) override { return visit(a); }
  size_t visits = 0;

 private:
  ostrel::Error visit(const ostrel::mvcc::Artifact& a) {
    visits++;
    const std::string clean = ostrel::filepath::Clean(a.Path);
    FUZZ_CHECK(clean == "/mvcc" || clean.starts_with("/mvcc/"), a.Path);
    return ostrel::Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const bool seal = in.Byte() & 1;
  std::string bytes(in.Rest());
  if (seal) {
    const std::unique_ptr<ostrel::git::Hasher> h = ostrel::git::ObjectHashSHA256.Hash();
    h->Write(bytes);
    bytes += h->Sum();
  }

  ostrel::Result<ostrel::mvcc::Manifest> m = ostrel::mvcc::ParseManifest(bytes);
  if (!m) return 0;
  const std::set<std::string> paths(m->Paths.begin(), m->Paths.end());
  for (const std::string& p : m->Paths) FUZZ_CHECK(ostrel::mvcc::isValidManifestPath(p), p);
  for (const std::string& p : m->RefPaths()) FUZZ_CHECK(paths.contains(p), p);
  for (const std::string& p : m->ObjPaths()) FUZZ_CHECK(paths.contains(p), p);
  checkingVisitor visitor;
  FUZZ_CHECK(!m->walk(ostrel::Context(), "/mvcc", visitor), "walk failed");
  FUZZ_CHECK(visitor.visits == m->RefPaths().size() + m->ObjPaths().size(), "visit count");
  return 0;
}
