// Object access: single objects through the cached `cat-file` readers, blobs
// written with hash-object, and object sets streamed through Git between
// the caller's reader and writer.
#include <algorithm>
#include <limits>

#include "internal/base/format.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/releaser.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/revision_lines.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrObjectNotFound = NewError("object not found");

std::string InvalidObjectError::Message() const { return Sprintf("invalid object %q", Revision); }

namespace {

// Reads at most limit bytes of object (all of it when limit is nullopt).
// Without a limit, or with one above the object's size, the object is read
// to its end, so its reader stays fit for the next borrower.
Result<std::string> readContent(catfile::Object& object, std::optional<int64_t> limit) {
  std::string data;
  const int64_t want = limit ? std::max<int64_t>(*limit, 0) : std::numeric_limits<int64_t>::max();
  char buf[32 * 1024];
  while (static_cast<int64_t>(data.size()) < want) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(sizeof(buf), want - static_cast<int64_t>(data.size())));
    Result<size_t> got = object.Read(std::span<char>(buf, n));
    if (!got) {
      if (Is(got.error(), ErrEOF)) break;
      return std::unexpected(got.error());
    }
    data.append(buf, *got);
  }
  return data;
}

}  // namespace

Result<catfile::ObjectInfo> Repo::ReadObjectInfo(const Context& ctx, const git::Revision& revision) {
  auto lent = catfileCache_->ObjectInfoReader(ctx, *this);
  if (!lent) return std::unexpected(Errorf("getting object info reader: %w", lent.error()));
  releaser release(std::move(lent->second));
  Result<catfile::ObjectInfo> info = lent->first->Info(ctx, revision);
  if (!info) {
    if (As<catfile::NotFoundError>(info.error()) != nullptr) {
      return std::unexpected(InvalidObjectError(revision.String()));
    }
    return std::unexpected(Errorf("getting object info: %w", info.error()));
  }
  return info;
}

namespace {

Result<std::string> readObject(const Context& ctx, catfile::Cache& cache, gitcmd::RepositoryExecutor& repo,
                               const git::ObjectID& oid, std::optional<int64_t> limit) {
  auto lent = cache.ObjectReader(ctx, repo);
  if (!lent) return std::unexpected(Errorf("create object reader: %w", lent.error()));
  releaser release(std::move(lent->second));
  Result<catfile::Object> object = lent->first->Object(ctx, git::Revision(oid.String()));
  if (!object) {
    if (As<catfile::NotFoundError>(object.error()) != nullptr) {
      return std::unexpected(InvalidObjectError(oid.String()));
    }
    return std::unexpected(Errorf("get object from reader: %w", object.error()));
  }
  Result<std::string> data = readContent(*object, limit);
  if (!data) return std::unexpected(Errorf("read object from reader: %w", data.error()));
  return data;
}

}  // namespace

Result<std::string> Repo::ReadObject(const Context& ctx, const git::ObjectID& oid) {
  return readObject(ctx, *catfileCache_, *this, oid, std::nullopt);
}

Result<std::string> Repo::ReadObjectWithLimit(const Context& ctx, const git::ObjectID& oid, int64_t limit) {
  return readObject(ctx, *catfileCache_, *this, oid, limit);
}

Result<git::ObjectID> Repo::WriteBlob(const Context& ctx, Reader& content, const gitcmd::WriteBlobConfig& cfg) {
  return gitcmd::WriteBlob(ctx, *this, content, cfg);
}

namespace {

// Runs c in repo with the given streams; a failure becomes a structured
// error with message (one "%w") and Git's standard error as "stderr".
Error streamObjects(const Context& ctx, gitcmd::RepositoryExecutor& repo, gitcmd::Command c, Reader* in, Writer* out,
                    std::string_view message) {
  StringWriter stderrBuf;
  std::vector<gitcmd::CmdOpt> opts;
  if (in != nullptr) opts.push_back(gitcmd::WithStdin(*in));
  if (out != nullptr) opts.push_back(gitcmd::WithStdout(*out));
  opts.push_back(gitcmd::WithStderr(stderrBuf));
  if (Error err = repo.ExecAndWait(ctx, std::move(c), std::move(opts))) {
    return structerr::New(message, err).WithMetadata("stderr", sanitizedStderr(stderrBuf.str()));
  }
  return nullptr;
}

}  // namespace

Error Repo::WalkObjects(const Context& ctx, Reader& revisions, Writer& out) {
  auto [run, stop] = WithCancel(ctx);
  git::RevisionLinesReader checked(revisions, stop);
  Error err = streamObjects(
      run, *this,
      {.Name = "rev-list", .Flags = {gitcmd::Flag{"--objects"}, gitcmd::Flag{"--missing=print"}, gitcmd::Flag{"--stdin"}}},
      &checked, &out, "rev-list: %w");
  // A refused line stopped Git before it saw the end of its input; the
  // refusal, not the stop, is the answer.
  stop();
  if (checked.Err()) return structerr::NewInvalidArgument("rev-list: %w", checked.Err());
  return err;
}

Error Repo::PackObjects(const Context& ctx, Reader& oids, Writer& out) {
  return streamObjects(ctx, *this, {.Name = "pack-objects", .Flags = {gitcmd::Flag{"-q"}, gitcmd::Flag{"--stdout"}}},
                       &oids, &out, "pack objects: %w");
}

Error Repo::UnpackObjects(const Context& ctx, Reader& pack) {
  return streamObjects(ctx, *this, {.Name = "unpack-objects", .Flags = {gitcmd::Flag{"-q"}}}, &pack, nullptr,
                       "unpack objects: %w");
}

Error Repo::ListObjects(const Context& ctx, Writer& out) {
  return streamObjects(ctx, *this,
                       {.Name = "cat-file",
                        .Flags = {gitcmd::Flag{"--batch-check=%(objectname)"}, gitcmd::Flag{"--batch-all-objects"},
                                  gitcmd::Flag{"--buffer"}, gitcmd::Flag{"--unordered"}}},
                       nullptr, &out, "cat-file: %w");
}

}  // namespace ostrel::localrepo
