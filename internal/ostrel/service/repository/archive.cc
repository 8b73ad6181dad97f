// GetArchive: an archive of one tree of a repository, written by Git's
// archive, compressed by gzip or bzip2 from the search path, and served
// through the archive stream cache.
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.pb.h"
#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/git/catfile/tree_entries.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/git/smudge/smudge.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

std::string hexSHA256(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 0xf]);
  }
  return out;
}

// One field of a cache key: its length, then its bytes, so that no two
// different lists of fields write the same text.
void appendKeyField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// What Git and the compressor are given for a format, or an empty format
// for an undeclared one.
struct archiveFormat {
  std::string git;
  std::vector<std::string> compressArgs;
};

archiveFormat formatOf(GetArchiveRequest::Format format) {
  switch (format) {
    case GetArchiveRequest::ZIP:
      return {"zip", {}};
    case GetArchiveRequest::TAR:
      return {"tar", {}};
    case GetArchiveRequest::TAR_GZ:
      return {"tar", {"gzip", "-c", "-n"}};
    case GetArchiveRequest::TAR_BZ2:
      return {"tar", {"bzip2", "-c"}};
    default:
      return {};
  }
}

// A requested path as given and as validated against the repository.
struct archivePath {
  std::string raw;
  std::string sanitized;
};

Error pathNotFound(const std::string& raw) {
  GetArchiveError detail;
  detail.mutable_archive_path_not_found()->set_path(raw);
  return structerr::NewFailedPrecondition("path doesn't exist").WithDetail(detail);
}

Error excludeNotFound(size_t index, const std::string& raw) {
  GetArchiveError detail;
  detail.mutable_exclude_path_not_found()->set_index(static_cast<uint32_t>(index));
  detail.mutable_exclude_path_not_found()->set_path(raw);
  return structerr::NewFailedPrecondition("exclude[%d] doesn't exist", index).WithDetail(detail);
}

Error validateGetArchiveRequest(const GetArchiveRequest& request, const std::string& format) {
  if (Error err = git::ValidateRevision(request.commit_id())) {
    return structerr::NewInvalidArgument("invalid commitId: %w", err);
  }
  if (format.empty()) return structerr::NewInvalidArgument("invalid format");
  return Error();
}

// Whether the revision's tree has an entry at exactly path.
Result<bool> findGetArchivePath(const Context& ctx, catfile::TreeEntryFinder& finder, const std::string& revision,
                                const std::string& path) {
  Result<std::optional<TreeEntry>> entry = finder.FindByRevisionAndPath(ctx, revision, path);
  if (!entry) return std::unexpected(entry.error());
  return entry->has_value() && !(*entry)->oid().empty();
}

std::string requestHash(const GetArchiveRequest& request) {
  std::string wire;
  if (!request.SerializeToString(&wire)) return "failed to hash request";
  return hexSHA256(wire);
}

// Everything an archive stream depends on: the repository, the object
// archived, and every request field that changes the bytes.
struct archiveCacheKeyFields {
  std::string storageName;
  std::string relativePath;
  std::string wxProjectPath;
  std::string wxRepository;
  std::string objectID;
  std::string format;
  std::string prefix;
  bool includeLFSBlobs = false;
  std::vector<std::string> positionalArgs;
  std::vector<std::string> pathspecs;
};

// The lower-case hexadecimal SHA-256 of the fields.
std::string createArchiveCacheKey(const archiveCacheKeyFields& fields) {
  std::string text;
  for (std::string_view field : {std::string_view(fields.storageName), std::string_view(fields.relativePath),
                                 std::string_view(fields.wxProjectPath), std::string_view(fields.wxRepository),
                                 std::string_view(fields.objectID), std::string_view(fields.format),
                                 std::string_view(fields.prefix)}) {
    appendKeyField(text, field);
  }
  appendKeyField(text, fields.includeLFSBlobs ? "lfs" : "");
  appendKeyField(text, std::to_string(fields.positionalArgs.size()));
  for (const std::string& arg : fields.positionalArgs) appendKeyField(text, arg);
  appendKeyField(text, std::to_string(fields.pathspecs.size()));
  for (const std::string& spec : fields.pathspecs) appendKeyField(text, spec);
  return hexSHA256(text);
}

// That path and every exclude exist in the revision's tree, and that an
// archive of the whole tree has something to hold.
Error validateGetArchivePrecondition(const Context& ctx, catfile::Cache& cache, localrepo::Repo& repo,
                                     const std::string& revision, const archivePath& path,
                                     const std::vector<archivePath>& excludes) {
  auto objectReader = cache.ObjectReader(ctx, repo);
  if (!objectReader) return objectReader.error();
  DeferStack release;
  release.Push(objectReader->second);
  catfile::TreeEntryFinder finder = catfile::NewTreeEntryFinder(*objectReader->first);

  if (path.sanitized == ".") {
    auto infoReader = cache.ObjectInfoReader(ctx, repo);
    if (!infoReader) return infoReader.error();
    release.Push(infoReader->second);
    Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
    if (!hash) return hash.error();
    Result<catfile::ObjectInfo> tree = infoReader->first->Info(ctx, git::Revision(revision + "^{tree}"));
    if (!tree) return tree.error();
    if (tree->Oid == hash->EmptyTreeOID) {
      GetArchiveError detail;
      detail.mutable_empty_root_tree();
      return structerr::NewFailedPrecondition("path doesn't exist").WithDetail(detail);
    }
  } else {
    Result<bool> found = findGetArchivePath(ctx, finder, revision, path.sanitized);
    if (!found) return found.error();
    if (!*found) return pathNotFound(path.raw);
  }

  for (size_t i = 0; i < excludes.size(); ++i) {
    Result<bool> found = findGetArchivePath(ctx, finder, revision, excludes[i].sanitized);
    if (!found) return found.error();
    if (!*found) return excludeNotFound(i, excludes[i].raw);
  }
  return Error();
}

}  // namespace

Error server::GetArchive(const GetArchiveRequest& request, rpc::ServerWriter<GetArchiveResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  const archiveFormat format = formatOf(request.format());

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> repoPath = repo->Path(ctx);
  if (!repoPath) return repoPath.error();

  Result<std::string> path = storages::ValidateRelativePath(*repoPath, request.path());
  if (!path) return structerr::NewInvalidArgument("%w", path.error());
  if (path->empty()) *path = ".";
  std::vector<archivePath> excludes;
  for (const std::string& raw : request.exclude()) {
    Result<std::string> sanitized = storages::ValidateRelativePath(*repoPath, raw);
    if (!sanitized) return structerr::NewInvalidArgument("%w", sanitized.error());
    excludes.push_back({raw, *sanitized});
  }

  if (Error err = validateGetArchiveRequest(request, format.git)) return err;
  if (Error err = validateGetArchivePrecondition(ctx, *catfileCache_, *repo, request.commit_id(),
                                                 {request.path(), *path}, excludes)) {
    return err;
  }

  std::vector<std::string> excludePaths;
  for (const archivePath& exclude : excludes) excludePaths.push_back(exclude.sanitized);
  if (request.elide_path()) {
    // Excludes name paths below the elided directory, from which they are
    // then taken relative.
    const std::string parent = *path + "/";
    for (std::string& exclude : excludePaths) {
      if (!exclude.starts_with(parent)) {
        return structerr::NewInvalidArgument("invalid exclude: %q is not a subdirectory of %q", exclude, *path);
      }
      exclude.erase(0, parent.size());
    }
  }

  messageWriter writer([&stream](std::string chunk) {
    GetArchiveResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });

  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("commit_id", request.commit_id());
    fields->RecordMetadata("archive_format", GetArchiveRequest::Format_Name(request.format()));
  }
  logger_.WithField("request_hash", requestHash(request)).Info("request details");

  if (Error err = handleArchive(ctx, repo, request, format.git, format.compressArgs, *path, excludePaths, writer)) {
    return err;
  }
  return writer.Flush();
}

Error server::handleArchive(const Context& ctx, std::shared_ptr<localrepo::Repo> repo, const GetArchiveRequest& request,
                            const std::string& format, const std::vector<std::string>& compressArgs,
                            const std::string& archivePath, const std::vector<std::string>& excludes,
                            Writer& writer) {
  // Git archives the object the revision names now, so that the stream and
  // its cache key agree even when a branch moves meanwhile.
  auto infoReader = catfileCache_->ObjectInfoReader(ctx, *repo);
  if (!infoReader) return infoReader.error();
  Result<catfile::ObjectInfo> treeish = infoReader->first->Info(ctx, git::Revision(request.commit_id()));
  infoReader->second();
  if (!treeish) return treeish.error();
  const std::string oid = treeish->Oid.String();

  std::string positional = oid;
  std::vector<std::string> pathspecs;
  if (!request.elide_path()) {
    pathspecs.push_back(archivePath);
  } else if (archivePath != ".") {
    positional = oid + ":" + archivePath;
  }
  for (const std::string& exclude : excludes) pathspecs.push_back(":(exclude)" + exclude);

  std::vector<std::string> env;
  std::vector<config::GitConfig> gitConfig;
  if (request.include_lfs_blobs()) {
    const smudge::Config smudgeCfg{
        .WxRepository = request.repository().wx_repository(),
        .Wendex = cfg_.wendex,
        .TLS = cfg_.tls,
        .Driver = smudge::DriverType::kProcess,
    };
    Result<std::string> entry = smudgeCfg.Environment();
    if (!entry) return Errorf("setting up smudge environment: %w", entry.error());
    env.push_back(std::move(*entry));
    Result<config::GitConfig> filter = smudgeCfg.GitConfiguration(cfg_);
    if (!filter) return Errorf("setting up smudge gitconfig: %w", filter.error());
    gitConfig.push_back(std::move(*filter));
  }

  const std::string key = createArchiveCacheKey({
      .storageName = request.repository().storage_name(),
      .relativePath = storages::RelativePathKey(request.repository().relative_path()),
      .wxProjectPath = request.repository().wx_project_path(),
      .wxRepository = request.repository().wx_repository(),
      .objectID = oid,
      .format = GetArchiveRequest::Format_Name(request.format()),
      .prefix = request.prefix(),
      .includeLFSBlobs = request.include_lfs_blobs(),
      .positionalArgs = {positional},
      .pathspecs = pathspecs,
  });

  std::vector<gitcmd::Option> flags = {gitcmd::ValueFlag{"--format", format}};
  // An empty prefix is no prefix: "/" would make every entry's name
  // absolute.
  if (!request.prefix().empty()) flags.push_back(gitcmd::ValueFlag{"--prefix", request.prefix() + "/"});
  gitcmd::Command archiveCmd{.Name = "archive", .Flags = std::move(flags), .Args = {positional},
                             .PostSepArgs = pathspecs};

  // An enabled cache may run the generator on a task of its own that
  // outlives this call: it holds copies of what it uses.
  const streamcache::Generator generate = [ctx, repo, archiveCmd = std::move(archiveCmd), env = std::move(env),
                                           gitConfig = std::move(gitConfig), compressArgs, logger = logger_,
                                           cgroupsManager = cgroupsManager_](Writer& w) -> Error {
    auto git = repo->Exec(ctx, archiveCmd,
                          {gitcmd::WithEnv(env), gitcmd::WithConfig(gitConfig), gitcmd::WithSetupStdout()});
    if (!git) return git.error();

    if (!compressArgs.empty()) {
      auto compressor =
          command::New(ctx, logger, compressArgs,
                       {command::WithStdin(**git), command::WithStdout(w),
                        command::WithCgroup(cgroupsManager, {cgroups::WithCgroupKey(cgroups::RepositoryKey(*repo))})});
      if (!compressor) {
        (void)(*git)->Wait();
        return compressor.error();
      }
      // A compressor that failed is the error; Git then died on its
      // broken pipe, which says nothing more.
      if (Error err = (*compressor)->Wait()) {
        (void)(*git)->Wait();
        return err;
      }
    } else if (Result<int64_t> copied = Copy(w, **git); !copied) {
      (void)(*git)->Wait();
      return copied.error();
    }
    return (*git)->Wait();
  };

  auto [result, err] = archiveCache_->Fetch(ctx, key, writer, generate);
  return err;
}

}  // namespace ostrel::service::repository
