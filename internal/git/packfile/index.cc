/*
 * Checks that a pack index and the pack beside it belong together, then turns the listing of `git
 * show-index` into Object records. ReadIndexWithGitCmdFactory drives the work: the path yields the
 * pack ID, the trailers of both files must repeat it, and the object count of the pack's header is
 * bounded by the index's size before it sizes anything. Only then is the index rewound and fed to
 * Git, whose output goes through ParseIndex to a callback that fills Objects. Reads and seeks on a
 * file share one offset, so their order matters. BuildPackfileOrder sorts the same records by
 * offset.
 */
#include "internal/git/packfile/index.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/packfile/bitmap.h"
#include "internal/structerr/structerr.h"

namespace ostrel::packfile {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xab would be negative and index before kDigits; as
    // unsigned it splits into 10 and 11, giving "ab".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Error Seek(const os::File& f, off_t offset, int whence) {
  if (::lseek(f.fd(), offset, whence) < 0) return SyscallError("seek " + f.Name(), errno);
  return Error();
}

Result<off_t> Size(const os::File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(SyscallError("stat " + f.Name(), errno));
  return st.st_size;
}

// The checksum of checksumSize bytes at `back` bytes before the end of f,
// in hexadecimal.
Result<std::string> ChecksumAt(const os::File& f, size_t back, size_t checksumSize) {
  // The cast comes before the minus because negating a size_t would wrap to a huge number. A file
  // shorter than back makes lseek fail, and that error is returned.
  if (Error err = Seek(f, -static_cast<off_t>(back), SEEK_END)) return std::unexpected(err);
  auto bytes = readN(const_cast<os::File&>(f), checksumSize);
  if (!bytes) return std::unexpected(bytes.error());
  return Hex(*bytes);
}

// strconv.ParseUint(text, 10, 64) with its error texts.
Result<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves end past all the digits, so a number too large for 64 bits
  // goes on to the range error below, while "12x" stops at the x and is a syntax error.
  if (text.empty() || end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Errorf("strconv.ParseUint: parsing %q: value out of range", text));
  }
  return v;
}

}  // namespace

std::string_view TypeName(ObjectType t) {
  switch (t) {
    case TBlob:
      return "blob";
    case TCommit:
      return "commit";
    case TTree:
      return "tree";
    case TTag:
      return "tag";
    default:
      return "unknown";
  }
}

std::string Object::String() const {
  // Built by hand: the debug tool prints one per object of a pack.
  const std::string_view type = TypeName(Type);
  // The largest 64-bit number has 20 digits, so to_chars has room and its error code is not looked
  // at.
  char offset[24];
  const auto end = std::to_chars(offset, offset + sizeof offset, Offset).ptr;
  std::string s;
  s.reserve(OID.size() + type.size() + 2 + static_cast<size_t>(end - offset));
  s.append(OID).append(1, ' ').append(type).append(1, '\t').append(offset, end);
  return s;
}

// Defined here, not in the header, because destroying Bitmap needs the complete IndexBitmap, which
// bitmap.h supplies.
Index::Index() = default;
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

void Index::BuildPackfileOrder() {
  if (!PackfileOrder.empty()) return;
  // Sorted as (offset, position) pairs side by side in memory, not through
  // the objects' pointers.
  std::vector<std::pair<uint64_t, size_t>> order(Objects.size());
  for (size_t i = 0; i < Objects.size(); ++i) order[i] = {Objects[i]->Offset, i};
  // Pairs compare by offset first, then by position, so equal offsets keep their index order.
  std::sort(order.begin(), order.end());
  PackfileOrder.reserve(Objects.size());
  // Copies the pointers, not the records: a Type set through one list shows in the other.
  for (const auto& [offset, i] : order) PackfileOrder.push_back(Objects[i]);
}

Result<std::string> readN(Reader& r, size_t n) {
  // Grown as the bytes arrive, so that a count from a corrupt file sizes
  // nothing the file does not hold.
  constexpr size_t kStep = 1 << 20;
  std::string buf;
  while (buf.size() < n) {
    const size_t have = buf.size();
    buf.resize(have + std::min(kStep, n - have));
    if (Error err = ReadFull(r, std::span<char>(buf.data() + have, buf.size() - have))) {
      // An EOF at the start of a later step still cuts the value short: 2 MiB asked of a 1 MiB
      // file ends the second step with no bytes, yet some were read before.
      return std::unexpected(have > 0 && Is(err, ErrEOF) ? ErrUnexpectedEOF : err);
    }
  }
  return buf;
}

Result<uint32_t> readUint32(Reader& r) {
  auto b = readN(r, 4);
  if (!b) return std::unexpected(b.error());
  const auto* u = reinterpret_cast<const unsigned char*>(b->data());
  // Each byte is widened first, since shifting a promoted int by 24 could reach the sign bit.
  // Bytes 00 00 01 02 give 258.
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

Result<std::unique_ptr<os::File>> Index::openPack() const {
  auto f = os::Open(packBase_ + ".pack");
  if (!f) return std::unexpected(f.error());
  auto sig = readN(**f, 8);
  if (!sig) return std::unexpected(sig.error());
  // The length 8 is spelled out because the literal holds zero bytes; without it the view would
  // end after "PACK".
  if (*sig != std::string_view("PACK\0\0\0\2", 8)) return std::unexpected(Errorf("unexpected pack signature %q", *sig));
  auto sum = ChecksumAt(**f, checksumSize_, checksumSize_);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != ID) return std::unexpected(Errorf("unexpected trailing checksum in .pack: %s", *sum));
  // ChecksumAt left the offset at the end of the file, so the pack is rewound for the caller.
  if (Error err = Seek(**f, 0, SEEK_SET)) return std::unexpected(err);
  return std::move(*f);
}

Result<uint32_t> Index::numPackObjects() const {
  auto f = openPack();
  if (!f) return std::unexpected(f.error());
  if (Error err = Seek(**f, 8, SEEK_SET)) return std::unexpected(err);
  return readUint32(**f);
}

Result<Index> ReadIndex(const log::Logger& logger, const std::string& path) {
  return ReadIndexWithGitCmdFactory(nullptr, nullptr, logger, path);
}

Result<Index> ReadIndexWithGitCmdFactory(const gitcmd::CommandFactory* factory, gitcmd::RepositoryExecutor* repo,
                                         const log::Logger& logger, const std::string& path) {
  if (factory != nullptr && repo == nullptr) {
    return std::unexpected(NewError("must use Git command factory without repo"));
  }
  // Ends a `git show-index` still running when this returns.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  Index idx;
  if (repo != nullptr) {
    auto hash = repo->ObjectHash(ctx);
    if (!hash) return std::unexpected(hash.error());
    // Two hexadecimal digits make a byte: 40 digits give 20, 64 give 32.
    idx.checksumSize_ = hash->EncodedLen() / 2;
  }
  // The first group keeps everything through "pack-", the second the ID. The slash is required, so
  // a bare file name does not match, nor do upper-case digits.
  static const RE2 kIdxName(R"((.*/pack-)([0-9a-f]{40}|[0-9a-f]{64})\.idx)");
  std::string dirAndPrefix;
  if (!RE2::FullMatch(path, kIdxName, &dirAndPrefix, &idx.ID)) {
    return std::unexpected(Errorf("invalid idx filename: %q", path));
  }
  idx.packBase_ = dirAndPrefix + idx.ID;
  if (repo == nullptr) idx.checksumSize_ = idx.ID.size() / 2;

  auto idxFile = os::Open(idx.packBase_ + ".idx");
  if (!idxFile) return std::unexpected(idxFile.error());
  // An index ends with the pack's checksum followed by its own, so the pack's starts two checksums
  // from the end.
  auto packSum = ChecksumAt(**idxFile, 2 * idx.checksumSize_, idx.checksumSize_);
  if (!packSum) return std::unexpected(packSum.error());
  if (*packSum != idx.ID) {
    return std::unexpected(Errorf("expected idx to go with pack %s, got %s", idx.ID, *packSum));
  }

  auto count = idx.numPackObjects();
  if (!count) return std::unexpected(count.error());
  if (*count >= 1u << 31) return std::unexpected(Errorf("too many objects to hold: %d", *count));
  // An index of version 2 holds, besides its header, fan-out table and two
  // checksums, an ID, a CRC and an offset for every object: the count must
  // fit in it before anything is sized by it.
  auto idxSize = Size(**idxFile);
  if (!idxSize) return std::unexpected(idxSize.error());
  const uint64_t fixed = 8 + 256 * 4 + 2 * idx.checksumSize_;
  const uint64_t perObject = idx.checksumSize_ + 8;  // the ID (as long as a checksum), CRC, offset
  // The comparison keeps the unsigned subtraction from wrapping on a short file. With SHA-1, fixed
  // is 1072 and perObject 28, so an index of 1128 bytes has room for 2. This is only an upper
  // bound; the exact number is checked against Git's output.
  const uint64_t room = static_cast<uint64_t>(*idxSize) > fixed ? (*idxSize - fixed) / perObject : 0;
  if (*count > room) {
    return std::unexpected(Errorf("pack counts %d objects, more than its index of %d bytes can hold", *count,
                                  static_cast<int64_t>(*idxSize)));
  }
  idx.Objects.resize(*count);
  // Reading the checksum moved the offset close to the end; Git must get the index from its first
  // byte.
  if (Error err = Seek(**idxFile, 0, SEEK_SET)) return std::unexpected(err);

  StringWriter stderrBuf;
  Result<std::shared_ptr<command::Command>> cmd;
  if (factory != nullptr) {
    cmd = factory->New(ctx, *repo, gitcmd::Command{.Name = "show-index"},
                       {gitcmd::WithStdin(**idxFile), gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  } else {
    // Outside a repository Git reads every index as SHA-1 unless told.
    cmd = command::New(ctx, logger,
                       {"git", "show-index", idx.ID.size() == 64 ? "--object-format=sha256" : "--object-format=sha1"},
                       {command::WithStdin(**idxFile), command::WithSetupStdout(), command::WithStderr(stderrBuf)});
  }
  if (!cmd) return std::unexpected(structerr::New("spawning git-show-index: %w: %s", cmd.error(), stderrBuf.str()));

  // The records live in one block that every reference shares.
  auto block = std::make_shared<std::vector<Object>>(idx.Objects.size());
  size_t received = 0;
  Error parseErr = ParseIndex(**cmd, [&](Object o) -> Error {
    // Stops before a surplus line could write past the block.
    if (received >= idx.Objects.size()) {
      return Errorf("more objects in output of git show-index than the %d of the pack", idx.Objects.size());
    }
    Object& slot = (*block)[received];
    slot = std::move(o);
    idx.Objects[received++] = std::shared_ptr<Object>(block, &slot);
    return Error();
  });
  if (parseErr) return std::unexpected(parseErr);
  // Waits after the output has been read to its end; a failed exit of Git is seen here, even if
  // each line parsed.
  if (Error err = (*cmd)->Wait()) {
    return std::unexpected(structerr::New("waiting git-show-index: %w: %s", err, stderrBuf.str()));
  }
  // With fewer lines than objects, the rest of Objects would stay null pointers.
  if (received != idx.Objects.size()) {
    return std::unexpected(
        Errorf("expected %d objects in output of git show-index, got %d", idx.Objects.size(), received));
  }
  return idx;
}

Error ParseIndex(Reader& r, const std::function<Error(Object)>& fn) {
  Scanner scanner(r, ScanLines, 4096, 64 * 1024);
  while (scanner.Scan()) {
    const std::string_view line = scanner.Bytes();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return Errorf("unable to parse show-index line: %q", line);
    auto offset = ParseUint(line.substr(0, first));
    if (!offset) return offset.error();
    // For "500 bbbb (1111)" the spaces are at 3 and 8, so the ID is the 4 characters from 4. The
    // type stays unknown because this output does not give it.
    if (Error err = fn(Object{std::string(line.substr(first + 1, second - first - 1)), TUnknown, *offset})) {
      return err;
    }
  }
  // Scan returns false both at the end of input and on a failure; Err tells them apart.
  return scanner.Err();
}

}  // namespace ostrel::packfile
