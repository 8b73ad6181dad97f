// GetTreeEntries: one tree's entries, sorted, paged, with flat paths and
// last commits for the page.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors.pb.h"
#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/tree_entries.h"
#include "internal/git/log/last_commit.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/ostrel/service/commit/tree_page_token.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

using Entry = ::ostrel::TreeEntry;

// A flat path follows a chain of lone directories at most this deep.
constexpr int kMaxFlatPathDepth = 9;

// Collects entries; the cursor rides on the first response only.
class treeEntriesSender final : public chunk::Sender {
 public:
  // The stream is held by reference and must outlive the sender.
  treeEntriesSender(rpc::ServerWriter<GetTreeEntriesResponse>& stream, std::string cursor)
      : stream_(stream), cursor_(std::move(cursor)) {}
  void Append(const google::protobuf::Message& item) override {
    // The chunker hands over items by their base class, so the type is checked at run time. A
    // wrong one is a programming error and throws instead of returning an Error.
    const auto* entry = dynamic_cast<const Entry*>(&item);
    if (entry == nullptr) throw std::logic_error("treeEntriesSender: expected a TreeEntry, got " + item.GetTypeName());
    *response_.add_entries() = *entry;
  }
  // Clears the entries for the next chunk but leaves sentCursor_ alone, so later responses go out
  // without a cursor.
  void Reset() override { response_ = GetTreeEntriesResponse(); }
  Error Send() override {
    if (!sentCursor_) {
      // Done even when cursor_ is empty: the first response then carries a cursor message with an
      // empty next_cursor, which tells the client that no page follows.
      response_.mutable_pagination_cursor()->set_next_cursor(cursor_);
      sentCursor_ = true;
    }
    return stream_.Send(response_);
  }

 private:
  rpc::ServerWriter<GetTreeEntriesResponse>& stream_;
  GetTreeEntriesResponse response_;
  std::string cursor_;
  bool sentCursor_ = false;
};

// The octal mode text of a listing as a number of at most 31 bits.
Result<int32_t> parseMode(std::string_view text) {
  // Without this check an empty text would pass the loop and count as mode 0.
  if (text.empty()) return std::unexpected(Errorf("parse mode: %w", NewError("invalid syntax")));
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::unexpected(Errorf("parse mode: %w", NewError("invalid syntax")));
    value = value * 8 + (c - '0');
    // Checked after every digit, so value is at most INT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "100644" gives 33188.
    if (value > INT32_MAX) return std::unexpected(Errorf("parse mode: %w", NewError("value out of range")));
  }
  return static_cast<int32_t>(value);
}

// The message for one listed entry: its full path is root, dir and its name
// joined and cleaned; its type follows the file-type bits of its mode.
Result<Entry> newEntry(const std::string& revision, const std::string& root, const std::string& dir,
                       const localrepo::TreeEntry& node) {
  Result<int32_t> mode = parseMode(node.Mode);
  if (!mode) return std::unexpected(mode.error());
  Entry entry;
  // The mask keeps the file-type bits and drops the permissions: 0100644 becomes 0100000 and falls
  // to the default. Symbolic links, 0120000, are blobs too, while 0160000 marks a submodule, whose
  // ID names a commit.
  switch (*mode & 0170000) {
    case 0040000:
      entry.set_type(Entry::TREE);
      break;
    case 0160000:
      entry.set_type(Entry::COMMIT);
      break;
    default:
      entry.set_type(Entry::BLOB);
  }
  entry.set_commit_oid(revision);
  // The listing's parser has checked the ID against the repository's hash.
  entry.set_oid(node.OID.String());
  entry.set_path(filepath::Join(root, dir, node.Path));
  entry.set_mode(*mode);
  return entry;
}

// The order for the trees-first sorts: directories, then files, then submodules.
int typeRank(Entry::EntryType type) {
  switch (type) {
    case Entry::TREE:
      return 1;
    case Entry::BLOB:
      return 2;
    case Entry::COMMIT:
      return 3;
    default:
      return 4;
  }
}

// Sorts in place. An order not handled here leaves the entries as the walk listed them. Paths
// compare byte by byte, so "a.b" comes before "a/b" because '.' is less than '/'.
void sortTrees(std::vector<Entry>& entries, GetTreeEntriesRequest::SortBy sort) {
  auto byPath = [](const Entry& a, const Entry& b) { return a.path() < b.path(); };
  switch (sort) {
    case GetTreeEntriesRequest::TREES_FIRST:
      // Entries of the same type compare equal here, and only a stable sort keeps them in the
      // order of the walk. Paging needs that order to be the same on each call.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return typeRank(a.type()) < typeRank(b.type()); });
      break;
    case GetTreeEntriesRequest::FILESYSTEM:
      std::stable_sort(entries.begin(), entries.end(), byPath);
      break;
    case GetTreeEntriesRequest::TREES_FIRST_FILESYSTEM:
      std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int ra = typeRank(a.type()), rb = typeRank(b.type());
        return ra != rb ? ra < rb : byPath(a, b);
      });
      break;
    default:
      break;
  }
}

// One page of the listing. An empty cursor means that nothing follows it or that no paging was
// asked for.
struct page {
  std::vector<Entry> entries;
  std::string cursor;
};

// Cuts one page out of the sorted entries. With five entries, offset 1 and limit 2, start is 1 and
// the page holds entries 1 and 2, with a cursor naming entry 2. The next call finds it, starts at
// 3 and, as 3 + 2 reaches the size, returns the last two with no cursor. This works only if both
// calls sort the same way.
Result<page> paginateTreeEntries(std::vector<Entry> entries, const PaginationParameter* params, int32_t offset,
                                 const std::string& treeOID) {
  if (params == nullptr) return page{std::move(entries), ""};
  size_t start = 0;
  const treePageToken token =
      params->page_token().empty() ? treePageToken{} : decodeTreePageToken(params->page_token());
  if (!token.FileName.empty()) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      // A decoded token names the last entry by its path. One that could not be decoded is
      // compared with the object IDs instead.
      return (token.Decoded ? e.path() : e.oid()) == token.FileName;
    });
    if (found == entries.end()) {
      return std::unexpected(structerr::NewInvalidArgument("could not find starting OID: %s", token.FileName)
                                 .WithMetadata("page_token_tree_oid", Value(token.TreeOID))
                                 .WithMetadata("tree_oid", Value(treeOID))
                                 .WithMetadata("token_type", Value(token.Decoded)));
    }
    // The token names the last entry already delivered, so the page begins after it. If that was
    // the final entry, start equals the size and the page is empty.
    start = static_cast<size_t>(found - entries.begin()) + 1;
  } else {
    // An offset beyond the end gives an empty page, not an error.
    start = std::min(static_cast<size_t>(std::max(offset, 0)), entries.size());
  }
  const int32_t limit = params->limit();
  // A limit of zero asks for nothing. This comes after the token lookup, so an unknown token fails
  // even then.
  if (limit == 0) return page{};
  // The entries are moved, not copied: each is a message of its own.
  const auto first = std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(start));
  // A negative limit means no limit, and testing it first keeps it from being cast to a huge size.
  // With >= a page that ends exactly at the last entry gets no cursor, which spares the client an
  // empty page.
  if (limit < 0 || start + static_cast<size_t>(limit) >= entries.size()) {
    if (start == 0) return page{std::move(entries), ""};
    return page{std::vector<Entry>(first, std::make_move_iterator(entries.end())), ""};
  }
  page out{std::vector<Entry>(first, first + limit), ""};
  // The limit is at least 1 here and more entries follow, so back() exists. The tree's ID goes
  // into the token so that the next page can read the same tree.
  out.cursor = encodeTreePageToken(out.entries.back().path(), treeOID);
  return out;
}

// Follows each directory of the page through lone subdirectories. Each step
// reads the one tree by its object ID, which is what "<revision>:<path>"
// resolves to, and holds for any byte of a name.
Error populateFlatPath(const Context& ctx, catfile::ObjectContentReader& reader, std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    // Set for files and submodules too; for them, and for directories with nothing to follow, it
    // equals the path. If "a" holds only "b" and "b" only "c.txt", the first step moves the flat
    // path to "a/b" and the second stops at the file.
    entry.set_flat_path(entry.path());
    if (entry.type() != Entry::TREE) continue;
    std::string treeID = entry.oid();
    for (int i = 0; i < kMaxFlatPathDepth; ++i) {
      Result<catfile::Object> object = reader.Object(ctx, git::Revision(treeID));
      if (!object) {
        // A tree that is not in the repository ends the chain without an error, and the flat path
        // reached so far stands.
        if (As<catfile::NotFoundError>(object.error()) != nullptr) break;
        return object.error();
      }
      if (object->Type != "tree") {
        // The content is read off before leaving, since the same reader is asked for more objects
        // as the loop goes on.
        DiscardWriter sink;
        if (Error err = object->WriteTo(sink).second) return Errorf("discarding object: %w", err);
        break;
      }
      // The object's format decides how long the raw IDs within the tree data are.
      Result<git::ObjectHash> hash = git::ObjectHashByFormat(object->Format);
      if (!hash) return Errorf("looking up object hash: %w", hash.error());
      // The flat path so far is passed as the parent directory, so a child's path is already the
      // full one and can be taken over as it is.
      Result<std::vector<Entry>> children =
          catfile::extractEntryInfoFromTreeData(*hash, *object, entry.commit_oid(), entry.flat_path(), treeID);
      if (!children) return children.error();
      if (children->size() != 1 || (*children)[0].type() != Entry::TREE) break;
      entry.set_flat_path((*children)[0].path());
      treeID = (*children)[0].oid();
    }
  }
  return Error();
}

// Sets the last commit of each entry, looking all paths up in one pass. The paths are full ones
// from the root of the revision, even when the request listed a subdirectory.
Error populateLastCommits(const Context& ctx, catfile::Cache& cache, localrepo::Repo& repo,
                          const std::string& revision, std::vector<Entry>& entries) {
  auto lent = cache.ObjectReader(ctx, repo);
  if (!lent) return lent.error();
  DeferStack defers;
  // Gives the reader back on every way out of the function, early error returns included.
  defers.Push(lent->second);
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const Entry& e : entries) paths.push_back(e.path());
  std::map<std::string, GitCommit> commits;
  if (Error err = gitlog::EachPathLastCommit(ctx, *lent->first, repo, git::Revision(revision), paths, nullptr,
                                             [&](const std::string& path, const catfile::Commit& commit) {
                                               // Results are gathered by path because they need not
                                               // arrive in the order of the entries.
                                               commits[path] = commit.GitCommit;
                                               return Error();
                                             })) {
    return err;
  }
  for (Entry& e : entries) {
    auto it = commits.find(e.path());
    // A path without a commit fails the whole call; no entry goes out with the field silently left
    // empty.
    if (it == commits.end()) return Errorf("commit not resolved for %q", e.path());
    *e.mutable_last_commit() = it->second;
  }
  return Error();
}

// Turns each failed check into InvalidArgument. The repository's error is passed in, so it is
// reported ahead of faults in the other fields.
Error validateGetTreeEntriesRequest(const Error& repoErr, const GetTreeEntriesRequest& req) {
  if (repoErr) return structerr::NewInvalidArgument("%w", repoErr);
  if (Error err = git::ValidateRevision(req.revision())) return structerr::NewInvalidArgument("%w", err);
  // The root has to be asked for as ".", since an empty path is refused. The typed detail lets
  // clients recognise this case without reading the message.
  if (req.path().empty()) {
    GetTreeEntriesError detail;
    detail.mutable_path()->set_error_type(PathError::ERROR_TYPE_EMPTY_PATH);
    return structerr::NewInvalidArgument("empty path").WithDetail(detail);
  }
  if (req.offset() < 0) return structerr::NewInvalidArgument("offset negative");
  if (req.offset() > 0 && !req.has_pagination_params()) {
    return structerr::NewInvalidArgument("offset requires pagination_params");
  }
  // Both would fix where the page starts, so only one may be given.
  if (req.offset() > 0 && !req.pagination_params().page_token().empty()) {
    return structerr::NewInvalidArgument("offset and page_token are mutually exclusive");
  }
  return Error();
}

}  // namespace

// Nothing is kept between calls: each page lists and sorts the whole tree again, and the token
// alone links it to the page before. Responses are sent only after all lookups have succeeded, so
// a failure in them reaches the client before any entry does.
Error server::GetTreeEntries(const GetTreeEntriesRequest& req, rpc::ServerWriter<GetTreeEntriesResponse>& stream) {
  const Context& ctx = stream.context();
  logger_.WithField("Revision", Value(req.revision()))
      .WithField("Path", Value(req.path()))
      .DebugContext(ctx, "GetTreeEntries");
  if (Error err = validateGetTreeEntriesRequest(
          validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr), req)) {
    return err;
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  const std::string& revision = req.revision();
  // The root becomes an empty prefix, so entry paths come out as "a.txt" without a leading "./".
  const std::string path = req.path() == "." ? std::string() : req.path();
  const PaginationParameter* params = req.has_pagination_params() ? &req.pagination_params() : nullptr;

  // 1. The tree: the one a page token pins, else revision:path.
  std::vector<localrepo::ReadTreeOption> opts;
  if (req.recursive()) opts.push_back(localrepo::WithRecursive());
  git::Revision treeish(revision);
  if (params != nullptr && !params->page_token().empty()) {
    // The token's ID already names the tree at the requested path, so the path must not be applied
    // a second time. Later pages stay on the tree of the first even if the revision has moved
    // meanwhile.
    if (treePageToken token = decodeTreePageToken(params->page_token()); token.Decoded && !token.TreeOID.empty()) {
      treeish = git::Revision(token.TreeOID);
    } else {
      // A token that pins no tree still gives the starting entry; the tree is then resolved afresh
      // from the revision and path.
      opts.push_back(localrepo::WithRelativePath(path));
    }
  } else {
    opts.push_back(localrepo::WithRelativePath(path));
  }
  Result<localrepo::TreeEntry> tree = repo->ReadTree(ctx, treeish, opts);
  if (!tree) {
    const Error& err = tree.error();
    // Stays empty for errors not known here, which are passed on wrapped and without the typed
    // detail.
    std::optional<structerr::Error> mapped;
    if (Is(err, localrepo::ErrNotTreeish)) {
      mapped = structerr::NewInvalidArgument("path not treeish");
    } else if (Is(err, localrepo::ErrTreeNotExist)) {
      mapped = structerr::NewNotFound("revision doesn't exist");
    } else if (Is(err, git::ErrReferenceNotFound)) {
      // The same failure gets a different code by mode: NotFound for a recursive listing,
      // InvalidArgument otherwise.
      mapped = req.recursive() ? structerr::NewNotFound("invalid revision or path")
                               : structerr::NewInvalidArgument("invalid revision or path");
    }
    if (!mapped) return Errorf("reading tree: %w", err);
    GetTreeEntriesError detail;
    detail.mutable_resolve_tree()->set_revision(revision);
    return mapped->WithDetail(detail).WithMetadata("path", Value(path)).WithMetadata("revision", Value(revision));
  }

  // 2. Every entry below it, depth first, each directory before its contents.
  std::vector<Entry> entries;
  // Lets a conversion error keep its own prefix, while failures of the walk itself are wrapped as
  // listing errors.
  bool conversion = false;  // whether the walk failed converting an entry
  Error walkErr = tree->Walk([&](const std::string& dir, localrepo::TreeEntry& node) -> Error {
    Result<Entry> entry = newEntry(revision, path, dir, node);
    if (!entry) {
      conversion = true;
      return Errorf("converting tree entry: %w", entry.error());
    }
    entries.push_back(std::move(*entry));
    return Error();
  });
  if (walkErr) {
    if (conversion) return walkErr;
    return Errorf("listing tree entries: %w", walkErr);
  }

  // 3. Sorted, then paged.
  sortTrees(entries, req.sort());
  // Uses the ID of the tree that was actually read, not the request's revision, so the cursor pins
  // exactly this listing.
  Result<page> paged = paginateTreeEntries(std::move(entries), params, req.offset(), tree->OID.String());
  if (!paged) return paged.error();

  // 4. Flat paths and last commits for the page alone.
  if (!req.recursive() && !req.skip_flat_paths() && !paged->entries.empty()) {
    auto lent = catfileCache_->ObjectReader(ctx, *repo);
    if (!lent) return lent.error();
    DeferStack defers;
    // The reader goes back at the end of this block, before populateLastCommits borrows one of its
    // own.
    defers.Push(lent->second);
    if (Error err = populateFlatPath(ctx, *lent->first, paged->entries)) return err;
  }
  if (req.with_last_commit() && !paged->entries.empty()) {
    if (Error err = populateLastCommits(ctx, *catfileCache_, *repo, revision, paged->entries)) {
      return Errorf("populating last commits: %w", err);
    }
  }

  // The sender is declared first because the chunker refers to it and must be gone before it.
  treeEntriesSender sender(stream, paged->cursor);
  chunk::Chunker chunker(sender);
  for (const Entry& e : paged->entries) {
    if (Error err = chunker.Send(e)) return err;
  }
  // Sends the entries still waiting in a chunk that never filled up; without it the end of the
  // page would be lost.
  return chunker.Flush();
}

}  // namespace ostrel::service::commit
