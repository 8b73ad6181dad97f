// RawBlame: Git's porcelain blame of one file, forwarded unparsed.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/options.h"
#include "internal/base/os.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::commit {

namespace {

// Accepts digits, a comma and digits, as in "2,3"; \z ties the match to the very end of the text,
// so "1,2" followed by a newline is refused. Only the form is checked here, and whether the lines
// exist is left for Git to tell.
const RE2& validBlameRange() {
  static const RE2 re(R"(\A\d+,\d+\z)");
  return re;
}

// The captured group is the file's real line count. The pattern spans the whole of stderr with its
// final newline, so output that has further lines does not match.
const RE2& blameLineCountErrorRegexp() {
  static const RE2 re("^fatal: file .* has only (\\d+) lines?\n$");
  return re;
}

// Calls both functions while the program initializes, so the patterns are compiled then and not
// inside the first request.
[[maybe_unused]] const bool kBlamePatterns = (validBlameRange(), blameLineCountErrorRegexp(), true);

// Whether path names something inside the repository: relative, and not
// climbing above the root once cleaned.
bool isLocalPath(const std::string& path) {
  if (filepath::IsAbs(path)) return false;
  const std::string clean = filepath::Clean(path);
  // "a/../../x" cleans to "../x" and fails, while "x/../a.txt" cleans to "a.txt" and passes. The
  // slash in the prefix keeps a name such as "..x" valid.
  return clean != ".." && !clean.starts_with("../");
}

// The checks after the repository's, in order.
Error validateRawBlameRequest(const RawBlameRequest& req) {
  if (Error err = git::ValidateRevision(req.revision())) return err;
  if (req.path().empty()) return NewError("empty Path");
  if (!isLocalPath(req.path())) {
    return structerr::NewInvalidArgument("path escapes repository root").WithMetadata("path", Value(req.path()));
  }
  // An empty range is allowed and means the whole file, as RawBlame then adds no -L.
  if (!req.range().empty() && !RE2::FullMatch(req.range(), validBlameRange())) return NewError("invalid Range");
  return Error();
}

// The detail carries the name as the client sent it, which tells an unusable ignore-revs blob from
// other failures that share its code.
Error resolveIgnoreRevsError(const std::string& blob, const structerr::Error& err) {
  RawBlameError detail;
  detail.mutable_resolve_ignore_revs()->set_ignore_revisions_blob(blob);
  return err.WithDetail(detail);
}

// Closes fd and removes path; both failures joined.
Error closeAndRemove(int fd, const std::string& path) {
  Error closeErr;
  if (::close(fd) != 0) closeErr = Errorf("close %s: %s", path, std::string(std::strerror(errno)));
  Error removeErr;
  // Runs even if the close failed, so that a failing close does not leave the file behind.
  if (::unlink(path.c_str()) != 0) removeErr = Errorf("remove %s: %s", path, std::string(std::strerror(errno)));
  return Join(closeErr, removeErr);
}

struct ignoreRevsFile {
  std::string name;
  // Owns both the open descriptor and the file. Whoever receives the struct must call it exactly
  // once: a second call would close a descriptor number that may be in use again.
  std::function<Error()> cleanup;
};

// Copies the blob that revision names into a new temporary file.
Result<ignoreRevsFile> createTemporaryIgnoreRevsFile(const Context& ctx, catfile::Cache& cache,
                                                     localrepo::Repo& repo, const std::string& revision) {
  auto lent = cache.ObjectReader(ctx, repo);
  if (!lent) return std::unexpected(lent.error());
  DeferStack release;
  // Hands the reader back on every way out of the function, once the content has been copied or
  // discarded.
  release.Push(lent->second);

  // The revision reaches `cat-file` as it was sent; one holding a line
  // separator is refused there with InvalidArgument, kept as it is.
  Result<catfile::Object> object = lent->first->Object(ctx, git::Revision(revision));
  if (!object) {
    // A missing object gets the detail; other reader errors keep their own code and message.
    if (As<catfile::NotFoundError>(object.error()) != nullptr) {
      return std::unexpected(resolveIgnoreRevsError(revision, structerr::NewNotFound("cannot resolve ignore-revs blob")));
    }
    return std::unexpected(object.error());
  }
  if (object->Type != "blob") {
    // The content is read all the same so that the reader goes back clean.
    DiscardWriter discard;
    (void)Copy(discard, *object);
    return std::unexpected(
        resolveIgnoreRevsError(revision, structerr::NewInvalidArgument("ignore revision is not a blob")));
  }

  Result<std::pair<int, std::string>> file = os::CreateTemp("", "ignore-revs-file-*");
  if (!file) return std::unexpected(Errorf("creating temp file: %w", file.error()));
  const auto [fd, name] = *file;
  FdWriter writer(fd);
  if (Result<int64_t> copied = Copy(writer, *object); !copied) {
    // No ignoreRevsFile reaches the caller on this path, so nobody else could remove the file.
    return std::unexpected(Join(closeAndRemove(fd, name), Errorf("copying blob: %w", copied.error())));
  }
  return ignoreRevsFile{.name = name, .cleanup = [fd, name] { return closeAndRemove(fd, name); }};
}

}  // namespace

Error server::RawBlame(const RawBlameRequest& req, rpc::ServerWriter<RawBlameResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (Error err = validateRawBlameRequest(req)) return structerr::NewInvalidArgument("%w", err);

  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-p"}};
  if (!req.range().empty()) flags.push_back(gitcmd::ValueFlag{"-L", req.range()});

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());

  // Stays empty when no ignore-revs blob is asked for, which the end of the method tests before
  // calling it.
  std::function<Error()> cleanup;
  if (!req.ignore_revisions_blob().empty()) {
    Result<ignoreRevsFile> file = createTemporaryIgnoreRevsFile(ctx, *catfileCache_, *repo, req.ignore_revisions_blob());
    if (!file) return file.error();
    flags.push_back(gitcmd::ValueFlag{"--ignore-revs-file", file->name});
    cleanup = std::move(file->cleanup);
  }

  // Wrapped in a lambda so that each return inside it still passes the cleanup below. It returns
  // after Wait, or when Git did not start, so the ignore-revs file is not removed while blame may
  // still read it.
  Error result = [&]() -> Error {
    streamio::Writer out = streamio::NewWriter([&](std::string_view piece) -> Error {
      RawBlameResponse resp;
      resp.set_data(std::string(piece));
      return stream.Send(resp);
    });
    StringWriter stderrBuf;
    auto cmd = repo->Exec(ctx,
                          gitcmd::Command{.Name = "blame", .Flags = std::move(flags), .Args = {req.revision()},
                                          .PostSepArgs = {req.path()}},
                          {gitcmd::WithStdout(out), gitcmd::WithStderr(stderrBuf)});
    if (!cmd) return Errorf("starting blame: %w", cmd.error());
    const Error err = (*cmd)->Wait();
    if (!err) return Error();

    // Git exits with the same status for these failures, so the wording of its message decides
    // which error the client gets.
    const std::string& stderrText = stderrBuf.str();
    if (stderrText.starts_with("fatal: no such path ")) {
      RawBlameError detail;
      detail.mutable_path_not_found()->set_path(req.path());
      return structerr::NewNotFound("path not found in revision")
          .WithMetadata("path", Value(req.path()))
          .WithMetadata("revision", Value(req.revision()))
          .WithDetail(detail);
    }
    constexpr std::string_view kInvalidObjectName = "fatal: invalid object name: ";
    if (stderrText.starts_with(kInvalidObjectName)) {
      RawBlameError detail;
      // The rest of stderr is kept with its final newline: a bad list line "not-an-object" arrives
      // as that text plus a newline.
      detail.mutable_invalid_ignore_revs_format()->set_content(stderrText.substr(kInvalidObjectName.size()));
      return structerr::NewNotFound("invalid object name").WithDetail(detail);
    }
    std::string lines;
    if (RE2::FullMatch(stderrText, blameLineCountErrorRegexp(), &lines)) {
      uint64_t count = 0;
      // The pattern let only digits through, so this fails only for a number too big for uint64_t.
      if (!RE2::FullMatch(lines, R"((\d+))", &count)) {
        return structerr::New("failed parsing actual lines").WithMetadata("lines", Value(lines));
      }
      RawBlameError detail;
      detail.mutable_out_of_range()->set_actual_lines(count);
      return structerr::NewInvalidArgument("range is outside of the file length")
          .WithMetadata("path", Value(req.path()))
          .WithMetadata("revision", Value(req.revision()))
          .WithMetadata("lines", Value(count))
          .WithDetail(detail);
    }
    // Whatever was not recognized above ends here, an unknown revision among them, with Git's text
    // as metadata.
    return structerr::New("blaming file: %w", err).WithMetadata("stderr", Value(stderrText));
  }();

  if (cleanup) {
    // A failed cleanup turns even a successful blame into an error, although its data has been
    // sent by then.
    if (Error err = cleanup()) result = Join(result, Errorf("ignore-revs file cleanup %w", err));
  }
  return result;
}

}  // namespace ostrel::service::commit
