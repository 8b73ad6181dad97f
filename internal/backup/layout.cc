/*
 * Turns repository names, backup IDs and prefixes into sink keys, and keeps each backup chain as a
 * TOML manifest. ManifestLocator plans a chain in memory: the Begin methods return a Backup whose
 * last step names keys for the caller to fill, and they write nothing; Commit then stores the
 * manifest through ManifestLoader. A manifest whose last reference list is not stored makes the
 * next BeginIncremental start a new chain. Both lookups of the latest, for manifests and for run
 * markers, go through newest(), which orders by modification time and not by ID.
 */
#include "internal/backup/layout.h"

#include <toml++/toml.h>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"

namespace ostrel::backup {
namespace {

// Runs the options in order over a default config, so a later option overrides an earlier one that
// sets the same field.
locatorConfig apply(const Options& opts) {
  locatorConfig cfg;
  for (const Option& opt : opts) opt(cfg);
  return cfg;
}

// Refuses a name that could make a key point elsewhere.
Error checkName(std::string_view kind, const std::string& value, bool isID) {
  auto refuse = [&](std::string_view why) { return Errorf("%w: %s %q %s", ErrInvalidName, kind, value, why); };
  // This check must come first: front() on an empty string is undefined.
  if (value.empty()) return refuse("is empty");
  if (value.front() == '/') return refuse("is absolute");
  if (value.find('\0') != std::string::npos) return refuse("holds NUL");
  // An ID must stay one segment because it serves as a directory and file name; "." would vanish
  // from a step or marker key when the key is cleaned.
  if (isID && (value == "." || value.find('/') != std::string::npos)) return refuse("is not a single path element");
  // Compares whole segments, so "a..b" passes while "g/../../p.git" is refused at its second
  // segment: start is 2, slash is 4, and the piece between is "..". The last piece runs to the end
  // of the string; after a trailing slash it is empty and passes.
  for (size_t start = 0;;) {
    const size_t slash = value.find('/', start);
    if (value.substr(start, slash == std::string::npos ? slash : slash - start) == "..") {
      return refuse("climbs out of its directory");
    }
    if (slash == std::string::npos) return Error();
    start = slash + 1;
  }
}

// An empty prefix is legal and puts the keys at the root of the sink, whereas checkName would
// refuse it.
Error checkPrefix(const std::string& prefix) {
  return prefix.empty() ? Error() : checkName("path prefix", prefix, false);
}

Error checkRepository(const ::ostrel::Repository& repo) {
  if (Error err = checkName("storage name", repo.storage_name(), false)) return err;
  return checkName("relative path", repo.relative_path(), false);
}

// Joins key parts with "/", cleaned; empty parts vanish.
template <typename... S>
std::string key(const S&... parts) {
  // Cleaning also resolves "..", which would silently move the key, so names from requests must
  // pass checkName before they get here.
  return filepath::Clean(filepath::Join(parts...));
}

std::string manifestDirectory(const ::ostrel::Repository& repo, const std::string& prefix) {
  // Manifests have a tree of their own, apart from the step directories, so a search for the
  // latest need not list bundles.
  return key(prefix, std::string("manifests"), repo.storage_name(), repo.relative_path());
}

std::string manifestPath(const ::ostrel::Repository& repo, const std::string& id, const std::string& prefix) {
  return key(manifestDirectory(repo, prefix), id + ".toml");
}

Step stepOf(const ::ostrel::Repository& repo, const std::string& id, const std::string& prefix, size_t number) {
  const std::string dir = key(prefix, repo.storage_name(), repo.relative_path(), id);
  // Padded to three digits but not cut: 2 gives "002" and 1000 gives "1000". PreviousRefPath stays
  // empty in the step returned; BeginIncremental fills it in.
  const std::string n = Sprintf("%03d", number);
  return Step{.BundlePath = key(dir, n + ".bundle"),
              .RefPath = key(dir, n + ".refs"),
              .CustomHooksPath = key(dir, n + ".custom_hooks.tar")};
}

// The last element of a key: trailing "/" removed, the part after the last
// "/" taken ("/" for a key of slashes only).
std::string lastElement(std::string k) {
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  if (k == "/") return k;
  const size_t slash = k.rfind('/');
  return slash == std::string::npos ? k : k.substr(slash + 1);
}

// The name of the object stored last among those the listing under dir
// yields and keep accepts; on equal times the greater key wins.
Result<std::string> newest(const Context& ctx, Sink& sink, const std::string& dir,
                           const std::function<bool(const std::string& key)>& keep) {
  // The trailing slash keeps a sibling that merely begins the same, such as "project-old" beside
  // "project", out of a listing by prefix. An empty dir stays empty instead of becoming "/".
  ListIterator it = sink.List(dir.empty() ? dir : dir + "/");
  std::string best;
  std::chrono::system_clock::time_point bestTime;
  bool found = false;
  while (it.Next(ctx)) {
    const std::string path = it.Path();
    if (!keep(path)) continue;
    // The found flag, not bestTime, marks the first candidate, so an object dated at or before the
    // epoch can still win. The tie rule makes the result independent of listing order; it compares
    // keys as text, so "9" beats "10".
    if (!found || it.ModTime() > bestTime || (it.ModTime() == bestTime && path > best)) {
      best = path;
      bestTime = it.ModTime();
      found = true;
    }
  }
  // Checked before found: a listing that broke off may have missed the newest object, and a failed
  // one must not pass for "no backup", which would make BeginIncremental start a new chain.
  if (Error err = it.Err()) return std::unexpected(err);
  if (!found) return std::unexpected(ErrDoesntExist);
  return lastElement(best);
}

// TOML basic string.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: where plain char is signed, UTF-8 bytes from 0x80 up would be
  // negative, fall under the 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\u%04X", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Error decodeString(const toml::table& t, std::string_view name, std::string& out) {
  const toml::node* n = t.get(name);
  // A missing key leaves out untouched, so a fresh Backup or Step keeps its default; a key of
  // another type is an error, not an absence.
  if (n == nullptr) return Error();
  const toml::value<std::string>* v = n->as_string();
  if (v == nullptr) return Errorf("toml: %s: not a string", name);
  out = v->get();
  return Error();
}

Error decodeBool(const toml::table& t, std::string_view name, bool& out) {
  const toml::node* n = t.get(name);
  if (n == nullptr) return Error();
  const toml::value<bool>* v = n->as_boolean();
  if (v == nullptr) return Errorf("toml: %s: not a boolean", name);
  out = v->get();
  return Error();
}

}  // namespace

Option WithPathPrefix(std::string prefix) {
  // Copies its string instead of giving it away, because one Options list is applied repeatedly:
  // BeginIncremental applies it and also passes it on to Find and ReadLatestManifest.
  return [prefix = std::move(prefix)](locatorConfig& cfg) { cfg.pathPrefix = prefix; };
}

Option WithLatestBackupID(std::string id) {
  return [id = std::move(id)](locatorConfig& cfg) { cfg.latestBackupID = id; };
}

std::string EncodeManifest(const Backup& backup) {
  std::string out;
  out += Sprintf("empty = %s\n", backup.Empty ? "true" : "false");
  out += Sprintf("non_existent = %s\n", backup.NonExistent ? "true" : "false");
  out += "object_format = " + quote(backup.ObjectFormat) + "\n";
  if (!backup.HeadReference.empty()) out += "head_reference = " + quote(backup.HeadReference) + "\n";
  // Steps must come last: in TOML a key below a [[steps]] header belongs to that step, so a
  // top-level key written after it would be read as part of the step.
  for (const Step& step : backup.Steps) {
    out += "\n[[steps]]\n";
    const std::pair<const char*, const std::string*> fields[] = {{"bundle_path", &step.BundlePath},
                                                                 {"ref_path", &step.RefPath},
                                                                 {"previous_ref_path", &step.PreviousRefPath},
                                                                 {"custom_hooks_path", &step.CustomHooksPath}};
    for (const auto& [name, value] : fields) {
      if (!value->empty()) out += Sprintf("%s = %s\n", name, quote(*value));
    }
  }
  return out;
}

Result<Backup> DecodeManifest(std::string_view text) {
  toml::table t;
  // The parser reports malformed text by exception, which is turned into an Error here so that
  // callers handle one kind of failure.
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Errorf("toml: %s (line %d, column %d)", std::string(e.description()),
                                  e.source().begin.line, e.source().begin.column));
  }
  Backup b;
  if (Error err = decodeBool(t, "empty", b.Empty)) return std::unexpected(err);
  if (Error err = decodeBool(t, "non_existent", b.NonExistent)) return std::unexpected(err);
  if (Error err = decodeString(t, "object_format", b.ObjectFormat)) return std::unexpected(err);
  if (Error err = decodeString(t, "head_reference", b.HeadReference)) return std::unexpected(err);
  if (const toml::node* steps = t.get("steps")) {
    const toml::array* arr = steps->as_array();
    if (arr == nullptr) return std::unexpected(NewError("toml: steps: not an array of tables"));
    for (const toml::node& n : *arr) {
      const toml::table* st = n.as_table();
      if (st == nullptr) return std::unexpected(NewError("toml: steps: not an array of tables"));
      // A fresh Step for each table, so a path missing from one cannot be filled from the one
      // before. The field pointers below refer to this Step and are done with before it is moved.
      Step step;
      for (const auto& [name, field] : {std::pair<std::string_view, std::string*>{"bundle_path", &step.BundlePath},
                                        {"ref_path", &step.RefPath},
                                        {"previous_ref_path", &step.PreviousRefPath},
                                        {"custom_hooks_path", &step.CustomHooksPath}}) {
        if (Error err = decodeString(*st, name, *field)) return std::unexpected(err);
      }
      b.Steps.push_back(std::move(step));
    }
  }
  return b;
}

Result<Backup> ManifestLoader::ReadManifest(const Context& ctx, const ::ostrel::Repository& repo,
                                            const std::string& id, const Options& opts) const {
  const locatorConfig cfg = apply(opts);
  if (Error err = checkRepository(repo)) return std::unexpected(Errorf("read manifest: %w", err));
  if (Error err = checkName("backup ID", id, true)) return std::unexpected(Errorf("read manifest: %w", err));
  if (Error err = checkPrefix(cfg.pathPrefix)) return std::unexpected(Errorf("read manifest: %w", err));
  Result<std::unique_ptr<ReadCloser>> r = sink_->GetReader(ctx, manifestPath(repo, id, cfg.pathPrefix));
  // Wrapping with %w keeps ErrDoesntExist matchable, which the fallback in BeginIncremental relies
  // on.
  if (!r) return std::unexpected(Errorf("read manifest: %w", r.error()));
  StringWriter text;
  Result<int64_t> copied = Copy(text, **r);
  (void)(*r)->Close();
  // Looked at only after the reader is closed, so a failed copy closes it too.
  if (!copied) return std::unexpected(Errorf("read manifest: %w", copied.error()));
  Result<Backup> b = DecodeManifest(text.str());
  if (!b) return std::unexpected(Errorf("read manifest: %w", b.error()));
  // The TOML holds neither of these, and Commit needs both to build the manifest's key.
  b->ID = id;
  b->Repository = repo;
  return b;
}

Error ManifestLoader::WriteManifest(const Context& ctx, const Backup& backup, const std::string& id,
                                    const Options& opts) const {
  const locatorConfig cfg = apply(opts);
  if (Error err = checkRepository(backup.Repository)) return Errorf("write manifest: %w", err);
  if (Error err = checkName("backup ID", id, true)) return Errorf("write manifest: %w", err);
  if (Error err = checkPrefix(cfg.pathPrefix)) return Errorf("write manifest: %w", err);
  Result<std::unique_ptr<bucket::ObjectWriter>> w =
      sink_->GetWriter(ctx, manifestPath(backup.Repository, id, cfg.pathPrefix));
  if (!w) return Errorf("write manifest: %w", w.error());
  // A failed write ends in Abort, not Close, since Close is what completes the object. An error
  // from Close counts as a failed write of the manifest as well.
  if (Error err = (*w)->Write(EncodeManifest(backup))) {
    (void)(*w)->Abort();
    return Errorf("write manifest: %w", err);
  }
  if (Error err = (*w)->Close()) return Errorf("write manifest: %w", err);
  return Error();
}

Result<bool> ManifestLoader::Exists(const Context& ctx, const std::string& key) const {
  return sink_->Exists(ctx, key);
}

Result<Backup> ManifestLoader::ReadLatestManifest(const Context& ctx, const ::ostrel::Repository& repo,
                                                  const Options& opts) const {
  const locatorConfig cfg = apply(opts);
  if (Error err = checkRepository(repo)) return std::unexpected(Errorf("read manifest: %w", err));
  if (Error err = checkPrefix(cfg.pathPrefix)) return std::unexpected(Errorf("read manifest: %w", err));
  const std::string dir = manifestDirectory(repo, cfg.pathPrefix);
  // Only manifests directly in the directory: those of repositories nested
  // below ("a/b" under "a") and stray objects are not this repository's.
  Result<std::string> name = newest(ctx, *sink_, dir, [&dir](const std::string& k) {
    // The directory is already cleaned, so dir.size() + 1 is where the name begins. With
    // "manifests/default/group/project", "A.toml" below it is kept, while "nested/E.toml" is
    // dropped for its further slash.
    return k.size() > dir.size() + 1 && k.find('/', dir.size() + 1) == std::string::npos && k.ends_with(".toml");
  });
  if (!name) {
    if (name.error() == ErrDoesntExist) return std::unexpected(ErrDoesntExist);
    return std::unexpected(Errorf("iterate manifest directory: %w", name.error()));
  }
  // The filter admitted only keys ending in ".toml", so the subtraction cannot wrap; what remains
  // is the ID.
  name->resize(name->size() - std::string_view(".toml").size());
  return ReadManifest(ctx, repo, *name, opts);
}

Result<Backup> ManifestLocator::BeginFull(const Context&, const ::ostrel::Repository& repo, const std::string& id,
                                         const Options& opts) {
  const locatorConfig cfg = apply(opts);
  if (Error err = checkRepository(repo)) return std::unexpected(err);
  if (Error err = checkName("backup ID", id, true)) return std::unexpected(err);
  if (Error err = checkPrefix(cfg.pathPrefix)) return std::unexpected(err);
  // Built without asking the sink, so an earlier backup under the same ID goes unnoticed here.
  Backup b;
  b.ID = id;
  b.Repository = repo;
  b.Steps.push_back(stepOf(repo, id, cfg.pathPrefix, 1));
  return b;
}

Result<Backup> ManifestLocator::BeginIncremental(const Context& ctx, const ::ostrel::Repository& repo,
                                                 const std::string& id, const Options& opts) {
  const locatorConfig cfg = apply(opts);
  if (Error err = checkRepository(repo)) return std::unexpected(err);
  if (Error err = checkName("backup ID", id, true)) return std::unexpected(err);
  if (Error err = checkPrefix(cfg.pathPrefix)) return std::unexpected(err);
  // Starting from ErrDoesntExist lets an unset latest ID and a missing backup share the fallback
  // below.
  Result<Backup> b = std::unexpected(ErrDoesntExist);
  if (!cfg.latestBackupID.empty()) b = Find(ctx, repo, cfg.latestBackupID, opts);
  // Needs Is, not ==, because Find wraps its errors. Only a missing backup falls through; a
  // malformed manifest or a sink failure is returned, since a new chain would hide it.
  if (!b && Is(b.error(), ErrDoesntExist)) b = Loader.ReadLatestManifest(ctx, repo, opts);
  if (!b) {
    if (Is(b.error(), ErrDoesntExist)) return BeginFull(ctx, repo, id, opts);
    return std::unexpected(Errorf("manifest: begin incremental: %w", b.error()));
  }
  if (b->NonExistent) return BeginFull(ctx, repo, id, opts);
  std::string previous;
  // A manifest without steps skips the check, and the new step becomes number 1 with no previous
  // list.
  if (!b->Steps.empty()) {
    previous = b->Steps.back().RefPath;
    Result<bool> exists = Loader.Exists(ctx, previous);
    if (!exists) return std::unexpected(Errorf("manifest: begin incremental: check previous ref: %w", exists.error()));
    if (!*exists) return BeginFull(ctx, repo, id, opts);
  }
  // From here the old chain is extended under the new ID: if "A" has one step and id is "B", the
  // new keys are B's 002 while step 1 keeps its keys in A. Empty, ObjectFormat and HeadReference
  // hold the old manifest's values until the caller sets them.
  b->ID = id;
  Step step = stepOf(repo, id, cfg.pathPrefix, b->Steps.size() + 1);
  step.PreviousRefPath = previous;
  b->Steps.push_back(std::move(step));
  return b;
}

Error ManifestLocator::Commit(const Context& ctx, const Backup& backup, const Options& opts) {
  // The manifest's key comes from opts, not from the step keys, so Commit needs the prefix given
  // to the Begin call; otherwise lookups under that prefix miss the backup.
  if (Error err = Loader.WriteManifest(ctx, backup, backup.ID, opts)) return Errorf("manifest: commit: %w", err);
  return Error();
}

Result<Backup> ManifestLocator::Find(const Context& ctx, const ::ostrel::Repository& repo, const std::string& id,
                                     const Options& opts) {
  Result<Backup> b = Loader.ReadManifest(ctx, repo, id, opts);
  if (!b) return std::unexpected(Errorf("manifest: find: %w", b.error()));
  return b;
}

Result<Backup> ManifestLocator::FindLatest(const Context& ctx, const ::ostrel::Repository& repo,
                                           const Options& opts) {
  Result<Backup> b = Loader.ReadLatestManifest(ctx, repo, opts);
  if (!b) return std::unexpected(Errorf("manifest: find latest: %w", b.error()));
  return b;
}

Error CheckBackupID(const std::string& id) { return checkName("backup ID", id, true); }

Error CheckPathPrefix(const std::string& prefix) { return checkPrefix(prefix); }

Error IDManager::WriteBackupID(const Context& ctx, const WriteBackupIDRequest& request) const {
  if (Error err = checkName("backup ID", request.BackupID, true)) return Errorf("write backup marker: %w", err);
  if (Error err = checkPrefix(request.PathPrefix)) return Errorf("write backup marker: %w", err);
  Result<std::unique_ptr<bucket::ObjectWriter>> w =
      sink_->GetWriter(ctx, key(request.PathPrefix, std::string("backup_ids"), request.BackupID));
  if (!w) return Errorf("write backup marker: %w", w.error());
  // Closing without a write leaves the object empty: the key alone carries the ID, and the
  // modification time orders the runs.
  if (Error err = (*w)->Close()) return Errorf("write backup marker: close: %w", err);
  return Error();
}

Result<std::string> IDManager::ReadLatestBackupID(const Context& ctx, const std::string& prefix) const {
  if (Error err = checkPrefix(prefix)) return std::unexpected(Errorf("find latest backup ID: %w", err));
  // Nothing is filtered: whatever the listing yields counts as a marker, and its last path element
  // is returned as the ID.
  Result<std::string> id =
      newest(ctx, *sink_, key(prefix, std::string("backup_ids")), [](const std::string&) { return true; });
  if (!id) {
    if (id.error() == ErrDoesntExist) return std::unexpected(ErrDoesntExist);
    return std::unexpected(Errorf("find latest backup ID: %w", id.error()));
  }
  return id;
}

}  // namespace ostrel::backup
