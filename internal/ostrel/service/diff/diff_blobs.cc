// DiffBlobs: the textual diff of each of a list of blob pairs, named either
// as pairs of blob IDs or path-scoped revisions, or as raw change records
// such as FindChangedPaths returns.
#include <map>

#include "internal/base/bufio.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/utf8.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/git_version.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/repo_commands.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/reference.h"
#include "internal/ostrel/diff/patch_parser.h"
#include "internal/ostrel/diff/raw.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

namespace {

// One requested pair. The revisions keep the text the client sent and are what Git is given to
// diff; the OIDs are what that text resolved to and are what the response reports. Either side may
// hold the zero ID, meaning that the blob is absent on that side.
struct blobInfoPair {
  std::string leftOID;
  std::string rightOID;
  std::string leftRevision;
  std::string rightRevision;
};

// The ID Git gives to a blob of zero bytes, which depends on the repository's hash function. Git
// cannot diff against the zero ID, so callers put this blob on the side that is absent. A hash
// format other than the two listed is an error, not a fallback.
Result<std::string> emptyBlobID(const git::ObjectHash& hash) {
  if (hash.Format == "sha1") return std::string("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  if (hash.Format == "sha256") return std::string("473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813");
  return std::unexpected(Errorf("unknown object format: %q", hash.Format));
}

// A full object ID of hash, in lower-case hexadecimal.
Error validateObjectID(const git::ObjectHash& hash, const std::string& id) {
  // The length must match the repository's own format, so a 64-digit SHA-256 ID is refused in a
  // SHA-1 repository, where 40 digits are wanted. Abbreviated IDs fail here as well. The message
  // shortens the input because at this point it can have any length.
  const size_t want = hash.EncodedLen();
  if (id.size() != want) {
    return Errorf("invalid object ID: %q, expected length %v, got %v", utf8::Abbreviate(id), want, id.size());
  }
  for (char c : id) {
    // Upper-case digits are refused too. These strings are later compared byte by byte with IDs
    // that Git and the hash object produce, so a second spelling of the same ID would go unnoticed
    // there.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Errorf("invalid object ID: %q, invalid character %q", id, std::string(1, c));
    }
  }
  return Error();
}

// Resolves one side of a blob pair to the ID of its blob. A revision is accepted in two forms: a
// full object ID, or text with a colon such as "main:README". A bare "main" has no colon, is
// therefore checked as an object ID and fails on its length.
Result<std::string> blobInfo(const Context& ctx, catfile::ObjectInfoReader& reader, const git::ObjectHash& hash,
                             const std::string& revision) {
  if (revision.find(':') == std::string::npos) {
    if (Error err = validateObjectID(hash, revision)) return std::unexpected(Errorf("validating blob ID: %w", err));
  } else if (Error err = git::ValidateRevision(revision, {git::AllowPathScopedRevision()})) {
    return std::unexpected(Errorf("validating path-scoped revision: %w", err));
  }
  Result<catfile::ObjectInfo> info = reader.Info(ctx, git::Revision(revision));
  if (!info) return std::unexpected(Errorf("getting revision info: %w", info.error()));
  // A full ID or a path can just as well name a tree or a commit, so the type is checked once the
  // object has been found.
  if (!info->IsBlob()) return std::unexpected(NewError("revision is not blob"));
  return info->Oid.String();
}

// Diffs one resolved pair with a single git diff and returns the one diff it yields. The repo must
// be able to read the empty blob, which diffBlobs writes into its quarantine beforehand. The
// caller must also have refused pairs whose two OIDs are equal.
Result<::ostrel::diff::Diff> diffBlob(const Context& ctx, localrepo::Repo& repo, const git::ObjectHash& hash,
                                      const blobInfoPair& pair, const ::ostrel::diff::Limits& limits,
                                      const std::vector<gitcmd::Option>& opts) {
  Result<std::string> empty = emptyBlobID(hash);
  if (!empty) return std::unexpected(empty.error());
  const std::string zero = hash.ZeroOID.String();
  const std::string left = pair.leftRevision == zero ? *empty : pair.leftRevision;
  const std::string right = pair.rightRevision == zero ? *empty : pair.rightRevision;
  // As the OIDs of a pair differ, this catches an absent side set against a blob that is itself
  // empty. Git would compare the empty blob with itself and print nothing, and the parser below
  // would then report an unexpected end. A diff with an empty patch is returned instead, keeping
  // the zero ID on the absent side.
  if (left == pair.rightOID || right == pair.leftOID) {
    ::ostrel::diff::Diff diff;
    diff.FromID = pair.leftOID;
    diff.ToID = pair.rightOID;
    return diff;
  }

  // The raw line gives the parser the object IDs and modes ahead of the patch. The abbreviation
  // length is set to the full ID length, 40 for SHA-1, so that the IDs printed are complete.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--patch-with-raw"},
                                       gitcmd::Flag{Sprintf("--abbrev=%d", hash.EncodedLen())}};
  for (const gitcmd::Option& opt : opts) flags.push_back(opt);
  auto started = repo.Exec(ctx, gitcmd::Command{.Name = "diff", .Flags = std::move(flags), .Args = {left, right}},
                           {gitcmd::WithSetupStdout()});
  if (!started) return std::unexpected(Errorf("spawning git-diff: %w", started.error()));
  command::Command& process = **started;

  auto parser = ::ostrel::diff::NewDiffParser(hash, process, limits);
  // Two blobs make one file pair, so the first call has to produce a diff. If it doesn't, the
  // process is still waited for before the error goes out, and the parser's own error is preferred
  // over the generic one.
  if (!parser.Parse()) {
    (void)process.Wait();
    if (parser.Err()) return std::unexpected(parser.Err());
    return std::unexpected(NewError("diff parser finished unexpectedly"));
  }
  ::ostrel::diff::Diff diff = parser.Diff();
  // Reads whatever output is left, so that Git isn't stuck writing to a full pipe while the Wait
  // below expects it to exit.
  while (parser.Parse()) {
  }
  if (Error err = process.Wait()) return std::unexpected(Errorf("waiting for git-diff: %w", err));
  // Git saw the empty blob in place of an absent side and reported that blob's ID. The zero ID is
  // put back so that the client sees an addition or a deletion.
  if (pair.leftOID == zero) diff.FromID = zero;
  if (pair.rightOID == zero) diff.ToID = zero;
  return diff;
}

// Git's quoting of a path in patch headers (core.quotePath on).
std::string quotePath(const std::string& prefix, const std::string& path) {
  // The prefix is joined on before quoting because Git puts it inside the quotes: the file "é"
  // with prefix "b/" becomes "b/\303\251" in double quotes, not b/ followed by a quoted name.
  std::string body = prefix + path;
  bool quote = false;
  for (unsigned char c : body) {
    // One such byte is enough to have the whole name quoted, while a name without any is returned
    // bare. Spaces don't count. The loop variable is unsigned because bytes from 0x80 up would be
    // negative in a signed char and would miss the last test.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) quote = true;
  }
  if (!quote) return body;
  std::string out = "\"";
  for (unsigned char c : body) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Bytes without a letter escape become three octal digits, padded with zeros: 0x01 gives
          // \001 and 0x7f gives \177. Multi-byte UTF-8 characters are escaped one byte at a time.
          out += Sprintf("\\%03o", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Whether this Git build has `git diff-pairs`.
bool hasDiffPairs(const gitcmd::Version& version) { return version >= gitcmd::Version{2, 50, 0}; }

// The file mode, in octal, with which Git records a submodule. The object ID beside it names a
// commit, not a blob, so code that reads or diffs blobs has to treat such a side separately.
constexpr int32_t gitlinkMode = 0160000;

// What `git diff-pairs` prints for the half of a record that one `git diff`
// of left and right (blob IDs, the empty blob for a missing side) printed:
// the same hunks; only the line of a binary change names the paths, which
// the blob diff names after the IDs.
std::string asPairOutput(std::string out, const std::string& left, const std::string& right,
                         const ::ostrel::diff::Raw& half, const std::string& zero) {
  // The exact line Git prints when it diffs these two IDs as binary. Text diffs don't have it, and
  // their output is returned as it came.
  const std::string blobLine = "Binary files a/" + left + " and b/" + right + " differ\n";
  const size_t at = out.find(blobLine);
  if (at == std::string::npos) return out;
  // DstPath is filled in only when the record carries two paths, as for a rename or copy.
  // Otherwise the single path in SrcPath names both sides.
  const std::string dst = half.DstPath.empty() ? half.SrcPath : half.DstPath;
  // An absent side is shown as /dev/null without prefix or quotes. An added "logo.png" thus reads
  // "Binary files /dev/null and b/logo.png differ".
  const std::string from = half.SrcOID == zero ? "/dev/null" : quotePath("a/", half.SrcPath);
  const std::string to = half.DstOID == zero ? "/dev/null" : quotePath("b/", dst);
  return out.replace(at, blobLine.size(), "Binary files " + from + " and " + to + " differ\n");
}

// The raw-info form on a Git without `git diff-pairs`: one `git diff` of
// the two blobs per record (per half of a type change), in a quarantine
// that holds the empty blob for the missing side of an addition or
// deletion, each output read by the same patch parser. A submodule's side
// is diffed as the one line Git shows for it, written as a blob there.
Error diffPairsOneByOne(const Context& ctx, const DiffBlobsRequest& request, const log::Logger& logger,
                        const storages::Locator& locator, const localrepo::Factory& factory,
                        const std::vector<gitcmd::Option>& opts, const std::vector<::ostrel::diff::Raw>& records,
                        const git::ObjectHash& hash,
                        const std::function<Error(const ::ostrel::diff::Diff&)>& send) {
  // The blobs written below go to the quarantine directory and not to the repository's own object
  // store. The cleanup is queued at once, so that each return from here on removes the directory.
  auto created = quarantine::New(ctx, request.repository(), logger, locator);
  if (!created) return structerr::NewInternal("creating quarantine directory: %w", created.error());
  auto& [dir, cleanup] = *created;
  DeferStack removeQuarantine;
  removeQuarantine.Push(cleanup);
  std::shared_ptr<localrepo::Repo> repo = factory.Build(dir.QuarantinedRepo());
  StringReader nothing("");
  // git diff reads both objects it is given, so the empty blob has to exist before it can stand
  // for an absent side.
  if (auto written = gitcmd::WriteBlob(ctx, *repo, nothing); !written) {
    return structerr::NewInternal("writing empty blob: %w", written.error());
  }
  Result<std::string> empty = emptyBlobID(hash);
  if (!empty) return empty.error();
  const std::string zero = hash.ZeroOID.String();

  // Records in the order in which they are diffed and sent. A type change, say from a file with
  // mode 100644 to a symlink with mode 120000, is shown by Git as a deletion followed by an
  // addition, so it takes two places here and leads to two diffs. Other records are taken over
  // unchanged.
  std::vector<::ostrel::diff::Raw> halves;
  for (const ::ostrel::diff::Raw& record : records) {
    if (record.Status != 'T') {
      halves.push_back(record);
      continue;
    }
    ::ostrel::diff::Raw removal = record;
    removal.DstOID = zero;
    removal.DstMode = 0;
    ::ostrel::diff::Raw addition = record;
    addition.SrcOID = zero;
    addition.SrcMode = 0;
    halves.push_back(std::move(removal));
    halves.push_back(std::move(addition));
  }

  // Turns one side of a record into a blob ID that git diff can read. The zero ID is tested first,
  // because the absent side of a submodule record must become the empty blob and not a "Subproject
  // commit" line of zeros.
  auto side = [&](const std::string& oid, int32_t mode) -> Result<std::string> {
    if (oid == zero) return *empty;
    if (mode != gitlinkMode) return oid;
    StringReader line("Subproject commit " + oid + "\n");
    Result<git::ObjectID> written = gitcmd::WriteBlob(ctx, *repo, line);
    if (!written) return std::unexpected(Errorf("writing submodule line: %w", written.error()));
    return written->String();
  };

  for (const ::ostrel::diff::Raw& half : halves) {
    Result<std::string> left = side(half.SrcOID, half.SrcMode);
    if (!left) return left.error();
    Result<std::string> right = side(half.DstOID, half.DstMode);
    if (!right) return right.error();
    std::string out;
    // Equal sides occur when just the mode changed, or when an empty file was added or removed.
    // Git would print nothing for them, so no process is started and the parser gets empty text.
    // The record still results in a message to the client.
    if (*left != *right) {
      std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--patch"},
                                           gitcmd::Flag{Sprintf("--abbrev=%d", hash.EncodedLen())}};
      for (const gitcmd::Option& opt : opts) flags.push_back(opt);
      // The output is collected in full rather than streamed, because asPairOutput may have to
      // replace a line in it before it is parsed.
      StringWriter stdoutWriter;
      auto started = repo->Exec(ctx, gitcmd::Command{.Name = "diff", .Flags = std::move(flags), .Args = {*left, *right}},
                                {gitcmd::WithStdout(stdoutWriter)});
      if (!started) return Errorf("spawning git-diff: %w", started.error());
      if (Error err = (*started)->Wait()) return Errorf("waiting for git-diff: %w", err);
      out = asPairOutput(stdoutWriter.str(), *left, *right, half, zero);
    }

    ::ostrel::diff::Raw matched = half;
    // The parser takes the patch together with the record it belongs to. The patch came from a
    // diff of two blob IDs and names those, not the paths, so the record is rewritten as a plain
    // modification of a file called by the left ID.
    matched.Status = 'M';
    matched.SrcPath = *left;
    matched.DstPath.clear();
    StringReader source(std::move(out));
    auto parser = ::ostrel::diff::NewPatchParser(source, {std::move(matched)}, request.patch_bytes_limit(), hash);
    // One record was handed in, so one call is enough, and a call without a result is an error.
    if (!parser.Parse()) {
      if (parser.Err()) return Errorf("parsing diff: %w", parser.Err());
      return Errorf("parsing diff: %w", NewError("diff parser finished unexpectedly"));
    }
    ::ostrel::diff::Diff diff = parser.Diff();
    // Undoes the substitutions made for Git and the parser: the empty blob turns back into the
    // zero ID, the submodule line into the commit's ID, and the blob names into the real paths.
    diff.FromID = half.SrcOID;
    diff.ToID = half.DstOID;
    diff.FromPath = half.SrcPath;
    diff.ToPath = half.DstPath;
    if (Error err = send(diff)) return err;
  }
  return Error();
}

}  // namespace

// Checks the request, turns its options into Git flags and hands over to diffBlobs or diffPairs,
// depending on which of the two input forms is used. Checks that need the repository's object
// format or its objects are left to those methods.
Error server::DiffBlobs(const DiffBlobsRequest& request, rpc::ServerWriter<DiffBlobsResponse>& stream) {
  const Context& ctx = stream.context();
  // An unset repository field is passed on as a null pointer, which keeps it distinct from a
  // repository message that is present but empty.
  std::optional<storages::RepositoryMessage> named;
  if (request.has_repository()) named.emplace(request.repository());
  if (Error err = locator_->ValidateRepository(ctx, named ? &*named : nullptr)) return err;

  // Exactly one of the two lists must be filled. This check and the next make it enough for the
  // dispatch at the end to look at blob_pairs alone.
  if (request.blob_pairs().empty() && request.raw_info().empty()) {
    return structerr::NewInvalidArgument("request contains no file pairs to diff");
  }
  if (!request.blob_pairs().empty() && !request.raw_info().empty()) {
    return structerr::NewInvalidArgument("blob pairs and raw info both used in request");
  }
  for (const ChangedPaths& entry : request.raw_info()) {
    if (entry.old_blob_id().empty() || entry.new_blob_id().empty()) {
      return structerr::NewInvalidArgument("raw info entry missing blob IDs");
    }
    if (entry.path().empty()) return structerr::NewInvalidArgument("raw info entry missing path");
    // A rename or copy record has two paths. With the old one missing, the fields that follow
    // would be read in the wrong places.
    if ((entry.status() == ChangedPaths::COPIED || entry.status() == ChangedPaths::RENAMED) &&
        entry.old_path().empty()) {
      return structerr::NewInvalidArgument("rename/copy raw info entry missing old path");
    }
    // The entries become NUL-separated records on Git's input: a status
    // without a letter or a NUL inside a path would change what Git reads.
    if (!statusLookup.contains(entry.status())) return structerr::NewInvalidArgument("raw info entry invalid status");
    if (entry.path().find('\0') != std::string::npos || entry.old_path().find('\0') != std::string::npos) {
      return structerr::NewInvalidArgument("raw info entry path contains NUL byte");
    }
  }
  if (request.whitespace_changes() != DiffBlobsRequest::WHITESPACE_CHANGES_UNSPECIFIED &&
      !request.blob_pairs().empty()) {
    return structerr::NewInvalidArgument("whitespace changes cannot be ignored when blob pairs are provided");
  }

  // These flags are added to each Git command that serves the request, whichever path it takes.
  // Whitespace flags can only come from raw info requests, since the check above refuses them for
  // blob pairs, whereas word diff works with both forms.
  std::vector<gitcmd::Option> opts;
  if (request.whitespace_changes() == DiffBlobsRequest::WHITESPACE_CHANGES_IGNORE) {
    opts.push_back(gitcmd::Flag{"--ignore-space-change"});
  } else if (request.whitespace_changes() == DiffBlobsRequest::WHITESPACE_CHANGES_IGNORE_ALL) {
    opts.push_back(gitcmd::Flag{"--ignore-all-space"});
  }
  if (request.diff_mode() == DiffBlobsRequest::DIFF_MODE_WORD) opts.push_back(gitcmd::Flag{"--word-diff=porcelain"});

  if (!request.blob_pairs().empty()) return diffBlobs(ctx, request, stream, opts);
  return diffPairs(ctx, request, stream, opts);
}

// Serves blob pairs in two passes: first the revisions of all pairs are resolved, then the pairs
// are diffed and sent one after another. A bad revision in the last pair therefore fails the call
// before the client has received any diff.
Error server::diffBlobs(const Context& ctx, const DiffBlobsRequest& request,
                        rpc::ServerWriter<DiffBlobsResponse>& stream, const std::vector<gitcmd::Option>& opts) const {
  auto created = quarantine::New(ctx, request.repository(), logger_, *locator_);
  if (!created) return structerr::NewInternal("creating quarantine directory: %w", created.error());
  auto& [dir, cleanup] = *created;
  DeferStack removeQuarantine;
  removeQuarantine.Push(cleanup);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(dir.QuarantinedRepo());

  // Written for each request, even one without an absent side, so that diffBlob can use the empty
  // blob without checking for it.
  StringReader nothing("");
  if (auto written = gitcmd::WriteBlob(ctx, *repo, nothing); !written) {
    return structerr::NewInternal("writing empty blob: %w", written.error());
  }
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return structerr::NewInternal("detecting object format: %w", hash.error());
  const std::string zero = hash->ZeroOID.String();

  std::vector<blobInfoPair> pairs;
  {
    // The inner block gives the object reader back as soon as the lookups are done, so it isn't
    // held while the diffs run.
    auto lent = catfileCache_->ObjectInfoReader(ctx, *repo);
    if (!lent) return Errorf("retrieving object reader: %w", lent.error());
    DeferStack release;
    release.Push(lent->second);
    catfile::ObjectInfoReader& reader = *lent->first;
    for (const DiffBlobsRequest::BlobPair& requested : request.blob_pairs()) {
      // Both OIDs start as zero and are replaced only for a side that names something. The zero ID
      // must not be looked up, as no object has it.
      blobInfoPair& pair = pairs.emplace_back(blobInfoPair{zero, zero, requested.left_blob(), requested.right_blob()});
      if (pair.leftRevision != zero) {
        auto oid = blobInfo(ctx, reader, *hash, pair.leftRevision);
        if (!oid) {
          return structerr::NewInvalidArgument("getting left blob info: %w", oid.error())
              .WithMetadata("revision", Value(pair.leftRevision));
        }
        pair.leftOID = *oid;
      }
      if (pair.rightRevision != zero) {
        auto oid = blobInfo(ctx, reader, *hash, pair.rightRevision);
        if (!oid) {
          return structerr::NewInvalidArgument("getting right blob info: %w", oid.error())
              .WithMetadata("revision", Value(pair.rightRevision));
        }
        pair.rightOID = *oid;
      }
      // Compared after resolving, so two different spellings of one blob are caught, and so is a
      // pair that is zero on both sides. diffBlob depends on this, because Git prints nothing for
      // equal blobs.
      if (pair.leftOID == pair.rightOID) {
        return structerr::NewInvalidArgument("left and right blob revisions resolve to same OID")
            .WithMetadata("left_revision", Value(pair.leftRevision))
            .WithMetadata("right_revision", Value(pair.rightRevision));
      }
    }
  }

  ::ostrel::diff::Limits limits;
  // With zero or a negative value, the limits keep their defaults. When a limit is set, only the
  // patch limits are to be applied.
  if (request.patch_bytes_limit() > 0) {
    limits.EnforceLimits = true;
    limits.PatchLimitsOnly = true;
    limits.MaxPatchBytes = request.patch_bytes_limit();
  }

  for (const blobInfoPair& pair : pairs) {
    Result<::ostrel::diff::Diff> diff = diffBlob(ctx, *repo, *hash, pair, limits, opts);
    if (!diff) return structerr::NewInternal("generating diff: %w", diff.error());
    if (Error err = sendDiff(stream, *diff)) return structerr::NewInternal("sending diff: %w", err);
  }
  return Error();
}

// Serves raw info entries through one git diff-pairs process that reads all records from its
// standard input, or through one git diff per record where Git lacks that command. Both ways use
// the same patch parser and sendDiff.
Error server::diffPairs(const Context& ctx, const DiffBlobsRequest& request,
                        rpc::ServerWriter<DiffBlobsResponse>& stream, const std::vector<gitcmd::Option>& opts) const {
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return structerr::NewInternal("detecting object format: %w", hash.error());

  // Records and input are built from the same entries in the same order. The parser relies on the
  // records to tell which change each patch belongs to, so both must be extended together.
  std::vector<::ostrel::diff::Raw> records;
  std::string input;
  for (const ChangedPaths& entry : request.raw_info()) {
    if (Error err = validateObjectID(*hash, entry.old_blob_id())) {
      return structerr::NewInvalidArgument("raw info entry old blob ID: %w", err);
    }
    if (Error err = validateObjectID(*hash, entry.new_blob_id())) {
      return structerr::NewInvalidArgument("raw info entry new blob ID: %w", err);
    }
    ::ostrel::diff::Raw& raw = records.emplace_back();
    raw.SrcMode = entry.old_mode();
    raw.DstMode = entry.new_mode();
    raw.SrcOID = entry.old_blob_id();
    raw.DstOID = entry.new_blob_id();
    raw.Status = statusLookup.at(entry.status());
    raw.Score = 0;
    raw.SrcPath = entry.path();
    // A raw record puts the source path first. With an old path, "a.txt" renamed to "b.txt" gives
    // SrcPath a.txt and DstPath b.txt; without one, the path goes into SrcPath and DstPath stays
    // empty.
    if (!entry.old_path().empty()) {
      raw.SrcPath = entry.old_path();
      raw.DstPath = entry.path();
    }
    input += raw.ToBytes();
  }
  // Done before any Git diff is started, so that an entry naming a tree or commit is answered as
  // an invalid argument.
  if (Error err = checkRawInfoObjects(ctx, *repo, request, hash->ZeroOID.String())) return err;

  Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx, *repo);
  if (!version) return version.error();
  if (!hasDiffPairs(*version)) {
    return diffPairsOneByOne(ctx, request, logger_, *locator_, localRepoFactory_, opts, records, *hash,
                             [&](const ::ostrel::diff::Diff& diff) -> Error {
                               if (Error err = sendDiff(stream, diff)) {
                                 return structerr::NewInternal("sending diff: %w", err);
                               }
                               return Error();
                             });
  }

  // The records were built with NUL separators, and -z makes Git read them that way.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-z"}, gitcmd::Flag{Sprintf("--abbrev=%d", hash->EncodedLen())}};
  for (const gitcmd::Option& opt : opts) flags.push_back(opt);
  StringReader stdinReader(std::move(input));
  auto started = repo->Exec(ctx, gitcmd::Command{.Name = "diff-pairs", .Flags = std::move(flags)},
                            {gitcmd::WithStdin(stdinReader), gitcmd::WithSetupStdout()});
  if (!started) return Errorf("spawning git-diff-pairs: %w", started.error());
  command::Command& process = **started;

  BufferedReader reader(process, 4096);
  auto parser = ::ostrel::diff::NewPatchParser(reader, std::move(records), request.patch_bytes_limit(), *hash);
  // Diffs are sent as they are parsed, so a large request isn't held in memory as a whole. It also
  // means that the client may already have some diffs when a later step fails.
  while (parser.Parse()) {
    if (Error err = sendDiff(stream, parser.Diff())) {
      (void)process.Wait();
      return structerr::NewInternal("sending diff: %w", err);
    }
  }
  if (parser.Err()) {
    (void)process.Wait();
    return Errorf("parsing diff: %w", parser.Err());
  }
  // The exit status is read only after the output has been used up. A failure of Git after its
  // last complete patch shows up here and nowhere earlier.
  if (Error err = process.Wait()) return Errorf("waiting for git-diff-pairs: %w", err);
  return Error();
}

// Makes sure that the objects named by raw info entries are blobs, looking up both sides of each
// entry.
Error server::checkRawInfoObjects(const Context& ctx, localrepo::Repo& repo, const DiffBlobsRequest& request,
                                  const std::string& zero) const {
  auto lent = catfileCache_->ObjectInfoReader(ctx, repo);
  if (!lent) return structerr::NewInternal("retrieving object reader: %w", lent.error());
  DeferStack release;
  release.Push(lent->second);
  catfile::ObjectInfoReader& reader = *lent->first;
  for (const ChangedPaths& entry : request.raw_info()) {
    // The IDs are held by reference and the request outlives the loop, so nothing is copied. The
    // mode travels along because it alone tells whether an ID belongs to a submodule.
    const std::pair<const std::string&, int32_t> sides[] = {{entry.old_blob_id(), entry.old_mode()},
                                                              {entry.new_blob_id(), entry.new_mode()}};
    for (const auto& [oid, mode] : sides) {
      // A submodule's commit lives in another repository.
      if (oid == zero || mode == gitlinkMode) continue;
      Result<catfile::ObjectInfo> info = reader.Info(ctx, git::Revision(oid));
      if (!info) {
        // Git reports a missing object itself.
        if (As<catfile::NotFoundError>(info.error()) != nullptr) continue;
        return structerr::NewInternal("getting object info: %w", info.error());
      }
      if (!info->IsBlob()) {
        return structerr::NewInvalidArgument("raw info entry object %s is a %s, not a blob", oid, info->Type);
      }
    }
  }
  return Error();
}

// Sends one diff as one or more messages. A patch of two and a half thresholds takes three: two
// marked incomplete and a last one marked as the end. The client joins the pieces until it sees
// the end status.
Error server::sendDiff(rpc::ServerWriter<DiffBlobsResponse>& stream, const ::ostrel::diff::Diff& diff) const {
  DiffBlobsResponse response;
  response.set_left_blob_id(diff.FromID);
  response.set_right_blob_id(diff.ToID);
  response.set_binary(diff.Binary);
  response.set_over_patch_bytes_limit(diff.TooLarge);
  response.set_patch_size(diff.PatchSize);
  response.set_lines_added(diff.LinesAdded);
  response.set_lines_removed(diff.LinesRemoved);

  const size_t threshold = static_cast<size_t>(MsgSizeThreshold);
  // A view into the diff's patch. Cutting off the part already sent only moves its start, and the
  // diff must stay alive until the loop ends.
  std::string_view patch = diff.Patch;
  for (;;) {
    // With "less or equal", a patch of exactly the threshold goes out as one final message with no
    // empty one after it. An empty patch also gives one message, so the client still learns the
    // IDs and counts.
    const bool last = patch.size() <= threshold;
    response.set_patch(std::string(last ? patch : patch.substr(0, threshold)));
    response.set_status(last ? DiffBlobsResponse::STATUS_END_OF_PATCH : DiffBlobsResponse::STATUS_INCOMPLETE);
    if (Error err = stream.Send(response)) return Errorf("send: %w", err);
    if (last) return Error();
    patch.remove_prefix(threshold);
    // IDs, flags and line counts belong to the first message alone. Starting from a fresh response
    // leaves later ones with just the patch piece and status.
    response = DiffBlobsResponse();
  }
}

}  // namespace ostrel::service::diff
