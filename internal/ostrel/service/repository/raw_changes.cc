// GetRawChanges: the paths that differ between two revisions, from Git's
// raw NUL-separated diff, each with the blob the path holds afterwards (or
// held before, for a deletion) and its size.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/base/defer.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/rawdiff/rawdiff.h"
#include "internal/git/reference.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Gathers changes into one response for the chunker, which decides when the response is sent and
// when it is cleared for reuse. It keeps only a reference to the stream, so the stream must
// outlive it.
class rawChangesSender final : public chunk::Sender {
 public:
  explicit rawChangesSender(rpc::ServerWriter<GetRawChangesResponse>& stream) : stream_(stream) {}
  void Reset() override { response_.Clear(); }
  // The cast is unchecked and relies on getRawChanges passing nothing but RawChange messages to
  // the chunker.
  void Append(const google::protobuf::Message& item) override {
    *response_.add_raw_changes() = static_cast<const GetRawChangesResponse::RawChange&>(item);
  }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<GetRawChangesResponse>& stream_;
  GetRawChangesResponse response_;
};

// Git writes modes in octal; the value must fit a signed 32-bit number.
Result<int32_t> parseMode(const std::string& text) {
  // Checking the digits first rejects signs and blanks, which strtoull would accept, and makes an
  // end pointer unnecessary. "100644" becomes 33188.
  if (text.empty() || text.find_first_not_of("01234567") != std::string::npos) {
    return std::unexpected(Errorf("parsing mode %q: invalid syntax", text));
  }
  // strtoull sets errno only on failure, so a value left by an earlier call would otherwise look
  // like an overflow.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 8);
  if (errno == ERANGE || value > static_cast<unsigned long long>(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(Errorf("parsing mode %q: value out of range", text));
  }
  return static_cast<int32_t>(value);
}

// Works for an ID of any length, so neither the hash in use nor an abbreviated ID matters. An
// empty string does not count as zero.
bool allZeros(const std::string& id) { return !id.empty() && id.find_first_not_of('0') == std::string::npos; }

// Only the first letter decides, because Git adds a similarity score to renames and copies, as in
// "R100". Those two have a destination path; every other status has its single path in SrcPath,
// even an addition. The cases that break share the end of the function, which reports that path as
// both old and new.
Error setOperationAndPaths(const rawdiff::Diff& d, GetRawChangesResponse::RawChange& change) {
  if (d.Status.empty()) return NewError("empty diff status");
  using RC = GetRawChangesResponse::RawChange;
  switch (d.Status[0]) {
    case 'A':
      change.set_operation(RC::ADDED);
      change.set_new_path_bytes(d.SrcPath);
      return Error();
    case 'C':
      change.set_operation(RC::COPIED);
      change.set_old_path_bytes(d.SrcPath);
      change.set_new_path_bytes(d.DstPath);
      return Error();
    case 'D':
      change.set_operation(RC::DELETED);
      change.set_old_path_bytes(d.SrcPath);
      return Error();
    case 'M': change.set_operation(RC::MODIFIED); break;
    case 'R':
      change.set_operation(RC::RENAMED);
      change.set_old_path_bytes(d.SrcPath);
      change.set_new_path_bytes(d.DstPath);
      return Error();
    case 'T': change.set_operation(RC::TYPE_CHANGED); break;
    default: change.set_operation(RC::UNKNOWN); break;
  }
  change.set_old_path_bytes(d.SrcPath);
  change.set_new_path_bytes(d.SrcPath);
  return Error();
}

Result<GetRawChangesResponse::RawChange> changeFromDiff(const Context& ctx, catfile::ObjectInfoReader& reader,
                                                        const rawdiff::Diff& d) {
  GetRawChangesResponse::RawChange change;
  Result<int32_t> newMode = parseMode(d.DstMode);
  if (!newMode) return std::unexpected(newMode.error());
  change.set_new_mode(*newMode);
  Result<int32_t> oldMode = parseMode(d.SrcMode);
  if (!oldMode) return std::unexpected(oldMode.error());
  change.set_old_mode(*oldMode);
  if (Error err = setOperationAndPaths(d, change)) return std::unexpected(err);

  std::string blob = d.DstSHA;
  std::string mode = d.DstMode;
  // After a deletion the new ID is all zeros, so the old side is described. The mode has to change
  // along with the ID, or a deleted submodule would be looked up as a blob.
  if (allZeros(blob)) {
    blob = d.SrcSHA;
    mode = d.SrcMode;
  }
  if (mode == "160000") return change;  // a submodule: no blob of ours
  Result<catfile::ObjectInfo> info = reader.Info(ctx, git::Revision(blob));
  if (!info) return std::unexpected(Errorf("find %q: %w", blob, info.error()));
  // The ID is taken from the lookup, because the diff line may hold an abbreviated one.
  change.set_blob_id(info->Oid.String());
  change.set_size(info->Size);
  return change;
}

Error getRawChanges(const Context& ctx, rpc::ServerWriter<GetRawChangesResponse>& stream, localrepo::Repo& repo,
                    catfile::ObjectInfoReader& reader, std::string from, const git::ObjectHash& hash,
                    const std::string& to) {
  // Comparing to nothing sends no messages; the files are not listed as deleted.
  if (to == hash.ZeroOID.String()) return Error();
  // The zero ID names no object that Git could compare, so the empty tree takes its place and
  // every file appears as added.
  if (from == hash.ZeroOID.String()) from = hash.EmptyTreeOID.String();

  // With -z, paths arrive unquoted and end in a NUL, so names with newlines or bytes outside UTF-8
  // survive.
  auto diff = repo.Exec(ctx,
                        gitcmd::Command{.Name = "diff",
                                        .Flags = {gitcmd::Flag{"--raw"}, gitcmd::Flag{"-z"}},
                                        .Args = {from, to}},
                        {gitcmd::WithSetupStdout()});
  if (!diff) return Errorf("start git diff: %w", diff.error());

  rawChangesSender sender(stream);
  chunk::Chunker chunker = chunk::New(sender);
  rawdiff::Parser parser(**diff);
  for (;;) {
    Result<rawdiff::Diff> d = parser.NextDiff();
    if (!d) {
      if (Is(d.error(), ErrEOF)) {
        // The exit status is known only after the output ends. It is checked before the flush, so
        // the last batch is not sent if Git failed, although earlier batches may already be out.
        if (Error err = (*diff)->Wait()) return Errorf("wait git diff: %w", err);
        if (Error err = chunker.Flush()) return Errorf("send response: %w", err);
        return Error();
      }
      return Errorf("read diff: %w", d.error());
    }
    Result<GetRawChangesResponse::RawChange> change = changeFromDiff(ctx, reader, *d);
    if (!change) return Errorf("build change from diff line: %w", change.error());
    if (Error err = chunker.Send(*change)) return Errorf("send response: %w", err);
  }
}

}  // namespace

Error server::GetRawChanges(const GetRawChangesRequest& request, rpc::ServerWriter<GetRawChangesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  auto reader = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!reader) return structerr::NewInternal("%w", reader.error());
  DeferStack release;
  // The second value gives the reader back to the cache. It runs when this method returns, on
  // every path, and so after getRawChanges has finished with the reader.
  release.Push(reader->second);

  // Either revision may be anything cat-file resolves; the zero ID stands
  // for "nothing".
  const std::string zero = hash->ZeroOID.String();
  // "from" is checked first, so it is the one named when both are wrong.
  const struct {
    const std::string& revision;
    const char* name;
  } revisions[] = {{request.from_revision(), "from"}, {request.to_revision(), "to"}};
  for (const auto& r : revisions) {
    if (r.revision == zero) continue;
    // Without this check an unknown revision would only fail inside the diff and be reported as
    // Internal, not as the caller's mistake.
    if (Result<catfile::ObjectInfo> info = reader->first->Info(ctx, git::Revision(r.revision)); !info) {
      return structerr::NewInvalidArgument("%w", Errorf("invalid '%s' revision: %q", r.name, r.revision));
    }
  }

  if (Error err = getRawChanges(ctx, stream, *repo, *reader->first, request.from_revision(), *hash,
                                request.to_revision())) {
    return structerr::NewInternal("%w", err);
  }
  return Error();
}

}  // namespace ostrel::service::repository
