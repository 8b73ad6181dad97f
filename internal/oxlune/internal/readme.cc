/*
 * Finds the licences a README points to by joining two kinds of evidence. The text is searched for
 * licence words; the paragraphs around them go to the licence database, and a narrower window is
 * split into words, tagged and grouped into chunks of proper nouns. Each chunk is broken into name
 * parts and scored against the caller's name tables, and a name score replaces a text score only
 * when it is higher. The patterns, the tagger and the lock are built on first use and never
 * destroyed, so they stay valid while the process exits.
 */
#include "internal/oxlune/internal/readme.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "internal/oxlune/assets/assets.h"

namespace ostrel::oxlune {
namespace {

// Finds the places worth reading. The licence alternative stops after its seventh letter, so it
// covers license, licence and licensing alike.
const RE2& licenseMarkReadmeRe() {
  static const RE2* re = new RE2("(?i)(copy(right|ing))|\\(c\\)|©|(licen[cs][ei])|released under");
  return *re;
}

const RE2& garbageReadmeRe() {
  static const RE2* re = new RE2("([Cc]opy(right|ing))|\\(c\\)|©");
  return *re;
}

const RE2& licenseReadmeRe() {
  static const RE2* re = new RE2("\\s*[Ll]icen[cs]e\\s*");
  return *re;
}

// Tests ASCII white space without the locale, so the bytes of a UTF-8 character are never taken
// for a space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The tagger's model: per word its tags with counts, per tag the
// probabilities of the next tag.
class tagger {
 public:
  tagger() {
    load("tagger/words.tsv", words_);
    load("tagger/unknown.tsv", unknown_);
    // Rows are read as lists and then turned into maps, because Tag looks up one particular next
    // tag for each option.
    std::unordered_map<std::string, std::vector<std::pair<std::string, double>>> transitions;
    load("tagger/tags.tsv", transitions);
    for (auto& [from, row] : transitions) {
      for (auto& [to, p] : row) transitions_[from][to] = p;
    }
  }

  // Tags greedily from left to right: each word gets the tag with the highest count times the
  // probability of following the tag just chosen, and earlier choices are not revisited. On a tie
  // the tag listed first wins.
  std::vector<std::pair<std::string, std::string>> Tag(const std::vector<std::string>& words) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string prev = "pp";  // a sentence start
    for (const std::string& word : words) {
      const auto& options = lexicon(word);
      std::string best;
      double bestScore = -1;
      const auto row = transitions_.find(prev);
      for (const auto& [tag, count] : options) {
        // The floor keeps an unlisted transition possible but weak: a count of 1000 scores 0.001
        // and loses to a count of 4 at probability 0.5, which scores 2.
        double p = 1e-6;
        if (row != transitions_.end()) {
          if (auto it = row->second.find(tag); it != row->second.end()) p = it->second;
        }
        const double score = p * count;
        if (score > bestScore) {
          bestScore = score;
          best = tag;
        }
      }
      // Only a row without tags leaves best empty; the word then counts as a noun.
      if (best.empty()) best = "nn";
      // The model's own tag name must be kept here, since the transitions are keyed by it and not
      // by the Penn spelling.
      prev = best;
      out.emplace_back(word, pennTag(best));
    }
    return out;
  }

 private:
  using row = std::vector<std::pair<std::string, double>>;

  // Each line is a key, a tab, then pairs of tag and number. Lines without a tab are skipped,
  // reading stops at the first pair that does not parse, and a repeated key replaces the earlier
  // row. An absent asset leaves the table empty, and the lookups then use their fallbacks.
  static void load(const char* name, std::unordered_map<std::string, row>& into) {
    auto data = assets::Asset(name);
    if (!data) return;
    std::istringstream in(*data);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::istringstream fields(line.substr(tab + 1));
      row r;
      std::string tag;
      double value;
      while (fields >> tag >> value) r.emplace_back(tag, value);
      into[line.substr(0, tab)] = std::move(r);
    }
  }

  // Looks for the exact word first, then judges by its shape. The returned row lives in a table or
  // a static, so the reference outlasts the call.
  const row& lexicon(const std::string& word) const {
    if (auto it = words_.find(word); it != words_.end()) return it->second;
    static const row kNumber{{"cd", 1}};
    // Versions and numbered variants ("2.0", "3-Clause") read as numbers.
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return kNumber;
    // The order of the tests decides: Licensing starts with a capital and is classed -cap-, not
    // -ing-.
    std::string cls = "-unknown-";
    if (std::isupper(static_cast<unsigned char>(word[0]))) {
      cls = "-cap-";
    } else if (word.find('-') != std::string::npos) {
      cls = "-hyp-";
    } else if (word.ends_with("ing")) {
      cls = "-ing-";
    } else if (word.ends_with("ed")) {
      cls = "-ed-";
    } else if (word.ends_with("ly")) {
      cls = "-ly-";
    } else if (word.ends_with("tion")) {
      cls = "-tion-";
    } else if (word.ends_with('s')) {
      cls = "-s-";
    }
    if (auto it = unknown_.find(cls); it != unknown_.end()) return it->second;
    static const row kNoun{{"nn", 1}};
    return kNoun;
  }

  // The model's tag names in Penn Treebank's spelling.
  static std::string pennTag(const std::string& tag) {
    // Tags not listed are only upper-cased, so nnp becomes the NNP that isProper looks for.
    static const std::unordered_map<std::string, std::string> kNames{
        {"det", "DT"}, {"ppc", ","}, {"pps", ":"}, {"pp", "."}, {"ppl", "``"}, {"ppr", "''"},
        {"lrb", "-LRB-"}, {"rrb", "-RRB-"}, {"prps", "PRP$"}, {"wps", "WP$"}};
    if (auto it = kNames.find(tag); it != kNames.end()) return it->second;
    std::string upper = tag;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
  }

  std::unordered_map<std::string, row> words_;
  std::unordered_map<std::string, row> unknown_;
  std::unordered_map<std::string, std::unordered_map<std::string, double>> transitions_;
};

const tagger& processTagger() {
  static const tagger* t = new tagger();
  return *t;
}

std::mutex& chunkLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool isProper(const std::string& tag) { return tag == "NNP" || tag == "NNPS"; }

}  // namespace

// Splits at white space, then peels opening marks off the front and closing marks off the back of
// each piece. Marks inside a word stay, so 2.0 remains one word.
std::vector<std::string> TokenizeWords(std::string_view text) {
  static constexpr std::string_view kOpen = "\"'([{<`";
  static constexpr std::string_view kClose = ".,;:!?)]}>\"'`";
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    std::string_view chunk = text.substr(i, j - i);
    i = j;
    if (chunk.empty()) continue;
    // Closing marks are peeled from the outside in and so are stored backwards: for (LICENSE). the
    // tail holds the dot, then the bracket, and is appended in reverse.
    std::vector<std::string> tail;
    while (!chunk.empty() && kOpen.find(chunk.front()) != std::string_view::npos) {
      words.emplace_back(1, chunk.front());
      chunk.remove_prefix(1);
    }
    while (!chunk.empty() && kClose.find(chunk.back()) != std::string_view::npos) {
      tail.emplace_back(1, chunk.back());
      chunk.remove_suffix(1);
    }
    if (!chunk.empty()) {
      // Contractions split as in the Treebank: "don't" -> "do" "n't".
      if (chunk.size() > 3 && chunk.ends_with("n't")) {
        words.emplace_back(chunk.substr(0, chunk.size() - 3));
        words.emplace_back("n't");
      } else if (size_t q = chunk.rfind('\''); q != std::string_view::npos && q > 0 && chunk.size() - q <= 3) {
        // Splits only a short ending of at most 3 bytes, apostrophe included: It's gives It and
        // 's, while O'Brien stays whole.
        words.emplace_back(chunk.substr(0, q));
        words.emplace_back(chunk.substr(q));
      } else {
        words.emplace_back(chunk);
      }
    }
    words.insert(words.end(), tail.rbegin(), tail.rend());
  }
  return words;
}

std::vector<std::pair<std::string, std::string>> TagWords(const std::vector<std::string>& words) {
  return processTagger().Tag(words);
}

std::vector<std::string> readmeChunks(const std::vector<std::pair<std::string, std::string>>& tagged) {
  std::lock_guard lock(chunkLock());
  // A chunk: CD* (NNP|NNPS) (NNP|NNPS|CD)*, and more such runs joined by IN;
  // the longest match at each position.
  std::vector<std::string> chunks;
  size_t i = 0;
  const size_t n = tagged.size();
  auto run = [&](size_t from) -> size_t {  // the end of a run starting at from, or from
    size_t k = from;
    while (k < n && tagged[k].second == "CD") ++k;
    // Numbers alone make no run; returning from tells the caller that nothing matched.
    if (k >= n || !isProper(tagged[k].second)) return from;
    ++k;
    while (k < n && (isProper(tagged[k].second) || tagged[k].second == "CD")) ++k;
    return k;
  };
  while (i < n) {
    size_t end = run(i);
    if (end == i) {
      ++i;
      continue;
    }
    // Prepositions are taken only when another run follows. In Apache License 2.0 of Foo the first
    // run ends at 3, of moves k to 4 and the second run ends at 5; with no name after of, the
    // chunk would end at 3.
    for (;;) {
      size_t k = end;
      if (k >= n || tagged[k].second != "IN") break;
      while (k < n && tagged[k].second == "IN") ++k;
      const size_t next = run(k);
      if (next == k) break;
      end = next;
    }
    std::string chunk;
    for (size_t k = i; k < end; ++k) {
      if (!chunk.empty()) chunk += ' ';
      chunk += tagged[k].first;
    }
    chunks.push_back(std::move(chunk));
    // Continuing at the end of the chunk keeps chunks from overlapping.
    i = end;
  }
  return chunks;
}

Candidates investigateReadmeFile(const database& db, std::string_view text,
                                 const std::map<std::string, std::vector<substring>>& nameParts,
                                 const std::map<std::string, int>& nameSizes) {
  Candidates candidates;
  std::vector<std::pair<size_t, size_t>> marks;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && licenseMarkReadmeRe().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    marks.emplace_back(start, start + match.size());
    // Moves on by at least one byte, so the search always advances.
    pos = start + std::max<size_t>(match.size(), 1);
  }
  // The code below takes the first and last mark and relies on there being one.
  if (marks.empty()) return candidates;

  // Widens the range from the first and last mark to the nearest blank lines, so paragraphs lying
  // between two marks are included too.
  size_t begin = marks.front().first;
  while (begin > 0 && !(text[begin - 1] == '\n' && text[begin] == '\n')) --begin;
  size_t end = marks.back().second;
  while (end + 1 < text.size() && !(text[end] == '\n' && text[end + 1] == '\n')) ++end;
  if (text.size() > 0 && end >= text.size()) end = text.size() - 1;
  if (end > begin) candidates = db.QueryLicenseText(text.substr(begin, end - begin));

  size_t wbegin, wend;
  if (marks.size() >= 2) {
    wbegin = marks.front().first;
    wend = marks.back().second;
  } else {
    const size_t mark = marks.front().first;
    auto nextSpace = [&](size_t from, size_t limit) {
      size_t k = from;
      while (k < limit && text[k] != '\t' && text[k] != '\n' && text[k] != ' ') ++k;
      return k;
    };
    // A lone mark gets about 50 bytes on each side, shifted to white space so that words are not
    // cut. For a mark at 120 the search starts at 70 and at 170; the start may not pass the mark
    // itself.
    wbegin = std::min(nextSpace(mark >= 50 ? mark - 50 : 0, text.size()), mark);
    wend = nextSpace(std::min(mark + 50, text.size()), text.size());
  }
  const std::vector<std::string> chunks =
      readmeChunks(TagWords(TokenizeWords(text.substr(wbegin, wend - wbegin))));
  for (const std::string& chunk : chunks) {
    if (RE2::PartialMatch(chunk, garbageReadmeRe())) continue;
    std::string cleaned = chunk;
    RE2::GlobalReplace(&cleaned, licenseReadmeRe(), " ");
    // For each licence, the parts it shares with the chunk. The smaller of the two counts is kept,
    // so repeating a part in the README earns no more than the licence's name holds.
    std::map<std::string, std::map<std::string, int>> suspects;
    for (const substring& part : splitLicenseName(cleaned)) {
      auto it = nameParts.find(part.value);
      if (it == nameParts.end()) continue;
      for (const substring& lic : it->second) suspects[lic.value][part.value] = std::min(part.count, lic.count);
    }
    for (const auto& [id, parts] : suspects) {
      if (parts.size() == 1 && std::any_of(parts.begin()->first.begin(), parts.begin()->first.end(),
                                           [](unsigned char c) { return std::isdigit(c); })) {
        continue;  // a lone number proves nothing
      }
      int sum = 0;
      for (const auto& [value, count] : parts) sum += count;
      auto size = nameSizes.find(id);
      if (size == nameSizes.end() || size->second == 0) continue;
      // For BSD 2-Clause Simplified the shared counts are bsd 1 and 2 twice, a sum of 3 over 2
      // distinct parts, giving 1.5; a name score can therefore exceed 1.
      const float confidence = static_cast<float>(sum) / static_cast<float>(size->second);
      auto current = candidates.find(id);
      // One shared part of three gives 0.33 and is kept; one of four gives 0.25 and is dropped.
      if (confidence >= 0.3f && (current == candidates.end() || confidence > current->second)) {
        candidates[id] = confidence;
      }
    }
  }
  return candidates;
}

}  // namespace ostrel::oxlune
