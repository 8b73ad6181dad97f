// The commit service: every RPC of CommitService on one repository, as
// methods of one record built from the server's dependency record.
//
// A call validates its request, builds the repository handle, runs Git
// through it or reads objects through a `cat-file` reader lent by the
// process cache (given back on every way out), and streams its answer in
// responses cut by size (chunk::Chunker). Methods without a handler yet
// answer Unimplemented through the generated base.
//
// Thread safety: the record is immutable after construction and serves any
// number of concurrent calls; everything a call builds belongs to it.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_SERVER_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_SERVER_H_

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commit.ostrel.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/localrepo/repo.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"

namespace prometheus {
class Histogram;
}

namespace ostrel::service::commit {

// Patterns compiled once at start and shared read-only by every call.
// (The short statistics pattern lives with its parser, log_format.h.)
struct Patterns {
  RE2 ambiguousArgRegex{"fatal: ambiguous argument '.*': unknown revision or path not in the working tree."};
  RE2 badObjectRegex{"fatal: bad object [0-9a-g]+"};
  RE2 invalidRevisionRangeRegex{R"(fatal: Invalid revision range [0-9a-g]+\.\.[0-9a-g]+)"};
  RE2 badRevisionRegex{"^fatal: bad revision '.*'\n$"};
};
const Patterns& GetPatterns();

// ostrel_list_commits_by_oid_request_size, in the default registry.
::prometheus::Histogram& ListCommitsByOidHistogram();

// Whether Git's standard error says that a revision it was given names
// nothing (unknown, ambiguous, a bad object ID or range): the one failure
// of a walk that means "no commits" rather than a broken answer.
bool IsUnknownRevisionError(const std::string& stderr_text);

// Streams commits in responses of Resp (through list, its repeated
// GitCommit field), cut by size exactly as chunk::Chunker cuts them, and
// filled in place: a commit is parsed straight into a message of the
// pending response, and the messages of a sent response are kept for the
// commits after it, so that once the first response has gone a commit
// costs no allocation of its own. A cursor set with SetPaginationCursor
// rides on the next response sent, and only on it.
//
//   commitBatcher<ListAllCommitsResponse> batcher(send, &ListAllCommitsResponse::mutable_commits);
//   GitCommit& commit = batcher.Next();   // fill every field
//   batcher.Push();                       // ... and at the end
//   batcher.Flush();
//
// Not synchronised: it belongs to one call.
template <typename Resp>
class commitBatcher {
 public:
  using SendFunc = std::function<Error(Resp&)>;
  using ListFunc = google::protobuf::RepeatedPtrField<GitCommit>* (Resp::*)();

  commitBatcher(SendFunc send, ListFunc list) : send_(std::move(send)), list_((response_.*list)()) {}

  // A message to fill with the next commit: it may hold an earlier commit,
  // so every field must be set anew (catfile::parser::ParseCommitInto does).
  GitCommit& Next() {
    if (pool_.empty()) {
      next_ = std::make_unique<GitCommit>();
    } else {
      next_ = std::move(pool_.back());
      pool_.pop_back();
    }
    return *next_;
  }

  // Adds the commit Next gave, first sending the pending response when the
  // commit would make it reach the limit. A send error is returned and the
  // commit is not added.
  Error Push() {
    const size_t itemSize = next_->ByteSizeLong();
    if (itemSize + size_ >= chunk::kMaxMessageSize) {
      size_ = 0;
      pending_ = false;
      if (Error err = send()) return err;
    }
    list_->AddAllocated(next_.release());
    size_ += itemSize;
    pending_ = true;
    return Error();
  }

  // Sends the pending response, if any commit is pending.
  Error Flush() {
    if (!pending_) return Error();
    size_ = 0;
    pending_ = false;
    return send();
  }

  void SetPaginationCursor(PaginationCursor cursor) { pendingCursor_ = std::move(cursor); }
  // The cursor for the response being sent; null when none rides on it.
  const PaginationCursor* cursor() const { return sendingCursor_ ? &*sendingCursor_ : nullptr; }

 private:
  Error send() {
    sendingCursor_ = std::exchange(pendingCursor_, std::nullopt);
    Error err = send_(response_);
    sendingCursor_.reset();
    while (!list_->empty()) pool_.emplace_back(list_->ReleaseLast());
    response_.Clear();
    return err;
  }

  SendFunc send_;
  Resp response_;
  google::protobuf::RepeatedPtrField<GitCommit>* list_;
  std::unique_ptr<GitCommit> next_;
  std::vector<std::unique_ptr<GitCommit>> pool_;
  size_t size_ = 0;
  bool pending_ = false;
  std::optional<PaginationCursor> pendingCursor_;
  std::optional<PaginationCursor> sendingCursor_;
};

class server final : public CommitServiceServer {
 public:
  explicit server(const Dependencies& deps);

  Result<FindCommitResponse> FindCommit(const Context& ctx, const FindCommitRequest& req) override;
  Error GetCommitMessages(const GetCommitMessagesRequest& req,
                          rpc::ServerWriter<GetCommitMessagesResponse>& stream) override;
  Error CheckObjectsExist(rpc::ServerReaderWriter<CheckObjectsExistRequest, CheckObjectsExistResponse>& stream) override;
  Result<CommitIsAncestorResponse> CommitIsAncestor(const Context& ctx, const CommitIsAncestorRequest& req) override;

  Error FindCommits(const FindCommitsRequest& req, rpc::ServerWriter<FindCommitsResponse>& stream) override;
  Error CommitsByMessage(const CommitsByMessageRequest& req, rpc::ServerWriter<CommitsByMessageResponse>& stream) override;

  Result<CountCommitsResponse> CountCommits(const Context& ctx, const CountCommitsRequest& req) override;
  Result<CountDivergingCommitsResponse> CountDivergingCommits(const Context& ctx,
                                                              const CountDivergingCommitsRequest& req) override;
  Result<CommitStatsResponse> CommitStats(const Context& ctx, const CommitStatsRequest& req) override;

  Error ListCommits(const ListCommitsRequest& req, rpc::ServerWriter<ListCommitsResponse>& stream) override;
  Error ListAllCommits(const ListAllCommitsRequest& req, rpc::ServerWriter<ListAllCommitsResponse>& stream) override;
  Error ListCommitsByOid(const ListCommitsByOidRequest& req, rpc::ServerWriter<ListCommitsByOidResponse>& stream) override;
  Error ListCommitsByRefName(const ListCommitsByRefNameRequest& req,
                             rpc::ServerWriter<ListCommitsByRefNameResponse>& stream) override;

  // Trees and files: tree_entries.cc, tree_entry.cc, last_commits.cc.
  Error GetTreeEntries(const GetTreeEntriesRequest& req, rpc::ServerWriter<GetTreeEntriesResponse>& stream) override;
  Error TreeEntry(const TreeEntryRequest& req, rpc::ServerWriter<TreeEntryResponse>& stream) override;
  Error ListFiles(const ListFilesRequest& req, rpc::ServerWriter<ListFilesResponse>& stream) override;
  Result<LastCommitForPathResponse> LastCommitForPath(const Context& ctx, const LastCommitForPathRequest& req) override;
  Error ListLastCommitsForTree(const ListLastCommitsForTreeRequest& req,
                               rpc::ServerWriter<ListLastCommitsForTreeResponse>& stream) override;

  // blame.cc, signatures.cc, languages.cc
  Error RawBlame(const RawBlameRequest& req, rpc::ServerWriter<RawBlameResponse>& stream) override;
  Error GetCommitSignatures(const GetCommitSignaturesRequest& req,
                            rpc::ServerWriter<GetCommitSignaturesResponse>& stream) override;
  Error FilterShasWithSignatures(
      rpc::ServerReaderWriter<FilterShasWithSignaturesRequest, FilterShasWithSignaturesResponse>& stream) override;
  Result<CommitLanguagesResponse> CommitLanguages(const Context& ctx, const CommitLanguagesRequest& req) override;

 private:
  // The repository check every handler starts with; a request without a
  // repository is refused too.
  Error validateRepository(const Context& ctx, const ::ostrel::Repository* repo) const;
  // Streams the commits `git log` lists for revisions and paths through
  // sender. Git failing for an unknown revision streams nothing more and
  // succeeds; any other failure of Git is Internal "listing commits failed"
  // with Git's standard error as "stderr" metadata.
  Error sendCommits(const Context& ctx, commitBatcher<CommitsByMessageResponse>& batcher, localrepo::Repo& repo,
                    const std::vector<std::string>& revisions, const std::vector<std::string>& paths,
                    const GlobalOptions* options, std::vector<gitcmd::Option> extraArgs) const;
  Error findCommits(const Context& ctx, const FindCommitsRequest& req, localrepo::Repo& repo,
                    rpc::ServerWriter<FindCommitsResponse>& stream) const;

  log::Logger logger_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<gitcmd::CommandFactory> gitCmdFactory_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  config::Cfg cfg_;
  localrepo::Factory localRepoFactory_;
  std::shared_ptr<transaction::Manager> txManager_;
};

// The service for the dependency record.
std::shared_ptr<CommitServiceServer> NewServer(const Dependencies& deps);

}  // namespace ostrel::service::commit

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_SERVER_H_
