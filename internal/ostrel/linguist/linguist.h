// The language data built into the server from the system's copy of the
// language-detection library's data (a YAML list of languages with names,
// numeric IDs, aliases, types, colours, groups, extensions, file names and
// interpreters), the display colour and canonical name of a language, and
// the language statistics of a commit's tree (Instance::Stats, in
// stats.cc; detection of a single file is in detect.h).
//
// Thread safety: the language data is parsed once, on first use, and then
// read-only; an Instance belongs to one call.
#ifndef OSTREL_INTERNAL_OSTREL_LINGUIST_LINGUIST_H_
#define OSTREL_INTERNAL_OSTREL_LINGUIST_LINGUIST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/localrepo/repo.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::linguist {

// Bytes per language name.
using ByteCountPerLanguage = std::map<std::string, uint64_t>;

struct Language {
  std::string name;
  std::string type;   // "programming", "markup", "data", "prose" or empty
  std::string color;  // "#rrggbb" or empty
  std::string group;  // the language this one is counted with, or empty
  int64_t id = -1;
  std::vector<std::string> aliases;
  std::vector<std::string> extensions;
  std::vector<std::string> filenames;
  std::vector<std::string> interpreters;
};

class LanguageData {
 public:
  const std::vector<Language>& languages() const { return languages_; }
  // The language named name, or nullptr.
  const Language* byName(std::string_view name) const;
  // The language with alias (compared in lower case), or nullptr. Every
  // language has its name in lower case with blanks as "-" as an alias.
  const Language* byAlias(std::string_view alias) const;
  // The languages that list a file's base name, in the data's order.
  std::vector<const Language*> byFilename(std::string_view baseName) const;
  // The languages of the longest extension of baseName that any language
  // lists (".d.ts" before ".ts"; compared in lower case).
  std::vector<const Language*> byExtension(std::string_view baseName) const;
  // The languages that list an interpreter (a script's "#!" program).
  std::vector<const Language*> byInterpreter(std::string_view interpreter) const;

  // Adds an extension or interpreter to a language that lacks it (the
  // classifier's samples know some the languages do not list).
  void addExtension(std::string_view name, std::string extension);
  void addInterpreter(std::string_view name, std::string interpreter);

 private:
  friend Result<LanguageData> ParseLanguageData(std::string_view yaml);
  void index();
  std::vector<const Language*> list(const std::unordered_map<std::string, std::vector<size_t>>& index,
                                    const std::string& key) const;

  std::vector<Language> languages_;
  std::unordered_map<std::string, size_t> byName_, byAlias_;
  std::unordered_map<std::string, std::vector<size_t>> byFilename_, byExtension_, byInterpreter_;
};

// The languages of YAML text in the form of the language data: a mapping
// from language names to mappings of scalars and lists of scalars. Errors
// name the line that does not fit that form.
Result<LanguageData> ParseLanguageData(std::string_view yaml);

// The language data built into the server, with the extensions and
// interpreters of the classifier's samples added.
const LanguageData& Data();

// The canonical name and ID of a language name or alias;
// "linguist language_id not found: %s" for an unknown one.
Result<std::pair<std::string, int64_t>> ResolveLanguage(std::string_view name);

// The display colour of a language: its own, else its group's; a language
// with neither gets a colour derived from its name's SHA-256 digest.
std::string Color(std::string_view name);

class Instance {
 public:
  Instance(config::Cfg cfg, log::Logger logger, std::shared_ptr<catfile::Cache> catfileCache,
           std::shared_ptr<localrepo::Repo> repo)
      : cfg_(std::move(cfg)),
        logger_(std::move(logger)),
        catfileCache_(std::move(catfileCache)),
        repo_(std::move(repo)) {}

  // The bytes per language of the tree of commitID, a full object ID of
  // a commit: from the repository's cache file when it describes that
  // commit, else computed (from the difference to the cached commit when
  // nothing forces a full recalculation) and written to the cache. The
  // map belongs to the caller.
  Result<ByteCountPerLanguage> Stats(const Context& ctx, const std::string& commitID);

 private:
  // Whether the counts for commitID must be computed over the whole tree
  // rather than from the difference to cachedID: no cache, a cached commit
  // that is gone, or attribute files that differ.
  Result<bool> needsFullRecalculation(const Context& ctx, const std::string& cachedID, const std::string& commitID);

  config::Cfg cfg_;
  log::Logger logger_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<localrepo::Repo> repo_;
};

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_LINGUIST_H_
