// GetCommitSignatures and FilterShasWithSignatures.

#include <optional>
#include <string>

#include "internal/base/defer.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/catfile/parser.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/signature/signature.h"
#include "internal/structerr/structerr.h"
#include "streamio/streamio.h"

namespace ostrel::service::commit {

namespace {

// Accepts only full object ids: the list must not be empty, and each id needs exactly the length
// the repository's hash uses. With a length of 40, a 39-character abbreviation or a name such as
// "main" is refused. The errors carry no status here; the caller turns them into InvalidArgument.
Error validateGetCommitSignaturesRequest(const git::ObjectHash& hash, const GetCommitSignaturesRequest& req) {
  if (req.commit_ids().empty()) return NewError("empty CommitIds");
  const size_t want = hash.EncodedLen();
  for (const std::string& id : req.commit_ids()) {
    if (id.size() != want) {
      return Errorf("invalid object ID: %q, expected length %v, got %v", id, want, id.size());
    }
    for (char c : id) {
      // Only lowercase hex passes, so "AB" fails at "A". The first offending byte is the one
      // reported.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return Errorf("invalid object ID: %q, invalid character %q", id, std::string(1, c));
      }
    }
  }
  return Error();
}

// Sends one signed commit as a header response followed by its signed text. An empty signature
// sends nothing, so unsigned commits are simply absent from the stream.
Error sendResponse(const std::string& signature, const catfile::Commit& commit,
                   GetCommitSignaturesResponse::Signer signer,
                   rpc::ServerWriter<GetCommitSignaturesResponse>& stream) {
  if (signature.empty()) return Error();
  GetCommitSignaturesResponse first;
  first.set_commit_id(commit.GitCommit.id());
  first.set_signature(signature);
  first.set_signer(signer);
  *first.mutable_author() = commit.GitCommit.author();
  *first.mutable_committer() = commit.GitCommit.committer();
  if (Error err = stream.Send(first)) return err;

  // Text responses carry no commit id, so a receiver must attach them to the last header seen.
  // Commits therefore have to be sent one after another, never interleaved. A fresh response per
  // piece keeps header fields from being repeated.
  streamio::Writer sw = streamio::NewWriter([&](std::string_view piece) -> Error {
    GetCommitSignaturesResponse resp;
    resp.set_signed_text(std::string(piece));
    return stream.Send(resp);
  });
  if (Error err = sw.Write(commit.SignatureData.Payload)) return Errorf("failed to send response: %w", err);
  return Error();
}

// The entries of shas whose commits are signed, as they were sent. Each
// entry reaches `cat-file` as it is: one holding a line separator is
// refused there with InvalidArgument, never taken for a missing object.
Result<std::vector<std::string>> filterCommitShasWithSignatures(const Context& ctx,
                                                                catfile::ObjectContentReader& reader,
                                                                const google::protobuf::RepeatedPtrField<std::string>& shas) {
  std::vector<std::string> kept;
  for (const std::string& sha : shas) {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, reader, git::Revision(sha));
    if (!commit) {
      // A missing object is left out, just like an unsigned commit, so the caller cannot tell the
      // two apart. Any other failure discards the entries kept so far.
      if (As<catfile::NotFoundError>(commit.error()) != nullptr) continue;
      return std::unexpected(commit.error());
    }
    if (commit->GitCommit.signature_type() != SignatureType::NONE) kept.push_back(sha);
  }
  return kept;
}

}  // namespace

Error server::GetCommitSignatures(const GetCommitSignaturesRequest& req,
                                  rpc::ServerWriter<GetCommitSignaturesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr)) return err;

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  // The ids cannot be checked before the hash is known, because it decides their expected length.
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  if (Error err = validateGetCommitSignaturesRequest(*hash, req)) return structerr::NewInvalidArgument("%w", err);

  auto lent = catfileCache_->ObjectReaderWithoutMailmap(ctx, *repo);
  if (!lent) return structerr::NewInternal("%w", lent.error());
  // The reader is given back when this goes out of scope, on error returns too, so it must not be
  // used beyond this call.
  DeferStack release;
  release.Push(lent->second);
  catfile::ObjectContentReader& reader = *lent->first;

  // Stays empty when no signing key is configured. Parsing happens once, ahead of the loop, so a
  // bad key fails the call before any signature is sent.
  std::optional<signature::SigningKeys> keys;
  if (!cfg_.git.signing_key.empty()) {
    Result<signature::SigningKeys> parsed =
        signature::ParseSigningKeys(cfg_.git.signing_key, cfg_.git.rotated_signing_keys);
    if (!parsed) return Errorf("failed to parse signing key: %w", parsed.error());
    keys = std::move(*parsed);
  }

  for (const std::string& id : req.commit_ids()) {
    Result<catfile::Commit> commit = catfile::GetCommit(ctx, reader, git::Revision(id));
    if (!commit) {
      // Ids that name no object are skipped, and the answers for the others keep the order of the
      // request.
      if (As<catfile::NotFoundError>(commit.error()) != nullptr) continue;
      return structerr::NewInternal("%w", commit.error());
    }
    const std::vector<std::string>& signatures = commit->SignatureData.Signatures;
    // Only the first signature of a commit is reported, even if it has several.
    const std::string signature = signatures.empty() ? std::string() : signatures.front();
    // The user is the default signer; without configured keys every signature is reported this
    // way.
    GetCommitSignaturesResponse::Signer signer = GetCommitSignaturesResponse::SIGNER_USER;
    if (keys && !signature.empty() && !keys->Verify(signature, commit->SignatureData.Payload)) {
      signer = GetCommitSignaturesResponse::SIGNER_SYSTEM;
    }
    if (Error err = sendResponse(signature, *commit, signer, stream)) return structerr::NewInternal("%w", err);
  }
  return Error();
}

// The first request picks the repository and the reader for the whole stream; only the shas of
// later requests are read. The loop handles the request already in hand before receiving the next.
Error server::FilterShasWithSignatures(
    rpc::ServerReaderWriter<FilterShasWithSignaturesRequest, FilterShasWithSignaturesResponse>& stream) {
  const Context& ctx = stream.context();
  Result<FilterShasWithSignaturesRequest> req = stream.Recv();
  // At this point even an end of stream is returned as an error, since no repository has been
  // named yet.
  if (!req) return req.error();
  if (Error err = validateRepository(ctx, req->has_repository() ? &req->repository() : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req->repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return structerr::NewInternal("%w", lent.error());
  DeferStack release;
  release.Push(lent->second);
  catfile::ObjectContentReader& reader = *lent->first;

  while (true) {
    Result<std::vector<std::string>> kept = filterCommitShasWithSignatures(ctx, reader, req->shas());
    if (!kept) return structerr::NewInternal("%w", kept.error());
    FilterShasWithSignaturesResponse resp;
    for (std::string& sha : *kept) resp.add_shas(std::move(sha));
    // Each request gets one response, sent even when no sha was kept, so a client can pair answers
    // with its batches.
    if (Error err = stream.Send(resp)) return structerr::NewInternal("%w", err);

    req = stream.Recv();
    if (!req) {
      // Once a request has been answered, the client closing its side is the normal way to finish.
      if (Is(req.error(), ErrEOF)) return Error();
      return structerr::NewInternal("%w", req.error());
    }
  }
}

}  // namespace ostrel::service::commit
