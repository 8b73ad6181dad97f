/*
 * Turns the bytes of a manifest into a Manifest and builds the relative paths of manifest files.
 * Parsing goes from the outside in: length, checksum, header, table of contents, then chunk
 * bodies, and each step reads without further checks what the earlier ones proved to be in bounds.
 * PATH is decoded before OBJS and REFS because both hold indices into its list. The walk then
 * hands the listed names to a visitor, references before objects.
 */
#include "internal/git/mvcc/manifest.h"

#include <cstring>
#include <memory>
#include <optional>

#include "internal/base/filepath.h"
#include "internal/git/object_id.h"

namespace ostrel::mvcc {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kChecksumSize = 32;
constexpr size_t kTocEntrySize = 12;
constexpr uint8_t kManifestVersion = 1;
constexpr uint8_t kMaxPathWidth = 128;

// Packs the characters big-endian so that an ID compares directly with be32 of the file's bytes;
// "REFS" becomes 0x52454653. The array has 5 elements because the literal carries its NUL, and a
// literal of another length does not compile.
constexpr uint32_t chunkID(const char (&id)[5]) {
  return uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 | uint32_t(uint8_t(id[2])) << 8 |
         uint32_t(uint8_t(id[3]));
}

constexpr uint32_t kChunkPATH = chunkID("PATH");
constexpr uint32_t kChunkOBJS = chunkID("OBJS");
constexpr uint32_t kChunkREFS = chunkID("REFS");

uint32_t be32(const char* p) {
  // Plain char may be signed, and a byte such as 0xff would then spread ones into the higher bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

uint64_t be64(const char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct manifestHeader {
  std::string_view magic;
  uint8_t version;
  uint8_t numChunks;
  uint8_t pathWidth;
  uint8_t hashAlgo;
};

struct manifestChunk {
  uint32_t id;
  uint64_t offset;
  uint64_t size;
};

struct manifestChunks {
  std::vector<manifestChunk> chunks;
  // Positions in chunks, or -1 while no such chunk has been seen; readChunks also uses this to
  // notice a second one.
  int pathIdx = -1;
  int objsIdx = -1;
  int refsIdx = -1;
};

// Reads the table of contents of data (whose length has been checked to
// hold it) into chunks, with the bounds and uniqueness checks.
Result<manifestChunks> readChunks(std::string_view data, uint8_t n) {
  // Chunks must end before the trailing checksum. The caller's length check keeps this from
  // wrapping below zero.
  const uint64_t limit = data.size() - kChecksumSize;
  const char* toc = data.data() + kHeaderSize;
  if (be32(toc + kTocEntrySize * n) != 0) return std::unexpected(NewError("expected zero sentinel in TOC"));

  manifestChunks out;
  out.chunks.reserve(n);
  for (int i = 0; i < n; i++) {
    const char* entry = toc + kTocEntrySize * i;
    const uint32_t id = be32(entry);
    const uint64_t start = be64(entry + 4);
    // No length is stored: a chunk ends where the next entry starts, and for the last one that is
    // the terminator. With two chunks the table ends at byte 44, and offsets 44, 172 and 180 give
    // sizes 128 and 8.
    const uint64_t end = be64(entry + kTocEntrySize + 4);
    // Keeps end - start from wrapping and the later substr calls inside data. Equal offsets pass
    // as an empty chunk.
    if (start > end || end > limit) {
      return std::unexpected(Errorf("chunk %d has out-of-bounds offsets [%d, %d)", i, start, end));
    }
    auto claim = [&](int& idx, std::string_view name) -> Error {
      if (idx >= 0) return Errorf("multiple %s chunks found", name);
      idx = i;
      return nullptr;
    };
    Error dup;
    if (id == kChunkOBJS) {
      dup = claim(out.objsIdx, "OBJS");
    } else if (id == kChunkPATH) {
      dup = claim(out.pathIdx, "PATH");
    } else if (id == kChunkREFS) {
      dup = claim(out.refsIdx, "REFS");
    }
    if (dup) return std::unexpected(dup);
    // Chunks with unknown IDs are stored too, because the indices claimed above are table
    // positions and must match those of this vector.
    out.chunks.push_back({id, start, end - start});
  }
  return out;
}

std::string_view body(std::string_view data, const manifestChunk& chunk) {
  return data.substr(chunk.offset, chunk.size);
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string> Manifest::ObjPaths() const {
  // The span points into Paths and relies on the range check made while parsing, so Paths must not
  // shrink afterwards, and the Manifest must outlive the span.
  if (objCount == 0) return {};
  return std::span<const std::string>(Paths).subspan(objStart, objCount);
}

Error Manifest::walk(const Context& ctx, const std::string& dir, ArtifactVisitor& visitor) const {
  for (const std::string& name : RefPaths()) {
    // Tested before each visit, so a cancelled walk starts no further artifact; a visit already
    // running has to watch ctx itself.
    if (Error err = ctx.Err()) return Errorf("visit ref: %w", err);
    if (Error err = visitor.OnReference(ctx, Artifact{name, filepath::Join(dir, name)})) {
      return Errorf("visit ref: %w", err);
    }
  }
  for (const std::string& name : ObjPaths()) {
    if (Error err = ctx.Err()) return Errorf("visit object: %w", err);
    if (Error err = visitor.OnObject(ctx, Artifact{name, filepath::Join(dir, name)})) {
      return Errorf("visit object: %w", err);
    }
  }
  return nullptr;
}

Result<Manifest> ParseManifest(std::string_view data) {
  auto fail = [](Error err) { return std::unexpected(std::move(err)); };
  if (data.empty()) return fail(NewError("empty manifest"));
  if (data.size() < kHeaderSize + kChecksumSize) {
    return fail(Errorf("binary manifest too short (%d bytes)", data.size()));
  }

  // Verified before any field is interpreted, so a damaged file is reported as such and not as a
  // puzzling layout error. The checksum is SHA-256 even when the header's hash algorithm is SHA-1.
  const std::unique_ptr<git::Hasher> hasher = git::ObjectHashSHA256.Hash();
  hasher->Write(data.substr(0, data.size() - kChecksumSize));
  if (hasher->Sum() != data.substr(data.size() - kChecksumSize)) {
    return fail(NewError("manifest checksum mismatch"));
  }

  const manifestHeader header{
      .magic = data.substr(0, 4),
      .version = uint8_t(data[4]),
      .numChunks = uint8_t(data[5]),
      .pathWidth = uint8_t(data[6]),
      .hashAlgo = uint8_t(data[7]),
  };
  if (header.magic != "MVCC") return fail(NewError("invalid manifest; missing magic number in header"));
  if (header.version != kManifestVersion) return fail(Errorf("unsupported manifest version %d", header.version));
  if (header.pathWidth == 0 || header.pathWidth > kMaxPathWidth) {
    return fail(NewError("manifest PATH record width must be between 0 and 128"));
  }
  if (header.hashAlgo != 1 && header.hashAlgo != 2) {
    return fail(Errorf("unsupported hash algorithm %d", header.hashAlgo));
  }
  const size_t n = header.numChunks;
  // Room for n entries, the terminator, the header and the checksum: 3 chunks need 36 + 8 + 12 +
  // 32 = 88 bytes. readChunks depends on this.
  if (data.size() < kTocEntrySize * n + kHeaderSize + kTocEntrySize + kChecksumSize) {
    return fail(Errorf("manifest too short for %d-chunk TOC (%d bytes)", n, data.size()));
  }
  if (n == 0) return fail(NewError("there must be at least one chunk besides the null terminator"));

  Result<manifestChunks> chunks = readChunks(data, header.numChunks);
  if (!chunks) return fail(chunks.error());
  if (chunks->pathIdx < 0) return fail(NewError("no PATH chunks found"));

  Manifest m;
  m.HashAlgo = header.hashAlgo;

  const std::string_view paths = body(data, chunks->chunks[chunks->pathIdx]);
  const size_t width = header.pathWidth;
  if (paths.size() % width != 0) {
    return fail(Errorf("PATH chunk size %d not divisible by width %d", paths.size(), width));
  }
  m.Paths.reserve(paths.size() / width);
  for (size_t k = 0; k < paths.size() / width; k++) {
    const std::string_view record = paths.substr(k * width, width);
    // The NUL must lie inside the record, so a width of 16 allows paths of up to 15 characters.
    // Bytes after the first NUL are ignored.
    const size_t nul = record.find('\0');
    if (nul == std::string_view::npos) return fail(Errorf("PATH record %d is not NUL-terminated", k));
    const std::string_view path = record.substr(0, nul);
    if (!isValidManifestPath(path)) return fail(Errorf("manifest contains invalid path %q", path));
    m.Paths.emplace_back(path);
  }

  if (chunks->objsIdx >= 0) {
    const std::string_view objs = body(data, chunks->chunks[chunks->objsIdx]);
    if (objs.size() != 8) return fail(Errorf("OBJS chunk has unexpected size %d (want 8)", objs.size()));
    const uint32_t start = be32(objs.data());
    const uint32_t count = be32(objs.data() + 4);
    // Summed in 64 bits: a range that wraps around 32 bits is out of bounds.
    const uint64_t end = uint64_t(start) + count;
    // An end equal to the number of paths is still valid: with 3 paths, start 1 and count 2 name
    // the last two.
    if (end > m.Paths.size()) {
      return fail(Errorf("OBJS range [%d, %d) out of bounds (have %d paths)", start, end, m.Paths.size()));
    }
    m.objStart = start;
    m.objCount = count;
  }

  if (chunks->refsIdx >= 0) {
    const std::string_view refs = body(data, chunks->chunks[chunks->refsIdx]);
    if (refs.size() % 4 != 0) return fail(Errorf("REFS chunk size %d not divisible by 4", refs.size()));
    m.refStackOrder.reserve(refs.size() / 4);
    for (size_t i = 0; i < refs.size(); i += 4) {
      const uint32_t idx = be32(refs.data() + i);
      if (idx >= m.Paths.size()) {
        return fail(Errorf("REFS index %d out of bounds (have %d paths)", idx, m.Paths.size()));
      }
      // Copies the name in chunk order, keeping repeats: indices 2, 0 give the third path and then
      // the first.
      m.refStackOrder.push_back(m.Paths[idx]);
    }
  }
  return m;
}

bool isValidManifestPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  // Refuses two dots anywhere, so "a..b" fails as well as "../a", while single dots pass.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/')) return false;
  }
  return true;
}

Result<std::string> fanoutRelPath(std::string_view kind, std::string_view name) {
  constexpr size_t kPrefix = 2;
  if (name.size() < kPrefix) {
    return std::unexpected(
        Errorf("%s name %q is shorter than the %d-character fanout prefix", kind, name, kPrefix));
  }
  // For example, kind "manifests" and name "abcdef" give "manifests/ab/cdef".
  return filepath::Join(kind, name.substr(0, kPrefix), name.substr(kPrefix));
}

Result<std::string> manifestRelPath(std::string_view hash) {
  // Called first, so a hash of fewer than two characters gets the fan-out error; the path is
  // returned only once the checks below have passed.
  Result<std::string> rel = fanoutRelPath("manifests", hash);
  if (!rel) return rel;
  // The encoded lengths are 40 and 64 characters. Either is accepted, since no repository's hash
  // algorithm is known here.
  const bool hash_length = hash.size() == git::ObjectHashSHA1.EncodedLen() ||
                           hash.size() == git::ObjectHashSHA256.EncodedLen();
  if (!hash_length || !isLowerHex(hash)) return std::unexpected(Errorf("invalid manifest hash %q", hash));
  return rel;
}

}  // namespace ostrel::mvcc
