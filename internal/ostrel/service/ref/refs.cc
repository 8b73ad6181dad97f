/*
 * Lists references by running git for-each-ref and reading its output as a stream, in two ways.
 * findRefs cuts the output into delimited records and passes them in batches to a writer, while
 * the iterator reads whole commits and builds a Branch from each. Both feed a pager in output
 * order, which skips up to the page token and counts what is taken, and both wait for the child
 * after reading. The format string, the record reader and buildBranch share the field order of
 * fullCommitFields. The last functions turn a reference name into a ListRefs page token and back.
 */
#include "internal/ostrel/service/ref/refs.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/command/exit_error.h"
#include "internal/git/catfile/parser.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/signature.h"
#include "internal/helper/limits.h"
#include "internal/helper/lines/lines.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ref {

const std::vector<std::string> localBranchFormatFields = {"%(refname)", "%(objectname)"};

// buildBranch reads these by position, for example 12 for the tree and 13 for the parents, so an
// insertion shifts its indexes and the raw field constants. The size must precede %(raw), and
// %(raw) must be last: it may contain null bytes, so only its length tells where it ends.
const std::vector<std::string> fullCommitFields = {
    "%(refname)",     "%(objectname)",        "%(authorname)",          "%(subject)",
    "%(authoremail)", "%(authordate:unix)",   "%(authordate:format:%z)", "%(committername)",
    "%(raw:size)",    "%(committeremail)",    "%(committerdate:unix)",  "%(committerdate:format:%z)",
    "%(tree)",        "%(parent)",            "%(raw)",
};

// --- Pagination ---------------------------------------------------------------

paginationOpts buildPaginationOpts(const PaginationParameter* params) {
  paginationOpts opts;
  if (params == nullptr) return opts;
  // A negative limit keeps the default of paginationOpts; zero is taken as given.
  if (params->limit() >= 0) opts.Limit = params->limit();
  if (params->page_token().empty()) return opts;
  // The token is copied into the closure, so params need not live on. The comparison covers the
  // text before the first null byte, or the whole record if there is none; the token
  // "refs/heads/a" does not match "refs/heads/ab".
  opts.IsPageToken = [token = params->page_token()](std::string_view record) {
    return record.substr(0, record.find('\0')) == token;
  };
  opts.PageTokenError = true;
  return opts;
}

findRefsOpts buildFindRefsOpts(const PaginationParameter* params) {
  findRefsOpts opts;
  opts.pagination = buildPaginationOpts(params);
  return opts;
}

// Without PageTokenError the token counts as found from the start, so the first record is already
// taken.
pager::pager(const paginationOpts& opts) : opts_(opts), foundPageToken_(!opts.PageTokenError) {}

bool pager::Take(std::string_view record) {
  if (!foundPageToken_) {
    // The record that matches is itself skipped, as it ended the previous page: with token b, the
    // records a, b, c yield only c. If no matcher is set, the first record is treated as the
    // match.
    foundPageToken_ = !opts_.IsPageToken || opts_.IsPageToken(record);
    return false;
  }
  ++taken_;
  return true;
}

// Meaningful once reading is over, since before that the token may still turn up.
Error pager::Finish() const { return foundPageToken_ ? Error() : lines::ErrInvalidPageToken; }

// --- Children -----------------------------------------------------------------

Error tailBuffer::Write(std::string_view data) {
  // A piece that fills the limit alone replaces the old content. This also keeps the erase below
  // within the buffer, because data is then shorter than limit_.
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    cut_ = true;
    return nullptr;
  }
  if (buf_.size() + data.size() > limit_) {
    // Drops just enough of the oldest bytes: with a limit of 10, 8 bytes held and 5 arriving, 3
    // are erased.
    buf_.erase(0, buf_.size() + data.size() - limit_);
    cut_ = true;
  }
  buf_.append(data);
  return nullptr;
}

std::string tailBuffer::String() const { return buf_; }

Error waitForEachRef(command::Command& cmd, const tailBuffer& stderrTail) {
  Error err = cmd.Wait();
  if (!err) return nullptr;
  // Reading stops once a page is full, and a child that goes on writing to the closed pipe dies of
  // SIGPIPE. That is a normal end of a limited listing.
  if (auto [sig, ok] = command::ExitSignal(err); ok && sig == SIGPIPE) return nullptr;
  if (auto [code, ok] = command::ExitStatus(err); ok) {
    return structerr::New("listing failed with exit code %d", code).WithMetadata("stderr", stderrTail.String());
  }
  return Errorf("waiting for for-each-ref: %w", err);
}

namespace {

std::vector<gitcmd::Option> withExcludes(std::vector<gitcmd::Option> flags, const std::vector<std::string>& excludes) {
  // Option and pattern form one argument, so a pattern that starts with a dash cannot be read as
  // another option.
  for (const std::string& pattern : excludes) flags.emplace_back(gitcmd::Flag{"--exclude=" + pattern});
  return flags;
}

// Reads r's records and hands the pager's choice to writer in batches.
Error sendRecords(Reader& r, const refsWriter& writer, const findRefsOpts& opts) {
  pager p(opts.pagination);
  if (p.Full()) return p.Finish();
  BufferedReader br(r, 4096);
  std::vector<std::string> batch;
  bool hasNextPage = false;
  std::string record;
  for (;;) {
    record.clear();
    Error err = br.ReadUntil(opts.delim, record);
    // End of input is not handled at once, because the last record may lack its delimiter and
    // still be waiting in record. The loop ends after that record has been processed.
    if (err && !Is(err, ErrEOF)) return err;
    if (!record.empty() && record.back() == opts.delim) record.pop_back();
    if (record.empty()) break;
    // The check follows the read on purpose: one record beyond the limit proves that there is a
    // next page. With limit 2 and records a, b, c, reading c sets hasNextPage and c is dropped;
    // with only a and b it stays false.
    if (p.Full()) {
      hasNextPage = true;
      break;
    }
    if (p.Take(record)) {
      // A full batch is sent only when another record needs room. The final batch is thus never
      // empty after a full one, and it alone can carry hasNextPage.
      if (batch.size() == lines::ItemsPerMessage) {
        if (Error werr = writer(batch, false)) return werr;
        batch.clear();
      }
      batch.push_back(std::move(record));
      // A moved-from string has unspecified content, so it is replaced before the next read.
      record = std::string();
    }
    if (err) break;
  }
  // Nothing is batched before the token is found, so this error comes before any call to the
  // writer.
  if (Error err = p.Finish()) return err;
  if (!batch.empty()) return writer(batch, hasNextPage);
  return nullptr;
}

}  // namespace

Error findRefs(const Context& ctx, const refsWriter& writer, gitcmd::RepositoryExecutor& repo,
               const std::vector<std::string>& patterns, const findRefsOpts& opts) {
  std::vector<gitcmd::Option> flags = opts.cmdArgs;
  if (flags.empty()) flags.emplace_back(gitcmd::Flag{"--format=%(refname)"});
  flags = withExcludes(std::move(flags), opts.excludePatterns);

  // The command writes to this buffer through a reference, so it is declared first and outlives
  // the local handle to the command.
  tailBuffer stderrTail;
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "for-each-ref", .Flags = std::move(flags), .Args = patterns},
                {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrTail)});
  if (!cmd) return Errorf("spawning for-each-ref: %w", cmd.error());

  // The child is waited for even after a failure, so that it is not left behind; its own result is
  // dropped in favour of the first error.
  if (Error err = sendRecords(**cmd, writer, opts)) {
    (void)(*cmd)->Wait();
    return Errorf("sending lines: %w", err);
  }
  return waitForEachRef(**cmd, stderrTail);
}

// --- Full-commit records ------------------------------------------------------

Error commitRecordReader::Next(std::vector<std::string>& fields) {
  static const Error errCut = NewError("for-each-ref output ends inside a record");
  // Clears the previous record and makes every index valid, even when reading fails halfway.
  fields.assign(fullCommitFields.size(), std::string());
  for (size_t i = 0; i < kRawField; ++i) {
    std::string& field = fields[i];
    if (Error err = r_.ReadUntil('\0', field)) {
      if (!Is(err, ErrEOF)) return err;
      // Input that ends before the first byte of a record is the regular end of the listing. An
      // end anywhere later, such as after "refs/he", means a truncated record.
      return i == 0 && field.empty() ? ErrEOF : errCut;
    }
    // A successful read includes the null byte, so the field is not empty here.
    field.pop_back();
  }
  const std::string& sizeText = fields[kRawSizeField];
  int64_t size = 0;
  // Accepts plain decimals only: "0" and "120" pass, "007", "+5" and an empty text do not. At most
  // 15 digits keep the sum below far from overflowing int64_t.
  if (sizeText.empty() || sizeText.size() > 15 || (sizeText.size() > 1 && sizeText.front() == '0') ||
      !std::all_of(sizeText.begin(), sizeText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("malformed for-each-ref record: object size %q", sizeText);
  }
  for (char c : sizeText) size = size * 10 + (c - '0');

  // The object arrives in pieces, so that a size that the output does not
  // hold costs no memory.
  std::string& raw = fields[kRawField];
  char buf[16 * 1024];
  while (static_cast<int64_t>(raw.size()) < size) {
    // Asks for no more than the object still lacks, so the two end bytes stay unread: a size of
    // 20000 is requested as 16384 and then, after a full read, 3616.
    const size_t want = std::min<int64_t>(sizeof(buf), size - static_cast<int64_t>(raw.size()));
    Result<size_t> n = r_.Read(std::span<char>(buf, want));
    if (!n) return Is(n.error(), ErrEOF) ? errCut : n.error();
    raw.append(buf, *n);
  }
  char end[2];
  for (char& c : end) {
    Result<char> b = r_.ReadByte();
    if (!b) return Is(b.error(), ErrEOF) ? errCut : b.error();
    c = *b;
  }
  // The null byte comes from the format and the newline from for-each-ref. If either is absent,
  // the size did not fit the content and the next record would start at the wrong place.
  if (end[0] != '\0' || end[1] != '\n') return NewError("malformed for-each-ref record: no end after the object");
  return nullptr;
}

// The whole line must match; an unknown header, or one with trailing characters, gives NONE.
SignatureType signatureTypeOf(std::string_view firstLine) {
  if (firstLine == "-----BEGIN PGP SIGNATURE-----" || firstLine == "-----BEGIN PGP MESSAGE-----") return PGP;
  if (firstLine == "-----BEGIN SIGNED MESSAGE-----") return X509;
  if (firstLine == "-----BEGIN SSH SIGNATURE-----") return SSH;
  return NONE;
}

namespace {

// Git prints the address in angle brackets, so "<mail>" becomes "mail". Only brackets at the two
// ends are removed.
std::string trimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

void fillAuthor(CommitAuthor& a, const std::string& name, const std::string& email, const std::string& date,
                const std::string& zone) {
  a.set_name(name);
  a.set_email(trimAngles(email));
  a.mutable_date()->set_seconds(git::ParseDateSeconds(date));
  a.mutable_date()->set_nanos(0);
  a.set_timezone(zone);
}

// The headers and the message of a raw commit: the message follows the
// first empty line.
std::pair<std::string_view, std::string_view> splitRaw(std::string_view raw) {
  // A leading newline means that there are no headers at all.
  if (raw.starts_with('\n')) return {std::string_view(), raw.substr(1)};
  const size_t blank = raw.find("\n\n");
  if (blank == std::string_view::npos) return {raw, std::string_view()};
  // The headers keep their last newline while the empty line is dropped: "tree x\n\nmsg" splits
  // into "tree x\n" and "msg".
  return {raw.substr(0, blank + 1), raw.substr(blank + 2)};
}

// The kind of the first signature header of headers.
SignatureType headerSignatureType(std::string_view headers) {
  while (!headers.empty()) {
    const size_t nl = headers.find('\n');
    const std::string_view line = headers.substr(0, nl);
    // The last line may have no newline; npos + 1 would wrap to 0, remove nothing and loop
    // forever.
    headers.remove_prefix(nl == std::string_view::npos ? headers.size() : nl + 1);
    // The space in each key keeps "gpgsig " from matching the sha256 header. Continuation lines
    // start with a space and match neither.
    for (std::string_view key : {"gpgsig ", "gpgsig-sha256 "}) {
      if (line.starts_with(key)) return signatureTypeOf(line.substr(key.size()));
    }
  }
  return NONE;
}

}  // namespace

Result<Branch> buildBranch(const std::vector<std::string>& fields) {
  // The fixed indexes below rely on this check.
  if (fields.size() != fullCommitFields.size()) {
    return std::unexpected(
        Errorf("invalid field count: expected %d, got %d", fullCommitFields.size(), fields.size()));
  }
  Branch branch;
  branch.set_name(fields[0]);
  GitCommit& commit = *branch.mutable_target_commit();
  commit.set_id(fields[1]);
  commit.set_subject(fields[3]);
  commit.set_tree_id(fields[12]);
  fillAuthor(*commit.mutable_author(), fields[2], fields[4], fields[5], fields[6]);
  fillAuthor(*commit.mutable_committer(), fields[7], fields[9], fields[10], fields[11]);
  const auto [headers, body] = splitRaw(fields[kRawField]);
  // The text is cut at the limit, but body_size gives the full length, so a client can notice the
  // cut.
  commit.set_body(std::string(body.substr(0, helper::MaxCommitOrTagMessageSize)));
  commit.set_body_size(static_cast<int64_t>(body.size()));
  commit.set_signature_type(headerSignatureType(headers));
  // A root commit has an empty parent field and gets no parent IDs.
  for (std::string_view parent : utf8::Fields(fields[13])) commit.add_parent_ids(std::string(parent));
  return branch;
}

Result<std::vector<std::string>> parseRef(std::string_view record, size_t count) {
  std::vector<std::string> fields;
  for (size_t pos = 0;;) {
    const size_t nul = record.find('\0', pos);
    // Empty fields are kept, as git prints nothing for a value that does not apply: "name\0id\0"
    // has three fields, the last one empty.
    fields.emplace_back(record.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  if (fields.size() != count) return std::unexpected(Errorf("error parsing ref %q", record));
  return fields;
}

Result<Branch> buildBranchWithCatfile(const Context& ctx, catfile::ObjectContentReader& reader,
                                      const std::vector<std::string>& fields) {
  // Needs just the name and the object ID, so the two fields of localBranchFormatFields are
  // enough; the caller must supply at least these.
  Result<catfile::Commit> commit = catfile::GetCommit(ctx, reader, git::Revision(fields[1]));
  if (!commit) return std::unexpected(commit.error());
  Branch branch;
  branch.set_name(fields[0]);
  *branch.mutable_target_commit() = std::move(commit->GitCommit);
  return branch;
}

// --- The iterator ---------------------------------------------------------------

namespace {

// Call Next until it returns false, ask Err whether that was a failure, then call Close to collect
// the child.
class commitIterator final : public Iterator {
 public:
  commitIterator(std::shared_ptr<command::Command> cmd, std::unique_ptr<tailBuffer> stderrTail,
                 const findRefsOpts& opts)
      : cmd_(std::move(cmd)), stderr_(std::move(stderrTail)), pager_(opts.pagination), reader_(*cmd_) {}

  bool Next() override {
    if (err_ || pager_.Full()) return false;
    for (;;) {
      if (Error err = reader_.Next(fields_)) {
        if (!Is(err, ErrEOF)) err_ = err;
        return false;
      }
      // A skipped record still has to be read completely, since only parsing it shows where the
      // next one begins.
      if (!pager_.Take(fields_[0])) continue;
      Result<Branch> branch = buildBranch(fields_);
      if (!branch) {
        err_ = branch.error();
        return false;
      }
      current_ = std::move(*branch);
      return true;
    }
  }

  Error Close() override {
    // A page token that was not found takes precedence over the child's result, but the child is
    // waited for either way.
    if (Error err = pager_.Finish()) {
      (void)cmd_->Wait();
      return Errorf("sending lines: %w", err);
    }
    return waitForEachRef(*cmd_, *stderr_);
  }

  Error Err() const override { return err_; }
  // The reference points to storage that the next successful Next overwrites.
  const Branch& Ref() const override { return current_; }

 private:
  // Members are initialized in the order of declaration, and reader_ is built from *cmd_, so cmd_
  // must stay before it.
  std::shared_ptr<command::Command> cmd_;
  std::unique_ptr<tailBuffer> stderr_;
  pager pager_;
  commitRecordReader reader_;
  std::vector<std::string> fields_;
  Branch current_;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<Iterator>> NewBranchIterator(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                    const findRefsOpts& opts,
                                                    const std::vector<std::string>& patterns) {
  std::string format = "--format=";
  // The last field gets a %00 too, which is the null byte that commitRecordReader expects after
  // the object. The format is fixed by that reader, so opts.cmdArgs plays no part here.
  for (const std::string& field : fullCommitFields) format += field + "%00";
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{format}};
  if (!opts.sortBy.empty()) flags.emplace_back(gitcmd::Flag{"--sort=" + opts.sortBy});
  flags = withExcludes(std::move(flags), opts.excludePatterns);

  // Held on the heap so that its address stays the same when ownership moves to the iterator; the
  // command keeps a reference to it.
  auto stderrTail = std::make_unique<tailBuffer>();
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "for-each-ref", .Flags = std::move(flags), .Args = patterns},
                {gitcmd::WithSetupStdout(), gitcmd::WithStderr(*stderrTail)});
  if (!cmd) return std::unexpected(Errorf("spawning for-each-ref: %w", cmd.error()));
  return std::make_unique<commitIterator>(std::move(*cmd), std::move(stderrTail), opts);
}

Error findRefsWithIterator(const Context& ctx, chunk::Chunker& chunker, gitcmd::RepositoryExecutor& repo,
                           const std::vector<std::string>& patterns, const findRefsOpts& opts) {
  Result<std::unique_ptr<Iterator>> it = NewBranchIterator(ctx, repo, opts, patterns);
  if (!it) return it.error();
  Error loopErr;
  while ((*it)->Next()) {
    if (Error err = chunker.Send((*it)->Ref())) {
      loopErr = Errorf("sending refs: %w", err);
      break;
    }
  }
  if (!loopErr) {
    // Next returns false both at the end and on failure, so Err has to be asked before the rest is
    // flushed.
    if (Error err = (*it)->Err()) {
      loopErr = Errorf("iterating refs: %w", err);
    } else if (Error ferr = chunker.Flush()) {
      loopErr = Errorf("flushing refs: %w", ferr);
    }
  }
  // Reached on every path once the iterator exists, so the child is always waited for, and an
  // error from Close is added to the one from the loop.
  return Join(loopErr, (*it)->Close());
}

// --- ListRefs' cursor -------------------------------------------------------------

namespace {
constexpr char kRefNameKey[] = "ref_name";
constexpr char kRefNameBase64Key[] = "ref_name_base64";

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal would otherwise read past a shorter b. The casts
  // are needed because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string encodeListRefsPageToken(std::string_view refName) {
  Value::Record record = {{kRefNameKey, Value(refName)}};
  // JSON text must be UTF-8, so a name with other bytes is also stored in base64, which keeps it
  // exact. For refs/heads/a the text is {"ref_name":"refs/heads/a"}, itself encoded in base64.
  if (!utf8::Valid(refName)) record.emplace_back(kRefNameBase64Key, Value(base64::Encode(refName)));
  return base64::Encode(json::Marshal(Value(std::move(record))));
}

std::string decodeListRefsPageToken(const std::string& token) {
  Result<std::string> text = base64::Decode(token);
  // A token that cannot be decoded is returned unchanged, here and below. A plain reference name
  // therefore works as a token, and nonsense ends as the pager's invalid token error.
  if (!text) return token;
  // With exceptions off, a parse failure yields a discarded value, which the object check then
  // catches.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return token;
  std::string name;
  std::string encoded;
  for (const auto& [key, value] : doc.items()) {
    const bool plain = equalFold(key, kRefNameKey);
    const bool wrapped = equalFold(key, kRefNameBase64Key);
    if (!plain && !wrapped) continue;
    if (!value.is_string()) return token;
    (plain ? name : encoded) = value.get<std::string>();
  }
  // The base64 entry wins because it holds the exact bytes; if it is broken or empty, the plain
  // name is used.
  if (!encoded.empty()) {
    if (Result<std::string> raw = base64::Decode(encoded); raw && !raw->empty()) return *raw;
  }
  return name.empty() ? token : name;
}

}  // namespace ostrel::ref
