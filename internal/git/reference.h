// References and revisions: the names the server takes from clients and
// hands to Git, and the checks that keep them from being read as options or
// misread by Git.
//
// Thread safety: everything here is an immutable value or a pure function.
#ifndef OSTREL_INTERNAL_GIT_REFERENCE_H_
#define OSTREL_INTERNAL_GIT_REFERENCE_H_

#include <compare>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/git/object_id.h"

namespace ostrel::git {

// A revision expression handed to Git: a reference, an object ID, an
// expression such as "main~2", or a pseudo-revision such as "--all".
class Revision {
 public:
  Revision() = default;
  explicit Revision(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const Revision&, const Revision&) = default;
  friend auto operator<=>(const Revision&, const Revision&) = default;

 private:
  std::string text_;
};

// A full reference name such as "refs/heads/main" or "HEAD".
class ReferenceName {
 public:
  ReferenceName() = default;
  explicit ReferenceName(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  git::Revision Revision() const { return git::Revision(text_); }

  // The branch name of a name below "refs/heads/"; nullopt for any other
  // name and for "refs/heads/" itself.
  std::optional<std::string> Branch() const;

  friend bool operator==(const ReferenceName&, const ReferenceName&) = default;
  friend auto operator<=>(const ReferenceName&, const ReferenceName&) = default;

 private:
  std::string text_;
};

// A reference as the system's listings report it: Target is the object ID it
// resolves to; a symbolic reference's own target name is not kept.
struct Reference {
  ReferenceName Name;
  std::string Target;
  bool IsSymbolic = false;

  friend bool operator==(const Reference&, const Reference&) = default;
};

// One reference change: an ordinary reference moves between object IDs, a
// symbolic one between target names.
struct ReferenceUpdate {
  ObjectID OldOID;
  ObjectID NewOID;
  ReferenceName OldTarget;
  ReferenceName NewTarget;

  // Whether this moves an ordinary reference (no targets given).
  bool IsRegularUpdate() const { return OldTarget.empty() && NewTarget.empty(); }

  friend bool operator==(const ReferenceUpdate&, const ReferenceUpdate&) = default;
};

using ReferenceUpdates = std::map<ReferenceName, ReferenceUpdate>;

// A reference or revision does not resolve.
extern const Error ErrReferenceNotFound;
// A lookup of one fully named reference found a different name.
extern const Error ErrReferenceAmbiguous;
// A looked-up item is absent.
extern const Error ErrNotFound;

// How the system treats a namespace of references it keeps for itself.
enum InternalReferenceType : int {
  // Hidden from clients entirely, in fetches and pushes.
  InternalReferenceHidden = 1,
  // Visible to fetches, hidden from pushes: clients cannot update them.
  InternalReferenceReadOnly = 2,
};

// The reference namespaces the system keeps for itself, by prefix.
const std::map<std::string, InternalReferenceType>& InternalRefPrefixes();

// No error when name is a full reference name that clients may use;
// otherwise a plain error whose text names the first rule it breaks.
Error ValidateReference(std::string_view name);

// The options of ValidateRevision, all off by default.
struct validateRevisionConfig {
  bool allowEmpty = false;
  bool allowPathScopedRevision = false;
  bool allowPseudoRevisions = false;
};
using RevisionValidationOption = void (*)(validateRevisionConfig&);

// Accept the empty revision.
RevisionValidationOption AllowEmptyRevision();
// Accept "<revision>:<path>"; the path is not examined.
RevisionValidationOption AllowPathScopedRevision();
// Accept the pseudo-revisions "--all", "--not", "--branches", "--tags",
// "--alternate-refs", "--branches=...", "--tags=..." and "--glob=...".
RevisionValidationOption AllowPseudoRevision();

// No error when revision is safe to hand to Git as a revision; otherwise a
// plain error whose text names the first rule it breaks. Revisions never
// start with "-" (except allowed pseudo-revisions) and never contain NUL,
// white space (line feeds included), ":" or "\".
Error ValidateRevision(std::string_view revision, std::initializer_list<RevisionValidationOption> opts = {});

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_REFERENCE_H_
