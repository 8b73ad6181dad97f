// Working on a storage's files by relative path: a walker over a directory
// tree, and the recorder (`FS`) through which writers create directories and
// hard links so that a storage transaction could log them. This server has
// no storage transactions; writers pass a noopFS rooted at the storage.
//
// Thread safety: the functions keep no state; a noopFS is immutable.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_FS_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_FS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::storages {

// One entry of a directory: its name and the type bits of its mode (S_IFDIR,
// S_IFREG, S_IFLNK, ...), as seen without following a symbolic link, except
// for the start point of a walk, which is seen through one.
struct DirEntry {
  std::string name;
  mode_t type = 0;

  bool IsDir() const { return S_ISDIR(type); }
};

// Called with an entry's path relative to the storage root and the entry.
using WalkFunc = std::function<Error(const std::string& rel, const DirEntry& entry)>;

// Walks the tree at root joined with rel, in lexical order:
// before_children for each directory before its entries, on_file for every
// entry that is no directory (symbolic links included; they are never
// followed), after_children for each directory after its entries. The first
// failure ends the walk ("stat start point: %w", "read dir: %w", "before
// children: %w", "walk directory: %w", "on file: %w", "after children: %w").
Error WalkDirectory(std::string_view root, std::string_view rel, const WalkFunc& before_children,
                    const WalkFunc& on_file, const WalkFunc& after_children);

// Records the file-system changes made on behalf of a storage transaction,
// by paths relative to Root.
class FS {
 public:
  virtual ~FS() = default;
  virtual std::string Root() const = 0;
  virtual Error RecordDirectory(std::string_view rel) = 0;
  virtual Error RecordFile(std::string_view rel) = 0;
  virtual Error RecordLink(std::string_view source, std::string_view destination) = 0;
  virtual Error RecordRead(std::string_view rel) = 0;
  virtual Error RecordRemoval(std::string_view rel) = 0;
};

// The recorder of work outside a storage transaction: records nothing.
class noopFS final : public FS {
 public:
  explicit noopFS(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  Error RecordDirectory(std::string_view) override { return nullptr; }
  Error RecordFile(std::string_view) override { return nullptr; }
  Error RecordLink(std::string_view, std::string_view) override { return nullptr; }
  Error RecordRead(std::string_view) override { return nullptr; }
  Error RecordRemoval(std::string_view) override { return nullptr; }

 private:
  std::string root_;
};

// Creates the directory rel below fs's root, mode 0700 before the umask
// ("mkdir: %w"), and records it ("record directory: %w").
Error Mkdir(FS& fs, std::string_view rel);

// Creates rel and its missing parents below fs's root, recording each one
// it creates. A target that exists as anything but a directory (a symbolic
// link included) is FailedPrecondition "target is a file" with the metadata
// "path"; other failures are "stat: %w" and "create parent directory: %w".
Error MkdirAll(FS& fs, std::string_view rel);

// Hard-links destination to source, both below fs's root ("link: %w"), and
// records it ("record link: %w").
Error Link(FS& fs, std::string_view source, std::string_view destination);

}  // namespace ostrel::storages

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_FS_H_
