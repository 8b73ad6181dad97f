// What the rest of the server accepts as a Git object, whatever produced it:
// a long-lived `cat-file` process, a pipeline of Git processes or a test.
//
// An ObjectInfo is an object's header (ID, size, type); an Object adds its
// content, read once from start to end. Parsers of commits, tags and trees
// take an Object; code that only needs headers takes an ObjectInfo.
//
// Thread safety: an Object is a stream that belongs to one thread; headers
// are read-only.
#ifndef OSTREL_INTERNAL_GIT_OBJECT_H_
#define OSTREL_INTERNAL_GIT_OBJECT_H_

#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"

namespace ostrel::git {

class ObjectInfo {
 public:
  virtual ~ObjectInfo() = default;
  virtual git::ObjectID ObjectID() const = 0;
  // The content's length in bytes.
  virtual int64_t ObjectSize() const = 0;
  // "blob", "tree", "commit" or "tag".
  virtual std::string ObjectType() const = 0;
};

class Object : public virtual ObjectInfo, public Reader {
 public:
  // Copies everything not read yet into w: the bytes copied and the first
  // error (none at the end of the content).
  virtual std::pair<int64_t, Error> WriteTo(Writer& w) = 0;
};

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_OBJECT_H_
