// The measuring RPCs: RepositorySize, GetObjectDirectorySize and
// RepositoryInfo walk the repository's files (never following a link, and
// passing over files that vanish while the walk runs); ObjectsSize asks Git
// for the disk usage of the objects reachable from the revisions a client
// streams. Nothing is cached: every call measures afresh.
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/archive/walk.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/command/exit_error.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Whether a file, by its path relative to the walked directory, counts
// towards a size. Leftover worktree files at the top level are not
// repository data, unless the request asks for everything.
using sizeFilter = std::function<bool(const std::string& rel)>;

// The flag is read once here and captured by value, so the returned filter doesn't need ctx and
// gives the same answer for a whole walk.
sizeFilter newSizeFilter(const Context& ctx) {
  const bool countAll = featureflag::LeftoverMigration.IsEnabled(ctx);
  return [countAll](const std::string& rel) {
    if (countAll) return true;
    // Whole relative paths are compared, so a file "worktrees" at the top is left out, while
    // "objects/worktrees" and "worktrees/a" both count.
    return rel != "worktrees" && rel != "wendex-worktree";
  };
}

// The bytes of every non-directory entry below dir that filter counts, each
// as lstat reports it. A missing dir is 0 bytes.
Result<uint64_t> dirSizeInBytes(const std::string& dir, const sizeFilter& filter) {
  // The sum is in bytes; the two size RPCs divide it by 1024 themselves, while RepositoryInfo
  // reports it as it is.
  uint64_t total = 0;
  Error err =
      archive::Walk(dir, ".", [&](const std::string&, const archive::Entry* entry, const Error& walkErr) -> Error {
        // The error has to be looked at before entry is used. A path that is gone is skipped and
        // the walk goes on; any other error is handed back, so the call fails rather than report a
        // partial sum.
        if (walkErr) {
          if (os::IsNotExist(walkErr)) return Error();
          return walkErr;
        }
        // Directories return before the filter is asked. A directory named "worktrees" is thus
        // neither counted nor pruned, and the files inside it still reach the filter under their
        // longer paths.
        if (S_ISDIR(entry->Info().st_mode)) return Error();
        // For a symbolic link st_size is the length of the target path, not the size of the file
        // it points to.
        if (filter(entry->Rel())) total += static_cast<uint64_t>(entry->Info().st_size);
        return Error();
      });
  if (err) return std::unexpected(Errorf("walking directory: %w", err));
  return total;
}

// Whole seconds are kept and nanos stays 0: a time 1.9 seconds after the epoch becomes 1.
google::protobuf::Timestamp toTimestamp(stats::Time t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return ts;
}

// Serves both the pack bitmap and the multi-pack-index bitmap. It doesn't look at in.Exists: the
// callers test that first, because taking the mutable field already marks it as present in the
// response.
void setBitmap(RepositoryInfoResponse::BitmapInfo* out, const stats::BitmapInfo& in) {
  out->set_has_hash_cache(in.HasHashCache);
  out->set_has_lookup_table(in.HasLookupTable);
  out->set_version(in.Version);
}

// The repository's statistics with the pool's objects counted in; the
// pool's packs also decide the bitmap and multi-pack-index fields.
stats::RepositoryInfo mergePoolInfo(stats::RepositoryInfo repo, const stats::LooseObjectsInfo& poolLoose,
                                    const stats::PackfilesInfo& poolPacks) {
  // repo was taken by value, so these references edit the copy that is returned. Counts and sizes
  // are summed; references, commit-graph and alternates are not touched and stay the repository's
  // own.
  stats::LooseObjectsInfo& l = repo.LooseObjects;
  l.Count += poolLoose.Count;
  l.Size += poolLoose.Size;
  l.StaleCount += poolLoose.StaleCount;
  l.StaleSize += poolLoose.StaleSize;
  l.GarbageCount += poolLoose.GarbageCount;
  l.GarbageSize += poolLoose.GarbageSize;
  stats::PackfilesInfo& p = repo.Packfiles;
  p.Count += poolPacks.Count;
  p.Size += poolPacks.Size;
  p.ReverseIndexCount += poolPacks.ReverseIndexCount;
  p.CruftCount += poolPacks.CruftCount;
  p.CruftSize += poolPacks.CruftSize;
  p.KeepCount += poolPacks.KeepCount;
  p.KeepSize += poolPacks.KeepSize;
  p.GarbageCount += poolPacks.GarbageCount;
  p.GarbageSize += poolPacks.GarbageSize;
  // These three are replaced, not combined. If the pool has no bitmap, the result has none either,
  // even where the repository has its own.
  p.Bitmap = poolPacks.Bitmap;
  p.MultiPackIndex = poolPacks.MultiPackIndex;
  p.MultiPackIndexBitmap = poolPacks.MultiPackIndexBitmap;
  return repo;
}

// size is the byte total of the file walks and is passed in on its own, since info holds only
// statistics. The optional parts are set just when their Exists flag is true, so a client can tell
// "absent" from "all zero" with the has_ accessors.
Result<RepositoryInfoResponse> convertRepositoryInfo(uint64_t size, const stats::RepositoryInfo& info) {
  RepositoryInfoResponse out;
  out.set_size(size);

  // Left without a value on purpose of the branches below: each one either assigns it or returns,
  // so it is set before it is used.
  ReferenceBackend backend;
  const std::string& name = info.References.ReferenceBackendName;
  if (name == "reftable") {
    backend = REFERENCE_BACKEND_REFTABLE;
  } else if (name == "files") {
    backend = REFERENCE_BACKEND_FILES;
  } else if (name == "mvcc") {
    backend = REFERENCE_BACKEND_MVCC;
  } else {
    // An unknown backend name fails the whole conversion instead of sending a default enum value.
    return std::unexpected(NewError("invalid reference backend"));
  }
  RepositoryInfoResponse::ReferencesInfo* refs = out.mutable_references();
  refs->set_loose_count(info.References.LooseReferencesCount);
  refs->set_packed_size(info.References.PackedReferencesSize);
  refs->set_reference_backend(backend);

  const stats::LooseObjectsInfo& l = info.LooseObjects;
  const stats::PackfilesInfo& p = info.Packfiles;
  RepositoryInfoResponse::ObjectsInfo* objects = out.mutable_objects();
  objects->set_size(l.Size + p.Size);
  // Recent and stale add up to the total. With 300 bytes loose (50 of them stale) and 1000 bytes
  // in packs (200 of them cruft), size is 1300, recent 1050 and stale 250.
  objects->set_recent_size(l.Size + p.Size - l.StaleSize - p.CruftSize);
  objects->set_stale_size(l.StaleSize + p.CruftSize);
  objects->set_keep_size(p.KeepSize);
  objects->set_packfile_count(p.Count);
  objects->set_reverse_index_count(p.ReverseIndexCount);
  objects->set_cruft_count(p.CruftCount);
  objects->set_keep_count(p.KeepCount);
  objects->set_loose_objects_count(l.Count);
  objects->set_stale_loose_objects_count(l.StaleCount);
  objects->set_loose_objects_garbage_count(l.GarbageCount);

  // Calling mutable_commit_graph() creates the submessage, so it has to stay inside this check;
  // the same holds for the blocks below.
  if (info.CommitGraph.Exists) {
    RepositoryInfoResponse::CommitGraphInfo* graph = out.mutable_commit_graph();
    graph->set_commit_graph_chain_length(info.CommitGraph.CommitGraphChainLength);
    graph->set_has_bloom_filters(info.CommitGraph.HasBloomFilters);
    graph->set_has_generation_data(info.CommitGraph.HasGenerationData);
    graph->set_has_generation_data_overflow(info.CommitGraph.HasGenerationDataOverflow);
  }
  if (p.Bitmap.Exists) setBitmap(out.mutable_bitmap(), p.Bitmap);
  if (p.MultiPackIndex.Exists) {
    RepositoryInfoResponse::MultiPackIndexInfo* midx = out.mutable_multi_pack_index();
    midx->set_packfile_count(p.MultiPackIndex.PackfileCount);
    midx->set_version(p.MultiPackIndex.Version);
    midx->set_has_large_offsets(p.MultiPackIndex.HasLargeOffsets);
    midx->set_has_bitmapped_packs(p.MultiPackIndex.HasBitmappedPacks);
    midx->set_has_reverse_index(p.MultiPackIndex.HasReverseIndex);
  }
  if (p.MultiPackIndexBitmap.Exists) setBitmap(out.mutable_multi_pack_index_bitmap(), p.MultiPackIndexBitmap);
  if (info.Alternates.Exists) {
    RepositoryInfoResponse::AlternatesInfo* alternates = out.mutable_alternates();
    // The directories go out as listed in ObjectDirectories, which may be relative, not in the
    // absolute form that RepositoryInfo uses to find the pool.
    for (const std::string& dir : info.Alternates.ObjectDirectories) alternates->add_object_directories(dir);
    *alternates->mutable_last_modified() = toTimestamp(info.Alternates.LastModified);
  }
  out.set_is_object_pool(info.IsObjectPool);
  // A default-constructed time means that no full repack is known; the field then stays unset
  // instead of showing the epoch.
  if (p.LastFullRepack != stats::Time()) *out.mutable_last_full_repack() = toTimestamp(p.LastFullRepack);
  return out;
}

}  // namespace

// Answers in KiB. The request is validated and the path resolved before the walk, which matters
// because the walk itself would take a missing directory for 0 bytes.
Result<RepositorySizeResponse> server::RepositorySize(const Context& ctx, const RepositorySizeRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  Result<std::string> path = localRepoFactory_.Build(request.repository())->Path(ctx);
  if (!path) return std::unexpected(path.error());
  Result<uint64_t> bytes = dirSizeInBytes(*path, newSizeFilter(ctx));
  if (!bytes) return std::unexpected(Errorf("calculating directory size: %w", bytes.error()));
  RepositorySizeResponse response;
  // Integer division rounds down: 1023 bytes give 0 and 1500 bytes give 1.
  response.set_size(static_cast<int64_t>(*bytes / 1024));
  return response;
}

// Works like RepositorySize, but starts at the object directory that the request names, so the
// rest of the repository is not counted.
Result<GetObjectDirectorySizeResponse> server::GetObjectDirectorySize(const Context& ctx,
                                                                      const GetObjectDirectorySizeRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  Result<std::string> path = localRepoFactory_.Build(request.repository())->ObjectDirectoryPath(ctx);
  if (!path) return std::unexpected(path.error());
  // The filter sees paths relative to the object directory here, so its two names are matched
  // against entries directly inside that directory.
  Result<uint64_t> bytes = dirSizeInBytes(*path, newSizeFilter(ctx));
  if (!bytes) return std::unexpected(Errorf("calculating directory size: %w", bytes.error()));
  GetObjectDirectorySizeResponse response;
  response.set_size(static_cast<int64_t>(*bytes / 1024));
  return response;
}

// Answers in bytes. It walks the repository, derives its statistics, adds those of the pool if
// there is one, and converts the result. A failure in any step fails the call; there is no partial
// answer.
Result<RepositoryInfoResponse> server::RepositoryInfo(const Context& ctx, const RepositoryInfoRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> path = repo->Path(ctx);
  if (!path) return std::unexpected(path.error());
  // One filter serves both walks, so the repository and its pool are counted by the same rule.
  const sizeFilter filter = newSizeFilter(ctx);
  Result<uint64_t> size = dirSizeInBytes(*path, filter);
  if (!size) return std::unexpected(Errorf("calculating repository size: %w", size.error()));
  Result<stats::RepositoryInfo> info = stats::RepositoryInfoForRepository(ctx, *repo);
  if (!info) return std::unexpected(Errorf("deriving repository info: %w", info.error()));

  // A repository that borrows from an object pool is measured with it: the
  // first alternate is the pool's object directory.
  const std::vector<std::string> alternates = info->Alternates.AbsoluteObjectDirectories();
  // Both tests are needed: the list may be empty, and front() on an empty vector is undefined.
  // Further alternates are not measured.
  if (info->Alternates.Exists && !alternates.empty()) {
    // The parent of the object directory is the pool repository: ".../pool.git/objects" gives
    // ".../pool.git".
    const std::string poolDir = filepath::Dir(alternates.front());
    Result<std::string> root = locator_->GetStorageByName(ctx, request.repository().storage_name());
    if (!root) return std::unexpected(Errorf("getting storage path: %w", root.error()));
    // A repository message holds a storage name and a path relative to that storage, so the
    // absolute pool path is cut down: with root "/data" and pool "/data/pool.git" it becomes
    // "pool.git". The pool is looked up in the same storage as the requested repository.
    Result<std::string> rel = filepath::Rel(*root, poolDir);
    if (!rel) return std::unexpected(Errorf("computing pool relative path: %w", rel.error()));
    ::ostrel::Repository poolMessage;
    poolMessage.set_storage_name(request.repository().storage_name());
    poolMessage.set_relative_path(*rel);
    std::shared_ptr<localrepo::Repo> pool = localRepoFactory_.Build(poolMessage);
    // The cutoff is the present moment less the grace period; it decides which of the pool's loose
    // objects go into the stale figures.
    Result<stats::LooseObjectsInfo> poolLoose = stats::LooseObjectsInfoForRepository(
        ctx, *pool, std::chrono::system_clock::now() - stats::kStaleObjectsGracePeriod);
    if (!poolLoose) return std::unexpected(Errorf("deriving pool loose objects info: %w", poolLoose.error()));
    Result<stats::PackfilesInfo> poolPacks = stats::PackfilesInfoForRepository(ctx, *pool);
    if (!poolPacks) return std::unexpected(Errorf("deriving pool packfiles info: %w", poolPacks.error()));
    Result<uint64_t> poolSize = dirSizeInBytes(poolDir, filter);
    if (!poolSize) return std::unexpected(Errorf("calculating pool repository size: %w", poolSize.error()));
    *info = mergePoolInfo(std::move(*info), *poolLoose, *poolPacks);
    *size += *poolSize;
  }
  // By now size and info either both include the pool or both leave it out.
  return convertRepositoryInfo(*size, *info);
}

// A client-streaming call: the first message names the repository and may already carry revisions,
// later ones carry revisions alone, and one response follows after the client closes its side. The
// size is in bytes.
Error server::ObjectsSize(rpc::ServerReader<ObjectsSizeRequest, ObjectsSizeResponse>& stream) {
  const Context& ctx = stream.context();
  // A stream that closes without a message ends here with an error, before any process is started.
  Result<ObjectsSizeRequest> request = stream.Recv();
  if (!request) return Errorf("receiving initial request: %w", request.error());
  if (Error err = validate(ctx, *request)) return err;
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request->repository());

  // Declared before cmd so that they are destroyed after it; the command holds on to them as its
  // output targets.
  StringWriter stdoutBuf;
  StringWriter stderrBuf;
  // With --stdin, rev-list reads its revisions from standard input, so their number isn't bound by
  // the length of a command line, and they can be passed on message by message.
  auto cmd = repo->Exec(
      ctx,
      gitcmd::Command{.Name = "rev-list",
                      .Flags = {gitcmd::Flag{"--disk-usage"}, gitcmd::Flag{"--objects"}, gitcmd::Flag{"--stdin"}}},
      {gitcmd::WithSetupStdin(), gitcmd::WithStdout(stdoutBuf), gitcmd::WithStderr(stderrBuf)});
  if (!cmd) return Errorf("start rev-list command: %w", cmd.error());

  // Revisions reach Git as they arrive; a refused one ends the call, and
  // with it the process.
  for (bool first = true;; first = false) {
    // The repository was fixed when the process started, so a later message that names one is
    // refused, even if it is the same one.
    if (!first && request->has_repository()) {
      return structerr::NewInvalidArgument("subsequent requests must not contain repository");
    }
    // Holds for the first message too: it can't be used just to name the repository.
    if (request->revisions().empty()) return structerr::NewInvalidArgument("no revisions specified");
    for (const std::string& revision : request->revisions()) {
      // Checked before it is written, so a refused revision never reaches Git. Pseudo-revisions
      // such as "--all" and "--not" pass, other words with a leading dash don't.
      if (Error err = git::ValidateRevision(revision, {git::AllowPseudoRevision()})) {
        return structerr::NewInvalidArgument("validating revision: %w", err).WithMetadata("revision", revision);
      }
      // rev-list takes one revision per line, hence the newline.
      if (Error err = (*cmd)->Write(revision + "\n")) {
        return structerr::NewInvalidArgument("process revision: %w", err).WithMetadata("revision", revision);
      }
    }
    request = stream.Recv();
    if (!request) {
      // EOF is the normal end of the client's messages; any other error gives up without a size.
      if (Is(request.error(), ErrEOF)) break;
      return Errorf("receiving next request: %w", request.error());
    }
  }

  // Has to come before Wait: rev-list reads until its input ends, so with the pipe open both sides
  // would wait for each other. The result of closing is dropped, and the outcome is taken from
  // Wait.
  static_cast<void>((*cmd)->Stdin().Close());
  if (Error err = (*cmd)->Wait()) {
    // Separates a process that ran and exited with a failure code from other errors of Wait, which
    // are returned wrapped below.
    if (auto [code, ok] = command::ExitStatus(err); ok) {
      // Git names a revision it cannot resolve as a "bad revision", and a
      // full object ID that it lacks as a "bad object".
      static const RE2 revisionNotFound("^fatal: bad revision '([^']*)'");
      // In RE2 "^" matches only the start of the text unless multi-line mode is on, so both
      // patterns look at the beginning of stderr. They are static so that they are compiled once.
      static const RE2 objectNotFound("^fatal: bad object ([^\\s]+)");
      std::string revision;
      // Whichever pattern matches fills revision: "fatal: bad revision 'nosuchbranch'" yields
      // nosuchbranch, which goes to the client as metadata.
      if (RE2::PartialMatch(stderrBuf.str(), revisionNotFound, &revision) ||
          RE2::PartialMatch(stderrBuf.str(), objectNotFound, &revision)) {
        return structerr::NewNotFound("revision not found").WithMetadata("revision", revision);
      }
      return structerr::New("rev-list failed with error code %d", code).WithMetadata("stderr", stderrBuf.str());
    }
    return Errorf("running git-rev-list: %w", err);
  }

  // Git ends the number with a newline. It has to be trimmed, because from_chars skips no
  // whitespace and the check below wants the whole text used up.
  std::string_view text = stdoutBuf.str();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  uint64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // Output such as "12a" stops the parse early, and a number beyond 64 bits sets ec; both are
  // refused rather than reported as a wrong size.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Errorf("parsing object size: %w", NewError(Sprintf("invalid syntax: %q", std::string(text))));
  }
  ObjectsSizeResponse response;
  response.set_size(size);
  if (Error err = stream.SendAndClose(response)) return Errorf("sending objects size: %w", err);
  return Error();
}

}  // namespace ostrel::service::repository
