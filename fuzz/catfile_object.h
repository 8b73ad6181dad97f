// A Git object over fixed bytes, with any claimed size, for the targets that
// feed the object parsers.
#ifndef OSTREL_FUZZ_CATFILE_OBJECT_H_
#define OSTREL_FUZZ_CATFILE_OBJECT_H_

#include <string>

#include "internal/git/catfile/object_info.h"
#include "internal/git/object.h"

namespace ostrel::fuzz {

class StringObject final : public catfile::ObjectInfo, public git::Object {
 public:
  StringObject(std::string content, int64_t size, std::string type)
      : catfile::ObjectInfo(git::ObjectID("0123456789abcdef0123456789abcdef01234567"), std::move(type), size, "sha1"),
        r_(std::move(content)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  std::pair<int64_t, Error> WriteTo(Writer& w) override {
    Result<int64_t> n = Copy(w, r_);
    return n ? std::pair<int64_t, Error>(*n, Error()) : std::pair<int64_t, Error>(0, n.error());
  }

 private:
  StringReader r_;
};

// The claimed size of an object of content: the content's own length, or
// (when lie is set) a size a few bytes off either way, or a huge one.
inline int64_t ClaimedSize(const std::string& content, uint8_t lie) {
  const auto length = static_cast<int64_t>(content.size());
  switch (lie % 8) {
    case 1: return length + 1 + lie / 8;
    case 2: return length - 1 - lie / 8;
    case 3: return int64_t{1} << 50;
    default: return length;
  }
}

}  // namespace ostrel::fuzz

#endif  // OSTREL_FUZZ_CATFILE_OBJECT_H_
