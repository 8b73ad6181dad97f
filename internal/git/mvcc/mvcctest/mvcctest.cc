/*
 * Builds manifest bytes and plants files in an `mvcc` directory for tests. EncodeVersion turns
 * paths, object range and references into chunks, Encode puts them behind a table of contents, and
 * Seal ends the bytes with their digest. WriteManifest files the result under its hash, which
 * WritePointer can then make current.
 */
#include "internal/git/mvcc/mvcctest/mvcctest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/object_id.h"

namespace ostrel::mvcc::mvcctest {

namespace {

// The top byte goes first, so integers are big-endian on every host: 0x50415448 becomes the bytes
// 50 41 54 48.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v >> 32));
  put32(out, uint32_t(v));
}

Error writeFile(const std::string& path, const std::string& content, mode_t mode) {
  if (Error err = os::MkdirAll(filepath::Dir(path), 0755)) return err;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SyscallError("open " + path, errno);
  Error err = FdWriter(fd).Write(content);
  ::close(fd);
  return err;
}

}  // namespace

std::string Seal(std::string data) {
  const std::unique_ptr<git::Hasher> h = git::ObjectHashSHA256.Hash();
  h->Write(data);
  return data + h->Sum();
}

std::string Encode(const Layout& layout) {
  std::string out = layout.magic;
  out.push_back(char(layout.version));
  // Setting numChunks changes this byte alone; the table below still lists the real chunks, so the
  // two can disagree.
  out.push_back(char(layout.numChunks >= 0 ? layout.numChunks : int(layout.chunks.size())));
  out.push_back(char(layout.pathWidth));
  out.push_back(char(layout.hashAlgo));
  // Offsets count from the manifest's first byte, and the extra 12-byte row is the terminator.
  // With the default magic the header takes 8 bytes, so a single 64-byte chunk starts at 8 + 12 *
  // 2 = 32 and the terminator holds 96, where the bodies end.
  uint64_t offset = out.size() + 12 * (layout.chunks.size() + 1);
  for (const Chunk& c : layout.chunks) {
    put32(out, c.id);
    put64(out, offset);
    offset += c.body.size();
  }
  put32(out, 0);
  put64(out, offset);
  for (const Chunk& c : layout.chunks) out += c.body;
  return Seal(std::move(out));
}

std::string PathRecords(const std::vector<std::string>& paths, uint8_t width) {
  std::string out;
  for (const std::string& p : paths) {
    // Longer paths are cut to width, and one of exactly width bytes gets no NUL.
    std::string record = p.substr(0, width);
    record.resize(width, '\0');
    out += record;
  }
  return out;
}

std::string Objs(uint32_t start, uint32_t count) {
  std::string out;
  put32(out, start);
  put32(out, count);
  return out;
}

std::string Refs(const std::vector<uint32_t>& indices) {
  std::string out;
  for (uint32_t i : indices) put32(out, i);
  return out;
}

std::string EncodeVersion(const Version& v) {
  Layout layout;
  layout.chunks.push_back({kPATH, PathRecords(v.paths, layout.pathWidth)});
  if (v.objCount > 0) layout.chunks.push_back({kOBJS, Objs(v.objStart, v.objCount)});
  if (!v.refs.empty()) layout.chunks.push_back({kREFS, Refs(v.refs)});
  return Encode(layout);
}

std::string SHA256Hex(const std::string& data) { return git::ObjectHashSHA256.HashData(data).String(); }

Result<std::string> WriteManifest(const std::string& mvcc_dir, const std::string& manifest) {
  const std::string hash = SHA256Hex(manifest);
  if (Error err = writeFile(filepath::Join(mvcc_dir, "manifests", hash.substr(0, 2), hash.substr(2)), manifest, 0444)) {
    return std::unexpected(err);
  }
  return hash;
}

Error WriteArtifact(const std::string& mvcc_dir, const std::string& rel, const std::string& content) {
  return writeFile(filepath::Join(mvcc_dir, rel), content, 0444);
}

Error WritePointer(const std::string& mvcc_dir, const std::string& hash) {
  // The old pointer is removed first: its mode 0400 would make an ordinary user's open for writing
  // fail.
  const std::string path = filepath::Join(mvcc_dir, "manifest");
  ::unlink(path.c_str());
  return writeFile(path, hash, 0400);
}

Error Age(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  // The flag stamps a symbolic link itself, not its target, matching the lstat times that the
  // storage scans read.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return SyscallError("utimensat " + path, errno);
  }
  return nullptr;
}

}  // namespace ostrel::mvcc::mvcctest
