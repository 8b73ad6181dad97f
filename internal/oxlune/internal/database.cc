/*
 * Finds which licences a text contains and how closely it matches each. The constructor loads
 * URLs, names and texts from the assets, numbers the tokens of the texts, and files a weighted
 * MinHash signature of each licence in lshIndex. A query hashes its text the same way, takes the
 * licences that share a band, and scores each by token edit distance. It does so for the whole
 * text and for the sections that start at licence headings, and then lets cited URLs raise the
 * scores. Once built, the database is only read.
 */
#include "internal/oxlune/internal/database.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "internal/base/format.h"
#include "internal/oxlune/assets/assets.h"
#include "internal/oxlune/internal/tokendiff.h"
#include "internal/oxlune/normalize/normalize.h"

namespace ostrel::oxlune {
namespace {

// kSampleSize must stay kBands * kRows (14 * 11 = 154), or bandKey reads past the signature or
// leaves samples unused. If a sample agrees with probability s, a licence is found with
// probability 1 - (1 - s^11)^14: about 0.45 for s = 0.75 and above 0.99 for s = 0.9.
constexpr int kSampleSize = 154;
constexpr int kBands = 14;
constexpr int kRows = 11;
constexpr uint64_t kSeed = 7;
constexpr float kThreshold = 0.75f;

// The process's standard logger: date and time in front, then the end.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::exit(1);
}

void logLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
}

// Comma-separated rows with double-quote escaping; every row must have as
// many fields as the first.
Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view data) {
  std::vector<std::vector<std::string>> rows;
  size_t i = 0;
  int line = 1;
  while (i < data.size()) {
    if (data[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    std::vector<std::string> row;
    std::string field;
    for (;;) {
      if (i < data.size() && data[i] == '"') {
        ++i;
        for (;;) {
          if (i >= data.size()) return std::unexpected(Errorf("record on line %d: extraneous or missing \" in quoted-field", line));
          // A doubled quote inside a quoted field stands for one quote: "a ""b"" c" gives a "b" c.
          // A single one ends the field; commas and line feeds before it belong to the content.
          if (data[i] == '"') {
            if (i + 1 < data.size() && data[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (data[i] == '\n') ++line;
          field += data[i++];
        }
        if (i < data.size() && data[i] != ',' && data[i] != '\n' && data[i] != '\r') {
          return std::unexpected(Errorf("parse error on line %d: extraneous or missing \" in quoted-field", line));
        }
      } else {
        while (i < data.size() && data[i] != ',' && data[i] != '\n') {
          if (data[i] == '"') return std::unexpected(Errorf("parse error on line %d: bare \" in non-quoted-field", line));
          field += data[i++];
        }
      }
      // The unquoted branch stops at the line feed, so with CRLF endings the last field has taken
      // the carriage return along.
      if (!field.empty() && field.back() == '\r' && (i >= data.size() || data[i] == '\n')) field.pop_back();
      row.push_back(std::move(field));
      field.clear();
      if (i < data.size() && data[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (!rows.empty() && row.size() != rows.front().size()) {
      return std::unexpected(Errorf("record on line %d: wrong number of fields", line));
    }
    rows.push_back(std::move(row));
    if (i < data.size()) {
      ++i;
      ++line;
    }
  }
  return rows;
}

// The tokens of a text: cut at line feeds, then each line at single spaces;
// empty pieces count.
template <typename F>
void forEachToken(std::string_view text, F&& f) {
  // The loop runs one step past the last byte to hand over the final piece, so f is called at
  // least once: "a  b" gives "a", "" and "b", and an empty text gives one empty piece.
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == ' ') {
      f(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

std::string bandKey(const std::vector<uint64_t>& signature, int band) {
  std::string key;
  key.reserve(kRows * 8);
  for (int r = 0; r < kRows; ++r) {
    // Each sample is written as 8 bytes, low byte first, so a key has 88 bytes and two keys are
    // equal only when all 11 samples agree.
    uint64_t v = signature[band * kRows + r];
    for (int b = 0; b < 8; ++b) key += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  return key;
}

RE2::Options bigPatternOptions() {
  RE2::Options opts;
  // The patterns have an alternative per heading or URL, so RE2 may use 256 MiB, far above its
  // default. It need not log errors, because both users check ok() and report them.
  opts.set_max_mem(int64_t{256} << 20);
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

// The MinHash LSH index: per band a table of (key, licence) sorted by key.
class database::lshIndex {
 public:
  explicit lshIndex(size_t size) {
    for (auto& t : tables_) t.reserve(size);
  }
  void Add(const std::string& id, const std::vector<uint64_t>& signature) {
    for (int b = 0; b < kBands; ++b) tables_[b].emplace_back(bandKey(signature, b), id);
  }
  // Must run after the last Add and before the first Query, whose binary search needs sorted
  // tables.
  void Index() {
    for (auto& t : tables_) std::sort(t.begin(), t.end());
  }
  // One shared band is enough to be found; the set drops the repeats of a licence that shares
  // several.
  std::set<std::string> Query(const std::vector<uint64_t>& signature) const {
    std::set<std::string> found;
    for (int b = 0; b < kBands; ++b) {
      const std::string key = bandKey(signature, b);
      const auto& t = tables_[b];
      auto it = std::lower_bound(t.begin(), t.end(), key, [](const auto& e, const std::string& k) { return e.first < k; });
      for (; it != t.end() && it->first == key; ++it) found.insert(it->second);
    }
    return found;
  }

 private:
  std::array<std::vector<std::pair<std::string, std::string>>, kBands> tables_;
};

// Counts the runs of letters and runs of digits in the lower-cased name. For BSD 2-Clause
// "Simplified" License, clause is dropped as filler and simplified becomes a second 2, so the
// result is license 1, bsd 1 and 2 with count 2, in reverse alphabetical order.
std::vector<substring> splitLicenseName(std::string_view name) {
  static const RE2* partRe = new RE2("([a-z]+|[0-9]+)");
  static const RE2* digitsRe = new RE2("[0-9]+");
  static const RE2* fillerRe = new RE2("clause|or|only|deprecated|later");
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> parts;
  re2::StringPiece input(lowered);
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, *partRe, &match)) parts.emplace_back(match);
  std::map<std::string, int> counts;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    // A v before a number is a version mark: "lgplv2" splits into "lgplv" and "2" and counts as
    // "lgpl" and "2", while the lone "v" of "v3" is dropped.
    if (part.ends_with('v') && i + 1 < parts.size() && RE2::PartialMatch(parts[i + 1], *digitsRe)) {
      if (part == "v") continue;
      part.pop_back();
    }
    if (RE2::PartialMatch(part, *fillerRe)) continue;
    if (part == "simplified") part = "2";
    ++counts[part];
  }
  std::vector<substring> result;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) result.push_back(substring{it->first, it->second});
  return result;
}

void registerNameSubstrings(std::string_view name, const std::string& key, std::map<std::string, int>& sizes,
                            std::map<std::string, std::vector<substring>>& substrs) {
  static const RE2* licenseRe = new RE2("\\s*[Ll]icen[cs]e\\s*");
  // sizes holds how many different parts a name has, and substrs leads from a part back to the
  // names with it. A name left without parts keeps the size 0.
  sizes[key] = 0;
  for (const substring& part : splitLicenseName(name)) {
    if (RE2::PartialMatch(part.value, *licenseRe)) continue;
    ++sizes[key];
    substrs[part.value].push_back(substring{key, part.count});
  }
}

float tfidf(int freq, int docfreq, int ndocs) {
  // A token found in every licence has a ratio of 1, whose logarithm is 0, so it weighs nothing;
  // rarer ones weigh more. docfreq must be at least 1, which holds for indexed tokens, as each
  // came from some licence.
  const float w = wmh::fastlog(1.0f + static_cast<float>(freq)) *
                  wmh::fastlog(static_cast<float>(ndocs) / static_cast<float>(docfreq));
  return w < 0 ? 0 : w;
}

database::database() {
  const char* env = std::getenv("LICENSE_DEBUG");
  debug_ = env != nullptr && *env != '\0';
  loadUrls();
  loadNames();
  std::map<std::string, std::map<std::string, int>> tokenCounts;
  std::string headings;
  loadTexts(tokenCounts, headings);
  if (debug_) {
    logLine(Sprintf("Minimum license length: %d", minLicenseLength_));
    logLine(Sprintf("Number of supported licenses: %d", licenseTexts_.size()));
  }
  // The last | would otherwise leave an empty alternative, which matches at every line start.
  if (!headings.empty()) headings.pop_back();
  firstLineRe_ = std::make_unique<RE2>("(^|\\n)((.*licen[cs]e\\n\\n)|(" + headings + "))", bigPatternOptions());
  if (!firstLineRe_->ok()) fatal("failed to compile the licence heading pattern: " + firstLineRe_->error());

  std::set<std::string> vocabulary;
  for (const auto& [id, counts] : tokenCounts) {
    for (const auto& [token, n] : counts) vocabulary.insert(token);
  }
  docfreqs_.assign(vocabulary.size(), 0);
  int index = 0;
  for (const std::string& token : vocabulary) tokens_.emplace(token, index++);
  for (const auto& [id, counts] : tokenCounts) {
    // counts has one entry per token, so this adds 1 per licence however often the token occurs in
    // it.
    for (const auto& [token, n] : counts) ++docfreqs_[tokens_.at(token)];
  }

  lsh_ = std::make_unique<lshIndex>(licenseTexts_.size());
  if (debug_) logLine(Sprintf("LSH: %d %d", kRows, kBands));
  hasher_ = std::make_unique<wmh::WeightedMinHasher>(static_cast<int>(vocabulary.size()), kSampleSize, kSeed);
  const int ndocs = static_cast<int>(licenseTexts_.size());
  for (const auto& [id, counts] : tokenCounts) {
    std::vector<float> weights;
    std::vector<int> indices;
    for (const auto& [token, n] : counts) {
      const int i = tokens_.at(token);
      indices.push_back(i);
      weights.push_back(tfidf(n, docfreqs_[i], ndocs));
    }
    lsh_->Add(id, hasher_->Hash(weights, indices));
    registerNameSubstrings(id, id, nameShortSubstringSizes_, nameShortSubstrings_);
  }
  lsh_->Index();
}

database::~database() = default;

void database::loadUrls() {
  auto data = assets::Asset("urls.csv");
  if (!data) fatal(Sprintf("failed to load urls.csv from the assets: %v", data.error()));
  auto rows = parseCSV(*data);
  if (!rows) fatal(Sprintf("failed to parse urls.csv from the assets: %v", rows.error()));
  if (rows->empty()) fatal("failed to parse urls.csv from the assets: no rows");
  if (rows->front().size() != 3) fatal("failed to parse urls.csv from the assets: wrong number of fields");
  std::string pattern;
  for (const auto& row : *rows) {
    // The tail lacks the scheme, so citations with http and https match alike. When two rows share
    // a tail, the later one gets it.
    idByURL_[row[1]] = row[0];
    urlsByID_[row[0]].push_back(row[2] + row[1]);
    if (!pattern.empty()) pattern += '|';
    pattern += RE2::QuoteMeta(row[1]);
  }
  // At one position the longest tail wins: a text citing a licence whose
  // URL extends another's (LPL-1.02 and LPL-1.0) names the longer one.
  RE2::Options opts = bigPatternOptions();
  opts.set_longest_match(true);
  urlRe_ = std::make_unique<RE2>(pattern, opts);
  if (!urlRe_->ok()) fatal("failed to parse urls.csv from the assets: " + urlRe_->error());
}

void database::loadNames() {
  auto data = assets::Asset("names.csv");
  if (!data) fatal(Sprintf("failed to load names.csv from the assets: %v", data.error()));
  auto rows = parseCSV(*data);
  if (!rows) fatal(Sprintf("failed to parse names.csv from the assets: %v", rows.error()));
  if (rows->empty()) fatal("failed to parse names.csv from the assets: no rows");
  if (rows->front().size() != 2) fatal("failed to parse names.csv from the assets: wrong number of fields");
  for (const auto& row : *rows) {
    nameByID_[row[0]] = row[1];
    registerNameSubstrings(row[1], row[0], nameSubstringSizes_, nameSubstrings_);
  }
}

// Walks the tar archive by hand: a 512-byte header, then the content padded to whole blocks, up to
// an all-zero block. Each first line goes into headings followed by |, and the constructor cuts
// the last one.
void database::loadTexts(std::map<std::string, std::map<std::string, int>>& tokenCounts, std::string& headings) {
  auto data = assets::Asset("licenses.tar");
  if (!data) fatal(Sprintf("failed to load licenses.tar from the assets: %v", data.error()));
  std::string_view tar = *data;
  size_t pos = 0;
  bool first = true;
  while (pos + 512 <= tar.size()) {
    std::string_view header = tar.substr(pos, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    std::string name(header.substr(0, 100).substr(0, header.substr(0, 100).find('\0')));
    if (header.substr(257, 5) == "ustar") {
      std::string_view prefix = header.substr(345, 155);
      prefix = prefix.substr(0, prefix.find('\0'));
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    std::string_view sizeField = header.substr(124, 12);
    uint64_t size = 0;
    for (char c : sizeField) {
      // The size is octal text: "00000002000" is 2 * 8^3 = 1024.
      if (c >= '0' && c <= '7') size = size * 8 + (c - '0');
      else if (c != ' ' && c != '\0') fatal(Sprintf("failed to load licenses.tar from the assets: %s: %v", name, "invalid size"));
    }
    const char type = header[156];
    pos += 512;
    // The loop condition keeps pos within tar, so this subtraction cannot wrap, whereas pos + size
    // could overflow for a huge size.
    if (size > tar.size() - pos) fatal(Sprintf("failed to load licenses.tar from the assets: %s: incomplete read", name));
    std::string_view content = tar.substr(pos, size);
    // Rounds up to whole blocks: 1024 bytes take 1024, 1025 take 1536, and 0 take none.
    pos += (size + 511) / 512 * 512;
    if (type != '0' && type != '\0') continue;
    if (name.size() <= 6 || name == "./App-s2p.txt") continue;
    // "./MIT.txt" has 9 characters, so this takes 3 from offset 2: "MIT". The check above skips
    // names too short to leave a key.
    const std::string key = name.substr(2, name.size() - 6);
    std::string text = normalize::LicenseText(content, normalize::kModerate);
    if (first || text.size() < minLicenseLength_) minLicenseLength_ = text.size();
    first = false;
    if (size_t nl = text.find('\n'); nl != std::string::npos) {
      headings += RE2::QuoteMeta(text.substr(0, nl));
      headings += '|';
    }
    auto& counts = tokenCounts[key];
    // The index works on relaxed tokens, while licenseTexts_ keeps the text before Relax for the
    // edit distance.
    forEachToken(normalize::Relax(text), [&](std::string_view token) { ++counts[std::string(token)]; });
    licenseTexts_.emplace(key, std::move(text));
  }
}

Candidates database::QueryLicenseText(std::string_view text) const {
  Candidates candidates;
  for (const std::string& part : normalize::Split(text)) {
    for (const auto& [id, confidence] : queryLicenseAbstract(part)) {
      // A new entry starts at 0, so the best score among the parts wins and a negative one ends as
      // 0.
      float& c = candidates[id];
      c = std::max(c, confidence);
    }
  }
  return candidates;
}

Candidates database::queryLicenseAbstract(std::string_view text) const {
  const std::string normalized = normalize::LicenseText(text, normalize::kModerate);
  Candidates candidates = queryLicenseAbstractNormalized(normalized);

  struct heading {
    size_t start, end;
  };
  std::vector<heading> headings;
  re2::StringPiece input(normalized);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= normalized.size() &&
         firstLineRe_->Match(input, pos, normalized.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - normalized.data();
    headings.push_back({start, start + match.size()});
    // An empty match must move on by one byte, or the loop would find it again forever.
    pos = match.empty() ? start + 1 : start + match.size();
  }
  std::string_view prevMatch;
  size_t prevBegin = 0;
  bool havePrev = false;
  for (size_t i = 0; i < headings.size(); ++i) {
    if (headings[i].start == headings[i].end) continue;
    std::string_view m = std::string_view(normalized).substr(headings[i].start, headings[i].end - headings[i].start);
    size_t begin = headings[i].start;
    if (m.starts_with('\n')) m.remove_prefix(1);
    // A heading that repeats the one before it extends the section: with starts 0 and 500, the
    // second section is tested from 0 again. The line feed is cut from m above so that a heading
    // at the start of the text compares equal to a later one.
    if (havePrev && m == prevMatch) begin = prevBegin;
    if (begin < normalized.size() && normalized[begin] == '\n') ++begin;
    const size_t end = i + 1 < headings.size() ? headings[i + 1].start : normalized.size();
    prevMatch = m;
    prevBegin = begin;
    havePrev = true;
    if (end < begin) continue;
    // With a shortest licence of 200 bytes, sections under 150 are skipped as too short to match
    // one. The check above comes first because the unsigned end - begin would wrap if begin lay
    // past end.
    if (static_cast<double>(minLicenseLength_) * 0.75 > static_cast<double>(end - begin)) continue;
    for (const auto& [id, confidence] :
         queryLicenseAbstractNormalized(std::string_view(normalized).substr(begin, end - begin))) {
      float& c = candidates[id];
      c = std::max(c, confidence);
    }
  }
  // URLs are searched in the text as passed in, not in its normalised form, and last, because the
  // rule depends on the score reached so far.
  addURLMatches(candidates, text);
  return candidates;
}

Candidates database::queryLicenseAbstractNormalized(std::string_view normalized) const {
  const std::string relaxed = normalize::Relax(normalized);
  if (debug_) {
    std::fprintf(stderr, "\nqueryAbstractNormed --------\n\n%.*s\n\n========\n\n%s\n", static_cast<int>(normalized.size()),
                 normalized.data(), relaxed.c_str());
  }
  std::map<int, int> counts;
  forEachToken(relaxed, [&](std::string_view token) {
    if (auto it = tokens_.find(std::string(token)); it != tokens_.end()) ++counts[it->second];
  });
  std::vector<float> weights;
  std::vector<int> indices;
  const int ndocs = static_cast<int>(licenseTexts_.size());
  for (const auto& [i, n] : counts) {
    indices.push_back(i);
    weights.push_back(tfidf(n, docfreqs_[i], ndocs));
  }
  Candidates candidates;
  if (indices.empty()) return candidates;
  const std::set<std::string> found = lsh_->Query(hasher_->Hash(weights, indices));

  for (const std::string& id : found) {
    const std::string& licenseText = licenseTexts_.at(id);
    std::unordered_map<std::string_view, int> vocabulary;
    std::vector<int> licenseSeq;
    licenseSeq.reserve(licenseText.size() / 6 + 1);
    forEachToken(licenseText, [&](std::string_view token) {
      auto [it, inserted] = vocabulary.emplace(token, static_cast<int>(vocabulary.size()));
      licenseSeq.push_back(it->second);
    });
    const int unknown = static_cast<int>(vocabulary.size());
    std::vector<int> querySeq;
    querySeq.reserve(normalized.size() / 6 + 1);
    forEachToken(normalized, [&](std::string_view token) {
      auto it = vocabulary.find(token);
      if (it != vocabulary.end()) {
        querySeq.push_back(it->second);
      } else if (querySeq.empty() || querySeq.back() != unknown) {
        querySeq.push_back(unknown);
      }
    });
    const std::vector<Diff> diffs = DiffTokens(licenseSeq, querySeq);
    const int distance = Levenshtein(diffs);
    // In the example above, one insertion over four query entries gives 1 - 1/4 = 0.75. querySeq
    // has at least one entry, because forEachToken yields a piece even for an empty text. The
    // score falls below 0 when the distance exceeds the query's length.
    candidates[id] = 1.0f - static_cast<float>(distance) / static_cast<float>(querySeq.size());
    if (debug_) {
      std::vector<std::string_view> names(vocabulary.size() + 1, "<?>");
      for (const auto& [token, i] : vocabulary) names[i] = token;
      std::string readable;
      for (const Diff& d : diffs) {
        const char* mark = d.op == DiffOp::Equal ? "" : d.op == DiffOp::Insert ? "+" : "-";
        for (int t : d.tokens) readable += Sprintf("%s%s ", mark, names[t]);
      }
      std::fprintf(stderr, "%s %.6f\n%s\n", id.c_str(), candidates[id], readable.c_str());
    }
  }
  bool strong = false;
  // With scores 0.92 and 0.6 only the first stays; with 0.6 and 0.4 both do, so weak guesses are
  // still reported when nothing better exists.
  for (const auto& [id, c] : candidates) strong = strong || c >= kThreshold;
  if (strong) std::erase_if(candidates, [](const auto& e) { return e.second < kThreshold; });
  return candidates;
}

std::vector<std::string> database::scanForURLs(std::string_view text) const {
  std::vector<std::string> ids;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && urlRe_->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    // The pattern consists of the quoted tails, so the matched text is itself a key of idByURL_.
    // An id is listed once per citation, and repeats change nothing in addURLMatches.
    if (auto it = idByURL_.find(std::string(match)); it != idByURL_.end()) ids.push_back(it->second);
    pos = match.empty() ? start + 1 : start + match.size();
  }
  return ids;
}

void database::addURLMatches(Candidates& candidates, std::string_view text) const {
  for (const std::string& id : scanForURLs(text)) {
    if (debug_) std::fprintf(stderr, "URL: %s\n", id.c_str());
    auto it = candidates.find(id);
    // A licence that the text did not match gets 1, one scored 0.4 rises to 0.75, and one at 0.8
    // stays as it is.
    if (it == candidates.end() || it->second == 0) {
      candidates[id] = 1.0f;
    } else if (it->second < kThreshold) {
      it->second = kThreshold;
    }
  }
}

Result<std::vector<std::string>> database::LookupURLs(const std::string& id) const {
  // An id without a row in urls.csv has no entry here, so it gets the error rather than an empty
  // list.
  auto it = urlsByID_.find(id);
  if (it == urlsByID_.end()) return std::unexpected(ErrUnknownLicenseID);
  return it->second;
}

Result<std::string> database::LookupName(const std::string& id) const {
  auto it = nameByID_.find(id);
  if (it == nameByID_.end()) return std::unexpected(ErrUnknownLicenseID);
  return it->second;
}

const database& globalLicenseDatabase() {
  static std::once_flag once;
  static const database* db = nullptr;
  // The first caller builds the database while others wait, and a failure to load ends the
  // process. It is not deleted, so it stays usable while static objects are destroyed at exit.
  std::call_once(once, [] { db = new database(); });
  return *db;
}

}  // namespace ostrel::oxlune
