// Path filters: which paths below a walked directory a caller wants, such
// as the files that count towards a repository's size.
//
// Thread safety: a filter is immutable; FilterFunc is as safe as its
// function.
#ifndef OSTREL_INTERNAL_OSTREL_STORAGE_SNAPSHOT_FILTER_H_
#define OSTREL_INTERNAL_OSTREL_STORAGE_SNAPSHOT_FILTER_H_

#include <functional>
#include <string_view>
#include <utility>

namespace ostrel::snapshot {

class Filter {
 public:
  virtual ~Filter() = default;
  // Whether path, relative to the walked directory, is wanted.
  virtual bool Matches(std::string_view path) const = 0;
};

// A filter that is its function.
class FilterFunc final : public Filter {
 public:
  explicit FilterFunc(std::function<bool(std::string_view)> fn) : fn_(std::move(fn)) {}
  bool Matches(std::string_view path) const override { return fn_(path); }

 private:
  std::function<bool(std::string_view)> fn_;
};

}  // namespace ostrel::snapshot

#endif  // OSTREL_INTERNAL_OSTREL_STORAGE_SNAPSHOT_FILTER_H_
