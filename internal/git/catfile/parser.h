// Commits and tags as RPC messages, parsed from the raw objects an object
// reader returns.
//
// ParseCommit fills the GitCommit message and keeps, for signature checks,
// the signatures of the commit's "gpgsig" and "gpgsig-sha256" headers and
// the payload they sign: the object without those headers. The payload
// equals the stored bytes only when the commit was read through a reader
// without mailmap (Cache::ObjectReaderWithoutMailmap). ParseTag fills the
// Tag message. Malformed header lines never fail a parse: lines without a
// space are skipped, unknown keys ignored, unreadable dates replaced by a
// fallback. Messages are cut to 10240 bytes where the RPCs say so, while
// their sizes keep the full length.
//
// Every successful parse reads the object to its end, so that the reader
// stays clean; a failed one may leave it dirty, and the cache then closes
// it. Errors of the object reader, NotFoundError among them, pass through
// GetCommit, GetCommitMessage and GetTag unwrapped.
//
// Thread safety: a parser belongs to one thread and parses one object at a
// time; the functions that make their own parser may run concurrently,
// each with its own reader.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_PARSER_H_
#define OSTREL_INTERNAL_GIT_CATFILE_PARSER_H_

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/object.h"
#include "internal/git/reference.h"
#include "shared.pb.h"

namespace ostrel::catfile {

struct SignatureData {
  // One per signature header, in order: the header's value and its
  // continuation lines (without their leading space), without the final
  // newline.
  std::vector<std::string> Signatures;
  // The bytes the signatures sign.
  std::string Payload;
};

struct Commit {
  ::ostrel::GitCommit GitCommit;
  catfile::SignatureData SignatureData;
};

class parser {
 public:
  parser() : bufferedReader_(4096) {}

  Result<Commit> ParseCommit(git::Object& object);
  // ParseCommit into commit, which may hold an earlier commit: every field
  // is set anew (the trailers, statistics and references cleared), so that
  // a message filled again keeps the memory of its strings. The signatures
  // and their payload go to signatures when it is given. On a failure
  // commit holds a part of the object.
  Error ParseCommitInto(git::Object& object, GitCommit& commit, SignatureData* signatures = nullptr);
  Result<Tag> ParseTag(git::Object& object);
  // The tag (named name unless its header names it and name is empty), the
  // tagged object's ID and its type.
  Result<std::tuple<Tag, std::string, std::string>> parseTag(git::Object& object, std::string_view name);

 private:
  BufferedReader bufferedReader_;
  // The content of the commit being parsed; kept for the next.
  std::string content_;
};

inline parser NewParser() { return parser(); }

// The author, committer or tagger of a header's value: "name <email> seconds
// zone". Never fails.
CommitAuthor parseCommitAuthor(std::string_view text);
// parseCommitAuthor into author, every field set anew.
void parseCommitAuthorInto(std::string_view text, CommitAuthor& author);

// The first line of a commit message without trailing CR and LF.
std::string subjectFromBody(std::string_view body);

// The commit revision names, tags peeled ("^{commit}").
Result<Commit> GetCommit(const Context& ctx, ObjectContentReader& reader, const git::Revision& revision);

// GetCommit with the commit's trailers, which Git's `show` reports. The
// `show` process has ended and been reaped when the call returns.
Result<GitCommit> GetCommitWithTrailers(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                        ObjectContentReader& reader, const git::Revision& revision);

// The raw message of the commit revision names: what follows the first
// blank line, empty when there is none.
Result<std::string> GetCommitMessage(const Context& ctx, ObjectContentReader& reader, const git::Revision& revision);

// The annotated tag tagID names, with the commit it points to (through
// tags of tags); "expected tag, got %s" for another type of object.
Result<Tag> GetTag(const Context& ctx, ObjectContentReader& reader, const git::Revision& tagID, std::string_view tagName);

// A tag's content split into its signature (empty when there is none) and
// its message, in this order. A signature begins at the last line that
// opens a PGP, X.509 or SSH signature block ("-----BEGIN PGP SIGNATURE-----"
// and the like), unless that line is at the first byte.
std::pair<std::string_view, std::string_view> ExtractTagSignature(std::string_view content);

// Removes the trailing newlines of the tag's message, sets its size to
// what remains and cuts the message to 10240 bytes.
void TrimTagMessage(Tag& tag);

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_PARSER_H_
