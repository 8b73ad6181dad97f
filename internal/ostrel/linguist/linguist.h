// Languages of a commit's tree: bytes counted per language by file name and
// extension, with each language's name, numeric ID, aliases, colour and
// group taken from the language data (a YAML list of languages) that is
// built into the server from the system's copy of that data.
//
// What is counted: the blobs of the tree, recursively, whose file name or
// extension names a language of type "programming" or "markup"; a file
// name wins over an extension, and among the languages that share an
// extension the one listing it first, then the first in the data, is
// chosen. Submodules and symbolic links are not counted. Generated and
// vendored files are counted like any other, no content heuristics are
// applied, attribute overrides are not read and no statistics are cached
// between calls.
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
};

class LanguageData {
 public:
  const std::vector<Language>& languages() const { return languages_; }
  // The language named name, or nullptr.
  const Language* byName(std::string_view name) const;
  // The language with alias (compared in lower case), or nullptr.
  const Language* byAlias(std::string_view alias) const;
  // The counted language of a file's base name, or nullptr.
  const Language* forFile(std::string_view baseName) const;

 private:
  friend Result<LanguageData> ParseLanguageData(std::string_view yaml);
  void index();

  std::vector<Language> languages_;
  std::unordered_map<std::string, size_t> byName_, byAlias_, byFilename_, byExtension_;
};

// The languages of YAML text in the form of the language data: a mapping
// from language names to mappings of scalars and lists of scalars. Errors
// name the line that does not fit that form.
Result<LanguageData> ParseLanguageData(std::string_view yaml);

// The language data built into the server.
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

  // The bytes per language of the tree of commitID.
  Result<ByteCountPerLanguage> Stats(const Context& ctx, const std::string& commitID);

 private:
  config::Cfg cfg_;
  log::Logger logger_;
  std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<localrepo::Repo> repo_;
};

}  // namespace ostrel::linguist

#endif  // OSTREL_INTERNAL_OSTREL_LINGUIST_LINGUIST_H_
