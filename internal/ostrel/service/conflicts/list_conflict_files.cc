// ListConflictFiles: merges two commits in a quarantine and streams each
// conflicted file as a header followed by its content, with the labels of
// its conflict markers turned into the file's paths.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/utf8.h"
#include "internal/git/localrepo/merge.h"
#include "internal/ostrel/service/conflicts/markers.h"
#include "internal/ostrel/service/conflicts/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::conflicts {

namespace {

// Answers a request for the conflicts between two commits. Both revisions are resolved and merged
// in a quarantined repository, and the stages the merge reports are grouped into one header per
// path, where an empty path means that side has no stage. For each header the merged blob is then
// read in windows, checked as UTF-8, passed through the marker rewriter and handed to the sender,
// which sends a response whenever its content limit is reached. A clean merge ends the stream with
// no response, and a final flush delivers whatever is still pending.
struct conflictHeader {
  std::string theirPath;
  std::string ourPath;
  std::string ancestorPath;
  int32_t ourMode = 0;
};

// The conflicted paths in the order the merge first names them, each with
// its stages.
std::vector<conflictHeader> groupConflicts(const localrepo::MergeTreeConflictError& conflict) {
  std::vector<conflictHeader> headers;
  std::unordered_map<std::string, size_t> index;  // file name to its header
  for (const localrepo::ConflictingFileInfo& info : conflict.ConflictingFileInfo) {
    // headers.size() is the index the header added below will get. For a name already seen,
    // try_emplace changes nothing and returns the stored index, so stages 1, 2 and 3 of one file
    // all land in the same header.
    const auto [it, added] = index.try_emplace(info.FileName, headers.size());
    if (added) headers.emplace_back();
    conflictHeader& header = headers[it->second];
    switch (info.Stage) {
      case localrepo::MergeStageAncestor:
        header.ancestorPath = info.FileName;
        break;
      case localrepo::MergeStageOurs:
        header.ourPath = info.FileName;
        // Only our side's mode is kept; it stays 0 when our side has no stage for the path.
        header.ourMode = info.Mode;
        break;
      case localrepo::MergeStageTheirs:
        header.theirPath = info.FileName;
        break;
    }
  }
  return headers;
}

// Gathers headers and content into responses of at most
// kMaxResponseContent content bytes; the content that follows a header
// belongs to that header's file, in this response or the next ones.
class conflictFilesSender {
 public:
  explicit conflictFilesSender(rpc::ServerWriter<ListConflictFilesResponse>& stream) : stream_(stream) {}

  // Headers do not count towards the content limit and never cause a send, so a run of headers
  // without content stays in one response until Flush.
  void AddHeader(ConflictFileHeader header) { *pending_.add_files()->mutable_header() = std::move(header); }

  Error AddContent(std::string_view data) {
    while (!data.empty()) {
      // At least 1 on each pass, because a full response is flushed at once and contentBytes_ is
      // reset. The cut is by bytes and may fall inside a character.
      const size_t n = std::min(data.size(), kMaxResponseContent - contentBytes_);
      const int last = pending_.files_size() - 1;
      // Append only if the last entry already holds content. After a header, or at the start of a
      // response, a new entry is needed, since setting content on the header's entry would mix the
      // two.
      if (last >= 0 && pending_.files(last).has_content()) {
        pending_.mutable_files(last)->mutable_content()->append(data.substr(0, n));
      } else {
        pending_.add_files()->set_content(std::string(data.substr(0, n)));
      }
      contentBytes_ += n;
      data.remove_prefix(n);
      if (contentBytes_ == kMaxResponseContent) {
        if (Error err = Flush()) return err;
      }
    }
    return nullptr;
  }

  Error Flush() {
    // Also covers content that ended exactly at the limit: it has been sent already, so the
    // closing flush adds no empty response.
    if (pending_.files_size() == 0) return nullptr;
    if (Error err = stream_.Send(pending_)) return structerr::NewInternal("error streaming conflict files: %w", err);
    pending_.Clear();
    contentBytes_ = 0;
    return nullptr;
  }

 private:
  rpc::ServerWriter<ListConflictFilesResponse>& stream_;
  ListConflictFilesResponse pending_;
  size_t contentBytes_ = 0;
};

// How much of window (which the object goes on after) to take now so that
// it does not end inside a UTF-8 sequence that the next bytes may complete.
// An invalid sequence is left in, for the validation to refuse.
size_t utf8Boundary(std::string_view window) {
  const size_t size = window.size();
  size_t i = size;
  while (i > 0 && size - i < 4 && (static_cast<unsigned char>(window[i - 1]) & 0xC0) == 0x80) --i;
  // Either there is no byte before the trailing continuation bytes, or there are four of them,
  // more than any sequence has. Waiting for more input cannot help.
  if (i == 0 || size - i >= 4) return size;
  const size_t lead = i - 1;
  const auto b = static_cast<unsigned char>(window[lead]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // Second bytes outside these narrowed ranges would give overlong forms (E0, F0), surrogates
    // (ED) or values above U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return size;
  }
  const size_t have = size - lead;
  // A window ending in E2 82 has need 3 and have 2, so the cut goes before E2; one ending in E2 82
  // AC is complete and is taken whole.
  if (have >= need) return size;
  if (have >= 2) {
    const auto second = static_cast<unsigned char>(window[lead + 1]);
    if (second < lo || second > hi) return size;
  }
  return lead;
}

// Streams the object's content through the rewriter to the sender, in
// windows of kReadWindow bytes, refusing content that is not UTF-8.
Error streamContent(catfile::Object& object, markerRewriter& rewriter, conflictFilesSender& sender) {
  std::string window;
  window.reserve(kReadWindow);
  size_t validated = 0;  // leading bytes of the window checked by an earlier pass
  bool atEnd = false;
  const auto emit = [&sender](std::string_view piece) { return sender.AddContent(piece); };
  for (;;) {
    // A read may return fewer bytes than asked for, so reading goes on until the window is full or
    // the object ends.
    while (!atEnd && window.size() < kReadWindow) {
      const size_t old = window.size();
      window.resize(kReadWindow);
      Result<size_t> n = object.Read(std::span<char>(window.data() + old, kReadWindow - old));
      window.resize(old + n.value_or(0));
      if (!n) {
        if (!Is(n.error(), ErrEOF)) return structerr::NewInternal("reading conflict object: %w", n.error());
        atEnd = true;
      }
    }
    // At the end nothing can complete a cut sequence, so the whole window is validated and a
    // truncated character is refused.
    const size_t usable = atEnd ? window.size() : utf8Boundary(window);
    // Keeps usable - validated from wrapping around and the substr start in range.
    validated = std::min(validated, usable);
    if (!utf8::Valid(std::string_view(window).substr(validated, usable - validated))) {
      return structerr::NewFailedPrecondition("unsupported encoding");
    }
    // The rewriter may stop early, before a line that could still turn out to be a marker. For the
    // loop to advance, kReadWindow must be larger than the longest marker plus the three bytes
    // utf8Boundary can hold back.
    Result<size_t> taken = rewriter.Rewrite(std::string_view(window).substr(0, usable), atEnd, emit);
    if (!taken) return taken.error();
    if (atEnd) return nullptr;
    // With 100 bytes in the window, 98 usable and 90 taken, 10 bytes stay and the first 8 of them
    // need no second check.
    validated = usable - *taken;
    window.erase(0, *taken);
  }
}

Error validateListConflictFilesRequest(const Context& ctx, const storages::Locator& locator,
                                       const ListConflictFilesRequest& request) {
  const storages::RepositoryMessage repo(request.repository());
  if (Error err = locator.ValidateRepository(ctx, request.has_repository() ? &repo : nullptr)) return err;
  if (request.our_commit_oid().empty()) return NewError("empty OurCommitOid");
  if (request.their_commit_oid().empty()) return NewError("empty TheirCommitOid");
  return nullptr;
}

}  // namespace

Error Server::ListConflictFiles(const ListConflictFilesRequest& request,
                                rpc::ServerWriter<ListConflictFilesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateListConflictFilesRequest(ctx, *locator_, request)) {
    return structerr::NewInvalidArgument("%w", err);
  }

  auto quarantined = quarantinedRepo(ctx, request.repository());
  if (!quarantined) return quarantined.error();
  auto& [quarantineDir, repo, cleanup] = *quarantined;
  DeferStack deferred;
  deferred.Push(cleanup);

  // The suffix peels the revision to a commit, so a branch or tag name works too. The resolved id
  // is what the merge and the marker rewriter both get, so that the labels match.
  Result<git::ObjectID> ours = repo->ResolveRevision(ctx, git::Revision(request.our_commit_oid() + "^{commit}"));
  if (!ours) return structerr::NewFailedPrecondition("could not lookup 'our' OID: %w", ours.error());
  Result<git::ObjectID> theirs = repo->ResolveRevision(ctx, git::Revision(request.their_commit_oid() + "^{commit}"));
  if (!theirs) return structerr::NewFailedPrecondition("could not lookup 'their' OID: %w", theirs.error());

  auto [tree, mergeErr] =
      repo->MergeTree(ctx, ours->String(), theirs->String(), {localrepo::WithAllowUnrelatedHistories()});
  if (!mergeErr) return nullptr;
  const auto* conflict = As<localrepo::MergeTreeConflictError>(mergeErr);
  if (conflict == nullptr) return structerr::NewInternal("couldn't find conflict: %w", mergeErr);

  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return lent.error();
  auto [reader, release] = std::move(*lent);
  deferred.Push(release);

  conflictFilesSender sender(stream);
  for (const conflictHeader& conflicted : groupConflicts(*conflict)) {
    // Checked when the file's turn comes, so responses for earlier files may already have been
    // sent when this error ends the stream.
    if (!request.allow_tree_conflicts() && (conflicted.theirPath.empty() || conflicted.ourPath.empty())) {
      return structerr::NewFailedPrecondition("conflict side missing");
    }
    ConflictFileHeader header;
    header.set_commit_oid(request.our_commit_oid());
    header.set_their_path(conflicted.theirPath);
    header.set_our_path(conflicted.ourPath);
    header.set_ancestor_path(conflicted.ancestorPath);
    header.set_our_mode(conflicted.ourMode);
    sender.AddHeader(std::move(header));
    if (request.skip_content()) continue;

    const std::string& path = conflicted.ourPath.empty() ? conflicted.theirPath : conflicted.ourPath;
    // Read from the merged tree, not from either commit, because that is where the file with its
    // conflict markers is.
    Result<git::ObjectID> blob = repo->ResolveRevision(ctx, git::Revision(tree.String() + ":" + path));
    if (!blob) return structerr::NewFailedPrecondition("getting file revision: %w", blob.error());
    Result<catfile::Object> object = reader->Object(ctx, git::Revision(blob->String()));
    if (!object) return structerr::NewFailedPrecondition("getting objectreader: %w", object.error());
    // One rewriter per file: it carries line state between windows and must begin at a line start
    // with this file's labels.
    markerRewriter rewriter(ours->String(), conflicted.ourPath, theirs->String(), conflicted.theirPath);
    if (Error err = streamContent(*object, rewriter, sender)) return err;
  }
  return sender.Flush();
}

}  // namespace ostrel::conflicts
