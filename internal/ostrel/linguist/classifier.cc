/*
 * Ranks candidate languages for a piece of source text with a naive Bayes classifier. Tokenize
 * cuts the text into words, punctuation and markers for comments, shebangs and markup, and
 * Classify weighs those tokens against the counts per language in the built-in samples. The
 * samples are parsed once, on first use, and shared read-only by Classify and addSampleNames,
 * which passes their file extensions and interpreters on to the language data. The token rules and
 * the sample counts belong together: a token that is cut differently from those in the samples
 * counts as unknown.
 */
#include "internal/ostrel/linguist/classifier.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace ostrel::linguist {

// The classifier's samples as built into the server (samples_json_data.cc,
// generated).
std::string_view EmbeddedSamples();

namespace {

// Counts are doubles because they are only used in divisions and logarithms. A language that lacks
// one of its counts keeps 0 there, and Classify then ranks it last.
struct samples {
  struct language {
    std::unordered_map<std::string, double> tokens;
    double tokenTotal = 0;
    double sampleCount = 0;
  };
  std::unordered_map<std::string, language> languages;
  double sampleTotal = 0;
  double unknownLogProb = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> extnames, interpreters;
};

const samples& Samples() {
  // C++ runs this initialiser once even when several threads arrive together. If it throws, the
  // next call tries again.
  static const samples s = [] {
    // The last argument turns parser exceptions off; broken text gives a discarded value, which
    // fails the object check below.
    const nlohmann::json doc = nlohmann::json::parse(EmbeddedSamples(), nullptr, false);
    // The samples come from the build machine's package; a document that
    // does not parse is a broken build, not a request's fault.
    if (!doc.is_object()) throw std::logic_error("built-in samples do not parse");
    samples out;
    const double tokenTotal = doc.value("tokens_total", 1.0);
    // The weight of a token that a language has never shown: it counts as seen once among all
    // tokens. With a total of 1000 that is log(0.001), about -6.9. A probability of 0 would rule a
    // language out over a single new word.
    out.unknownLogProb = std::log(1.0 / (tokenTotal > 0 ? tokenTotal : 1.0));
    out.sampleTotal = doc.value("languages_total", 1.0);
    if (auto it = doc.find("tokens"); it != doc.end() && it->is_object()) {
      for (const auto& [name, tokens] : it->items()) {
        // Indexing creates the entry if needed, so the three sections may name languages in any
        // combination and still fill the same record.
        samples::language& lang = out.languages[name];
        if (!tokens.is_object()) continue;
        for (const auto& [token, count] : tokens.items()) {
          if (count.is_number()) lang.tokens.emplace(token, count.get<double>());
        }
      }
    }
    if (auto it = doc.find("language_tokens"); it != doc.end() && it->is_object()) {
      for (const auto& [name, count] : it->items()) {
        if (count.is_number()) out.languages[name].tokenTotal = count.get<double>();
      }
    }
    if (auto it = doc.find("languages"); it != doc.end() && it->is_object()) {
      for (const auto& [name, count] : it->items()) {
        if (count.is_number()) out.languages[name].sampleCount = count.get<double>();
      }
    }
    for (const auto& [key, target] : {std::pair{"extnames", &out.extnames}, std::pair{"interpreters", &out.interpreters}}) {
      auto it = doc.find(key);
      if (it == doc.end() || !it->is_object()) continue;
      for (const auto& [name, list] : it->items()) {
        std::vector<std::string> values;
        if (list.is_array()) {
          for (const auto& v : list) {
            if (v.is_string()) values.push_back(v.get<std::string>());
          }
        }
        target->emplace_back(name, std::move(values));
      }
    }
    return out;
  }();
  return s;
}

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as word bytes keeps such
// words whole.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Quotes are left out on purpose of the token rules: they start string literals, so a run of
// punctuation has to stop before one.
bool isPunct(char c) {
  switch (c) {
    case '!': case '$': case '%': case '&': case '(': case ')': case '*': case '+': case ',': case '-':
    case '.': case '/': case ':': case ';': case '<': case '=': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '`': case '{': case '|': case '}': case '~': case '#':
      return true;
    default:
      return false;
  }
}

// Tokens longer than this are noise (encoded data, long literals).
constexpr size_t kMaxTokenLength = 32;

}  // namespace

// Each round looks at the byte at i, and the first rule that matches moves i past what it took.
// The order of the rules matters: comments are tried before strings and punctuation, which would
// otherwise take their opening characters.
std::vector<std::string> Tokenize(std::string_view s) {
  std::vector<std::string> out;
  const auto emit = [&](std::string_view token) {
    // Overlong tokens are dropped, not cut. Comment and shebang markers are added directly and do
    // not pass through this limit.
    if (!token.empty() && token.size() <= kMaxTokenLength) out.emplace_back(token);
  };
  // A missing closer takes the rest of the text, so the main loop always moves on.
  const auto skipPast = [&](size_t from, std::string_view closer) {
    const size_t end = s.find(closer, from);
    return end == std::string_view::npos ? s.size() : end + closer.size();
  };
  size_t i = 0;
  bool lineStart = true;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    const std::string_view rest = s.substr(i);
    // Blanks do not clear lineStart, so an indented comment still counts as being at the start of
    // its line.
    const bool atLineStart = lineStart;
    lineStart = false;
    if (atLineStart) {
      if (i == 0 && rest.starts_with("#!")) {
        // "#!/usr/bin/env python3" and "#!/bin/sh" give the program's name.
        const size_t eol = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(2, eol - 2);
        std::vector<std::string_view> words;
        for (size_t p = 0; p < line.size();) {
          while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
          size_t q = p;
          while (q < line.size() && line[q] != ' ' && line[q] != '\t') ++q;
          if (q > p) words.push_back(line.substr(p, q - p));
          p = q;
        }
        std::string_view program;
        for (size_t w = 0; w < words.size(); ++w) {
          std::string_view word = words[w];
          if (const size_t slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
          // "env" is only the launcher when it comes first. Its options and assignments are
          // skipped next, so "#!/usr/bin/env -S A=1 perl -w" gives "SHEBANG#!perl".
          if (w == 0 && word == "env") continue;
          if (word.find('=') != std::string_view::npos || word.starts_with("-")) continue;
          program = word;
          break;
        }
        size_t end = 0;
        while (end < program.size() && (isWordByte(program[end]) || program[end] == '.')) ++end;
        if (end > 0) out.push_back("SHEBANG#!" + std::string(program.substr(0, end)));
        i += eol;
        continue;
      }
      // A line comment: "// ", "-- ", "# ", "% ", "\" " at the start.
      bool comment = false;
      for (std::string_view marker : {"//", "--", "#", "%", "\""}) {
        // The space is required, so "#include" and "#!" are not comments, nor is "--x". The text
        // of the comment is thrown away and only its kind is kept.
        if (rest.starts_with(marker) && rest.size() > marker.size() && rest[marker.size()] == ' ') {
          out.push_back("COMMENT" + std::string(marker));
          // Stops on the newline, not after it, so that the loop sees it and sets lineStart for
          // the next line.
          i = std::min(s.find('\n', i), s.size());
          comment = true;
          break;
        }
      }
      if (comment) continue;
    }
    // Block comments.
    bool block = false;
    // The triple quotes have to be tested before single quotes, or "\"\"\"" would be read as an
    // empty string followed by the start of another.
    for (const auto& [open, close] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"/*", "*/"}, {"<!--", "-->"}, {"{-", "-}"}, {"(*", "*)"}, {"\"\"\"", "\"\"\""}, {"'''", "'''"}}) {
      if (rest.starts_with(open)) {
        out.push_back("COMMENT" + std::string(open));
        i = skipPast(i + open.size(), close);
        block = true;
        break;
      }
    }
    if (block) continue;
    if (c == '"' || c == '\'') {
      // A string literal, to the closing quote on its line.
      size_t j = i + 1;
      while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      // An escape at the very end can carry j past the text, so the position is capped. The
      // contents of a string give no token.
      i = std::min(j + 1, s.size());
      continue;
    }
    // Numbers give no token either, as their values say little about the language. Letters and
    // dots are taken along, so "0x1F" and "1.5" go as a whole.
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < s.size() && (isWordByte(s[j]) || s[j] == '.')) ++j;
      i = j;
      continue;
    }
    if (c == '<' && i + 1 < s.size() && (isWordByte(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!' || s[i + 1] == '?')) {
      // Markup: "<tag>" and the names of its attributes, "name=".
      size_t j = i + 1;
      while (j < s.size() && (isWordByte(s[j]) || s[j] == '/' || s[j] == '!' || s[j] == '?' || s[j] == '-' ||
                              s[j] == ':' || s[j] == '.')) {
        ++j;
      }
      // The tag is written with its closing bracket even if attributes follow. "<a href=\"x\"
      // hidden>" gives "<a>", "href=" and "hidden".
      emit(std::string(s.substr(i, j - i)) + ">");
      while (j < s.size() && s[j] != '>' && s[j] != '<') {
        if (isWordByte(s[j])) {
          size_t k = j;
          while (k < s.size() && (isWordByte(s[k]) || s[k] == '-' || s[k] == ':')) ++k;
          if (k < s.size() && s[k] == '=') {
            emit(std::string(s.substr(j, k - j)) + "=");
            ++k;
            if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
              const char q = s[k];
              const size_t close = s.find(q, k + 1);
              // The quoted value is skipped whole, so a ">" inside it does not end the tag.
              k = close == std::string_view::npos ? s.size() : close + 1;
            }
          } else {
            emit(s.substr(j, k - j));
          }
          j = k;
          continue;
        }
        ++j;
      }
      // A ">" is consumed, but a "<" is left in place because it may open the next tag.
      i = j < s.size() && s[j] == '>' ? j + 1 : j;
      continue;
    }
    // One leading sign stays with its word, so "a.b" gives "a" and ".b", and "#include" is a
    // single token.
    if (isWordByte(c) || ((c == '.' || c == '@' || c == '#' || c == '$') && i + 1 < s.size() && isWordByte(s[i + 1]))) {
      size_t j = i + 1;
      while (j < s.size() && isWordByte(s[j])) ++j;
      emit(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (isPunct(c)) {
      size_t j = i + 1;
      // Punctuation is taken as a run, so "=>" is one token. The run ends before a sign that
      // begins a word: "($x" gives "(" and "$x".
      while (j < s.size() && isPunct(s[j]) && !((s[j] == '.' || s[j] == '@' || s[j] == '#' || s[j] == '$') &&
                                                j + 1 < s.size() && isWordByte(s[j + 1]))) {
        ++j;
      }
      emit(s.substr(i, j - i));
      i = j;
      continue;
    }
    // What is left are control bytes that no rule above takes; they are skipped so that the loop
    // ends.
    ++i;
  }
  return out;
}

// Returns all candidates, best first. Logarithms are added instead of multiplying probabilities,
// as the product over a long text would shrink to 0.
std::vector<std::string> Classify(std::string_view content, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  const samples& db = Samples();
  std::unordered_map<std::string, double> counts;
  // Equal tokens are gathered first, so each needs only one lookup per language.
  for (std::string& token : Tokenize(content)) counts[std::move(token)] += 1;
  std::vector<std::pair<std::string, double>> scores;
  for (const std::string& name : candidates) {
    auto it = db.languages.find(name);
    if (it == db.languages.end() || it->second.sampleCount == 0 || it->second.tokenTotal == 0) {
      // A language without samples cannot be scored. Minus infinity puts it last but keeps it in
      // the result.
      scores.emplace_back(name, -std::numeric_limits<double>::infinity());
      continue;
    }
    const samples::language& lang = it->second;
    // Starts with how common the language is among the samples, then adds each token's weight
    // times its count. With 2 of 100 samples and a token that makes up 5 of 1000, found twice:
    // log(0.02) + 2 * log(0.005), about -14.5.
    double score = std::log(lang.sampleCount / db.sampleTotal);
    for (const auto& [token, count] : counts) {
      auto t = lang.tokens.find(token);
      score += count * (t == lang.tokens.end() ? db.unknownLogProb : std::log(t->second / lang.tokenTotal));
    }
    scores.emplace_back(name, score);
  }
  // A stable sort keeps candidates with equal scores in the order the caller gave them.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& [name, score] : scores) out.push_back(std::move(name));
  return out;
}

// Adds to what data already holds, one name at a time, through its own add functions.
void addSampleNames(LanguageData& data) {
  const samples& db = Samples();
  for (const auto& [name, exts] : db.extnames) {
    for (const std::string& ext : exts) data.addExtension(name, ext);
  }
  for (const auto& [name, interpreters] : db.interpreters) {
    for (const std::string& interpreter : interpreters) data.addInterpreter(name, interpreter);
  }
}

}  // namespace ostrel::linguist
