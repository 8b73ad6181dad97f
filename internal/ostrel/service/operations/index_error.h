// The errors of a file commit's actions that name a path: index errors
// (a path and a kind of conflict, reaching the client with an IndexError
// detail) and the bare invalid-path error of the tree editor's refusals.
//
// Thread safety: immutable values.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_INDEX_ERROR_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_INDEX_ERROR_H_

#include <string>

#include "errors.pb.h"
#include "internal/base/error.h"
#include "internal/structerr/structerr.h"

namespace ostrel::operations {

enum class indexErrorType : unsigned {
  directoryExists = 0,
  directoryTraversal = 1,
  emptyPath = 2,
  fileExists = 3,
  fileNotFound = 4,
  invalidPath = 5,
};

// A path and what is wrong with it. Only the invalid-path kind puts the
// path into its text.
class indexError final : public ErrorNode {
 public:
  indexError(std::string path, indexErrorType type) : path(std::move(path)), errorType(type) {}

  std::string Message() const override;
  std::string TypeName() const override { return "operations.indexError"; }

  // The protocol form: the path as bytes and the schema's error type.
  IndexError Proto() const;
  // The kind's status code with the text; no detail of its own.
  structerr::Error StructuredError() const;

  const std::string path;
  const indexErrorType errorType;
};

// The tree editor's refusal of a path (empty after cleaning, climbing out,
// absolute, or into ".git"): "invalid path: '%s'". Not an index error: it
// reaches the client bare, without a detail.
class unknownIndexError final : public ErrorNode {
 public:
  explicit unknownIndexError(std::string path) : path(std::move(path)) {}
  std::string Message() const override { return "invalid path: '" + path + "'"; }
  std::string TypeName() const override { return "operations.unknownIndexError"; }

  const std::string path;
};

// An author or committer without name or e-mail.
inline constexpr char errSignatureMissingNameOrEmail[] =
    "commit: failed to parse signature - Signature cannot have an empty name or email";

}  // namespace ostrel::operations

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_INDEX_ERROR_H_
