// Reading Git objects through a long-lived `cat-file` process.
//
// Callers never start readers themselves: they borrow one from the process
// cache (cache.h) together with a release function, read through it, and
// call the release function once when done (also after a failure). Through
// an ObjectContentReader they read objects (`Object`) and through an
// ObjectInfoReader object headers (`Info`), one round trip to the process
// each; through a Queue they stream many requests and replies:
//
//   auto [queue, release] = *reader.Queue(ctx);
//   queue->RequestObject(ctx, rev1); queue->RequestInfo(ctx, rev2);
//   queue->Flush(ctx);                       // nothing is sent before
//   auto object = queue->ReadObject(ctx);    // read it to its end, then
//   auto info = queue->ReadInfo(ctx);        // one read per request, in order
//   release();
//
// Replies come back in the order of the requests, and a queue does not
// remember which kind each request was: each reply must be taken with the
// read of its kind. An object's content must be read to its end (until the
// read reports ErrEOF) before the next reply can be taken. A reader given
// back with replies not taken or content not read to its end is "dirty":
// the cache closes it instead of lending it again. A missing object leaves
// the reader clean.
//
// Revisions are written to the process as they are, except that a revision
// containing a NUL byte or a newline is refused with InvalidArgument before
// anything is written.
//
// Thread safety: a reader is lent to one borrower at a time; a second
// concurrent lending fails with "object queue already in use". Within a
// lending, one thread may write requests while another takes replies;
// two threads taking replies at once are detected ("concurrent read on
// request queue"), two writing at once are not supported. An Object is a
// stream that belongs to one thread and is valid until its reader is given
// back.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_OBJECT_READER_H_
#define OSTREL_INTERNAL_GIT_CATFILE_OBJECT_READER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/object.h"
#include "internal/git/reference.h"

namespace ostrel::catfile {

class requestQueue;

// Gives a lent reader or queue back; called exactly once.
using ReleaseFunc = std::function<void()>;

// An object whose content streams from a `cat-file` process: exactly
// ObjectSize() bytes, then ErrEOF. Reading past a closed reader fails with
// ErrClosed.
class Object final : public ObjectInfo, public git::Object {
 public:
  Object(Object&&) noexcept = default;
  Object& operator=(Object&&) noexcept = default;

  Result<size_t> Read(std::span<char> buf) override;
  std::pair<int64_t, Error> WriteTo(Writer& w) override;

 private:
  friend class requestQueue;
  Object(ObjectInfo info, requestQueue* q) : ObjectInfo(std::move(info)), q_(q), remaining_(Size) {}

  requestQueue* q_ = nullptr;
  // Content bytes not read yet; the terminator follows them.
  int64_t remaining_ = 0;
  bool finished_ = false;
};

// Requests and replies of one lending, see the file comment.
class Queue {
 public:
  virtual ~Queue() = default;
  // Sends every request written since the last flush.
  virtual Error Flush(const Context& ctx) = 0;
  // The reply to the next request, which must have been a RequestInfo.
  virtual Result<ObjectInfo> ReadInfo(const Context& ctx) = 0;
  // The reply to the next request, which must have been a RequestObject.
  virtual Result<catfile::Object> ReadObject(const Context& ctx) = 0;
  virtual Error RequestInfo(const Context& ctx, const git::Revision& revision) = 0;
  virtual Error RequestObject(const Context& ctx, const git::Revision& revision) = 0;
  // The most bytes of requests (flushes included) that may be written and
  // not answered yet without a write ever waiting on the process: what the
  // pipe to the process holds, since it reads a request before answering.
  virtual size_t RequestWindow() const = 0;
};

// What the process cache holds. Closing and the state checks are for the
// cache alone.
class cacheable {
 public:
  virtual ~cacheable() = default;

 private:
  friend struct cacheableAccess;
  // Ends the process; later calls return at once.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  // Whether replies or content are left unread, or a queue is lent.
  virtual bool isDirty() const = 0;
};

class ObjectContentReader : public virtual cacheable {
 public:
  // The object revision names; its content must be read to its end.
  virtual Result<catfile::Object> Object(const Context& ctx, const git::Revision& revision) = 0;
  // Lends the reader's queue until the release function is called.
  virtual Result<std::pair<catfile::Queue*, ReleaseFunc>> Queue(const Context& ctx) = 0;
};

class ObjectInfoReader : public virtual cacheable {
 public:
  // The header of the object revision names.
  virtual Result<ObjectInfo> Info(const Context& ctx, const git::Revision& revision) = 0;
  virtual Result<std::pair<catfile::Queue*, ReleaseFunc>> Queue(const Context& ctx) = 0;
};

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_OBJECT_READER_H_
