// Test fixtures for MVCC repositories: a writer of manifests in the binary
// layout the reader accepts (Git's "mvcc" backend writes them in
// production; the server never does), and helpers that lay out a
// repository's `mvcc` directory.
//
// Manifests written here are named by the SHA-256 of their bytes, as
// lower-case hexadecimal.
#ifndef OSTREL_INTERNAL_GIT_MVCC_MVCCTEST_MVCCTEST_H_
#define OSTREL_INTERNAL_GIT_MVCC_MVCCTEST_MVCCTEST_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::mvcc::mvcctest {

// The IDs of the chunks the reader knows.
inline constexpr uint32_t kPATH = 0x50415448;
inline constexpr uint32_t kOBJS = 0x4F424A53;
inline constexpr uint32_t kREFS = 0x52454653;

// One chunk: its ID and its body.
struct Chunk {
  uint32_t id;
  std::string body;
};

// The raw parts of a manifest; Encode lays them out exactly as given, so
// tests can make any of them wrong.
struct Layout {
  std::string magic = "MVCC";
  uint8_t version = 1;
  uint8_t pathWidth = 64;
  uint8_t hashAlgo = 1;
  std::vector<Chunk> chunks;
  // Replaces the computed chunk count when set (0-255).
  int numChunks = -1;
};

// The header, the table of contents (chunks laid out one after another
// right after it), the chunk bodies and the SHA-256 checksum.
std::string Encode(const Layout& layout);

// Appends the SHA-256 of data to it.
std::string Seal(std::string data);

// Chunk bodies: paths in records of width bytes (NUL-padded), OBJS start
// and count, REFS indices.
std::string PathRecords(const std::vector<std::string>& paths, uint8_t width);
std::string Objs(uint32_t start, uint32_t count);
std::string Refs(const std::vector<uint32_t>& indices);

// What a well-formed manifest lists.
struct Version {
  std::vector<std::string> paths;
  // Indices into paths of the reference tables, oldest first.
  std::vector<uint32_t> refs;
  uint32_t objStart = 0;
  uint32_t objCount = 0;
};

// A manifest of v with PATH, OBJS (when objCount > 0) and REFS chunks.
std::string EncodeVersion(const Version& v);

// The lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(const std::string& data);

// Writes the manifest bytes into mvcc_dir's `manifests` directory under
// their hash; the hash.
Result<std::string> WriteManifest(const std::string& mvcc_dir, const std::string& manifest);

// Writes an artifact file below mvcc_dir.
Error WriteArtifact(const std::string& mvcc_dir, const std::string& rel, const std::string& content);

// Points the repository at hash, as the server writes the pointer.
Error WritePointer(const std::string& mvcc_dir, const std::string& hash);

// Sets the modification time of path to now minus age.
Error Age(const std::string& path, std::chrono::seconds age);

}  // namespace ostrel::mvcc::mvcctest

#endif  // OSTREL_INTERNAL_GIT_MVCC_MVCCTEST_MVCCTEST_H_
