// How backups lie in a sink. For storage "default", repository
// "group/project.git", backup ID "A" and path prefix "daily":
//
//   daily/default/group/project.git/A/001.bundle            bundle of step 1
//   daily/default/group/project.git/A/001.refs              its references
//   daily/default/group/project.git/A/001.custom_hooks.tar  its custom hooks
//   daily/manifests/default/group/project.git/A.toml        the manifest
//   daily/backup_ids/A                                      marker of the run
//
// An incremental backup adds its step in the directory of its own ID and
// lists the earlier steps at their old keys. The newest manifest (or
// marker) is the one stored last.
//
// Names come from requests and manifests: a storage name, relative path or
// backup ID that is empty, absolute, holds NUL or a ".." segment, and a
// backup ID holding "/" or being ".", are refused (ErrInvalidName) before
// any key is made of them.
//
// Thread safety: the loader, the locator and the ID manager hold nothing
// but their sink and are safe for concurrent use.
#ifndef OSTREL_INTERNAL_BACKUP_LAYOUT_H_
#define OSTREL_INTERNAL_BACKUP_LAYOUT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/backup.h"
#include "internal/backup/sink.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ostrel/storage/servers.h"
#include "shared.pb.h"

namespace ostrel::backup {

inline const Error ErrInvalidName = NewError("invalid backup name");

// One step of a backup chain: complete sink keys, prefix included; each
// empty when absent.
struct Step {
  std::string BundlePath;       // "bundle_path"
  std::string RefPath;          // "ref_path"
  std::string PreviousRefPath;  // "previous_ref_path", on every step after the first
  std::string CustomHooksPath;  // "custom_hooks_path"

  friend bool operator==(const Step&, const Step&) = default;
};

// One backup as its manifest describes it.
struct Backup {
  std::string ID;                   // from the manifest's name
  ::ostrel::Repository Repository;  // from the request
  bool Empty = false;               // "empty": no references at the last step
  bool NonExistent = false;         // "non_existent": no repository at the last step
  std::vector<Step> Steps;          // "steps", first step first
  std::string ObjectFormat;         // "object_format": "sha1", "sha256", or empty
  std::string HeadReference;        // "head_reference", left out when empty
};

struct locatorConfig {
  std::string pathPrefix;
  std::string latestBackupID;
};
using Option = std::function<void(locatorConfig&)>;
using Options = std::vector<Option>;
Option WithPathPrefix(std::string prefix);
Option WithLatestBackupID(std::string id);

// How backups are laid out in a sink.
class Locator {
 public:
  virtual ~Locator() = default;
  // A new chain whose step 1 lies in the directory of id.
  virtual Result<Backup> BeginFull(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                                   const Options& opts = {}) = 0;
  // The latest chain (the one of WithLatestBackupID when it exists) with one
  // more step in the directory of id; a new chain when there is none, when
  // the repository did not exist at its last step, or when that step's
  // reference list is gone.
  virtual Result<Backup> BeginIncremental(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                                          const Options& opts = {}) = 0;
  // Writes the backup's manifest under its own ID.
  virtual Error Commit(const Context& ctx, const Backup& backup, const Options& opts = {}) = 0;
  // A missing backup matches ErrDoesntExist.
  virtual Result<Backup> Find(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                              const Options& opts = {}) = 0;
  virtual Result<Backup> FindLatest(const Context& ctx, const ::ostrel::Repository& repo,
                                    const Options& opts = {}) = 0;
};

// Reads and writes manifests (TOML).
class ManifestLoader {
 public:
  explicit ManifestLoader(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Result<Backup> ReadManifest(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                              const Options& opts = {}) const;
  // Replaces a manifest of the same ID.
  Error WriteManifest(const Context& ctx, const Backup& backup, const std::string& id, const Options& opts = {}) const;
  Result<bool> Exists(const Context& ctx, const std::string& key) const;
  // The manifest stored last among those directly in the repository's
  // manifest directory.
  Result<Backup> ReadLatestManifest(const Context& ctx, const ::ostrel::Repository& repo,
                                    const Options& opts = {}) const;

 private:
  std::shared_ptr<Sink> sink_;
};

class ManifestLocator final : public Locator {
 public:
  explicit ManifestLocator(std::shared_ptr<Sink> sink) : Loader(std::move(sink)) {}
  Result<Backup> BeginFull(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                           const Options& opts = {}) override;
  Result<Backup> BeginIncremental(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                                  const Options& opts = {}) override;
  Error Commit(const Context& ctx, const Backup& backup, const Options& opts = {}) override;
  Result<Backup> Find(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                      const Options& opts = {}) override;
  Result<Backup> FindLatest(const Context& ctx, const ::ostrel::Repository& repo, const Options& opts = {}) override;

  ManifestLoader Loader;
};

struct WriteBackupIDRequest {
  storages::ServerInfo Server;
  std::string StorageName;
  std::string BackupID;
  std::string PathPrefix;
};

// The checks the layout makes of a backup ID and of a path prefix before it
// builds a key of them, for callers that refuse a request before any sink
// work. Errors wrap ErrInvalidName.
Error CheckBackupID(const std::string& id);
Error CheckPathPrefix(const std::string& prefix);

// Writes and finds the markers of whole backup runs.
class IDManager {
 public:
  explicit IDManager(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  // Leaves an empty object under prefix/backup_ids/ID.
  Error WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) const;
  // The ID of the marker stored last under the prefix; ErrDoesntExist when
  // there is none.
  Result<std::string> ReadLatestBackupID(const Context& ctx, const std::string& prefix) const;

 private:
  std::shared_ptr<Sink> sink_;
};

// The manifest of a backup as TOML, and back. Decoding ignores unknown keys
// and fails on keys of the wrong type.
std::string EncodeManifest(const Backup& backup);
Result<Backup> DecodeManifest(std::string_view text);

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_LAYOUT_H_
