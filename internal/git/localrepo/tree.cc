#include "internal/git/localrepo/tree.h"

#include <algorithm>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/localrepo/parser.h"
#include "internal/git/localrepo/releaser.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/tree_object.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {

const Error ErrEntryNotFound = NewError("entry not found");
const Error ErrEntryExists = NewError("entry already exists");
const Error ErrPathTraversal = NewError("path contains traversal");
const Error ErrAbsolutePath = NewError("path is absolute");
const Error ErrEmptyPath = NewError("path is empty");
const Error ErrDisallowedPath = NewError("disallowed path");
const Error ErrTreeNotExist = NewError("invalid object name");
const Error ErrNotTreeish = NewError("not treeish");
const Error ErrParse = NewError("failed to parse git ls-tree response");

namespace {

// The first component of path and the rest after its "/" (empty when there
// is none).
std::pair<std::string_view, std::string_view> splitFirst(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The index of the entry named name in tree, or npos.
size_t find(const TreeEntry& tree, std::string_view name) {
  for (size_t i = 0; i < tree.Entries.size(); ++i) {
    if (tree.Entries[i]->Path == name) return i;
  }
  return std::string::npos;
}

// A tree's name compares with "/" appended, as Git orders tree entries.
std::string sortKey(const TreeEntry& e) { return e.Type == ObjectType::Tree ? e.Path + "/" : e.Path; }

void walk(const std::string& dir, TreeEntry& entry,
          const std::function<Error(const std::string& dir, TreeEntry& entry)>& fn, Error& err) {
  if ((err = fn(dir, entry))) return;
  const std::string below = dir.empty() ? entry.Path : filepath::Join(dir, entry.Path);
  // The list as the callback left it.
  for (size_t i = 0; i < entry.Entries.size(); ++i) {
    walk(below, *entry.Entries[i], fn, err);
    if (err) return;
  }
}

// Fills root and every tree below it with their entries, read as objects
// through reader: what `ls-tree -r -t` lists, the same way, without a
// process of its own. False (the trees then as they may have been left)
// when the walk meets what Git would answer better itself: an object that
// cannot be read or is no tree, or one that DecodeTreeObject declines.
bool readTreesThrough(const Context& ctx, catfile::ObjectContentReader& reader, const git::ObjectHash& hash,
                      TreeEntry& root) {
  std::vector<TreeEntry*> pending = {&root};
  while (!pending.empty()) {
    TreeEntry* tree = pending.back();
    pending.pop_back();
    Result<catfile::Object> object = reader.Object(ctx, tree->OID.Revision());
    if (!object) return false;
    if (object->Type != "tree") {
      DiscardWriter sink;
      (void)object->WriteTo(sink);
      return false;
    }
    StringWriter buffer;
    if (Error err = object->WriteTo(buffer).second) return false;
    if (!DecodeTreeObject(buffer.str(), hash, tree->Entries)) return false;
    for (const std::shared_ptr<TreeEntry>& entry : tree->Entries) {
      if (entry->Type == ObjectType::Tree) pending.push_back(entry.get());
    }
  }
  return true;
}

}  // namespace

ObjectType ObjectTypeFromString(std::string_view type) {
  if (type == "tree") return ObjectType::Tree;
  if (type == "blob") return ObjectType::Blob;
  if (type == "commit") return ObjectType::Submodule;
  return ObjectType::Unknown;
}

AddTreeEntryOption WithOverwriteFile() {
  return [](addTreeEntryConfig& cfg) { cfg.overwriteFile = true; };
}

AddTreeEntryOption WithOverwriteDirectory() {
  return [](addTreeEntryConfig& cfg) { cfg.overwriteDir = true; };
}

Result<std::string> validateFileCreationPath(std::string_view path) {
  std::string cleaned = filepath::Clean(path);
  if (cleaned.starts_with('/')) return std::unexpected(ErrAbsolutePath);
  if (cleaned.size() >= 2 && cleaned.starts_with("..")) return std::unexpected(ErrPathTraversal);
  if (cleaned == ".") return std::unexpected(ErrEmptyPath);
  // No component may be ".git" in any letter case: Git treats such a
  // directory as a repository's own on a checkout (and on case-insensitive
  // file systems), so a tree carrying one plants configuration and hooks.
  // A NUL byte cannot be part of any name in a tree.
  if (cleaned.find('\0') != std::string::npos) return std::unexpected(ErrDisallowedPath);
  for (std::string_view rest = cleaned; !rest.empty();) {
    auto [name, next] = splitFirst(rest);
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't') {
      return std::unexpected(ErrDisallowedPath);
    }
    rest = next;
  }
  return cleaned;
}

Error TreeEntry::Add(std::string_view path, const TreeEntry& entry, const std::vector<AddTreeEntryOption>& opts) {
  auto node = std::make_shared<TreeEntry>(entry);
  Result<std::string> cleaned = validateFileCreationPath(path);
  if (!cleaned) return cleaned.error();
  addTreeEntryConfig cfg;
  for (const AddTreeEntryOption& opt : opts) opt(cfg);

  TreeEntry* current = this;
  std::string_view remaining = *cleaned;
  for (;;) {
    auto [name, rest] = splitFirst(remaining);
    const size_t index = find(*current, name);
    if (index != std::string::npos) {
      TreeEntry& existing = *current->Entries[index];
      if (rest.empty()) {
        if ((existing.Type == ObjectType::Tree && !cfg.overwriteDir) ||
            (existing.Type == ObjectType::Blob && !cfg.overwriteFile)) {
          return ErrEntryExists;
        }
        current->OID = git::ObjectID();
        current->Entries[index] = std::move(node);
        return Error();
      }
      // Only a tree can hold the rest of the path: going on below a file
      // would leave an entry without an object ID for Write to store.
      if (existing.Type != ObjectType::Tree) return ErrEntryExists;
      current->OID = git::ObjectID();
      current = &existing;
      remaining = rest;
      continue;
    }
    if (rest.empty()) break;
    auto tree = std::make_shared<TreeEntry>();
    tree->Mode = "040000";
    tree->Type = ObjectType::Tree;
    tree->Path = std::string(name);
    current->Entries.push_back(tree);
    current->OID = git::ObjectID();
    current = tree.get();
    remaining = rest;
  }
  current->OID = git::ObjectID();
  current->Entries.push_back(std::move(node));
  return Error();
}

Error TreeEntry::recurse(std::string_view path,
                         const std::function<Error(TreeEntry& tree, TreeEntry& entry, size_t index)>& onEntry,
                         const std::function<Error(TreeEntry& tree)>& onTree) {
  TreeEntry* current = this;
  std::string_view remaining = path;
  for (;;) {
    auto [name, rest] = splitFirst(remaining);
    const size_t index = find(*current, name);
    if (index == std::string::npos) return ErrEntryNotFound;
    if (rest.empty() && remaining.find('/') == std::string_view::npos) {
      current->OID = git::ObjectID();
      return onEntry(*current, *current->Entries[index], index);
    }
    if (Error err = onTree(*current)) return err;
    current = current->Entries[index].get();
    remaining = rest;
  }
}

Result<TreeEntry*> TreeEntry::Get(std::string_view path) {
  if (path.empty() || path == ".") return this;
  TreeEntry* found = nullptr;
  Error err = recurse(
      path,
      [&](TreeEntry&, TreeEntry& entry, size_t) {
        found = &entry;
        return Error();
      },
      [](TreeEntry&) { return Error(); });
  if (err) return std::unexpected(err);
  return found;
}

Error TreeEntry::Delete(std::string_view path) {
  Result<std::string> cleaned = validateFileCreationPath(path);
  if (!cleaned) return cleaned.error();
  bool holderEmpty = false;
  Error err = recurse(
      *cleaned,
      [&](TreeEntry& tree, TreeEntry&, size_t index) {
        tree.Entries.erase(tree.Entries.begin() + static_cast<std::ptrdiff_t>(index));
        holderEmpty = tree.Entries.empty();
        return Error();
      },
      [](TreeEntry& tree) {
        tree.OID = git::ObjectID();
        return Error();
      });
  if (err) return err;
  const std::string dir = filepath::Dir(*cleaned);
  if (holderEmpty && dir != ".") return Delete(dir);
  return Error();
}

Error TreeEntry::Modify(std::string_view path, const std::function<Error(TreeEntry&)>& fn) {
  Result<std::string> cleaned = validateFileCreationPath(path);
  if (!cleaned) return cleaned.error();
  return recurse(
      *cleaned, [&](TreeEntry&, TreeEntry& entry, size_t) { return fn(entry); },
      [](TreeEntry& tree) {
        tree.OID = git::ObjectID();
        return Error();
      });
}

Error TreeEntry::Walk(const std::function<Error(const std::string& dir, TreeEntry& entry)>& fn) {
  Error err;
  for (size_t i = 0; i < Entries.size(); ++i) {
    walk(Path, *Entries[i], fn, err);
    if (err) return err;
  }
  return Error();
}

Error TreeEntry::Write(const Context& ctx, gitcmd::RepositoryExecutor& repo) {
  if (!OID.empty()) return Error();
  for (const std::shared_ptr<TreeEntry>& child : Entries) {
    if (child->Type != ObjectType::Tree || !child->OID.empty()) continue;
    if (Error err = child->Write(ctx, repo)) return err;
  }
  Result<git::ObjectID> oid = writeEntries(ctx, repo, Entries);
  if (!oid) return Errorf("writing tree: %w", oid.error());
  OID = std::move(*oid);
  return Error();
}

Error TreeEntry::populate(const Context& ctx, gitcmd::RepositoryExecutor& repo) {
  if (OID.empty()) return NewError("oid is empty");
  Entries.clear();
  Result<std::vector<std::shared_ptr<TreeEntry>>> entries = listEntries(ctx, repo, OID.String(), "", true);
  if (!entries) return entries.error();

  // The trees that are open, from this one down to the last tree listed;
  // an entry belongs to the tree at its depth (`-t` lists each tree before
  // what it holds).
  std::vector<TreeEntry*> treeStack = {this};
  for (std::shared_ptr<TreeEntry>& entry : *entries) {
    const size_t depth = static_cast<size_t>(std::count(entry->Path.begin(), entry->Path.end(), '/')) + 1;
    while (treeStack.size() > depth) treeStack.pop_back();
    if (const size_t slash = entry->Path.rfind('/'); slash != std::string::npos) entry->Path.erase(0, slash + 1);
    TreeEntry* parent = treeStack.back();
    parent->Entries.push_back(entry);
    if (entry->Type == ObjectType::Tree) treeStack.push_back(entry.get());
  }
  return Error();
}

void SortEntries(std::vector<TreeEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.Type < b.Type; });
}

void SortTreeEntriesByPath(std::vector<std::shared_ptr<TreeEntry>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return sortKey(*a) < sortKey(*b); });
}

Result<std::vector<std::shared_ptr<TreeEntry>>> listEntries(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                            const std::string& treeish, std::string relativePath,
                                                            bool recursive) {
  if (relativePath == ".") relativePath.clear();
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"-z"}};
  if (recursive) {
    flags.emplace_back(gitcmd::Flag{"-r"});
    flags.emplace_back(gitcmd::Flag{"-t"});
  }
  auto stderrText = std::make_shared<StringWriter>();
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "ls-tree", .Flags = std::move(flags), .Args = {treeish + ":" + relativePath}},
                {gitcmd::WithStderr(*stderrText), gitcmd::WithSetupStdout(),
                 // The buffer must outlive the process, which may be reaped
                 // after an early return.
                 gitcmd::WithFinalizer([stderrText](const Context&, command::Command&) {})});
  if (!cmd) return std::unexpected(Errorf("spawning git-ls-tree: %w", cmd.error()));

  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  std::vector<std::shared_ptr<TreeEntry>> entries;
  Parser parser(**cmd, *hash);
  for (;;) {
    Result<TreeEntry> entry = parser.NextEntry();
    if (!entry) {
      if (Is(entry.error(), ErrEOF)) break;
      return std::unexpected(Errorf("parsing tree entry: %w", entry.error()));
    }
    entries.push_back(std::make_shared<TreeEntry>(std::move(*entry)));
  }
  if (Error err = (*cmd)->Wait()) {
    return std::unexpected(structerr::New("waiting for git-ls-tree: %w", err).WithMetadata("stderr", stderrText->str()));
  }
  return entries;
}

Result<git::ObjectID> writeEntries(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                   std::vector<std::shared_ptr<TreeEntry>>& entries) {
  SortTreeEntriesByPath(entries);

  std::string raw;
  for (const std::shared_ptr<TreeEntry>& entry : entries) {
    std::string_view mode = entry->Mode;
    if (mode.starts_with('0')) mode.remove_prefix(1);
    raw += Sprintf("%s %s", mode, entry->Path);
    raw += '\0';
    Result<std::string> id = entry->OID.Bytes();
    if (!id) return std::unexpected(id.error());
    raw += *id;
  }

  StringReader input(std::move(raw));
  StringWriter output, errors;
  if (Error err = repo.ExecAndWait(ctx,
                                   gitcmd::Command{.Name = "hash-object",
                                                   .Flags = {gitcmd::ValueFlag{"-t", "tree"}, gitcmd::Flag{"-w"},
                                                             gitcmd::Flag{"--stdin"}}},
                                   {gitcmd::WithStdout(output), gitcmd::WithStderr(errors), gitcmd::WithStdin(input)})) {
    return std::unexpected(structerr::New("%w", err).WithMetadata("stderr", errors.str()));
  }

  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
  std::string_view text = output.str();
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (Error err = hash->ValidateHex(text)) return std::unexpected(err);
  return git::ObjectID(std::string(text));
}

ReadTreeOption WithRecursive() {
  return [](readTreeConfig& cfg) { cfg.recursive = true; };
}

ReadTreeOption WithRelativePath(std::string path) {
  return [path = std::move(path)](readTreeConfig& cfg) { cfg.relativePath = path; };
}

Result<TreeEntry> Repo::ReadTree(const Context& ctx, const git::Revision& treeish,
                                 const std::vector<ReadTreeOption>& opts) {
  readTreeConfig cfg;
  for (const ReadTreeOption& opt : opts) opt(cfg);
  if (cfg.relativePath == ".") cfg.relativePath.clear();

  // The repository's cat-file process names the object and its type in one
  // exchange, with no process of its own to start. A revision it does not
  // resolve takes the long way, through rev-parse and then the object's
  // header, whose failures are the answers.
  const git::Revision revision(treeish.String() + ":" + cfg.relativePath);
  Result<catfile::ObjectInfo> info = ReadObjectInfo(ctx, revision);
  if (!info) {
    Result<git::ObjectID> oid = ResolveRevision(ctx, revision);
    if (!oid) return std::unexpected(Errorf("getting revision: %w", oid.error()));

    auto lent = catfileCache_->ObjectInfoReader(ctx, *this);
    if (!lent) return std::unexpected(Errorf("get catfile reader: %w", lent.error()));
    releaser released(lent->second);

    info = lent->first->Info(ctx, oid->Revision());
    if (!info) {
      if (As<catfile::NotFoundError>(info.error()) != nullptr && !cfg.relativePath.empty()) {
        return std::unexpected(Errorf("reading resolved revision: %w", ErrTreeNotExist));
      }
      return std::unexpected(Errorf("check object type: %w", info.error()));
    }
  }
  if (info->Type != "tree") return std::unexpected(ErrNotTreeish);

  TreeEntry root;
  root.OID = std::move(info->Oid);
  root.Type = ObjectType::Tree;
  root.Mode = "040000";
  if (cfg.recursive) {
    // Through the repository's cat-file process, one object per tree; Git's
    // listing where that does not go through cleanly, so that its answer,
    // or its failure, is the one given.
    Result<git::ObjectHash> hash = ObjectHash(ctx);
    if (hash) {
      if (auto lent = catfileCache_->ObjectReader(ctx, *this)) {
        releaser released(lent->second);
        if (readTreesThrough(ctx, *lent->first, *hash, root)) return root;
      }
    }
    if (Error err = root.populate(ctx, *this)) return std::unexpected(err);
    return root;
  }
  Result<std::vector<std::shared_ptr<TreeEntry>>> entries =
      listEntries(ctx, *this, treeish.String(), cfg.relativePath, false);
  if (!entries) return std::unexpected(Errorf("listEntries: %w", entries.error()));
  root.Entries = std::move(*entries);
  return root;
}

}  // namespace ostrel::localrepo
