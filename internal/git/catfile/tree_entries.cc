/*
 * Lists the entries of a directory at a revision by fetching the tree object and parsing its raw
 * content. Paths that are missing or name something other than a tree give an empty list, while
 * other failures are returned as errors. The finder looks up a single path by listing its parent
 * directory and scanning the result, and keeps each listing for later lookups. Objects are read to
 * their end on the successful paths, because the shared reader cannot take another reply before
 * that.
 */
#include "internal/git/catfile/tree_entries.h"

#include "internal/base/bufio.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/git/tree_entry.h"
#include "internal/tracing/tracing.h"

namespace ostrel::catfile {
namespace {

// Ends a span when it goes.
struct spanEnd {
  ::ostrel::trace::Span& span;
  ~spanEnd() { span.End(); }
};

}  // namespace

// Tree content is a run of entries without separators: mode, space, name, NUL, raw object ID. In
// SHA-1 an entry "100644 file" is 11 bytes, a NUL and 20 ID bytes. treeID serves only the check
// for an empty ID.
Result<std::vector<TreeEntry>> extractEntryInfoFromTreeData(const git::ObjectHash& hash, Reader& r,
                                                            const std::string& revision, const std::string& rootPath,
                                                            const std::string& treeID) {
  if (treeID.empty()) return std::unexpected(NewError("empty tree oid"));

  BufferedReader br(r, 4096);
  std::vector<TreeEntry> entries;
  // Raw IDs take half the length of their hex form: 40 digits become 20 bytes, 64 become 32. The
  // string keeps that length across rounds because ReadFull fills exactly its size.
  std::string mode, name, oid(hash.EncodedLen() / 2, '\0');
  for (;;) {
    mode.clear();
    if (Error err = br.ReadUntil(' ', mode)) {
      // The content ends between entries, or within a mode.
      if (Is(err, ErrEOF)) return entries;
      return std::unexpected(Errorf("read entry mode: %w", err));
    }
    // The delimiter is read along with the text and is removed before the check for emptiness.
    mode.pop_back();
    if (mode.empty()) return std::unexpected(Errorf("read entry mode: %w", NewError("empty mode")));

    name.clear();
    // From here on, running out of content is an error, since a mode without its name and ID is a
    // truncated entry.
    if (Error err = br.ReadUntil('\0', name)) return std::unexpected(Errorf("read entry path: %w", err));
    name.pop_back();
    if (name.empty()) return std::unexpected(Errorf("read entry path: %w", NewError("empty path")));

    if (Error err = ReadFull(br, oid)) return std::unexpected(Errorf("read entry oid: %w", err));

    Result<TreeEntry> entry = git::NewTreeEntry(revision, rootPath, name, oid, mode);
    if (!entry) return std::unexpected(Errorf("new entry info: %w", entry.error()));
    entries.push_back(std::move(*entry));
  }
}

Result<std::vector<TreeEntry>> TreeEntries(const Context& ctx, ObjectContentReader& reader,
                                           const std::string& revision, const std::string& path) {
  auto [span, spanCtx] =
      tracing::StartSpanIfHasParent(ctx, "catfile.TreeEntries", {{"revision", revision}, {"path", path}});
  // Declared after `span`, so it is destroyed first and the span ends on every return while its
  // handle is still held.
  spanEnd end{*span};

  // "." stands for the root, which Git names by an empty path: for revision "main" the request is
  // "main:", and for path "dir" it is "main:dir".
  const std::string root = path == "." ? std::string() : path;
  // A path that climbs out of the repository names nothing.
  if (filepath::Clean(root).starts_with("../")) return std::vector<TreeEntry>();

  Result<Object> object = reader.Object(ctx, git::Revision(revision + ":" + root));
  if (!object) {
    if (As<NotFoundError>(object.error()) != nullptr) return std::vector<TreeEntry>();
    return std::unexpected(object.error());
  }

  Result<git::ObjectHash> hash = git::ObjectHashByFormat(object->Format);
  if (!hash) return std::unexpected(Errorf("looking up object hash: %w", hash.error()));

  // A path to a file lands here. Its content is read and thrown away so that the terminator is
  // consumed and the reader can serve the next request.
  if (object->Type != "tree") {
    DiscardWriter sink;
    if (Error err = object->WriteTo(sink).second) return std::unexpected(Errorf("discarding object: %w", err));
    return std::vector<TreeEntry>();
  }
  return extractEntryInfoFromTreeData(*hash, *object, revision, root, object->Oid.String());
}

Result<std::optional<TreeEntry>> TreeEntryFinder::FindByRevisionAndPath(const Context& ctx,
                                                                        const std::string& revision,
                                                                        const std::string& path) {
  auto [span, spanCtx] =
      tracing::StartSpanIfHasParent(ctx, "catfile.FindByRevisionAndPatch", {{"revision", revision}, {"path", path}});
  spanEnd end{*span};

  // For "dir/file" this is "dir"; for a top-level "file" it is ".", which TreeEntries takes as the
  // root.
  const std::string dir = filepath::Dir(path);
  // The key holds the revision as given, so a branch name keeps the listing of its first lookup
  // even if the branch moves. Empty listings are kept too, but errors are not, so a failed lookup
  // is tried again.
  auto cached = treeCache_.find({revision, dir});
  if (cached == treeCache_.end()) {
    Result<std::vector<TreeEntry>> entries = TreeEntries(ctx, objectReader_, revision, dir);
    if (!entries) return std::unexpected(entries.error());
    cached = treeCache_.emplace(revisionPath{revision, dir}, std::move(*entries)).first;
  }
  // Entries are compared by their full path, not by the name within the directory.
  for (const TreeEntry& entry : cached->second) {
    if (entry.path() == path) return entry;
  }
  return std::nullopt;
}

}  // namespace ostrel::catfile
