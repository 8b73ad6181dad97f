// Set: an unordered set of values, each held once.
//
// Thread safety: none; a set shared between threads must not change while
// they read it.
#ifndef OSTREL_INTERNAL_DATASTRUCTURE_SET_H_
#define OSTREL_INTERNAL_DATASTRUCTURE_SET_H_

#include <cstddef>
#include <initializer_list>
#include <unordered_set>
#include <vector>

namespace ostrel::datastructure {

template <typename T>
class Set {
 public:
  Set() = default;

  // Adds value; false when it was already a member.
  bool Add(const T& value) { return values_.insert(value).second; }
  // Removes value; false when it was not a member.
  bool Remove(const T& value) { return values_.erase(value) > 0; }
  bool HasValue(const T& value) const { return values_.contains(value); }
  size_t Len() const { return values_.size(); }
  bool IsEmpty() const { return values_.empty(); }
  // The members, in no particular order.
  std::vector<T> Values() const { return std::vector<T>(values_.begin(), values_.end()); }
  // Same members.
  bool Equal(const Set& other) const {
    if (Len() != other.Len()) return false;
    for (const T& v : values_) {
      if (!other.HasValue(v)) return false;
    }
    return true;
  }

 private:
  template <typename U>
  friend Set<U> SetFromSlice(const std::vector<U>& values);
  std::unordered_set<T> values_;
};

template <typename T>
Set<T> NewSet() {
  return Set<T>();
}

template <typename T>
Set<T> SetFromSlice(const std::vector<T>& values) {
  Set<T> set;
  set.values_.reserve(values.size());
  for (const T& v : values) set.Add(v);
  return set;
}

template <typename T>
Set<T> SetFromValues(std::initializer_list<T> values) {
  return SetFromSlice(std::vector<T>(values));
}

}  // namespace ostrel::datastructure

#endif  // OSTREL_INTERNAL_DATASTRUCTURE_SET_H_
