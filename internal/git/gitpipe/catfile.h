// The object stages: headers and contents of the objects an input iterator
// names, read through a `cat-file` reader lent by the process cache, and
// the headers of every object of a repository.
//
// CatfileInfo and CatfileObject take the reader's request queue for as long
// as they run (a second stage on the same reader fails at once with "object
// queue already in use") and give it back when the stream ends or the
// iterator is destroyed. They ask for the objects of their input in
// batches of up to kCatfileBatchBytes, each flushed in one go, and write
// the next batch as soon as the answers taken leave room for it within the
// queue's RequestWindow (what the pipe to the process holds, 64 KiB or 16
// batches unless the system gives less): the process works on the next
// batches while the consumer handles the answers of this one, and writing
// a request never waits on the process.
//
// CatfileObject hands out one object at a time. Each must be read to its
// end (Read until ErrEOF, or WriteTo; reading exactly ObjectSize bytes is
// not enough, the end is reported by the following Read) before Next is
// called again; a Next before that fails with "requesting object: %w"
// around ErrObjectNotConsumed, and the reader is left dirty, so the cache
// closes it instead of lending it again. Reading an object after the next
// Next fails.
//
// The reader stays the caller's: it gives the reader back to the cache when
// done with the iterator, as after any use.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_CATFILE_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_CATFILE_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitpipe/pipeline.h"

namespace ostrel::gitpipe {

// The most bytes of one batch of requests (about 50 each for an object of
// a SHA-1 repository: some 80 objects) and its flush: one page, which one
// write puts into one page of a pipe.
inline constexpr size_t kCatfileBatchBytes = 4096;

// CatfileObject was asked for the next object before the previous one was
// read to its end.
extern const Error ErrObjectNotConsumed;

struct catfileInfoConfig {
  // Returns true to drop an object; none by default.
  std::function<bool(const catfile::ObjectInfo&)> skipResult;
  // Only objects of this type ("blob", "tree", "commit", "tag"); empty: all.
  std::string objectType;
  // Whether the sizes are asked for.
  bool sizes = true;
};
using CatfileInfoOption = std::function<void(catfileInfoConfig&)>;

CatfileInfoOption WithSkipCatfileInfoResult(std::function<bool(const catfile::ObjectInfo&)> skip);
// Honoured by CatfileInfoAllObjects, which has Git list only objects of the
// type (Git 2.50 and later; with an older Git it drops the others itself and
// fails with "invalid object type %q" for a name that is no type);
// CatfileInfo ignores it (filter its output with a skip function).
CatfileInfoOption WithCatfileObjectTypeFilter(std::string objectType);

// Honoured by CatfileInfoAllObjects: Git is not asked for the objects'
// sizes, which it must inflate a delta's header to tell, and the results
// carry a size of -1.
CatfileInfoOption WithoutCatfileObjectSizes();

// The header of each object input names, carrying the input's name along.
// Fails at once, with Queue's error, when the reader's queue is taken.
// Stream failures: a request or flush failure unchanged, the input's error
// unchanged, "retrieving object info for %q: %w" when an answer cannot be
// read (a missing object included: catfile::NotFoundError inside).
Result<std::unique_ptr<CatfileInfoIterator>> CatfileInfo(const Context& ctx,
                                                         std::shared_ptr<catfile::ObjectInfoReader> reader,
                                                         std::shared_ptr<ObjectIterator> input,
                                                         std::vector<CatfileInfoOption> opts = {});

// The header of every object of repo, in the order Git finds them, from
// `git cat-file --batch-check --batch-all-objects --buffer --unordered`
// (with "--use-mailmap" first while the flag mailmap_options is on, and
// "--filter=object:type=<type>" last with a type filter; the format names
// only the fields that Git does not filter on and that are wanted, see
// WithoutCatfileObjectSizes). With an older Git the objects of other types
// are dropped by looking at their type alone, before any result is made of
// them. Git's output is read ahead of the consumer, on a thread of the
// stage's own, up to 1 MiB of the lines kept; destroying the stage before
// the end of the stream ends the process. Never fails at the call; stream
// failures: "detecting object hash: %w", "spawning cat-file failed: %w",
// "parsing object info: %w", and "cat-file failed: %w, stderr: %q" when
// Git fails. repo is used only during the call.
std::unique_ptr<CatfileInfoIterator> CatfileInfoAllObjects(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                           std::vector<CatfileInfoOption> opts = {});

// The object each input names, with the input's name and trailers. Fails
// at once, with Queue's error, when the reader's queue is taken. Stream
// failures: a request or flush failure unchanged, the input's error
// unchanged, "requesting object: %w" when an object cannot be read or the
// previous one was not read to its end.
Result<std::unique_ptr<CatfileObjectIterator>> CatfileObject(const Context& ctx,
                                                             std::shared_ptr<catfile::ObjectContentReader> reader,
                                                             std::shared_ptr<ObjectIterator> input);

}  // namespace ostrel::gitpipe

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_CATFILE_H_
