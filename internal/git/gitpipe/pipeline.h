// Pipelines: streaming large sets of objects between Git processes without
// holding them in memory.
//
// A pipeline is a chain of stages. A listing stage produces object IDs with
// names (Revlist, ForEachRef, LsTree, DiffTree), an information stage adds
// type and size (CatfileInfo, or CatfileInfoAllObjects, which lists every
// object by itself), and a contents stage turns each ID into a readable
// object (CatfileObject). Every stage hands its results to the next stage,
// or to the consumer, through an iterator; any stage's iterator can be the
// input of CatfileInfo or CatfileObject.
//
//   auto revisions = gitpipe::Revlist(ctx, repo, {"main"}, {gitpipe::WithObjects()});
//   auto infos = gitpipe::CatfileInfo(ctx, infoReader, std::move(revisions));
//   if (!infos) return infos.error();
//   while ((*infos)->Next()) use((*infos)->Result());
//   if (Error err = (*infos)->Err()) return err;
//
// Stages run in the consumer's thread: each Next pulls from the stage's Git
// process, or from its input and the shared `cat-file` process, just as much
// as the result it returns needs. So Git is read only as fast as the
// consumer takes results, and nothing is buffered beyond one result per
// stage and one window of `cat-file` requests (what the pipe to it holds).
// CatfileInfoAllObjects is the exception: it reads its listing on a thread
// of its own and holds up to 1 MiB of the lines it keeps, so that Git goes
// through the objects it drops while the consumer works.
//
// Every failure arrives as the last item of the stream: Next returns false
// and Err returns it; results delivered before it stay valid. A stage whose
// context has ended delivers nothing more, not even a failure of its own:
// Next returns false and Err returns the context's error. A consumer that
// stops early destroys the iterators (or lets its context end): a `cat-file`
// queue is given back at once, and a stage's own Git process, blocked on its
// output, is ended by the process layer when the context ends.
//
// Thread safety: an iterator belongs to one consumer thread. Results are
// values, except that the object of a CatfileObjectResult is the output
// stream of the shared `cat-file` process, readable only until the next
// Next.
#ifndef OSTREL_INTERNAL_GIT_GITPIPE_PIPELINE_H_
#define OSTREL_INTERNAL_GIT_GITPIPE_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/object.h"
#include "internal/git/object_id.h"

namespace ostrel::gitpipe {

// A result of a listing stage.
struct RevisionResult {
  // Internal: consumers read it through the iterator's Err.
  Error err;
  git::ObjectID OID;
  // The octal file mode as Git prints it; empty when the stage has none.
  std::string Mode;
  // A path, a reference name or empty.
  std::string ObjectName;
  // The commit's trailers, each separated from the next by one NUL byte;
  // empty when not asked for.
  std::string Trailers;

  // Whether Mode names a file: false for a tree, a submodule, mode 0 and a
  // Mode that is no octal number of at most 32 bits (empty included).
  bool IsBlob() const;
};

// A result of CatfileInfo and CatfileInfoAllObjects.
struct CatfileInfoResult {
  Error err;
  // Taken over from the input.
  std::string ObjectName;
  catfile::ObjectInfo ObjectInfo;

  git::ObjectID ObjectID() const { return ObjectInfo.Oid; }
  int64_t ObjectSize() const { return ObjectInfo.Size; }
  const std::string& ObjectType() const { return ObjectInfo.Type; }
};

// A result of CatfileObject. Object streams straight from `cat-file`; it
// must be read to its end (Read until ErrEOF, or WriteTo) before the next
// result is asked for.
struct CatfileObjectResult {
  Error err;
  std::string ObjectName;
  // From the input when it carries trailers.
  std::string Trailers;
  std::shared_ptr<git::Object> Object;

  git::ObjectID ObjectID() const { return Object->ObjectID(); }
  int64_t ObjectSize() const { return Object->ObjectSize(); }
  std::string ObjectType() const { return Object->ObjectType(); }
  ostrel::Result<size_t> Read(std::span<char> buf) const { return Object->Read(buf); }
  std::pair<int64_t, Error> WriteTo(Writer& w) const { return Object->WriteTo(w); }
};

// What every stage returns, and what CatfileInfo and CatfileObject take.
class ObjectIterator {
 public:
  virtual ~ObjectIterator() = default;
  // The error that ended the stream: none when it ended cleanly.
  virtual Error Err() const = 0;
  // Advances to the next result; false at the end, on a failure and once
  // the context has ended.
  virtual bool Next() = 0;
  // The current result's object ID and name; meaningful after a Next that
  // returned true, valid until the next Next.
  virtual git::ObjectID ObjectID() const = 0;
  virtual const std::string& ObjectName() const = 0;
};

class RevisionIterator : public ObjectIterator {
 public:
  virtual const RevisionResult& Result() const = 0;
};

class CatfileInfoIterator : public ObjectIterator {
 public:
  virtual const CatfileInfoResult& Result() const = 0;
};

class CatfileObjectIterator : public ObjectIterator {
 public:
  virtual const CatfileObjectResult& Result() const = 0;
};

// An input that carries commit trailers along (the revision iterators);
// CatfileObject passes them on.
class trailerCarrier {
 public:
  virtual ~trailerCarrier() = default;
  virtual const std::string& Trailers() const = 0;
};

// A revision iterator over a queue that another thread fills with
// sendRevisionResult and closes when done. Next takes one result at a time,
// and reports the context's error once ctx has ended, even when results
// are waiting.
std::unique_ptr<RevisionIterator> NewRevisionIterator(const Context& ctx,
                                                      std::shared_ptr<Chan<RevisionResult>> results);

// Hands result over: false once the receiver took it, true ("done") when
// ctx ended first or had ended already, in which case nothing was sent and
// the producer should stop.
bool sendRevisionResult(const Context& ctx, Chan<RevisionResult>& results, RevisionResult result);

}  // namespace ostrel::gitpipe

#endif  // OSTREL_INTERNAL_GIT_GITPIPE_PIPELINE_H_
