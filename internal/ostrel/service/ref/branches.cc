// The branch listings: FindLocalBranches, FindAllBranches,
// FindAllRemoteBranches and FindRefsByOID.
#include <functional>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitpipe/revision.h"
#include "internal/helper/lines/lines.h"
#include "internal/ostrel/service/ref/refs.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ref {
namespace {

// Gives a borrowed object reader back when the handler returns.
class lentReader {
 public:
  // Takes over both halves of the loan, the reader and the function that ends it.
  explicit lentReader(catfile::Lent<catfile::ObjectContentReader> lent)
      : reader_(std::move(lent.first)), release_(std::move(lent.second)) {}
  // The destructor body runs before the members are destroyed, so reader_ still holds its
  // reference while release_ is called. An empty release_ is skipped, as calling an empty function
  // would throw.
  ~lentReader() {
    if (release_) release_();
  }
  // A copy would call release_ a second time for the same loan. Declaring these also keeps the
  // class from being moved.
  lentReader(const lentReader&) = delete;
  lentReader& operator=(const lentReader&) = delete;
  // The reference is for use while this object lives; a writer built on it must not outlast the
  // handler's lentReader.
  catfile::ObjectContentReader& operator*() const { return *reader_; }

 private:
  std::shared_ptr<catfile::ObjectContentReader> reader_;
  catfile::ReleaseFunc release_;
};

// Collects branches for the iterator way of FindLocalBranches. One response message is refilled
// for each chunk: Reset empties it, Append adds to it and Send streams what has gathered.
class branchSender final : public chunk::Sender {
 public:
  explicit branchSender(rpc::ServerWriter<FindLocalBranchesResponse>& stream) : stream_(stream) {}
  void Reset() override { response_.clear_local_branches(); }
  // The cast is unchecked, so whatever feeds the chunker must append Branch messages and nothing
  // else.
  void Append(const google::protobuf::Message& item) override {
    *response_.add_local_branches() = static_cast<const Branch&>(item);
  }
  Error Send() override { return stream_.Send(response_); }

 private:
  rpc::ServerWriter<FindLocalBranchesResponse>& stream_;
  FindLocalBranchesResponse response_;
};

// A writer of the writer way: one response of the items built from a batch
// of two-field records.
template <typename Item>
refsWriter newBranchesWriter(const Context& ctx, catfile::ObjectContentReader& reader,
                             std::function<Error(std::vector<Item>&)> send,
                             std::function<Result<Item>(const Context&, catfile::ObjectContentReader&,
                                                        const std::vector<std::string>&)>
                                 build) {
  // ctx and reader are captured by reference and must outlive the returned writer; send and build
  // are moved in and belong to it.
  return [&ctx, &reader, send = std::move(send), build = std::move(build)](const std::vector<std::string>& records,
                                                                           bool) -> Error {
    std::vector<Item> items;
    items.reserve(records.size());
    // The first record that fails to parse or build ends the batch before send runs, so none of
    // its items reach the client. Responses from earlier batches have already gone out.
    for (const std::string& record : records) {
      // The count of 2 has to match the fields in kTwoFieldFormat; changing one means changing the
      // other.
      Result<std::vector<std::string>> fields = parseRef(record, 2);
      if (!fields) return fields.error();
      Result<Item> item = build(ctx, reader, *fields);
      if (!item) return item.error();
      items.push_back(std::move(*item));
    }
    // An empty batch still sends a response, with no items in it.
    return send(items);
  };
}

refsWriter newFindLocalBranchesWriter(rpc::ServerWriter<FindLocalBranchesResponse>& stream,
                                      catfile::ObjectContentReader& reader) {
  return newBranchesWriter<Branch>(
      stream.context(), reader,
      [&stream](std::vector<Branch>& items) {
        FindLocalBranchesResponse response;
        // The items arrive by non-const reference so that the messages, commits included, can be
        // moved into the response and not copied.
        for (Branch& b : items) *response.add_local_branches() = std::move(b);
        return stream.Send(response);
      },
      buildBranchWithCatfile);
}

// Reuses the Branch builder and reshapes its result, since this response has its own branch type
// with the commit in a field called target.
Result<FindAllBranchesResponse_Branch> buildAllBranchesBranch(const Context& ctx,
                                                              catfile::ObjectContentReader& reader,
                                                              const std::vector<std::string>& fields) {
  Result<Branch> branch = buildBranchWithCatfile(ctx, reader, fields);
  if (!branch) return std::unexpected(branch.error());
  FindAllBranchesResponse_Branch out;
  // The name is copied and the commit moved out, which is fine because the local branch is dropped
  // on return. Going through mutable_target_commit means target is set even if the builder left
  // the commit unset.
  out.set_name(branch->name());
  *out.mutable_target() = std::move(*branch->mutable_target_commit());
  return out;
}

refsWriter newFindAllBranchesWriter(rpc::ServerWriter<FindAllBranchesResponse>& stream,
                                    catfile::ObjectContentReader& reader) {
  return newBranchesWriter<FindAllBranchesResponse_Branch>(
      stream.context(), reader,
      [&stream](std::vector<FindAllBranchesResponse_Branch>& items) {
        FindAllBranchesResponse response;
        for (auto& b : items) *response.add_branches() = std::move(b);
        return stream.Send(response);
      },
      buildAllBranchesBranch);
}

// Differs from the local writer just in the response type and its add_branches field; the records
// are built by the same function.
refsWriter newFindAllRemoteBranchesWriter(rpc::ServerWriter<FindAllRemoteBranchesResponse>& stream,
                                          catfile::ObjectContentReader& reader) {
  return newBranchesWriter<Branch>(
      stream.context(), reader,
      [&stream](std::vector<Branch>& items) {
        FindAllRemoteBranchesResponse response;
        for (Branch& b : items) *response.add_branches() = std::move(b);
        return stream.Send(response);
      },
      buildBranchWithCatfile);
}

// Git expands %00 to a NUL byte, which can't occur in a ref name, so the split between name and
// object ID is unambiguous.
const gitcmd::Flag kTwoFieldFormat{"--format=%(refname)%00%(objectname)"};

// The exclude patterns of a listing under prefix.
Error validateExcludePatterns(const google::protobuf::RepeatedPtrField<std::string>& patterns,
                              std::string_view prefix) {
  // Stops at the first bad pattern, and an empty list passes. With the prefix refs/heads/, the
  // pattern refs/heads/wip passes, while refs/tags/v1 and refs/heads without its slash are
  // rejected.
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) return structerr::NewInvalidArgument("empty exclude pattern");
    // A command-line argument ends at its first NUL, so such a pattern could not reach git whole.
    if (pattern.find('\0') != std::string::npos) {
      return structerr::NewInvalidArgument("exclude pattern contains null byte: %q", utf8::Abbreviate(pattern));
    }
    if (!pattern.starts_with(prefix)) {
      return structerr::NewInvalidArgument("exclude pattern must start with %q: %q", prefix, utf8::Abbreviate(pattern));
    }
  }
  return nullptr;
}

}  // namespace

// Checks the whole request before borrowing a reader, so bad input costs no git work. Results are
// streamed while refs are found, which means an error can follow responses already sent.
Error server::FindLocalBranches(const FindLocalBranchesRequest& request,
                                rpc::ServerWriter<FindLocalBranchesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  if (Error err = validateExcludePatterns(request.exclude_patterns(), "refs/heads/")) return err;
  std::string sortField;
  switch (request.sort_by()) {
    case FindLocalBranchesRequest::NAME:
      sortField = "refname";
      break;
    case FindLocalBranchesRequest::UPDATED_ASC:
      sortField = "committerdate";
      break;
    case FindLocalBranchesRequest::UPDATED_DESC:
      // The leading minus is git's sign for descending order, newest commit first.
      sortField = "-committerdate";
      break;
    // A proto3 enum field can carry a number this build has no name for, so unknown values are
    // refused here instead of falling back to some order.
    default:
      return structerr::NewInvalidArgument("sorting by %d is not supported", static_cast<int>(request.sort_by()));
  }

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<catfile::Lent<catfile::ObjectContentReader>> lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("creating object reader: %w", lent.error());
  // Lives to the end of the handler, so the reader is given back on every return below, after the
  // writer that uses it has finished.
  lentReader reader(std::move(*lent));

  findRefsOpts opts = buildFindRefsOpts(request.has_pagination_params() ? &request.pagination_params() : nullptr);
  opts.sortBy = sortField;
  // The sort key is passed twice, as sortBy and as a git argument, and the two must agree. The
  // assignment replaces whatever cmdArgs held before.
  opts.cmdArgs = {kTwoFieldFormat, gitcmd::Flag{"--sort=" + sortField}};
  opts.excludePatterns.assign(request.exclude_patterns().begin(), request.exclude_patterns().end());

  Error err;
  // The flag picks between two ways of producing the same listing. Both get the same pattern and
  // options, so a new option must be considered for each; the borrowed reader is handed just to
  // the writer way.
  if (featureflag::RefIterator.IsEnabled(ctx)) {
    branchSender sender(stream);
    chunk::Chunker chunker(sender);
    err = findRefsWithIterator(ctx, chunker, *repo, {"refs/heads"}, opts);
  } else {
    err = findRefs(ctx, newFindLocalBranchesWriter(stream, *reader), *repo, {"refs/heads"}, opts);
  }
  if (!err) return nullptr;
  // A bad page token comes from the client, so it is told apart from other failures, which count
  // as internal.
  if (Is(err, lines::ErrInvalidPageToken)) return structerr::NewInvalidArgument("invalid page token: %w", err);
  return structerr::NewInternal("finding refs: %w", err);
}

Error server::FindAllBranches(const FindAllBranchesRequest& request,
                              rpc::ServerWriter<FindAllBranchesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);

  // The lambda gives the steps after validation a single exit, where their errors are wrapped as
  // internal. Invalid arguments are returned before it, because wrapping them here would change
  // their code.
  Error err = [&]() -> Error {
    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
    findRefsOpts opts = buildFindRefsOpts(nullptr);
    opts.cmdArgs = {kTwoFieldFormat};
    std::vector<std::string> patterns = {"refs/heads", "refs/remotes"};
    if (request.merged_only()) {
      // The default branch is looked up just for merged_only, so a failure to find it does not
      // affect a plain listing.
      Result<git::ReferenceName> defaultBranch = repo->GetDefaultBranch(ctx);
      if (!defaultBranch) return Errorf("default branch name: %w", defaultBranch.error());
      // Git then keeps the refs whose tips are reachable from the default branch, for example with
      // --merged=refs/heads/main.
      opts.cmdArgs.emplace_back(gitcmd::Flag{"--merged=" + defaultBranch->String()});
      // The caller's patterns replace both defaults instead of adding to them. Without merged_only
      // they are ignored.
      if (!request.merged_branches().empty()) {
        patterns.assign(request.merged_branches().begin(), request.merged_branches().end());
      }
    }
    Result<catfile::Lent<catfile::ObjectContentReader>> lent = catfileCache_->ObjectReader(ctx, *repo);
    if (!lent) return Errorf("creating object reader: %w", lent.error());
    // Scoped to the lambda, so the reader is given back before the error is wrapped below.
    lentReader reader(std::move(*lent));
    if (Error ferr = findRefs(ctx, newFindAllBranchesWriter(stream, *reader), *repo, patterns, opts)) {
      return Errorf("finding refs: %w", ferr);
    }
    return nullptr;
  }();
  // A default Error is the null one and means success.
  return err ? structerr::NewInternal("%w", err) : Error();
}

Error server::FindAllRemoteBranches(const FindAllRemoteBranchesRequest& request,
                                    rpc::ServerWriter<FindAllRemoteBranchesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, request)) return structerr::NewInvalidArgument("%w", err);
  // An empty name would turn the pattern into refs/remotes/, which covers the branches of every
  // remote.
  if (request.remote_name().empty()) return structerr::NewInvalidArgument("empty RemoteName");

  Error err = [&]() -> Error {
    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
    findRefsOpts opts = buildFindRefsOpts(nullptr);
    opts.cmdArgs = {kTwoFieldFormat};
    Result<catfile::Lent<catfile::ObjectContentReader>> lent = catfileCache_->ObjectReader(ctx, *repo);
    if (!lent) return Errorf("creating object reader: %w", lent.error());
    lentReader reader(std::move(*lent));
    // Git matches a pattern as a whole name or up to a slash, so refs/remotes/origin finds
    // refs/remotes/origin/main but not refs/remotes/origin2/main.
    if (Error ferr = findRefs(ctx, newFindAllRemoteBranchesWriter(stream, *reader), *repo,
                              {"refs/remotes/" + request.remote_name()}, opts)) {
      return Errorf("finding refs: %w", ferr);
    }
    return nullptr;
  }();
  return err ? structerr::NewInternal("%w", err) : Error();
}

// Returns names alone, so it borrows no object reader, and it gathers them in one response instead
// of a stream.
Result<FindRefsByOIDResponse> server::FindRefsByOID(const Context& ctx, const FindRefsByOIDRequest& request) {
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  if (request.oid().empty()) return std::unexpected(structerr::NewInvalidArgument("empty Oid"));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  std::vector<std::string> patterns(request.ref_patterns().begin(), request.ref_patterns().end());
  // Without patterns the search covers tags and branches; other refs, such as remote branches,
  // must be asked for.
  if (patterns.empty()) patterns = {"refs/tags/", "refs/heads/"};

  // The points-at option narrows the listing to refs for the given object. Sort field and limit
  // are passed on unchecked by this handler, empty or zero values included.
  std::unique_ptr<gitpipe::RevisionIterator> it =
      gitpipe::ForEachRef(ctx, *repo, std::move(patterns),
                          {gitpipe::WithSortField(request.sort_field()), gitpipe::WithPointsAt(request.oid()),
                           gitpipe::WithCount(request.limit())});
  // Next returning false ends the loop on failure as well as at the end, so Err has to be read
  // afterwards. On an error the names gathered so far are discarded.
  FindRefsByOIDResponse response;
  while (it->Next()) response.add_refs(it->ObjectName());
  if (Error err = it->Err()) {
    // Git exits with 129 on a usage error, such as an option value it can't parse, and those
    // values come from the request. The match is on the message text, so it depends on the wording
    // of the exit status there.
    if (err.Message().find("exit status 129") != std::string::npos) {
      return std::unexpected(structerr::NewInvalidArgument("%w", err));
    }
    return std::unexpected(structerr::NewInternal("%w", err));
  }
  return response;
}

}  // namespace ostrel::ref
