// Repo: a repository on another server of the deployment, named by a
// request (the source of a fetch between repositories, a start revision of
// a write, a conflict's source branch). It answers the questions of a local
// repository handle (object format, revisions, branches, default branch)
// by calling that server over a pooled connection, whose address and token
// the request brings in its "ostrel-servers" metadata.
//
// Thread safety: a Repo may be used from several threads of one request;
// concurrent first calls of ObjectHash wait for its single lookup.
#ifndef OSTREL_INTERNAL_GIT_REMOTEREPO_REMOTEREPO_H_
#define OSTREL_INTERNAL_GIT_REMOTEREPO_REMOTEREPO_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/repository.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"
#include "internal/grpc/client/pool.h"
#include "internal/grpc/rpc/client.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::remoterepo {

class Repo final : public storages::Repository, public gitcmd::Repository {
 public:
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The repository as the request named it.
  const ::ostrel::Repository& Message() const { return repo_; }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return {repo_.git_alternate_object_directories().begin(), repo_.git_alternate_object_directories().end()};
  }
  std::string GetGitObjectDirectory() const override { return repo_.git_object_directory(); }
  std::string GetWxProjectPath() const override { return repo_.wx_project_path(); }
  std::string GetWxRepository() const override { return repo_.wx_repository(); }
  std::string GetRelativePath() const override { return repo_.relative_path(); }
  std::string GetStorageName() const override { return repo_.storage_name(); }

  // The repository's object format, asked of the other server once per
  // handle (with the first caller's context); a failure is kept too.
  Result<git::ObjectHash> ObjectHash(const Context& ctx);

  // The commit the revision names: the other server's error unchanged,
  // git::ErrReferenceNotFound when it names none, "detecting object hash:
  // %w", or "parsing object ID: %w" for an ID that does not fit the format.
  Result<git::ObjectID> ResolveRevision(const Context& ctx, const git::Revision& revision) override;
  // Whether the repository has local branches: "has local branches: %w".
  Result<bool> HasBranches(const Context& ctx) override;
  // The default branch (HEAD's reference when head_only): the other
  // server's error unchanged; empty when it answers with an empty message.
  Result<git::ReferenceName> GetDefaultBranch(const Context& ctx) override;
  Result<git::ReferenceName> HeadReference(const Context& ctx) override;

 private:
  friend Result<std::unique_ptr<Repo>> New(const Context& ctx, const ::ostrel::Repository& repo, client::Pool& pool);
  Repo(::ostrel::Repository repo, std::shared_ptr<rpc::ClientConn> conn)
      : repo_(std::move(repo)), conn_(std::move(conn)) {}

  Result<git::ReferenceName> defaultBranch(const Context& ctx, bool head_only);

  ::ostrel::Repository repo_;
  std::shared_ptr<rpc::ClientConn> conn_;  // the pool's
  std::once_flag detectObjectHashOnce_;
  git::ObjectHash objectHash_;
  Error objectHashErr_;
};

// A handle for repo on the server the request names for its storage:
// "remote repository: %w" when the request names none, "dial: %w" when the
// connection cannot be had. Nothing is dialled before the lookup succeeds.
Result<std::unique_ptr<Repo>> New(const Context& ctx, const ::ostrel::Repository& repo, client::Pool& pool);

}  // namespace ostrel::remoterepo

#endif  // OSTREL_INTERNAL_GIT_REMOTEREPO_REMOTEREPO_H_
