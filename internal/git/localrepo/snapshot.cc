// Repository snapshots: the files that make up a repository, streamed as
// one tar archive, so that the archive alone rebuilds a self-contained copy.
#include <re2/re2.h>

#include <optional>
#include <string_view>

#include "internal/archive/tar_builder.h"
#include "internal/archive/walk.h"
#include "internal/base/filepath.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_directories.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrSnapshotAlternates = NewError("error getting alternate object directories");

namespace {

// objectFiles as the walks take them.
const std::vector<const RE2*>& objectFilePatterns() {
  static const std::vector<const RE2*> list = [] {
    std::vector<const RE2*> out;
    for (const auto& re : objectFiles()) out.push_back(re.get());
    return out;
  }();
  return list;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds the object files of one alternate object directory under "objects/"
// as if they were the repository's own. The directory is reached from the
// storage root without following a link.
Error addAlternateDir(archive::TarBuilder& builder, const std::string& storageRoot, const std::string& altDir) {
  Result<std::string> rel = filepath::Rel(storageRoot, altDir);
  if (!rel) return Errorf("error when traversing: %w", rel.error());

  const archive::MatchWalker walker(objectFilePatterns(), [&](const std::string& path, const archive::Entry* entry,
                                                      const Error& err) -> Error {
    if (err) return Errorf("error walking %v: %w", path, err);
    if (!S_ISREG(entry->Info().st_mode)) return nullptr;
    Result<std::string> objectRel = filepath::Rel(altDir, path);
    if (!objectRel) return Errorf("alternative object directory path: %w", objectRel.error());
    auto opened = entry->Open();
    if (!opened) return Errorf("opening file %s: %w", path, opened.error());
    if (Error err = builder.VirtualFileWithContents(filepath::Join("objects", *objectRel), *opened->first)) {
      return Errorf("expected file %v to exist: %w", path, err);
    }
    return opened->first->Close();
  });
  const Error err = archive::Walk(storageRoot, *rel, [&](const std::string& path, const archive::Entry* entry,
                                                       const Error& walkErr) {
    // The alternate itself must be a directory that can be read.
    if (path == altDir && !walkErr && !S_ISDIR(entry->Info().st_mode)) {
      return Errorf("error walking %v: not a directory: %s", path,
                    archive::FileModeString(archive::FileMode(entry->Info().st_mode)));
    }
    if (walkErr && path == altDir) return Errorf("error walking %v: %w", path, walkErr);
    return walker.Walk(path, entry, walkErr);
  });
  if (err) return Errorf("error when traversing: %w", err);
  return nullptr;
}

}  // namespace

Result<std::string> filterGitConfig(std::string_view conf) {
  std::vector<std::string_view> kept;
  std::string section;
  while (true) {
    const size_t newline = conf.find('\n');
    const std::string_view line = conf.substr(0, newline);
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.starts_with('[')) {
      if (const size_t close = trimmed.find(']'); close != std::string_view::npos) {
        std::string_view name = trimmed.substr(1, close - 1);
        name = name.substr(0, name.find(' '));
        section = lower(name);
      }
    }
    if (section == "extensions" ||
        (section == "core" &&
         (trimmed.starts_with('[') || lower(trimmed).find("repositoryformatversion") != std::string::npos))) {
      kept.push_back(line);
    }
    if (newline == std::string_view::npos) break;
    conf.remove_prefix(newline + 1);
  }

  std::string out;
  for (const std::string_view line : kept) {
    out.append(line);
    out += '\n';
  }
  return out;
}

bool IsSnapshotMember(std::string_view rel, bool directory) {
  static const RE2 objectFile(R"(objects/(?:[[:xdigit:]]{2}/(?:[[:xdigit:]]{38}|[[:xdigit:]]{62})|)"
                              R"(pack/pack-(?:[[:xdigit:]]{40}|[[:xdigit:]]{64})\.(?:pack|idx)))");
  static const RE2 objectDir(R"(objects(?:/pack|/[[:xdigit:]]{2})?)");
  for (const std::string_view file : {"HEAD", "packed-refs", "config", "shallow", "mvcc/manifest"}) {
    if (rel == file) return !directory;
  }
  for (const std::string_view tree : {"refs", "reftable", "branches", "mvcc/manifests", "mvcc/refs", "mvcc/pack"}) {
    if (rel == tree) return directory;
    if (rel.size() > tree.size() && rel.starts_with(tree) && rel[tree.size()] == '/') return true;
  }
  if (directory) return rel == "mvcc" || RE2::FullMatch(rel, objectDir);
  return RE2::FullMatch(rel, objectFile);
}

namespace {

// A value of core.bare as Git reads a boolean: "true" or "false", or
// nothing when Git would not take it.
std::optional<std::string_view> gitBool(std::string_view value, bool hasValue) {
  if (!hasValue) return "true";
  const std::string v = lower(value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return "true";
  if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty()) return "false";
  return std::nullopt;
}

}  // namespace

Result<std::string> SnapshotConfigFromList(std::string_view listed) {
  static const RE2 version(R"([0-9]{1,9})");
  static const RE2 name(R"([A-Za-z0-9_-]{1,64})");
  struct key {
    std::string_view section, name;
    const RE2* pattern;  // nullptr: a boolean
    std::optional<std::string> value;
  };
  key keys[] = {{"core", "repositoryformatversion", &version, std::nullopt},
                {"core", "bare", nullptr, std::nullopt},
                {"extensions", "objectformat", &name, std::nullopt},
                {"extensions", "refstorage", &name, std::nullopt}};

  while (!listed.empty()) {
    const size_t end = listed.find('\0');
    if (end == std::string_view::npos) return std::unexpected(NewError("malformed configuration listing"));
    const std::string_view entry = listed.substr(0, end);
    listed.remove_prefix(end + 1);
    const size_t newline = entry.find('\n');
    const std::string_view full = entry.substr(0, newline);
    const bool hasValue = newline != std::string_view::npos;
    const std::string_view value = hasValue ? entry.substr(newline + 1) : std::string_view();
    for (key& k : keys) {
      // Git lists section and variable names in lower case; a subsection
      // ("core.x.bare") is another key.
      if (full.size() != k.section.size() + 1 + k.name.size() || !full.starts_with(k.section) ||
          full[k.section.size()] != '.' || !full.ends_with(k.name)) {
        continue;
      }
      const std::string keyName = std::string(full);
      if (k.pattern == nullptr) {
        std::optional<std::string_view> b = gitBool(value, hasValue);
        if (!b) return std::unexpected(Errorf("invalid value %q for %s", value, keyName));
        k.value = std::string(*b);
      } else {
        if (!hasValue || !RE2::FullMatch(value, *k.pattern)) {
          return std::unexpected(Errorf("invalid value %q for %s", value, keyName));
        }
        k.value = std::string(value);
      }
    }
  }

  std::string out;
  std::string_view section;
  for (const key& k : keys) {
    if (!k.value) continue;
    if (k.section != section) {
      section = k.section;
      out += "[" + std::string(section) + "]\n";
    }
    out += "\t" + std::string(k.name) + " = " + *k.value + "\n";
  }
  return out;
}

Error Repo::CreateSnapshot(const Context& ctx, Writer& out) {
  Result<std::string> path = Path(ctx);
  if (!path) return path.error();
  Result<std::string> storageRoot = locator_->GetStorageByName(ctx, GetStorageName());
  if (!storageRoot) return Errorf("get storage path: %w", storageRoot.error());

  archive::TarBuilder builder = archive::NewTarBuilder(*path, out);
  // The builder keeps the first failure and reports it when closed.
  (void)builder.FileIfExist("HEAD");
  (void)builder.FileIfExist("packed-refs");
  (void)builder.FileWithEdit("config", false, [](std::string content) { return filterGitConfig(content); });
  (void)builder.RecursiveDirIfExist("refs");
  (void)builder.RecursiveDirIfExist("reftable");
  (void)builder.RecursiveDirIfExist("branches");
  (void)builder.FileIfExist("mvcc/manifest");
  (void)builder.RecursiveDirIfExist("mvcc/manifests");
  (void)builder.RecursiveDirIfExist("mvcc/refs");
  (void)builder.RecursiveDirIfExist("mvcc/pack");
  (void)builder.RecursiveDirIfExist("objects", objectFilePatterns());
  (void)builder.FileIfExist("shallow");

  Result<std::vector<std::string>> alternates =
      git::ExistingAlternateObjectDirectories(ctx, logger_, *storageRoot, *path);
  if (!alternates) {
    return structerr::NewInternal("add alternates: %w", Errorf("%w: %w", ErrSnapshotAlternates, alternates.error()));
  }
  for (const std::string& altDir : *alternates) {
    if (Error err = addAlternateDir(builder, filepath::Clean(*storageRoot), altDir)) {
      return structerr::NewInternal("add alternates: %w", Errorf("walking alternates file: %w", err));
    }
  }

  if (Error err = builder.Close()) return structerr::NewInternal("building snapshot failed: %w", err);
  return nullptr;
}

}  // namespace ostrel::localrepo
