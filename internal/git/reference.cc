/*
 * Judges names and revisions by their text alone, without asking Git whether they exist. Both
 * validators return at the first rule broken, so the order of the checks decides which message a
 * caller sees. ValidateReference looks at the whole name, then its characters, then its
 * components; ValidateRevision first fills a config from its options, and these decide how much of
 * the text is examined.
 */
#include "internal/git/reference.h"

#include "internal/base/utf8.h"

namespace ostrel::git {

const Error ErrReferenceNotFound = NewError("reference not found");
const Error ErrReferenceAmbiguous = NewError("reference is ambiguous");
const Error ErrNotFound = NewError("not found");

std::optional<std::string> ReferenceName::Branch() const {
  constexpr std::string_view kPrefix = "refs/heads/";
  // The strict size comparison keeps a bare "refs/heads/" from giving an empty branch name.
  if (text_.size() > kPrefix.size() && text_.starts_with(kPrefix)) return text_.substr(kPrefix.size());
  return std::nullopt;
}

const std::map<std::string, InternalReferenceType>& InternalRefPrefixes() {
  // Built on the first call and never freed, so the returned reference stays valid even while the
  // program shuts down.
  static const auto* prefixes = new std::map<std::string, InternalReferenceType>{
      {"refs/environments/", InternalReferenceReadOnly},
      {"refs/retained/", InternalReferenceHidden},
      {"refs/change-requests/", InternalReferenceReadOnly},
      {"refs/pipelines/", InternalReferenceReadOnly},
      {"refs/remotes/", InternalReferenceHidden},
      {"refs/tmp/", InternalReferenceHidden},
  };
  return *prefixes;
}

Error ValidateReference(std::string_view name) {
  if (name == "HEAD") return NewError("HEAD reference not allowed");
  if (!name.starts_with("refs/")) return NewError("reference is not fully qualified");
  if (name == "refs/") return NewError("refs/ is not a valid reference");
  if (name.ends_with('/')) return NewError("reference must not end with slash");
  if (name.ends_with('.')) return NewError("reference must not end with dot");

  // Skips the five bytes of "refs/". Something is left, because that bare prefix was refused
  // above.
  std::string_view rest = name.substr(5);
  if (rest.find("@{") != std::string_view::npos) return NewError("reference must not contain @{");
  if (rest.find("..") != std::string_view::npos) return NewError("reference must not contain double dots");

  for (std::string_view s = rest; !s.empty();) {
    auto [r, width] = utf8::Decode(s);
    s.remove_prefix(width);
    switch (r) {
      case '\t':
      case '\n':
      case ' ':
        return NewError("reference must not contain space characters");
      case '*':
      case ':':
      case '?':
      case '[':
      case '\\':
      case '^':
      case '~':
      case 0x7f:
        return NewError("reference must not contain special characters");
      default:
        // Carriage return and NUL end up here; tab and line feed were caught above. Code points
        // over 0x7f pass.
        if (r < 32) return NewError("reference must not contain control characters");
    }
  }

  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    // For "refs/heads//a", rest is "heads//a": the second round starts at 6, finds the slash at 6
    // and gets an empty component. Without a further slash, npos as the length takes the
    // remainder.
    std::string_view component = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty()) return NewError("empty component is not allowed");
    if (component.starts_with('.')) return NewError("component must not start with dot");
    if (component.ends_with(".lock")) return NewError("component must not end with .lock");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return nullptr;
}

RevisionValidationOption AllowEmptyRevision() {
  return [](validateRevisionConfig& cfg) { cfg.allowEmpty = true; };
}
RevisionValidationOption AllowPathScopedRevision() {
  return [](validateRevisionConfig& cfg) { cfg.allowPathScopedRevision = true; };
}
RevisionValidationOption AllowPseudoRevision() {
  return [](validateRevisionConfig& cfg) { cfg.allowPseudoRevisions = true; };
}

namespace {

bool IsPseudoRevision(std::string_view revision) {
  // The bare words must match in full, so "--allx" is no pseudo-revision; the forms with "="
  // accept whatever follows.
  return revision == "--all" || revision == "--not" || revision == "--branches" || revision == "--tags" ||
         revision == "--alternate-refs" || revision.starts_with("--branches=") || revision.starts_with("--tags=") ||
         revision.starts_with("--glob=");
}

}  // namespace

Error ValidateRevision(std::string_view revision, std::initializer_list<RevisionValidationOption> opts) {
  validateRevisionConfig cfg;
  for (RevisionValidationOption opt : opts) opt(cfg);

  // Revisions end up on the standard input of long-lived Git processes too,
  // where a NUL or a line feed would end the request early: neither may
  // appear anywhere, pseudo-revisions and scoped paths included.
  const bool has_nul = revision.find('\0') != std::string_view::npos;
  const bool has_newline = revision.find('\n') != std::string_view::npos;

  // Has to come before the check for a leading "-", which would refuse each of these.
  if (cfg.allowPseudoRevisions && IsPseudoRevision(revision)) {
    if (has_nul) return NewError("revision can't contain NUL");
    if (has_newline) return NewError("revision can't contain whitespace");
    return nullptr;
  }
  if (revision.starts_with('-')) return NewError("revision can't start with '-'");
  if (has_nul) return NewError("revision can't contain NUL");

  std::string_view examined = revision;
  if (cfg.allowPathScopedRevision) {
    // Without a colon, find gives npos and the whole revision is kept. "main:a:b" leaves "main",
    // so the later check for ":" cannot fail here.
    examined = revision.substr(0, revision.find(':'));
    // A line feed in the path lies outside examined and would otherwise go unnoticed.
    if (has_newline && examined.find('\n') == std::string_view::npos) {
      return NewError("revision can't contain whitespace");
    }
  }
  // Tested after the cut, so ":file" counts as empty when path scoping is on.
  if (!cfg.allowEmpty && examined.empty()) return NewError("empty revision");
  if (examined.find_first_of(" \t\n\r") != std::string_view::npos) {
    return NewError("revision can't contain whitespace");
  }
  if (examined.find(':') != std::string_view::npos) return NewError("revision can't contain ':'");
  if (examined.find('\\') != std::string_view::npos) return NewError("revision can't contain '\\'");
  return nullptr;
}

}  // namespace ostrel::git
