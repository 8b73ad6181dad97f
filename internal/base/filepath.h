// Lexical path operations on slash-separated paths. None of them touches
// the file system.
#ifndef OSTREL_INTERNAL_BASE_FILEPATH_H_
#define OSTREL_INTERNAL_BASE_FILEPATH_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ostrel::filepath {

// The shortest path equal to p: repeated slashes, "." elements and ".."
// elements with a parent to cancel are removed; a ".." at the root stays at
// the root. "" becomes ".".
std::string Clean(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}

// The last element, without trailing slashes: Base("/a/b/") == "b",
// Base("/") == "/", Base("") == ".".
std::string Base(std::string_view p);

// Everything but the last element, cleaned: Dir("/a/b") == "/a",
// Dir("a") == ".", Dir("/") == "/".
std::string Dir(std::string_view p);

// The extension of the last element, with its dot ("" when there is none).
std::string Ext(std::string_view p);

// p split after its last slash: (dir with its slash, file).
std::pair<std::string, std::string> Split(std::string_view p);

bool IsAbs(std::string_view p);

// A relative path that joined to base gives target, lexically; an error when
// there is none (one absolute and one relative, or a base that climbs above
// the target with "..").
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace ostrel::filepath

#endif  // OSTREL_INTERNAL_BASE_FILEPATH_H_
