// ResolveConflicts: merges the two commits in a quarantine, applies the
// user's resolutions to the conflicted files, writes the merge commit and
// moves the source branch to it with every hook and vote.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/utf8.h"
#include "internal/git/conflict/resolve.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/reference.h"
#include "internal/git/remoterepo/remoterepo.h"
#include "internal/git/signature.h"
#include "internal/ostrel/service/conflicts/markers.h"
#include "internal/ostrel/service/conflicts/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::conflicts {

namespace {

// Rejections of a resolution that the user can act on: the call succeeds
// and names them in resolution_error.
constexpr std::string_view kKnownRejections[] = {
    "Missing resolution for section ID:",
    "Resolved content has no changes for file",
    "Missing resolutions for the following files:",
};

// Stops at the first gap, so the order decides which message a header with several gaps gets. The
// errors carry no status of their own here; ResolveConflicts wraps them as InvalidArgument.
Error validateHeader(const Context& ctx, const storages::Locator& locator, const ResolveConflictsRequestHeader& header) {
  if (header.our_commit_oid().empty()) return NewError("empty OurCommitOid");
  const storages::RepositoryMessage repo(header.repository());
  // An absent repository goes to the locator as null, because the message built above cannot be
  // told from an empty one.
  if (Error err = locator.ValidateRepository(ctx, header.has_repository() ? &repo : nullptr)) return err;
  if (!header.has_target_repository()) return NewError("empty TargetRepository");
  if (header.their_commit_oid().empty()) return NewError("empty TheirCommitOid");
  if (header.source_branch().empty()) return NewError("empty SourceBranch");
  if (header.target_branch().empty()) return NewError("empty TargetBranch");
  if (header.commit_message().empty()) return NewError("empty CommitMessage");
  if (!header.has_user()) return NewError("empty User");
  return nullptr;
}

// A string member of a resolution; absent and null are empty.
Result<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(Errorf("resolution: %q is not a string", key));
  return it->get<std::string>();
}

// The resolutions of text, a JSON array of objects that each hold
// "sections" or "content".
Result<std::vector<conflict::Resolution>> parseResolutions(const std::string& text) {
  nlohmann::json doc;
  try {
    // An empty text is a parse error too, so a stream that brings no files_json ends here; a
    // client without resolutions has to send "[]".
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(NewError(e.what()));
  }
  if (!doc.is_array()) return std::unexpected(NewError("resolutions: JSON text is not an array"));
  // All elements pass this check before the next loop looks for members: [{}, 1] is answered with
  // "not an object", not with the missing sections of its first element.
  for (const nlohmann::json& object : doc) {
    if (!object.is_object()) return std::unexpected(NewError("resolutions: an element is not an object"));
  }
  for (const nlohmann::json& object : doc) {
    // A member that is null counts as present. {"content":null} passes here and becomes a
    // resolution with empty content and no sections.
    if (!object.contains("sections") && !object.contains("content")) {
      return std::unexpected(structerr::NewInvalidArgument("missing sections or content for a resolution"));
    }
  }

  std::vector<conflict::Resolution> resolutions;
  for (const nlohmann::json& object : doc) {
    conflict::Resolution res;
    // Pairs each JSON key with the field of res it fills. The pointers are used only before res is
    // moved into the list.
    for (auto [key, field] : {std::pair("old_path", &res.OldPath), std::pair("new_path", &res.NewPath),
                              std::pair("content", &res.Content)}) {
      Result<std::string> value = stringMember(object, key);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    if (const auto sections = object.find("sections"); sections != object.end() && !sections->is_null()) {
      if (!sections->is_object()) return std::unexpected(NewError("resolution: \"sections\" is not an object"));
      for (const auto& [id, choice] : sections->items()) {
        if (!choice.is_string()) return std::unexpected(Errorf("resolution: section %q is not a string", id));
        res.Sections[id] = choice.get<std::string>();
      }
    }
    resolutions.push_back(std::move(res));
  }
  return resolutions;
}

// Whether two repository messages name the same repository, the alternates
// compared as sets.
bool sameRepo(const ::ostrel::Repository& a, const ::ostrel::Repository& b) {
  // Sorted copies make the order irrelevant, while repeated entries still count: [b, a] equals [a,
  // b], but [a, a] differs from [a].
  std::vector<std::string> altA(a.git_alternate_object_directories().begin(), a.git_alternate_object_directories().end());
  std::vector<std::string> altB(b.git_alternate_object_directories().begin(), b.git_alternate_object_directories().end());
  std::sort(altA.begin(), altA.end());
  std::sort(altB.begin(), altB.end());
  return altA == altB && a.git_object_directory() == b.git_object_directory() &&
         a.relative_path() == b.relative_path() && a.storage_name() == b.storage_name();
}

// Makes the target branch's commit present in the quarantined repository
// (whose message is quarantined), fetching it from the target when it is
// missing.
Error repoWithBranchCommit(const Context& ctx, localrepo::Repo& repo, const ::ostrel::Repository& quarantined,
                           remoterepo::Repo& target, const std::string& targetBranch) {
  // The ^{commit} suffix peels an annotated tag and fails on anything that does not lead to a
  // commit.
  const git::Revision revision("refs/heads/" + targetBranch + "^{commit}");
  // With the same repository on both sides there is nothing to fetch, so the branch only has to
  // resolve.
  if (sameRepo(quarantined, target.Message())) {
    Result<git::ObjectID> oid = repo.ResolveRevision(ctx, revision);
    return oid ? nullptr : oid.error();
  }

  Result<git::ObjectID> oid = target.ResolveRevision(ctx, revision);
  if (!oid) return Errorf("could not resolve target revision %q: %w", revision.String(), oid.error());
  // Git accepts a full hex ID without looking for its object. The ^{commit} suffix forces the
  // lookup, so a commit that is absent shows up as ErrReferenceNotFound and not as a success.
  Result<git::ObjectID> present = repo.ResolveRevision(ctx, git::Revision(oid->String() + "^{commit}"));
  if (present) return nullptr;
  // Only "not found" leads to the fetch; another failure says nothing about whether the commit is
  // there.
  if (!Is(present.error(), git::ErrReferenceNotFound)) return present.error();

  localrepo::FetchOpts opts;
  opts.Tags = localrepo::FetchOptsTagsNone;
  // Asks for the resolved ID and not for the branch name, so a branch that moves in between does
  // not change which commit arrives.
  if (Error err = repo.FetchInternal(ctx, target.Message(), {oid->String()}, std::move(opts))) {
    return Errorf("could not fetch target commit: %w", err);
  }
  return nullptr;
}

// Reads the whole object revision names through reader.
Result<std::string> readObject(const Context& ctx, catfile::ObjectContentReader& reader,
                               const git::Revision& revision) {
  // Holds the whole object in memory. Writing it out to its end also leaves the reader ready for
  // the next request, which resolveWithGit relies on when it calls this several times in a row.
  Result<catfile::Object> object = reader.Object(ctx, revision);
  if (!object) return std::unexpected(structerr::NewInternal("retrieving object: %w", object.error()));
  StringWriter out;
  if (auto [n, err] = object->WriteTo(out); err) {
    return std::unexpected(structerr::NewInternal("reading object: %w", err));
  }
  return out.str();
}

// Resolves the conflicts of merging theirs into ours in repo with the
// resolutions and writes the merge commit; its ID.
Result<git::ObjectID> resolveWithGit(const Context& ctx, localrepo::Repo& repo, catfile::Cache& catfileCache,
                                     const git::ObjectID& ours, const git::ObjectID& theirs,
                                     const std::vector<conflict::Resolution>& resolutions,
                                     const git::Signature& signature, const ResolveConflictsRequestHeader& header,
                                     const config::Git& gitConfig) {
  // A conflict comes back as an error together with a usable tree, in which the conflicted files
  // hold marker lines.
  auto [tree, mergeErr] =
      repo.MergeTree(ctx, ours.String(), theirs.String(), {localrepo::WithAllowUnrelatedHistories()});
  // After a clean merge this ID is final and the resolutions are not looked at; after a conflict
  // it is replaced once the resolved tree is written.
  git::ObjectID treeID = tree;
  if (mergeErr) {
    const auto* conflict = As<localrepo::MergeTreeConflictError>(mergeErr);
    if (conflict == nullptr) return std::unexpected(structerr::NewInternal("merge-tree: %w", mergeErr));

    // The conflicted files in the merge's order, each until resolved.
    const std::vector<std::string> conflicted = conflict->ConflictedFiles();
    // The map answers whether a path conflicted and whether it was resolved; the vector keeps the
    // order for the report of missing files.
    std::map<std::string, bool> resolved;
    for (const std::string& path : conflicted) resolved[path] = false;

    Result<localrepo::TreeEntry> root = repo.ReadTree(ctx, git::Revision(tree.String()), {localrepo::WithRecursive()});
    if (!root) return std::unexpected(structerr::NewInternal("getting tree: %w", root.error()));

    auto lent = catfileCache.ObjectReader(ctx, repo);
    if (!lent) return std::unexpected(structerr::NewInternal("getting objectreader: %w", lent.error()));
    auto [reader, release] = std::move(*lent);
    DeferStack deferred;
    // The reader is only lent, so its release is deferred to cover the early returns of the loop
    // below as well.
    deferred.Push(release);

    // Each pass replaces one file in root in place. A second resolution for the same path would
    // therefore start from the blob the first one wrote.
    for (const conflict::Resolution& res : resolutions) {
      // The lookup goes by the new path alone. A path that merged cleanly is not in the map, so a
      // resolution for it ends the call even when the other resolutions are good.
      const auto file = resolved.find(res.NewPath);
      if (file == resolved.end()) {
        return std::unexpected(NewError("NoMethodError: undefined method `resolve_lines' for nil:NilClass"));
      }
      file->second = true;

      Result<localrepo::TreeEntry*> found = root->Get(res.NewPath);
      if (!found) return std::unexpected(structerr::NewInternal("path not found in merged-tree: %w", found.error()));
      // A copy, because the ID and the mode are needed further down, up to the point where
      // root->Add replaces this entry.
      const localrepo::TreeEntry entry = **found;
      if (!entry.IsBlob()) {
        // The names are Git's own object types, in which a submodule entry is a "commit".
        const char* type = entry.Type == localrepo::ObjectType::Tree        ? "tree"
                           : entry.Type == localrepo::ObjectType::Submodule ? "commit"
                                                                             : "unknown";
        return std::unexpected(structerr::NewInternal("entry should be of type blob")
                                   .WithMetadata("path", Value(res.NewPath))
                                   .WithMetadata("type", Value(std::string(type))));
      }

      // Refuses a content that equals the merged file as the client saw it. The labels must be put
      // in as the listing does, the old path for ours and the new one for theirs: "<<<<<<< 1111"
      // becomes "<<<<<<< a.txt" when 1111 is ours. Empty content means the file is resolved by
      // sections, so there is nothing to compare.
      if (!res.Content.empty()) {
        Result<std::string> merged = readObject(ctx, *reader, git::Revision(entry.OID.String()));
        if (!merged) return std::unexpected(merged.error());
        if (rewriteMarkers(*merged, ours.String(), res.OldPath, theirs.String(), res.NewPath) == res.Content) {
          return std::unexpected(
              structerr::NewInvalidArgument("Resolved content has no changes for file %s", res.NewPath));
        }
      }

      // Our side knows the file by its old path, which differs from the new one after a rename.
      // This read has to come before the merged blob is requested below, as the reader serves one
      // object at a time.
      Result<std::string> ourVersion = readObject(ctx, *reader, git::Revision(ours.String() + ":" + res.OldPath));
      if (!ourVersion) return std::unexpected(ourVersion.error());
      // "ours\n" gives true, while an empty file gives false; the empty check also keeps back()
      // from being called on an empty string.
      const bool endsWithNewline = !ourVersion->empty() && ourVersion->back() == '\n';

      // The blob is requested anew even if the check above has read it, since that object was
      // consumed to its end.
      Result<catfile::Object> object = reader->Object(ctx, git::Revision(entry.OID.String()));
      if (!object) return std::unexpected(structerr::NewInternal("retrieving object: %w", object.error()));
      Result<std::string> content =
          conflict::Resolve(*object, ours.String(), theirs.String(), res.NewPath, res, endsWithNewline);
      // The reader serves the next request only once this object is read
      // to its end.
      DiscardWriter discard;
      // Runs whether or not Resolve succeeded. A read error counts only if Resolve returned
      // content; otherwise Resolve's own error, handled next, is the one to report.
      if (auto [n, err] = object->WriteTo(discard); err && content) {
        return std::unexpected(structerr::NewInternal("reading object: %w", err));
      }
      if (!content) {
        // Both wraps add no words of their own, so the message still begins with what Resolve said
        // and ResolveConflicts can match it by prefix.
        if (Is(content.error(), conflict::ErrUnexpectedDelimiter)) {
          return std::unexpected(structerr::NewInvalidArgument("%w", content.error()));
        }
        return std::unexpected(structerr::NewInternal("%w", content.error()));
      }

      StringReader blobContent(*content);
      Result<git::ObjectID> blob =
          repo.WriteBlob(ctx, blobContent, gitcmd::WriteBlobConfig{.Path = filepath::Base(res.NewPath)});
      if (!blob) return std::unexpected(structerr::NewInternal("writing blob: %w", blob.error()));

      // Keeps the mode of the merged entry, so an executable file stays executable. The entry
      // carries only the base name, while Add takes the full path to find its directory.
      const localrepo::TreeEntry replacement{.OID = *blob,
                                             .Mode = entry.Mode,
                                             .Path = filepath::Base(res.NewPath),
                                             .Type = localrepo::ObjectType::Blob};
      if (Error err = root->Add(res.NewPath, replacement, {localrepo::WithOverwriteFile()})) {
        return std::unexpected(structerr::NewInternal("add to tree: %w", err));
      }
    }

    // Comes after the loop, so a fault in a given resolution is reported before a missing one.
    // Only the first open file is named: with a.txt and b.txt in conflict and only a.txt resolved,
    // the text ends in "b.txt".
    for (const std::string& path : conflicted) {
      if (!resolved[path]) return std::unexpected(Errorf("Missing resolutions for the following files: %s", path));
    }
    // The write has to come before OID is read, as the ID must be that of the changed tree.
    if (Error err = root->Write(ctx, repo)) return std::unexpected(structerr::NewInternal("write tree: %w", err));
    treeID = root->OID;
  }

  localrepo::WriteCommitConfig cfg;
  cfg.TreeID = treeID;
  // Ours goes first, so following first parents from the merge stays on the history of the source
  // branch.
  cfg.Parents = {ours, theirs};
  cfg.AuthorName = signature.Name;
  cfg.AuthorEmail = signature.Email;
  cfg.AuthorDate = signature.When;
  cfg.CommitterName = signature.Name;
  cfg.CommitterEmail = signature.Email;
  cfg.CommitterDate = signature.When;
  cfg.Message = header.commit_message();
  cfg.Sign = header.sign();
  cfg.GitConfig = gitConfig;
  Result<git::ObjectID> commit = repo.WriteCommit(ctx, std::move(cfg));
  if (!commit) return std::unexpected(structerr::NewInternal("writing commit: %w", commit.error()));
  return *commit;
}

}  // namespace

// Checks the header, leaves the work to resolveConflicts and then decides how a failure is told:
// as an error status, or as a successful response that carries resolution_error.
Error Server::ResolveConflicts(rpc::ServerReader<ResolveConflictsRequest, ResolveConflictsResponse>& stream) {
  const Context& ctx = stream.context();
  Result<ResolveConflictsRequest> first = stream.Recv();
  if (!first) return first.error();
  if (!first->has_header()) return structerr::NewInvalidArgument("empty ResolveConflictsRequestHeader");
  // Refers into first, which lives until the call ends; the messages read later go into a variable
  // of their own.
  const ResolveConflictsRequestHeader& header = first->header();
  if (Error err = validateHeader(ctx, *locator_, header)) return structerr::NewInvalidArgument("%w", err);

  Error err = resolveConflicts(ctx, header, stream);
  if (!err) return stream.SendAndClose(ResolveConflictsResponse());

  const std::string message = err.Message();
  // Drops a leading "resolve: ", which is 9 characters long, so that "resolve: Missing resolution
  // for section ID: x" is matched and sent without it.
  std::string text(message.size() >= 9 && message.starts_with("resolve: ") ? message.substr(9) : message);
  text = std::string(utf8::TrimSpace(text));
  // Rejections are recognised by their wording alone. Whoever rewords one of these messages where
  // it is made has to change kKnownRejections too, or clients get a failed call.
  for (std::string_view prefix : kKnownRejections) {
    if (!text.starts_with(prefix)) continue;
    // The call is about to succeed, so the log is where the underlying error stays visible with
    // its details.
    logger_.WithError(err).Error("ResolveConflicts: unable to resolve conflict");
    ResolveConflictsResponse response;
    response.set_resolution_error(text);
    return stream.SendAndClose(response);
  }
  return err;
}

// Reads and parses all input before it opens the target or makes a quarantine, so malformed
// requests cost no repository work. After that the order is fixed: fetch, merge, then move the
// branch.
Error Server::resolveConflicts(const Context& ctx, const ResolveConflictsRequestHeader& header,
                               rpc::ServerReader<ResolveConflictsRequest, ResolveConflictsResponse>& stream) const {
  Result<git::Signature> signature = git::SignatureFromRequest(header);
  if (!signature) return structerr::NewInvalidArgument("%w", signature.error());

  std::string filesJSON;
  // A piece may end in the middle of a JSON token, so the text is parsed only once the client has
  // closed its side. Any receive error other than that end is returned as it is.
  for (;;) {
    Result<ResolveConflictsRequest> msg = stream.Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) break;
      return msg.error();
    }
    // Tested before appending, so filesJSON stays within the limit: a total of exactly
    // kMaxFilesJSONSize is accepted, one more byte is refused.
    if (filesJSON.size() + msg->files_json().size() > kMaxFilesJSONSize) {
      return structerr::NewInvalidArgument("resolutions are larger than %d bytes", kMaxFilesJSONSize);
    }
    filesJSON += msg->files_json();
  }
  Result<std::vector<conflict::Resolution>> resolutions = parseResolutions(filesJSON);
  if (!resolutions) return resolutions.error();

  Result<std::unique_ptr<remoterepo::Repo>> target = remoterepo::New(ctx, header.target_repository(), *pool_);
  if (!target) return target.error();

  auto quarantined = quarantinedRepo(ctx, header.repository());
  if (!quarantined) return quarantined.error();
  // The names are references into quarantined, which therefore has to stay alive to the end of the
  // function.
  auto& [quarantineDir, repo, cleanup] = *quarantined;
  DeferStack deferred;
  // Deferred so that it runs after the reference update in the return statement, which still needs
  // the quarantine directory, and also on the error returns in between.
  deferred.Push(cleanup);

  // Must precede the merge, which reads theirs from repo by ID. The fetch brings theirs along only
  // if it can be reached from the tip of the target branch.
  if (Error err = repoWithBranchCommit(ctx, *repo, quarantineDir.QuarantinedRepo(), **target, header.target_branch())) {
    return err;
  }

  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  // Accepts only a full lower-case hex ID of the repository's hash, 40 digits for SHA-1 or 64 for
  // SHA-256. Abbreviations, branch names and other revision expressions stop here.
  const auto fullID = [&hash](const std::string& text) {
    return text.size() == hash->EncodedLen() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  if (!fullID(header.our_commit_oid()) || !fullID(header.their_commit_oid())) {
    return NewError("InvalidError: unable to parse OID - contains invalid characters");
  }
  const git::ObjectID ours(header.our_commit_oid());
  const git::ObjectID theirs(header.their_commit_oid());

  Result<git::ObjectID> commit =
      resolveWithGit(ctx, *repo, *catfileCache_, ours, theirs, *resolutions, *signature, header, gitConfig_);
  if (!commit) return commit.error();

  // Ours is passed as the value the branch is expected to have. If the branch moved in the
  // meantime, the update fails and the newer commits stay in place.
  return updater_->UpdateReference(ctx, header.repository(), &header.user(), &quarantineDir,
                                   git::ReferenceName("refs/heads/" + header.source_branch()), *commit, ours);
}

}  // namespace ostrel::conflicts
