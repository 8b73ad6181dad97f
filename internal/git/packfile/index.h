// One Git pack as the debug tool sees it: from the path of its index
// (".idx"), the pack beside it (".pack") is checked to belong to the
// index and to the pack ID of the file name, its object count is taken
// from its header, and `git show-index` lists the objects with their pack
// offsets. The bitmap beside them (".bitmap") adds each object's type and
// the commits' reachability sets (bitmap.h).
//
// The files may be corrupt (that is when the tool is run): no count read
// from a file sizes anything before the file is known to hold that much.
//
// Thread safety: an Index and its objects belong to one thread.
#ifndef OSTREL_INTERNAL_GIT_PACKFILE_INDEX_H_
#define OSTREL_INTERNAL_GIT_PACKFILE_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/log/logger.h"

namespace ostrel::gitcmd {
class CommandFactory;
class RepositoryExecutor;
}  // namespace ostrel::gitcmd

namespace ostrel::packfile {

// This component's labels of objects (not Git's pack type numbers).
enum ObjectType : uint8_t { TUnknown = 0, TBlob = 1, TCommit = 2, TTree = 3, TTag = 4 };

// "blob", "commit", "tree", "tag"; "unknown" for any other value.
std::string_view TypeName(ObjectType t);

struct Object {
  std::string OID;  // lower-case hexadecimal, as `git show-index` prints it
  ObjectType Type = TUnknown;
  uint64_t Offset = 0;  // of the object's entry in the pack

  // "<oid> <type>\t<offset>".
  std::string String() const;
};

class IndexBitmap;

class Index {
 public:
  Index();
  ~Index();
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;

  // The pack ID: the 40 or 64 hexadecimal digits of the file name, also
  // the pack's checksum.
  std::string ID;
  // The objects in index order (ascending ID), one per object of the pack.
  std::vector<std::shared_ptr<Object>> Objects;
  // The same objects in pack order (ascending offset); empty until
  // BuildPackfileOrder.
  std::vector<std::shared_ptr<Object>> PackfileOrder;
  // The loaded bitmap; null until LoadBitmap.
  std::unique_ptr<IndexBitmap> Bitmap;

  // Fills PackfileOrder, once.
  void BuildPackfileOrder();

  // Reads the ".bitmap" beside the pack, once (bitmap.h).
  Error LoadBitmap();
  // The same from the bytes of file, size bytes long, whose contents are
  // taken for this pack's bitmap.
  Error LoadBitmapFrom(Reader& file, uint64_t size);
  // Loads the bitmap and labels every object with its type (bitmap.h).
  Error LabelObjectTypes();

 private:
  friend Result<Index> ReadIndexWithGitCmdFactory(const gitcmd::CommandFactory*, gitcmd::RepositoryExecutor*,
                                                  const log::Logger&, const std::string&);
  // The pack, open at offset 0, once its signature and checksum are right.
  Result<std::unique_ptr<os::File>> openPack() const;
  Result<uint32_t> numPackObjects() const;

  std::string packBase_;  // the index path without ".idx"
  size_t checksumSize_ = 0;
};

// Reads the index at path with the `git` of the search path.
Result<Index> ReadIndex(const log::Logger& logger, const std::string& path);

// The same with the Git of a command factory in a repository (both or
// neither): "must use Git command factory without repo" for a factory
// alone.
Result<Index> ReadIndexWithGitCmdFactory(const gitcmd::CommandFactory* factory, gitcmd::RepositoryExecutor* repo,
                                         const log::Logger& logger, const std::string& path);

// Calls fn for each line of `git show-index` output ("<offset> <oid>
// (<crc>)"), in order; "unable to parse show-index line: %q" for a line of
// fewer than three fields, the number parser's error for a bad offset, the
// reader's error (a line over 65,535 bytes among them), or fn's.
Error ParseIndex(Reader& r, const std::function<Error(Object)>& fn);

// Exactly n bytes of r: ErrEOF when it ends first with none,
// ErrUnexpectedEOF with some.
Result<std::string> readN(Reader& r, size_t n);
// A big-endian unsigned 32-bit number.
Result<uint32_t> readUint32(Reader& r);

}  // namespace ostrel::packfile

#endif  // OSTREL_INTERNAL_GIT_PACKFILE_INDEX_H_
