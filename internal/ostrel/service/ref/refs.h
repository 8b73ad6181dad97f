// Reference listings of the ref service: how a page token and a limit act on
// Git's `for-each-ref` output, and the two ways of streaming a listing.
//
// Every listing runs one `for-each-ref` child. The writer way (findRefs)
// reads its output line by line and hands batches of at most 20 records to
// a writer of the calling RPC; the iterator way (NewBranchIterator) reads one
// record per branch that already holds the branch's whole commit, so that
// no object is read through `cat-file`. Both apply the page token and the
// limit through one pager: records up to and including the page-token
// record are passed over, then at most Limit records are taken, and a
// reached limit stops reading at once (the child, killed by SIGPIPE when it
// writes on, counts as successful).
//
// The iterator's format ends each record with the commit object itself
// (`%(raw)`), preceded by its size, so that the signature is read from the
// object's own "gpgsig" header and bytes of any value in the message cannot
// end a record early. Output that ends inside a record is an error.
//
// Thread safety: everything here belongs to one RPC call's task.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REF_REFS_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REF_REFS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/helper/chunk/chunk.h"
#include "ref.pb.h"
#include "shared.pb.h"

namespace ostrel::ref {

// "%(refname)", "%(objectname)": the writer way's branch format.
extern const std::vector<std::string> localBranchFormatFields;
// The iterator's fifteen fields: fourteen of text, each followed by a NUL
// byte, then the raw commit (its size is field 8) and a NUL byte.
extern const std::vector<std::string> fullCommitFields;

// The fields' positions in a full-commit record.
inline constexpr size_t kRawSizeField = 8;
inline constexpr size_t kRawField = 14;

// An option of two words whose value may begin with "-" (a sort key such as
// "-refname"): the value can never be read as an option of its own.
struct argumentFlag {
  std::string Name;
  std::string Value;
  Result<std::vector<std::string>> OptionArgs() const { return std::vector<std::string>{Name, Value}; }
};

struct paginationOpts {
  // The most records taken; 0 takes none.
  int64_t Limit = 2147483647;
  // True for the record at which the previous page ended.
  std::function<bool(std::string_view record)> IsPageToken;
  // A page token was given: not finding it fails the listing.
  bool PageTokenError = false;
};

// The pagination of params (may be null): its limit when 0 or more, and a
// page-token test comparing the text before a record's first NUL byte with
// the token.
paginationOpts buildPaginationOpts(const PaginationParameter* params);

struct findRefsOpts {
  // Options of findRefs; empty means "--format=%(refname)".
  std::vector<gitcmd::Option> cmdArgs;
  char delim = '\n';
  paginationOpts pagination;
  // The iterator's sort field; empty means Git's order.
  std::string sortBy;
  // Each becomes one "--exclude=" option.
  std::vector<std::string> excludePatterns;
};

findRefsOpts buildFindRefsOpts(const PaginationParameter* params);

// The page token and the limit, applied to the records of one listing in
// order. The one implementation both ways of listing use.
class pager {
 public:
  explicit pager(const paginationOpts& opts);
  // Whether Limit records have been taken: nothing more is to be read.
  bool Full() const { return taken_ >= opts_.Limit; }
  // Offers the next record: true when it is to be sent (and counts it),
  // false while the page token has not been passed (the token's record
  // included).
  bool Take(std::string_view record);
  // ErrInvalidPageToken when a token was given and no record matched it.
  Error Finish() const;

 private:
  paginationOpts opts_;
  bool foundPageToken_;
  int64_t taken_ = 0;
};

// Keeps the last `limit` bytes written: a child's standard error for the
// "stderr" metadata of a failure.
class tailBuffer final : public Writer {
 public:
  explicit tailBuffer(size_t limit = 10000) : limit_(limit) {}
  Error Write(std::string_view data) override;
  std::string String() const;

 private:
  size_t limit_;
  std::string buf_;
  bool cut_ = false;
};

// Waits for a listing's child: success also when SIGPIPE ended it; an
// Unknown "listing failed with exit code %d" with the "stderr" metadata for
// another failed exit; "waiting for for-each-ref: %w" otherwise.
Error waitForEachRef(command::Command& cmd, const tailBuffer& stderrTail);

// Receives one batch of records (without delimiters) and whether another
// page follows.
using refsWriter = std::function<Error(const std::vector<std::string>& records, bool hasNextPage)>;

// Runs `for-each-ref` with the options, the exclude patterns and the
// patterns, and hands its records to writer in batches of 20 (the last
// batch carries the has-next-page flag). Errors: "spawning for-each-ref: %w",
// "sending lines: %w" (the writer's, a read error, ErrInvalidPageToken), and
// waitForEachRef's.
Error findRefs(const Context& ctx, const refsWriter& writer, gitcmd::RepositoryExecutor& repo,
               const std::vector<std::string>& patterns, const findRefsOpts& opts);

// Reads the records of the full-commit format from Git's output.
class commitRecordReader {
 public:
  explicit commitRecordReader(Reader& r) : r_(r, 4096) {}
  // The next record's fifteen fields; ErrEOF at the end of the output
  // between records; "for-each-ref output ends inside a record" when it ends
  // in one; "malformed for-each-ref record: %s" for a record that does not
  // fit the format; a read error unchanged.
  Error Next(std::vector<std::string>& fields);

 private:
  BufferedReader r_;
};

// The kind of signature whose armour begins with firstLine.
SignatureType signatureTypeOf(std::string_view firstLine);

// The branch of a full-commit record: "invalid field count: expected %d,
// got %d" for a record of another length.
Result<Branch> buildBranch(const std::vector<std::string>& fields);

// The fields of a record split at every NUL byte: "error parsing ref %q"
// unless there are exactly count.
Result<std::vector<std::string>> parseRef(std::string_view record, size_t count);

// A branch of the writer way: the commit field [1] names, read through
// reader.
Result<Branch> buildBranchWithCatfile(const Context& ctx, catfile::ObjectContentReader& reader,
                                      const std::vector<std::string>& fields);

// A stream of branches.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Reaps the child; the listing's final error.
  virtual Error Close() = 0;
  virtual Error Err() const = 0;
  virtual bool Next() = 0;
  virtual const Branch& Ref() const = 0;
};

// Starts `for-each-ref` in the full-commit format; "spawning for-each-ref:
// %w" when it cannot start. The caller must Close what it gets.
Result<std::unique_ptr<Iterator>> NewBranchIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                    const findRefsOpts& opts,
                                                    const std::vector<std::string>& patterns);

// Streams the iterator's branches through chunker: "sending refs: %w",
// "iterating refs: %w", "flushing refs: %w", joined with Close's error.
Error findRefsWithIterator(const Context& ctx, chunk::Chunker& chunker, gitcmd::RepositoryExecutor& repo,
                           const std::vector<std::string>& patterns, const findRefsOpts& opts);

// ListRefs' page token: base64 of {"ref_name":...}; a name that is not
// valid UTF-8 also travels as "ref_name_base64", which the JSON text
// cannot carry unchanged.
std::string encodeListRefsPageToken(std::string_view refName);
// The reference name a ListRefs token names: the token itself unless it
// decodes to a JSON object naming a non-empty one.
std::string decodeListRefsPageToken(const std::string& token);

}  // namespace ostrel::ref

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REF_REFS_H_
