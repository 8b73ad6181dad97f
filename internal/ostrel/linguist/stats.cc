// Instance::Stats: the bytes per language of a commit's tree, from the
// repository's cache, updated from the tree difference to the cached
// commit or recalculated over the whole tree.
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/io.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitattributes/gitattributes.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/git/gitpipe/tree.h"
#include "internal/git/reference.h"
#include "internal/ostrel/linguist/cache.h"
#include "internal/ostrel/linguist/detect.h"
#include "internal/ostrel/linguist/linguist.h"

namespace ostrel::linguist {

namespace {

// Asked together, in this order, for every file.
const std::vector<std::string> kAttributeNames = {"linguist-documentation", "linguist-detectable",
                                                  "linguist-generated", "linguist-vendored", "linguist-language"};

// Git's C-style quoting of unusual paths ("a\tb", "\303\251") undone, so
// that a path of the tree difference meets the key the full listing
// stored it under.
std::string unquotePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
  std::string out;
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    char c = path[i];
    if (c != '\\' || i + 2 >= path.size()) {
      out.push_back(c);
      continue;
    }
    c = path[++i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      default:
        if (c >= '0' && c <= '3' && i + 2 < path.size() - 1 && path[i + 1] >= '0' && path[i + 1] <= '7' &&
            path[i + 2] >= '0' && path[i + 2] <= '7') {
          out.push_back(static_cast<char>(((c - '0') << 6) | ((path[i + 1] - '0') << 3) | (path[i + 2] - '0')));
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// One file under examination: its path and its attributes.
struct fileInstance {
  std::string filename;
  gitattributes::Attributes attrs;

  // The state of the first attribute named name, if any.
  std::optional<std::string> state(std::string_view name) const { return attrs.StateFor(name); }

  // "set" says yes, "unset" says no, anything else leaves it to the rule.
  template <typename Rule>
  bool decide(std::string_view attr, Rule rule) const {
    const std::optional<std::string> s = state(attr);
    if (s == "unset") return false;
    if (s == "set") return true;
    return rule();
  }
  bool isDocumentation() const {
    return decide("linguist-documentation", [&] { return IsDocumentation(filename); });
  }
  bool isVendored() const {
    return decide("linguist-vendored", [&] { return IsVendored(filename); });
  }
  bool IsExcluded() const { return isDocumentation() || isVendored(); }
  bool isGenerated(std::string_view content) const {
    return decide("linguist-generated", [&] { return IsGenerated(filename, content); });
  }
  std::string getLanguage(std::string_view content) const {
    if (const std::optional<std::string> lang = state("linguist-language")) {
      if (const Language* canonical = Data().byAlias(*lang)) return canonical->name;
      return *lang;
    }
    return DetectLanguage(filename, content);
  }
  bool isIgnoredLanguage(const std::string& language) const {
    const std::optional<std::string> s = state("linguist-detectable");
    if (s == "unset") return true;
    if (s == "set") return false;
    const Language* lang = language.empty() ? nullptr : Data().byName(language);
    return lang == nullptr || (lang->type != "programming" && lang->type != "markup");
  }
};

Result<fileInstance> newFileInstance(const std::string& filename, const gitattributes::CheckAttrCmd& checkAttr) {
  Result<gitattributes::Attributes> attrs = checkAttr.Check(filename);
  if (!attrs) return std::unexpected(Errorf("checking attribute: %w", attrs.error()));
  return fileInstance{.filename = filename, .attrs = std::move(*attrs)};
}

// The attributes the listing's skip test looked up, kept for the object
// loop that asks for the same path next: one check-attr exchange per file
// instead of two. The listing runs in its own task, hence the lock.
class attributeMemo {
 public:
  explicit attributeMemo(const gitattributes::CheckAttrCmd& checkAttr) : checkAttr_(checkAttr) {}

  // The listing's lookup, remembered.
  Result<fileInstance> listed(const std::string& path) {
    Result<fileInstance> f = newFileInstance(path, checkAttr_);
    if (f && !f->IsExcluded()) {
      std::lock_guard lock(m_);
      memo_[path] = f->attrs;
    }
    return f;
  }
  // The loop's lookup: the remembered attributes, else a new lookup.
  Result<fileInstance> take(const std::string& path) {
    {
      std::lock_guard lock(m_);
      if (auto it = memo_.find(path); it != memo_.end()) {
        fileInstance f{.filename = path, .attrs = std::move(it->second)};
        memo_.erase(it);
        return f;
      }
    }
    return newFileInstance(path, checkAttr_);
  }

 private:
  const gitattributes::CheckAttrCmd& checkAttr_;
  std::mutex m_;
  std::unordered_map<std::string, gitattributes::Attributes> memo_;
};

struct determined {
  std::string language;
  uint64_t size = 0;
};

// The language and size of one object: detection sees at most the first
// 16 KiB; the size counted is the object's whole size.
Result<determined> DetermineStats(const fileInstance& file, const gitpipe::CatfileObjectResult& object) {
  std::string content(kDetectionBytes, '\0');
  size_t have = 0;
  while (have < content.size()) {
    Result<size_t> n = object.Read(std::span<char>(content.data() + have, content.size() - have));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return std::unexpected(Errorf("determine stats read blob: %w", n.error()));
    }
    if (*n == 0) break;
    have += *n;
  }
  content.resize(have);
  if (file.isGenerated(content)) return determined{};
  std::string language = file.getLanguage(content);
  if (file.isIgnoredLanguage(language)) return determined{};
  return determined{.language = std::move(language), .size = static_cast<uint64_t>(object.ObjectSize())};
}

// Whether any of the cached paths went through a writer that could not
// keep its bytes (stored as U+FFFD): such an entry can never be dropped
// under its real path again.
bool hasLossyPaths(const languageStats& stats) {
  for (const auto& [path, counts] : stats.ByFile) {
    if (path.find("\xEF\xBF\xBD") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool hasStaleLanguageNames(const languageStats& stats) {
  for (const auto& [language, count] : stats.Totals) {
    const Language* lang = Data().byName(language);
    if (lang == nullptr || lang->id < 0) return true;
  }
  return false;
}

Result<bool> Instance::needsFullRecalculation(const Context& ctx, const std::string& cachedID,
                                              const std::string& commitID) {
  if (cachedID.empty()) return true;
  Result<bool> exists = repo_->HasRevision(ctx, git::Revision(cachedID + "^{commit}"));
  if (!exists) return std::unexpected(Errorf("linguist: verifying cached commit: %w", exists.error()));
  if (!*exists) {
    logger_.WithField("cached_commit_id", Value(cachedID))
        .Info("linguist: cached commit no longer exists, forcing full recalculation");
    return true;
  }
  // Attribute files anywhere in the tree decide what counts, not only the
  // top-level one.
  auto cmd = repo_->Exec(ctx, gitcmd::Command{.Name = "diff",
                                              .Flags = {gitcmd::Flag{"--quiet"}},
                                              .Args = {cachedID + ".." + commitID},
                                              .PostSepArgs = {".gitattributes", ":(glob)**/.gitattributes"}});
  if (!cmd) return std::unexpected(Errorf("git diff .gitattributes: %w", cmd.error()));
  const Error err = (*cmd)->Wait();
  if (!err) return false;
  if (auto [code, ok] = command::ExitStatus(err); ok && code == 1) return true;
  return std::unexpected(Errorf("git diff .gitattributes: %w", err));
}

Result<ByteCountPerLanguage> Instance::Stats(const Context& ctx, const std::string& commitID) {
  auto [stats, loadErr] = initLanguageStats(ctx, *repo_);
  if (loadErr) logger_.WithError(loadErr).Info("linguist load from cache");

  const bool stale = !stats->CommitID.empty() && hasStaleLanguageNames(*stats);
  if (stats->CommitID == commitID && !stale) return stats->Totals;

  // Released last, after the stages that use them are gone.
  DeferStack release;
  auto reader = catfileCache_->ObjectReader(ctx, *repo_);
  if (!reader) return std::unexpected(Errorf("linguist create object reader: %w", reader.error()));
  release.Push(reader->second);

  auto started = gitattributes::CheckAttr(ctx, *repo_, git::Revision(commitID), kAttributeNames);
  if (!started) return std::unexpected(Errorf("linguist create check attr: %w", started.error()));
  const gitattributes::CheckAttrCmd checkAttr = started->first;
  release.Push(started->second);

  Result<bool> full = needsFullRecalculation(ctx, stats->CommitID, commitID);
  if (!full) return std::unexpected(Errorf("linguist cannot determine full recalculation: %w", full.error()));

  // Declared before the listing, whose task uses it until it ends.
  attributeMemo memo(checkAttr);
  std::shared_ptr<gitpipe::RevisionIterator> listing;
  // The tree difference prints unusual paths quoted, the full listing raw.
  bool quotedPaths = false;
  if (*full || stale || hasLossyPaths(*stats)) {
    stats = newLanguageStats();
    listing = gitpipe::LsTree(
        ctx, *repo_, commitID,
        {gitpipe::LsTreeWithRecursive(), gitpipe::LsTreeWithBlobFilter(),
         gitpipe::LsTreeWithSkip([&memo](const gitpipe::RevisionResult& r) -> Result<bool> {
           Result<fileInstance> f = memo.listed(r.ObjectName);
           if (!f) return std::unexpected(Errorf("new file instance: %w", f.error()));
           return f->IsExcluded();
         })});
  } else {
    Result<git::ObjectHash> hash = repo_->ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("linguist: detect object hash: %w", hash.error()));
    quotedPaths = true;
    languageStats* record = stats.get();
    listing = gitpipe::DiffTree(
        ctx, *repo_, stats->CommitID, commitID,
        {gitpipe::DiffTreeWithRecursive(), gitpipe::DiffTreeWithIgnoreSubmodules(),
         gitpipe::DiffTreeWithSkip([&memo, record, zero = hash->ZeroOID](
                                       const gitpipe::RevisionResult& r) -> Result<bool> {
           const std::string path = unquotePath(r.ObjectName);
           if (r.OID == zero || !r.IsBlob()) {
             record->drop({path});
             return true;
           }
           Result<fileInstance> f = memo.listed(path);
           if (!f) return std::unexpected(Errorf("new file instance: %w", f.error()));
           if (f->IsExcluded()) {
             record->drop({path});
             return true;
           }
           return false;
         })});
  }

  auto objects = gitpipe::CatfileObject(ctx, reader->first, listing);
  if (!objects) return std::unexpected(Errorf("linguist gitpipe: %w", objects.error()));
  while ((*objects)->Next()) {
    const gitpipe::CatfileObjectResult& object = (*objects)->Result();
    const std::string path = quotedPaths ? unquotePath(object.ObjectName) : object.ObjectName;
    Result<fileInstance> file = memo.take(path);
    if (!file) return std::unexpected(Errorf("linguist new file instance: %w", file.error()));
    Result<determined> found = DetermineStats(*file, object);
    if (!found) return std::unexpected(Errorf("linguist determine stats: %w", found.error()));
    DiscardWriter discard;
    if (auto [n, err] = object.WriteTo(discard); err) {
      return std::unexpected(Errorf("linguist discard excess blob: %w", err));
    }
    if (!found->language.empty()) {
      stats->add(path, found->language, found->size);
    } else {
      stats->drop({path});
    }
  }
  if (Error err = (*objects)->Err()) return std::unexpected(Errorf("linguist object iterator: %w", err));

  if (Error err = stats->save(ctx, *repo_, commitID)) {
    return std::unexpected(Errorf("linguist language stats save: %w", err));
  }
  return stats->Totals;
}

}  // namespace ostrel::linguist
