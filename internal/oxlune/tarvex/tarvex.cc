/*
 * Finds a project's licences in two passes over one list of paths: licence files first, and
 * READMEs only when those yield nothing. Each pass reads texts through the caller's Filer, turns
 * markup into plain text by extension, and hands the texts to a matcher over the licence database;
 * investigateCandidates then regroups the answers by licence. One readBudget lives through both
 * passes of a Detect, so paths found in file content are checked, counted and kept from repeating
 * across them.
 */
#include "internal/oxlune/tarvex/tarvex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <set>

#include "internal/base/filepath.h"
#include "internal/oxlune/internal/database.h"
#include "internal/oxlune/internal/readme.h"
#include "internal/oxlune/processors/processors.h"

namespace ostrel::tarvex {
namespace {

// Bounds on what one Detect reads.
constexpr size_t kMaxLicenseFiles = 100;
constexpr size_t kMaxReadmeMentions = 100;
// Content shorter than this many bytes is also tried as a path to another file.
constexpr size_t kPointerSize = 128;

// The alternatives stand bare at the top level, so each pattern using the macro must put it in
// parentheses, or "|" would split the whole pattern. The groups inside only group; callers use the
// match as a whole.
#define OXLUNE_LICENSE_FILE_NAMES \
  "li[cs]en[cs]e(s?)|legal|copy(left|right|ing)|unlicense|l?gpl([-_ v]?)(\\d\\.?\\d)?|bsd|mit|apache"

// A licence-file name part, alone or separated from the rest of the name by
// "-", "_", "." or a space on either side.
const RE2& licenseFileRe() {
  // Wants lower-case input. "mit-license.md" matches, while "mitigation.md" does not, as "mit" is
  // followed by neither the end nor a separator. The pattern is built once, on first use, and
  // never freed, so it stays valid during process exit.
  static const RE2* re = new RE2("^(|.*[-_. ])(" OXLUNE_LICENSE_FILE_NAMES ")(|[-_. ].*)$");
  return *re;
}

const RE2& licenseDirectoryRe() {
  static const RE2* re = new RE2("^(" OXLUNE_LICENSE_FILE_NAMES ")$");
  return *re;
}

const RE2& readmeFileRe() {
  // Matched against the whole path rather than the base name, so "LICENSES/README" fails and only
  // READMEs of the root are taken.
  static const RE2* re = new RE2("^(readme|guidelines)(|\\.md|\\.rst|\\.html|\\.txt)$");
  return *re;
}

const RE2& licenseReadmeMentionRe() {
  // Needs a slash before the licence word, so "docs/COPYING.md" is a mention and a bare "LICENSE"
  // is not. The tail runs to the next white space and so takes in punctuation, which
  // QueryReadmeText strips.
  static const RE2* re = new RE2("(?i)[^\\s]+/[^/\\s]*(" OXLUNE_LICENSE_FILE_NAMES ")[^\\s]*");
  return *re;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The processor of a path's extension, compared exactly (case included).
std::string preprocess(const std::string& path, std::string text) {
  const std::string ext = filepath::Ext(path);
  if (ext == ".md") return processors::Markdown(text);
  if (ext == ".rst") return processors::RestructuredText(text);
  if (ext == ".html") return processors::HTML(text);
  return text;
}

// What one Detect has read of paths taken from file content: such a path
// reaches the file view only when it is non-empty, relative and inside the
// root, and only once; a licence file's pointer counts among the licence
// files, a README mention among the mentions.
class readBudget {
 public:
  // The cleaned path, or nothing when it may not be read.
  std::optional<std::string> Admit(std::string_view path) {
    if (path.empty() || filepath::IsAbs(path)) return std::nullopt;
    std::string cleaned = filepath::Clean(path);
    // Tested after cleaning, because ".." can hide in the middle: "docs/../../x" becomes "../x"
    // and is refused.
    if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return std::nullopt;
    // Comes last so that refused paths are not recorded. Comparing cleaned forms makes "./LICENSE"
    // and "LICENSE" the same path.
    if (!seen_.insert(cleaned).second) return std::nullopt;
    return cleaned;
  }
  // A path the walk read by itself: content naming it is not read again.
  void Seen(const std::string& path) { seen_.insert(filepath::Clean(path)); }
  size_t licenseFiles = 0;
  size_t mentions = 0;

 private:
  std::set<std::string> seen_;
};

using Texts = std::map<std::string, std::string>;

// Returns plain texts keyed by the path they were really read from, which for a short file naming
// another is the other file's path.
Texts ExtractLicenseFiles(const std::vector<std::string>& paths, Filer& filer, readBudget& budget) {
  Texts result;
  for (const std::string& candidate : paths) {
    std::string trimmed = candidate;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (!IsLicenseFileName(lower(filepath::Base(trimmed)))) continue;
    // Checked after the name test, so other files use up none of the budget; a licence file that
    // cannot be read still counts.
    if (budget.licenseFiles >= kMaxLicenseFiles) break;
    ++budget.licenseFiles;
    // Recorded before the content is looked at, so a file that names itself is not read a second
    // time.
    budget.Seen(candidate);
    std::string path = candidate;
    auto text = filer.ReadFile(path);
    if (!text) continue;
    std::string content = std::move(*text);
    if (content.size() < kPointerSize) {
      // A short file may name the real licence file (as a symbolic link
      // stored in a tree reads).
      const size_t b = content.find_first_not_of(" \t\n\v\f\r");
      const size_t e = content.find_last_not_of(" \t\n\v\f\r");
      // Content of white space alone gives an empty target, which Admit refuses.
      const std::string target = b == std::string::npos ? "" : content.substr(b, e - b + 1);
      if (auto admitted = budget.Admit(target)) {
        // When this read fails, path and content stay those of the short file, whose own text is
        // then matched.
        if (auto pointed = filer.ReadFile(*admitted)) {
          path = *admitted;
          content = std::move(*pointed);
        }
      }
    }
    // Uses the final path, so a LICENSE pointing to "docs/LICENSE.md" has that content treated as
    // Markdown.
    result[path] = preprocess(path, std::move(content));
  }
  return result;
}

Texts ExtractReadmeFiles(const std::vector<std::string>& paths, Filer& filer) {
  Texts result;
  for (const std::string& path : paths) {
    if (!RE2::FullMatch(lower(path), readmeFileRe())) continue;
    auto text = filer.ReadFile(path);
    if (!text) continue;
    result[path] = preprocess(path, std::move(*text));
  }
  return result;
}

using Matcher = std::function<oxlune::Candidates(const std::string&)>;

// Turns "file to licences" into "licence to files". The comparison is strict and the files come in
// path order, so on a tie the first path stays: COPYING and LICENSE both at 1.0 give COPYING.
std::map<std::string, Match> investigateCandidates(const Texts& files, const Matcher& matcher) {
  std::map<std::string, Match> result;
  for (const auto& [file, text] : files) {
    for (const auto& [id, confidence] : matcher(text)) {
      Match& m = result[id];
      m.Files[file] = confidence;
      if (confidence > m.Confidence) {
        m.Confidence = confidence;
        m.File = file;
      }
    }
  }
  return result;
}

// Keeps the higher confidence of an identifier found on both sides: 0.4 merged with 0.9 gives 0.9.
// An identifier new to the target starts at 0.
void merge(oxlune::Candidates& into, const oxlune::Candidates& from) {
  for (const auto& [id, c] : from) {
    float& v = into[id];
    v = std::max(v, c);
  }
}

// Tries the files a README mentions, then the README's wording if those gave nothing, and adds
// licence URLs in either case.
oxlune::Candidates QueryReadmeText(const oxlune::database& db, const std::string& text, Filer& filer,
                                   readBudget& budget) {
  oxlune::Candidates candidates;
  re2::StringPiece input(text);
  re2::StringPiece match;
  size_t pos = 0;
  // One submatch is asked for, the whole match. It points into text, which is why the subtraction
  // below yields its offset.
  while (pos < text.size() && licenseReadmeMentionRe().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    // Moves on by the untrimmed match, and by at least one character, so the loop must end.
    pos = start + std::max<size_t>(match.size(), 1);
    std::string_view mention(match.data(), match.size());
    // A mention ending a sentence carries its full stop: "docs/COPYING.md." has to become
    // "docs/COPYING.md" to be found.
    while (!mention.empty() && std::string_view(".,:;-").find(mention.back()) != std::string_view::npos) {
      mention.remove_suffix(1);
    }
    if (budget.mentions >= kMaxReadmeMentions) break;
    auto path = budget.Admit(mention);
    if (!path) continue;
    // Only admitted paths count, so repeated or refused mentions cost nothing, while a failed read
    // does. The count is shared by all READMEs of the Detect.
    ++budget.mentions;
    auto content = filer.ReadFile(*path);
    if (!content) continue;
    merge(candidates, db.QueryLicenseText(preprocess(*path, std::move(*content))));
  }
  if (candidates.empty()) {
    merge(candidates, oxlune::investigateReadmeFile(db, text, db.nameSubstrings(), db.nameSubstringSizes()));
    merge(candidates, oxlune::investigateReadmeFile(db, text, db.nameShortSubstrings(), db.nameShortSubstringSizes()));
  }
  if (db.debug()) {
    for (const auto& [id, c] : candidates) std::fprintf(stderr, "NLP %s %f\n", id.c_str(), c);
  }
  // Runs after the debug print, so what it adds is not in that output.
  db.addURLMatches(candidates, text);
  return candidates;
}

// Holds no state of its own: what a Detect changes is local to the call or belongs to its Filer.
class detector final : public Detector {
 public:
  Result<std::map<std::string, Match>> Detect(Filer& filer) const override {
    auto entries = filer.ReadDir("");
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> paths;
    for (const File& f : *entries) {
      if (!f.IsDir) {
        paths.push_back(f.Name);
        continue;
      }
      if (!IsLicenseDirectory(f.Name)) continue;
      auto inner = filer.ReadDir(f.Name);
      // An unreadable licence directory is passed over, whereas an unreadable root ends the call
      // with its error.
      if (!inner) continue;
      for (const File& g : *inner) {
        if (!g.IsDir) paths.push_back(f.Name + "/" + g.Name);
      }
    }
    const oxlune::database& db = oxlune::globalLicenseDatabase();
    readBudget budget;
    auto licenses = investigateCandidates(ExtractLicenseFiles(paths, filer, budget),
                                          [&](const std::string& text) { return db.QueryLicenseText(text); });
    // READMEs are not even read once a licence file has matched.
    if (!licenses.empty()) return licenses;
    Texts readmes = ExtractReadmeFiles(paths, filer);
    if (!readmes.empty()) {
      licenses = investigateCandidates(
          readmes, [&](const std::string& text) { return QueryReadmeText(db, text, filer, budget); });
      if (!licenses.empty()) return licenses;
    }
    return std::unexpected(ErrNoLicenseFound);
  }

  Result<std::string> LicenseName(const std::string& id) const override {
    auto name = oxlune::globalLicenseDatabase().LookupName(id);
    // Callers know only this interface's error, so the database's own is exchanged for it; other
    // errors pass through.
    if (!name && Is(name.error(), oxlune::ErrUnknownLicenseID)) return std::unexpected(ErrUnknownLicenseID);
    return name;
  }

  Result<std::vector<std::string>> LicenseURLs(const std::string& id) const override {
    auto urls = oxlune::globalLicenseDatabase().LookupURLs(id);
    if (!urls && Is(urls.error(), oxlune::ErrUnknownLicenseID)) return std::unexpected(ErrUnknownLicenseID);
    return urls;
  }
};

}  // namespace

bool IsLicenseFileName(const std::string& lowerBaseName) { return RE2::FullMatch(lowerBaseName, licenseFileRe()); }

bool IsLicenseDirectory(const std::string& name) { return RE2::FullMatch(lower(name), licenseDirectoryRe()); }

std::shared_ptr<const Detector> NewDetector() {
  // Built once, even under concurrent first calls, and shared by all callers.
  static const std::shared_ptr<const Detector> d = std::make_shared<detector>();
  return d;
}

void Preload() { (void)oxlune::globalLicenseDatabase(); }

}  // namespace ostrel::tarvex
