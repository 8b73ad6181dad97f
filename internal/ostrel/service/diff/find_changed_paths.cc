// FindChangedPaths: the paths that changed in commits or between trees, one
// `git diff-tree --stdin` process for all entries of a call.
#include <algorithm>
#include <optional>
#include <span>

#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/options.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/diff/strconv.h"
#include "internal/ostrel/service/diff/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::diff {

namespace {

// Collects changed paths for the chunker and writes them out as one response. The stream is held
// by reference and must outlive the sender.
class findChangedPathsSender final : public chunk::Sender {
 public:
  explicit findChangedPathsSender(rpc::ServerWriter<FindChangedPathsResponse>& stream) : stream_(stream) {}

  void Reset() override { paths_.clear(); }
  void Append(const google::protobuf::Message& item) override {
    // The cast is to a reference, so an item of another message type throws std::bad_cast instead
    // of being skipped.
    paths_.push_back(dynamic_cast<const ChangedPaths&>(item));
  }
  // Copies the collected paths and leaves them in place. Emptying the list between two messages is
  // the job of Reset.
  Error Send() override {
    FindChangedPathsResponse response;
    for (const ChangedPaths& path : paths_) *response.add_paths() = path;
    return stream_.Send(response);
  }

 private:
  std::vector<ChangedPaths> paths_;
  rpc::ServerWriter<FindChangedPathsResponse>& stream_;
};

// The ID of the object revision names, which must be of type typeName.
Result<std::string> resolveObjectWithType(const Context& ctx, catfile::ObjectInfoReader& reader,
                                          const std::string& revision, const std::string& typeName) {
  // Without this check an empty name would become the bare suffix "^{commit}" in the lookup below.
  if (revision.empty()) return std::unexpected(structerr::NewInvalidArgument("revision cannot be empty"));
  // The suffix makes Git follow the object to the wanted type: an annotated tag leads to its
  // commit, and a commit asked for as "tree" leads to its top-level tree. The ID returned can thus
  // differ from the one passed in.
  Result<catfile::ObjectInfo> info = reader.Info(ctx, git::Revision(Sprintf("%s^{%s}", revision, typeName)));
  if (!info) {
    if (As<catfile::NotFoundError>(info.error()) != nullptr) {
      return std::unexpected(structerr::NewNotFound("revision can not be found: %q", revision));
    }
    return std::unexpected(info.error());
  }
  return info->Oid.String();
}

// The input line of one entry: the commit and its parents, or the two trees.
Result<std::string> changedPathsRequestToString(const FindChangedPathsRequest::Request& entry) {
  switch (entry.type_case()) {
    case FindChangedPathsRequest::Request::kCommitRequest: {
      std::string line = entry.commit_request().commit_revision();
      // Parents listed after a commit replace its recorded ones for the diff, so "C P" compares C
      // with P even where P isn't its parent. With no parents listed, Git uses those of the
      // commit.
      for (const std::string& parent : entry.commit_request().parent_commit_revisions()) line += " " + parent;
      return line;
    }
    case FindChangedPathsRequest::Request::kTreeRequest:
      return entry.tree_request().left_tree_revision() + " " + entry.tree_request().right_tree_revision();
    default:
      return std::unexpected(NewError("unknown FindChangedPathsRequest type"));
  }
}

// The length of a hexadecimal SHA-1 or SHA-256 ID. Only the length is tested, not the characters.
bool isHexObjectIDLength(size_t n) { return n == 40 || n == 64; }

// The last word of what Git printed before a record: NUL bytes and white
// space separate words. A commit whose diff is empty (a merge whose
// combined diff is empty, say) leaves its ID right before the next
// commit's, and the record belongs to the last one.
std::string_view lastWord(std::string_view text) {
  // Separators at the end are dropped first, then the word before them is taken: two IDs, each
  // followed by a NUL, give the second one. Text made up of separators alone gives an empty view.
  // The result points into text and must not outlive it.
  auto separator = [](char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t end = text.size();
  while (end > 0 && separator(text[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !separator(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// Reads up to and including the next NUL and returns what came before it.
Result<std::string> readNulTerminated(BufferedReader& reader) {
  std::string out;
  if (Error err = reader.ReadUntil('\0', out)) return std::unexpected(err);
  // ReadUntil leaves the NUL at the end of what it read. If the input ends before a NUL, the error
  // is returned and the partial text is dropped.
  out.pop_back();
  return out;
}

}  // namespace

// Parses one raw record whose first colon the caller has already consumed, and returns one entry
// per parent. The record's header and its paths are separate NUL-terminated strings, so they are
// read one after another. The end of the input is passed on as ErrEOF for the caller to recognise.
Result<std::vector<ChangedPaths>> nextPath(BufferedReader& reader, const std::string& currentCommitID) {
  Result<std::string> line = readNulTerminated(reader);
  if (!line) return std::unexpected(line.error());

  // These are views into line, which therefore has to stay unchanged until the entries are built.
  std::vector<std::string_view> fields;
  for (std::string_view rest = *line;;) {
    const size_t blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }

  // A record of N parents starts with N colons, the first of which has been
  // read: x = N - 2.
  const size_t lastColon = fields[0].rfind(':');
  // For an ordinary record no colon is left, so x is -1 and there is one parent. For a merge of
  // two parents one colon is left at index 0, so x is 0. The next line strips the colons off the
  // first mode.
  const int64_t x = lastColon == std::string_view::npos ? -1 : static_cast<int64_t>(lastColon);
  fields[0].remove_prefix(static_cast<size_t>(x + 1));

  std::vector<ChangedPaths::Status> statuses;
  // Characters without an entry in the map are skipped, which lets the similarity score in a
  // status such as R086 pass. A combined record has one letter for each parent, "MM" for example.
  for (char c : fields.back()) {
    if (auto it = statusTypeMap.find(c); it != statusTypeMap.end()) statuses.push_back(it->second);
  }

  const int64_t parents = x + 2;
  // N parents take N + 1 modes, N + 1 IDs and one status word, which is 2N + 3 or 2x + 7 fields: 5
  // for one parent, 7 for two. This check is what makes the index arithmetic below stay in range.
  if (static_cast<int64_t>(fields.size()) != 2 * x + 7 || static_cast<int64_t>(statuses.size()) != parents) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line->data()), line->size());
    return std::unexpected(Errorf("git diff-tree parsing failed on: %v", bytes));
  }

  std::string oldPath;
  // A rename or copy against a single parent is followed by two paths, the old one first. Combined
  // records have just one path, whatever their letters.
  if (statuses.size() == 1 && (statuses[0] == ChangedPaths::COPIED || statuses[0] == ChangedPaths::RENAMED)) {
    Result<std::string> read = readNulTerminated(reader);
    if (!read) return std::unexpected(read.error());
    oldPath = std::move(*read);
  }
  Result<std::string> path = readNulTerminated(reader);
  if (!path) return std::unexpected(path.error());

  // Modes are octal text, so "100644" becomes 33188. The new mode is shared by all parents and
  // parsed once; its error is checked inside the loop, which runs at least once.
  Result<int32_t> newMode = ::ostrel::diff::strconv::ParseInt32(fields[static_cast<size_t>(x + 2)], 8);
  std::vector<ChangedPaths> out;
  out.reserve(static_cast<size_t>(parents));
  for (int64_t j = 0; j < parents; ++j) {
    Result<int32_t> oldMode = ::ostrel::diff::strconv::ParseInt32(fields[static_cast<size_t>(j)], 8);
    if (!oldMode) return std::unexpected(Errorf("parsing old mode: %w", oldMode.error()));
    if (!newMode) return std::unexpected(Errorf("parsing new mode: %w", newMode.error()));
    ChangedPaths& changed = out.emplace_back();
    changed.set_path(*path);
    changed.set_status(statuses[static_cast<size_t>(j)]);
    changed.set_old_mode(*oldMode);
    changed.set_new_mode(*newMode);
    // The old IDs follow the new mode in parent order. With one parent this is field 2; with two,
    // fields 3 and 4. The new ID is the last field before the status.
    changed.set_old_blob_id(std::string(fields[static_cast<size_t>(x + j + 3)]));
    changed.set_new_blob_id(std::string(fields[fields.size() - 2]));
    changed.set_old_path(oldPath);
    changed.set_commit_id(currentCommitID);
  }
  return out;
}

// Reads records until the output ends and passes each entry to callback. Git prints a commit's ID
// once, ahead of its records, so the ID found last is kept and applied to the records that follow.
Error parsePaths(BufferedReader& reader, const std::function<Error(ChangedPaths)>& callback, bool includeCommitID) {
  std::string currentCommitID;
  for (;;) {
    std::string prefix;
    // Reads through the first colon of the next record. At the end of the output there is no colon
    // and prefix holds any leftover text; the loop goes on, and nextPath then meets the end and
    // finishes it.
    Error readErr = reader.ReadUntil(':', prefix);
    if (readErr && readErr != ErrEOF) return readErr;

    if (includeCommitID && !prefix.empty()) {
      std::string_view before = prefix;
      if (before.back() == ':') before.remove_suffix(1);
      const std::string_view id = lastWord(before);
      // Between two records of the same commit the text before the colon is empty, so no ID is
      // found and the current one stays.
      if (isHexObjectIDLength(id.size())) currentCommitID = std::string(id);
    }

    Result<std::vector<ChangedPaths>> paths = nextPath(reader, currentCommitID);
    if (!paths) {
      if (paths.error() == ErrEOF) return Error();
      return Errorf("next path err: %w", paths.error());
    }
    for (ChangedPaths& path : *paths) {
      if (Error err = callback(std::move(path))) return Errorf("err executing callback: %w", err);
    }
  }
}

// Rewrites the request in place so that each revision becomes a full object ID, and returns the
// repository for the diff. An entry of neither kind passes through here and is refused when its
// input line is built.
Result<std::shared_ptr<localrepo::Repo>> server::validateFindChangedPathsRequestParams(
    const Context& ctx, FindChangedPathsRequest& request) const {
  std::optional<storages::RepositoryMessage> named;
  if (request.has_repository()) named.emplace(request.repository());
  if (Error err = locator_->ValidateRepository(ctx, named ? &*named : nullptr)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());

  // The deprecated list of commits is still answered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (request.commits_size() > 0) {
    if (request.requests_size() > 0) {
      return std::unexpected(structerr::NewInvalidArgument("cannot specify both commits and requests"));
    }
    for (const std::string& commit : request.commits()) {
      // The old commits become ordinary commit requests, so the rest of the call has one form to
      // handle.
      request.add_requests()->mutable_commit_request()->set_commit_revision(commit);
    }
    request.clear_commits();
  }
#pragma GCC diagnostic pop

  auto lent = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!lent) return std::unexpected(structerr::NewInternal("getting object info reader: %w", lent.error()));
  DeferStack release;
  release.Push(lent->second);
  catfile::ObjectInfoReader& reader = *lent->first;

  for (FindChangedPathsRequest::Request& entry : *request.mutable_requests()) {
    if (entry.has_commit_request()) {
      auto* commit = entry.mutable_commit_request();
      auto resolved = resolveObjectWithType(ctx, reader, commit->commit_revision(), "commit");
      if (!resolved) return std::unexpected(structerr::NewInternal("resolving commit: %w", resolved.error()));
      commit->set_commit_revision(*resolved);
      for (std::string& parent : *commit->mutable_parent_commit_revisions()) {
        auto resolvedParent = resolveObjectWithType(ctx, reader, parent, "commit");
        if (!resolvedParent) {
          return std::unexpected(structerr::NewInternal("resolving commit parent: %w", resolvedParent.error()));
        }
        parent = *resolvedParent;
      }
    } else if (entry.has_tree_request()) {
      auto* trees = entry.mutable_tree_request();
      auto left = resolveObjectWithType(ctx, reader, trees->left_tree_revision(), "tree");
      if (!left) return std::unexpected(structerr::NewInternal("resolving left tree: %w", left.error()));
      trees->set_left_tree_revision(*left);
      auto right = resolveObjectWithType(ctx, reader, trees->right_tree_revision(), "tree");
      if (!right) return std::unexpected(structerr::NewInternal("resolving right tree: %w", right.error()));
      trees->set_right_tree_revision(*right);
    }
  }
  return repo;
}

Error server::FindChangedPaths(const FindChangedPathsRequest& in, rpc::ServerWriter<FindChangedPathsResponse>& stream) {
  const Context& ctx = stream.context();
  // Validation replaces revisions and moves old fields, so it works on a copy.
  FindChangedPathsRequest request = in;
  auto repo = validateFindChangedPathsRequestParams(ctx, request);
  if (!repo) return repo.error();

  findChangedPathsSender sender(stream);
  chunk::Chunker chunker = chunk::New(sender);

  std::string input;
  // The flag applies to the single Git process and thus to the whole call: one tree entry among
  // commit entries is enough to leave the commit ID empty in all results.
  bool includeCommitID = true;
  for (const FindChangedPathsRequest::Request& entry : request.requests()) {
    Result<std::string> line = changedPathsRequestToString(entry);
    if (!line) return line.error();
    if (&entry != &request.requests(0)) input += '\n';
    input += *line;
    if (!entry.has_commit_request()) includeCommitID = false;
  }

  input += '\n';

  std::string filter;
  if (request.diff_filters_size() > 0) {
    for (int status : request.diff_filters()) {
      auto it = diffFilterMap.find(static_cast<FindChangedPathsRequest::DiffStatus>(status));
      if (it == diffFilterMap.end()) return structerr::NewInvalidArgument("invalid diff filter requested");
      // A filter requested twice adds its letter once.
      if (filter.find(it->second) == std::string::npos) filter += it->second;
    }
  } else {
    filter = "AMDTCR";
  }

  // With --root, a commit without parents is shown as adding all its files instead of giving no
  // output. With -r, changes inside subdirectories are listed as files rather than as the
  // directory.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-z"}, gitcmd::Flag{"--stdin"}, gitcmd::Flag{"-r"},
                                       gitcmd::Flag{"--root"}, gitcmd::Flag{"--diff-filter=" + filter}};
  if (!includeCommitID) flags.push_back(gitcmd::Flag{"--no-commit-id"});
  flags.push_back(gitcmd::Flag{request.find_renames() ? "--find-renames=30%" : "--no-renames"});
  switch (request.merge_commit_diff_mode()) {
    case FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_UNSPECIFIED:
    case FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_INCLUDE_MERGES:
      // Compares a merge with each parent separately, so one path can come up several times. The
      // -c below gives a single combined record with several colons, which nextPath splits by
      // parent. With neither flag, merges give no paths.
      flags.push_back(gitcmd::Flag{"-m"});
      break;
    case FindChangedPathsRequest::MERGE_COMMIT_DIFF_MODE_ALL_PARENTS:
      flags.push_back(gitcmd::Flag{"-c"});
      break;
    default:
      break;
  }

  // Only object IDs the object reader resolved reach Git's input, one entry
  // per line. It must outlive the process.
  StringReader stdinReader(std::move(input));
  auto started = (*repo)->Exec(ctx, gitcmd::Command{.Name = "diff-tree", .Flags = std::move(flags)},
                               {gitcmd::WithStdin(stdinReader), gitcmd::WithSetupStdout()});
  if (!started) return structerr::NewInternal("cmd err: %w", started.error());
  command::Command& process = **started;

  BufferedReader reader(process, 4096);
  Error err = parsePaths(
      reader,
      [&](ChangedPaths path) -> Error {
        // Paths are grouped into responses by the chunker, so some may have been sent before a
        // later record fails to parse.
        if (Error sendErr = chunker.Send(path)) return Errorf("send diff chunk: %w", sendErr);
        return Error();
      },
      includeCommitID);
  if (err) return Errorf("parsing err: %w", err);

  // The exit status comes before the final flush: if Git failed, the paths still waiting in the
  // chunker aren't sent and the client gets the error.
  if (Error waitErr = process.Wait()) return structerr::NewFailedPrecondition("cmd wait err: %w", waitErr);
  return chunker.Flush();
}

}  // namespace ostrel::service::diff
