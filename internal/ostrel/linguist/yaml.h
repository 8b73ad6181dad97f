// The small part of YAML that the language data's rule files are written
// in: block mappings and sequences by indentation (a sequence may stand at
// its key's indentation), one-line flow sequences of scalars, plain,
// single-quoted and double-quoted scalars, and comments. Anything else is
// an error naming the line.
//
// Thread safety: the parse is a pure function; nodes are values.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_YAML_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_YAML_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::linguist::yaml {

struct Entry;

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string scalar;
  std::vector<Node> items;     // Sequence
  std::vector<Entry> entries;  // Mapping, in order

  // The value of key in a mapping, or nullptr.
  const Node* Get(std::string_view key) const;
  // A scalar as a list of one, a sequence's scalars; nothing otherwise.
  std::vector<std::string> Strings() const;
};

// A key of a mapping with its value. Its own type, not a std::pair: a pair
// of a node cannot be named inside the node's definition.
struct Entry {
  std::string first;
  Node second;
};

Result<Node> Parse(std::string_view text);

}  // namespace ostrel::linguist::yaml

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_YAML_H_
