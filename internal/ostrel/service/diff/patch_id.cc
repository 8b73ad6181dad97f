// GetPatchID: an ID of the change between two revisions that does not
// depend on where the change sits in history.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

namespace {

// Checks the repository first, then the old and the new revision, and returns the first failure as
// a plain error, which GetPatchID turns into InvalidArgument. The message is copied into an
// optional so that the pointer handed to the locator stays valid during the call; it is null when
// the request carries no repository.
Error validatePatchIDRequest(const Context& ctx, const storages::Locator& locator, const GetPatchIDRequest& request) {
  std::optional<storages::RepositoryMessage> named;
  if (request.has_repository()) named.emplace(request.repository());
  if (Error err = locator.ValidateRepository(ctx, named ? &*named : nullptr)) return err;
  if (request.old_revision().empty()) return NewError("empty OldRevision");
  if (request.new_revision().empty()) return NewError("empty NewRevision");
  return Error();
}

// Writes into a running hash, counting nothing itself.
class hashWriter final : public Writer {
 public:
  explicit hashWriter(git::Hasher& hasher) : hasher_(hasher) {}
  // Reports success every time, so when normalizeDiff fails in hashDiff the cause lies in reading
  // or parsing the diff, not in this sink.
  Error Write(std::string_view data) override {
    hasher_.Write(data);
    return Error();
  }

 private:
  // Held by reference: the hasher must outlive this writer, which is why hashDiff creates it
  // first.
  git::Hasher& hasher_;
};

}  // namespace

// Takes a line that already starts with "index "; the caller must have checked this, as the prefix
// is cut off blindly. "index 11..22 100644\n" gives {"11", "22"}: the mode goes with the blank.
// Without a mode, "index 11..22\n" only loses its newline. A line without ".." gives two empty
// strings, which the caller reports as malformed.
std::pair<std::string, std::string> parseIndexLine(std::string_view line) {
  line.remove_prefix(std::string_view("index ").size());
  const size_t dots = line.find("..");
  if (dots == std::string_view::npos) return {};
  std::string_view post = line.substr(dots + 2);
  if (const size_t blank = post.find(' '); blank != std::string_view::npos) post = post.substr(0, blank);
  if (post.ends_with('\n')) post.remove_suffix(1);
  return {std::string(line.substr(0, dots)), std::string(post)};
}

// Copies the diff line by line, leaving out what depends on position or blob IDs: hunk headers and
// index lines. Binary content is replaced by the two blob IDs, old then new, with no separator or
// newline. Returns the bytes written so far, also on failure. Content lines of a hunk start with a
// blank, "+" or "-", so they can't be mistaken for the headers tested below.
std::pair<int64_t, Error> normalizeDiff(Writer& out, Reader& diff) {
  BufferedReader reader(diff, BufferedReader::kDefaultSize);
  // writeFragment is the verdict on the current line and outlives a single read, so that it covers
  // all pieces of a long line. haveOIDs says whether the current file has had its index line.
  bool haveOIDs = false, isBinary = false, writeFragment = false, continuation = false;
  std::string preImageOID, postImageOID;
  int64_t written = 0;
  auto write = [&](std::string_view data) -> Error {
    if (Error err = out.Write(data)) return Errorf("writing normalized diff: %w", err);
    // Counted only after the write succeeded, so the total never includes bytes that the writer
    // refused.
    written += static_cast<int64_t>(data.size());
    return Error();
  };
  for (;;) {
    auto [piece, readErr] = reader.ReadSlice('\n');
    // Only the first piece of a line is classified. A later piece starts somewhere in the middle,
    // where text such as "diff " or "@@ -" means nothing.
    if (!piece.empty() && !continuation) {
      // Tested before the other prefixes: once inside a binary file, everything up to the next
      // "diff " line is dropped, whatever it looks like.
      if (isBinary) {
        if (piece.starts_with("diff ")) {
          isBinary = false;
          haveOIDs = false;
          writeFragment = true;
        } else {
          writeFragment = false;
        }
      } else if (piece.starts_with("diff ")) {
        writeFragment = true;
        // The IDs belong to one file. Without this reset, a binary file lacking an index line
        // would be identified by the blobs of the file before it.
        haveOIDs = false;
      } else if (piece.starts_with("index ")) {
        auto [pre, post] = parseIndexLine(piece);
        if (pre.empty()) return {written, Errorf("malformed index line %q", std::string(piece))};
        preImageOID = std::move(pre);
        postImageOID = std::move(post);
        haveOIDs = true;
        writeFragment = false;
      } else if (piece.starts_with("GIT binary patch") || piece.starts_with("Binary files")) {
        // The IDs are the only thing that stands for binary content in the result, so without them
        // two different binary changes would look the same.
        if (!haveOIDs) return {written, NewError("binary diff without index line")};
        if (Error err = write(preImageOID)) return {written, err};
        if (Error err = write(postImageOID)) return {written, err};
        isBinary = true;
        writeFragment = false;
      } else if (piece.starts_with("@@ -")) {
        writeFragment = false;
      } else {
        writeFragment = true;
      }
    }
    // Runs before readErr is examined, because a read can return data along with an error: the
    // start of a line that overfills the buffer, or a last line without a newline.
    if (!piece.empty() && writeFragment) {
      if (Error err = write(piece)) return {written, err};
    }
    // The line goes on in the next piece, which keeps the current verdict. The flag is cleared
    // once a read ends without an error, meaning that the newline was reached.
    if (readErr == ErrBufferFull) {
      continuation = true;
      continue;
    }
    if (readErr == ErrEOF) return {written, Error()};
    if (readErr) return {written, Errorf("reading diff: %w", readErr)};
    continuation = false;
  }
}

// Hashes the normalised diff with SHA-256 whatever the repository's object format, and returns the
// digest in hexadecimal with the number of bytes hashed.
std::tuple<std::string, int64_t, Error> hashDiff(Reader& diff) {
  const std::unique_ptr<git::Hasher> hasher = git::ObjectHashSHA256.Hash();
  hashWriter sink(*hasher);
  auto [written, err] = normalizeDiff(sink, diff);
  if (err) return {"", written, err};
  // A digest of no input would still be a non-empty string, and GetPatchID could no longer tell
  // that the revisions don't differ.
  if (written == 0) return {"", 0, Error()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to negative
  // indexes. The byte 0xaf gives "a" from its high half and "f" from its low half.
  for (unsigned char c : hasher->Sum()) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return {hex, written, Error()};
}

// Pipes the output of git diff either into hashDiff or into git patch-id, then waits for git diff
// itself. Bad requests give InvalidArgument, failing commands Unknown, and equal revisions
// FailedPrecondition.
Result<GetPatchIDResponse> server::GetPatchID(const Context& ctx, const GetPatchIDRequest& request) {
  if (Error err = validatePatchIDRequest(ctx, *locator_, request))
    return std::unexpected(Error(structerr::NewInvalidArgument("%w", err)));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  StringWriter diffCmdStderr, patchIDStdout, patchIDStderr;
  // Full blob IDs keep the result independent of how far Git would abbreviate them in this
  // repository. With -U0 the diff has no context lines, so edits to neighbouring lines don't
  // change the ID.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--full-index"}};
  if (request.context_free()) flags.push_back(gitcmd::Flag{"-U0"});
  auto diffCmd = repo->Exec(
      ctx,
      gitcmd::Command{
          .Name = "diff", .Flags = std::move(flags), .Args = {request.old_revision(), request.new_revision()}},
      {gitcmd::WithStderr(diffCmdStderr), gitcmd::WithSetupStdout()});
  if (!diffCmd)
    return std::unexpected(Error(structerr::New("spawning diff: %w", diffCmd.error()).WithGRPCCode(codes::Unknown)));
  command::Command& diff = **diffCmd;

  std::string patchID;
  if (request.whole_diff_hash()) {
    auto [hash, written, err] = hashDiff(diff);
    if (err) return std::unexpected(Error(structerr::New("hashing diff: %w", err).WithGRPCCode(codes::Unknown)));
    patchID = std::move(hash);
  } else {
    auto patchIDCmd = gitCmdFactory_->NewWithoutRepo(
        ctx, gitcmd::Command{.Name = "patch-id", .Flags = {gitcmd::Flag{"--verbatim"}}},
        {gitcmd::WithStdin(diff), gitcmd::WithStdout(patchIDStdout), gitcmd::WithStderr(patchIDStderr)});
    if (!patchIDCmd) {
      return std::unexpected(
          Error(structerr::New("spawning patch-id: %w", patchIDCmd.error()).WithGRPCCode(codes::Unknown)));
    }
    // patch-id has to finish before its captured output is read. It also consumes the output of
    // git diff, so it is waited for before git diff is.
    if (Error err = (*patchIDCmd)->Wait()) {
      return std::unexpected(Error(structerr::New("waiting for patch-id: %w", err)
                                       .WithGRPCCode(codes::Unknown)
                                       .WithMetadata("stderr", patchIDStderr.str())));
    }
    const std::string& out = patchIDStdout.str();
    if (!out.empty()) {
      // The output is the patch ID, a blank and a commit ID; only the part before the blank is
      // kept. Empty output is no error here, as it is dealt with after git diff has been waited
      // for.
      const size_t blank = out.find(' ');
      if (blank == std::string::npos)
        return std::unexpected(Error(structerr::NewFailedPrecondition("unexpected patch ID format")));
      patchID = out.substr(0, blank);
    }
  }

  // Comes before the test for an empty ID: when git diff fails, for example on an unknown
  // revision, it may print nothing, and the caller should get that failure with its stderr instead
  // of "no difference".
  if (Error err = diff.Wait()) {
    return std::unexpected(Error(structerr::New("waiting for git-diff: %w", err)
                                     .WithGRPCCode(codes::Unknown)
                                     .WithMetadata("stderr", diffCmdStderr.str())));
  }
  if (patchID.empty())
    return std::unexpected(Error(structerr::NewFailedPrecondition("no difference between old and new revision")));
  GetPatchIDResponse response;
  response.set_patch_id(patchID);
  return response;
}

}  // namespace ostrel::service::diff
