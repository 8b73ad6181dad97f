/*
 * Picks a file's language by narrowing a list of candidates, and tests paths against vendor and
 * documentation patterns. DetectLanguage drives the search: strategies look languages up in Data()
 * or take them from the rules of heuristics(), and its step lambda decides whether to stop or go
 * on. For file names, interpreters and extensions, intersect first drops languages that earlier
 * strategies did not leave. Rules and patterns sit in function-local statics built on first use,
 * and a fault in them throws std::logic_error out of the call that needed them.
 */
#include "internal/ostrel/linguist/detect.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>

#include "internal/ostrel/linguist/classifier.h"
#include "internal/ostrel/linguist/linguist.h"
#include "internal/ostrel/linguist/yaml.h"

namespace ostrel::linguist {

// The rule files as built into the server (generated).
std::string_view EmbeddedHeuristics();
std::string_view EmbeddedVendorPatterns();
std::string_view EmbeddedDocumentationPatterns();
std::string_view EmbeddedGenericExtensions();

namespace {

// A fault in the built-in data is a broken build, not a request's fault.
[[noreturn]] void broken(const std::string& what, const Error& err) {
  throw std::logic_error("built-in language data: " + what + ": " + err.Message());
}

Pattern mustCompile(std::string_view text, Pattern::Options opts = {}) {
  Result<Pattern> p = Pattern::Compile(text, opts);
  if (!p) broken("pattern", p.error());
  return std::move(*p);
}

// One pattern matching any of texts: the union, compiled once.
Pattern unionOf(const std::vector<std::string>& texts) {
  // A single text is compiled as it stands. Several are each put in a group, so that an inline
  // flag in one does not spread to the next: "(?i)a" and "b" become "(?:(?i)a)|(?:b)".
  if (texts.size() == 1) return mustCompile(texts[0]);
  std::string joined;
  for (const std::string& t : texts) {
    if (!joined.empty()) joined += '|';
    joined += "(?:" + t + ")";
  }
  return mustCompile(joined);
}

// A list of path patterns: those RE2 takes as one union, the rest one by
// one, so that a single pattern RE2 cannot express does not put every path
// through the backtracking engine.
class pathPatterns {
 public:
  // Each text is compiled alone first, because only a compiled Pattern can tell through linear()
  // whether it may join the union.
  explicit pathPatterns(std::string_view yamlText, const std::string& what) {
    Result<yaml::Node> doc = yaml::Parse(yamlText);
    if (!doc) broken(what, doc.error());
    std::vector<std::string> linear;
    for (const std::string& text : doc->Strings()) {
      Pattern p = mustCompile(text);
      // all_ gets its copy before p may be moved into others_, and so keeps the order of the list.
      all_.push_back(p);
      if (p.linear()) {
        linear.push_back(text);
      } else {
        others_.push_back(std::move(p));
      }
    }
    // With no linear pattern union_ stays null, since joining an empty list would give an empty
    // pattern, which matches every path.
    if (!linear.empty()) union_ = std::make_unique<Pattern>(unionOf(linear));
  }
  bool Match(std::string_view path) const {
    if (union_ && union_->Match(path)) return true;
    return std::any_of(others_.begin(), others_.end(), [&](const Pattern& p) { return p.Match(path); });
  }
  const std::vector<Pattern>& all() const { return all_; }

 private:
  std::unique_ptr<Pattern> union_;
  std::vector<Pattern> others_;
  std::vector<Pattern> all_;
};

// If the constructor throws, the static stays unbuilt and the next call tries again.
const pathPatterns& vendorPatterns() {
  static const pathPatterns p(EmbeddedVendorPatterns(), "vendor.yml");
  return p;
}
const pathPatterns& documentationPatterns() {
  static const pathPatterns p(EmbeddedDocumentationPatterns(), "documentation.yml");
  return p;
}

const std::vector<std::string>& genericExtensions() {
  static const std::vector<std::string> exts = [] {
    Result<yaml::Node> doc = yaml::Parse(EmbeddedGenericExtensions());
    if (!doc) broken("generic.yml", doc.error());
    const yaml::Node* list = doc->Get("extensions");
    // Without the key the list is empty, and no extension counts as generic.
    return list == nullptr ? std::vector<std::string>{} : list->Strings();
  }();
  return exts;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower needs a value that fits an unsigned char, so a negative char, as in UTF-8 text, is
  // converted first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const Language* languageNamed(std::string_view name) {
  if (const Language* lang = Data().byName(name)) return lang;
  return Data().byAlias(name);
}

// The content rules of heuristics.yml: for files ending in one of a
// block's extensions, the first rule whose matcher holds names the result.
struct matcher {
  enum class Kind { Always, Pattern, Negative, And };
  // A rule without a condition keeps this value and matches any content, so as the last rule of a
  // block it acts as the fallback.
  Kind kind = Kind::Always;
  // Set for Pattern and Negative only; shared, as several rules may refer to one named pattern.
  std::shared_ptr<const Pattern> pattern;
  // The parts of an And, which may be nested. An And without parts matches, since all_of holds for
  // an empty list.
  std::vector<matcher> all;

  bool Match(std::string_view content) const {
    switch (kind) {
      case Kind::Always: return true;
      case Kind::Pattern: return pattern->Match(content);
      case Kind::Negative: return !pattern->Match(content);
      case Kind::And:
        return std::all_of(all.begin(), all.end(), [&](const matcher& m) { return m.Match(content); });
    }
    return false;
  }
};

struct rule {
  std::vector<std::string> languages;
  matcher match;
};

struct disambiguation {
  std::vector<std::string> extensions;
  std::vector<rule> rules;
};

std::shared_ptr<const Pattern> patternOf(const yaml::Node& node) {
  return std::make_shared<const Pattern>(unionOf(node.Strings()));
}

// The first key present, in the order tested here, decides: a node with both "and" and "pattern"
// uses only "and". A node with none of them stays Always.
matcher parseMatcher(const yaml::Node& node, const std::map<std::string, std::shared_ptr<const Pattern>>& named) {
  matcher m;
  if (const yaml::Node* all = node.Get("and")) {
    m.kind = matcher::Kind::And;
    for (const yaml::Node& item : all->items) m.all.push_back(parseMatcher(item, named));
  } else if (const yaml::Node* p = node.Get("pattern")) {
    m.kind = matcher::Kind::Pattern;
    m.pattern = patternOf(*p);
  } else if (const yaml::Node* n = node.Get("negative_pattern")) {
    m.kind = matcher::Kind::Negative;
    // Several texts are negated as one union, so the matcher holds only when none of them is
    // found.
    m.pattern = patternOf(*n);
  } else if (const yaml::Node* ref = node.Get("named_pattern")) {
    // Names are resolved while the rules are read, so matching needs no lookup and an unknown name
    // stops the whole load.
    auto it = named.find(ref->scalar);
    if (it == named.end()) broken("heuristics.yml", Errorf("unknown named pattern %q", ref->scalar));
    m.kind = matcher::Kind::Pattern;
    m.pattern = it->second;
  }
  return m;
}

const std::vector<disambiguation>& heuristics() {
  static const std::vector<disambiguation> all = [] {
    Result<yaml::Node> doc = yaml::Parse(EmbeddedHeuristics());
    if (!doc) broken("heuristics.yml", doc.error());
    std::map<std::string, std::shared_ptr<const Pattern>> named;
    // Read before the blocks below, because parseMatcher looks these names up.
    if (const yaml::Node* patterns = doc->Get("named_patterns")) {
      for (const auto& [name, node] : patterns->entries) named.emplace(name, patternOf(node));
    }
    std::vector<disambiguation> out;
    if (const yaml::Node* list = doc->Get("disambiguations")) {
      for (const yaml::Node& block : list->items) {
        disambiguation d;
        if (const yaml::Node* exts = block.Get("extensions")) d.extensions = exts->Strings();
        if (const yaml::Node* rules = block.Get("rules")) {
          for (const yaml::Node& r : rules->items) {
            rule one;
            if (const yaml::Node* langs = r.Get("language")) one.languages = langs->Strings();
            one.match = parseMatcher(r, named);
            d.rules.push_back(std::move(one));
          }
        }
        out.push_back(std::move(d));
      }
    }
    return out;
  }();
  return all;
}

using candidates = std::vector<const Language*>;

candidates intersect(const candidates& have, const candidates& found) {
  // An empty have means nothing has narrowed the search yet, so found passes unchanged. Have {C,
  // C++} and found {C++, Java} give {C++}; no overlap gives an empty list, which step ignores.
  if (have.empty()) return found;
  candidates out;
  for (const Language* lang : have) {
    if (std::find(found.begin(), found.end(), lang) != found.end()) out.push_back(lang);
  }
  return out;
}

// The first n lines of content and the last n, as the modeline and XML
// strategies look at them.
std::vector<std::string_view> firstLines(std::string_view content, size_t n) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (out.size() < n && pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    out.push_back(content.substr(pos, end - pos));
    // A "\r\n" pair is one break, so end moves onto the '\n' before the next line starts. A lone
    // '\r' ends a line too.
    if (end < content.size() && content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ++end;
    pos = end + 1;
  }
  return out;
}

// Breaks at the very end are dropped first, so they do not count as empty lines: "a\nb\n\n" with n
// of 1 gives "b".
std::vector<std::string_view> lastLines(std::string_view content, size_t n) {
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t end = content.size();
  while (out.size() < n && end > 0) {
    const size_t nl = content.find_last_of("\r\n", end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    out.insert(out.begin(), content.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    end = nl;
    // Steps back onto the '\r' of a "\r\n" pair; otherwise the next search would stop at that '\r'
    // and add a false empty line.
    if (end > 0 && content[end] == '\n' && content[end - 1] == '\r') --end;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// In "-*- ruby -*-" the first alternative looks ahead to the closing mark and the group captures
// "ruby". In "-*- mode: ruby; -*-" that look-ahead fails at the colon, so the second alternative
// moves past "mode:" before the capture.
const Pattern& emacsModeline() {
  static const Pattern p = mustCompile(R"re(
      -\*-
      (?:
        [ \t]* (?= [^:;\s]+ [ \t]* -\*- )
        |
        (?: .*?[ \t;] | (?<=-\*-) )
        [ \t]* mode [ \t]* : [ \t]*
      )
      ([^:;\s]+)
      (?= [ \t;] | (?<![-*]) -\*- )
      .*?
      -\*-
    )re",
                                       Pattern::Options{.caseInsensitive = true, .extended = true});
  return p;
}

// For "# vim: ft=ruby" the group captures "ruby". With "set" or "se" after the colon a closing
// colon must follow on the same line, as in "vim: set ft=ruby:"; without it none is needed. Other
// options may stand before the file type, and a backslash in their values escapes the next
// character.
const Pattern& vimModeline() {
  static const Pattern p = mustCompile(R"re(
      (?:
        (?:^|[ \t]) (?:vi|Vi(?=m)) (?: m[<=>]?[0-9]+ | m )?
        |
        [ \t] ex
      )
      (?=
        : (?=[ \t]* set? [ \t] [^\r\n:]+ :)
        |
        : (?![ \t]* set? [ \t])
      )
      (?:
        (?: [ \t]* : [ \t]* | [ \t] )
        \w*
        (?: [ \t]*= (?: [^\\\s] | \\. )* )?
      )*
      [ \t:] (?:filetype|ft|syntax) [ \t]*=
      (\w+)
      (?=$|\s|:)
    )re",
                                       Pattern::Options{.extended = true});
  return p;
}

// Matches "ls.1", "open.3p" and "tool.1.in" but not "lib.so.12", as the look-ahead refuses a
// second digit right after the first.
const Pattern& manpageExtension() {
  static const Pattern p = mustCompile(R"re(\.(?:[1-9](?![0-9])[a-z_0-9]*|0p|n|man|mdoc)(?:\.in)?$)re",
                                       Pattern::Options{.caseInsensitive = true});
  return p;
}

}  // namespace

bool IsVendored(std::string_view path) { return vendorPatterns().Match(path); }

const std::vector<Pattern>& DocumentationPatterns() { return documentationPatterns().all(); }

bool IsDocumentation(std::string_view path) { return documentationPatterns().Match(path); }

std::string ModelineName(std::string_view content) {
  const std::string header = join(firstLines(content, 5));
  // This word near the top suppresses the name even when a modeline is present.
  if (header.find("UseVimball") != std::string::npos) return "";
  const std::string text = header + join(lastLines(content, 5));
  // The Emacs form wins when both are present.
  for (const Pattern* p : {&emacsModeline(), &vimModeline()}) {
    if (std::string name = p->FirstGroup(text); !name.empty()) return name;
  }
  return "";
}

// For "#!/usr/bin/env -S A=b python2.7" the first word's base name is "env", the loop passes "-S"
// and "A=b" and stops at "python2.7", and the version cut leaves "python2".
std::string ShebangInterpreter(std::string_view content) {
  if (!content.starts_with("#!")) return "";
  std::string_view line = content.substr(0, content.find('\n'));
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 2;
  while (i < line.size() && isSpace(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !isSpace(line[end])) ++end;
  if (end == i) return "";
  std::string_view path = line.substr(i, end - i);
  std::string script(baseName(path));
  if (script == "env") {
    // Options ("-S", "--split-string=x") and assignments ("A=b") come
    // before the program.
    i = end;
    while (true) {
      while (i < line.size() && isSpace(line[i])) ++i;
      end = i;
      while (end < line.size() && !isSpace(line[end])) ++end;
      const std::string_view word = line.substr(i, end - i);
      const bool option = word.starts_with("--") ? word.size() > 2 : (word.starts_with("-") &&
          word.find_first_not_of("i0uCSv", 1) == std::string_view::npos);
      const size_t eq = word.find('=');
      const bool assignment = eq != std::string_view::npos && eq > 0 && eq + 1 < word.size();
      // A word that runs to the end of the line is not skipped, whatever it looks like, which also
      // ends the loop.
      if (end < line.size() && (option || assignment)) {
        i = end;
        continue;
      }
      break;
    }
    if (end == i) return "";
    script = std::string(line.substr(i, end - i));
  }
  // "python2.7" is "python2".
  if (const size_t dot = script.rfind('.'); dot != std::string::npos && dot + 1 < script.size() &&
                                            script.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
    script.erase(dot);
  }
  if (script == "sh") {
    // "exec tclsh "$0" "$@"" in the first lines runs another program.
    static const Pattern exec = mustCompile(R"re(exec (\w+).+\$0.+\$@)re");
    for (std::string_view l : firstLines(content, 5)) {
      if (std::string other = exec.FirstGroup(l); !other.empty()) return other;
    }
  }
  // The -l option of osascript names the script's language, so the interpreter alone does not tell
  // it.
  if (script == "osascript" && line.find("-l") != std::string_view::npos) return "";
  // The program after "env" may carry a directory too, which the first baseName call did not see.
  return std::string(baseName(script));
}

std::string DetectLanguage(std::string_view path, std::string_view content) {
  // Everything below sees only this prefix, so for longer content the last lines ModelineName
  // reads are those of the prefix.
  content = content.substr(0, std::min(content.size(), kDetectionBytes));
  // Only the first 8000 bytes are searched; a NUL after them does not stop detection.
  if (content.substr(0, std::min<size_t>(content.size(), 8000)).find('\0') != std::string_view::npos) return "";
  const std::string_view base = baseName(path);
  const std::string lowerPath = lower(path);
  const LanguageData& data = Data();

  candidates langs;
  // Each strategy gives candidates: one ends the search, several narrow it,
  // none leave it as it was.
  const auto step = [&](candidates found) {
    if (found.size() == 1) {
      langs = std::move(found);
      return true;
    }
    // langs is replaced as a whole, so a strategy that should only narrow has to intersect first.
    if (found.size() > 1) langs = std::move(found);
    return false;
  };

  if (const std::string mode = ModelineName(content); !mode.empty()) {
    // An unknown modeline name gives no candidates and the search goes on; a known one ends it
    // before the file name is looked at.
    const Language* lang = data.byAlias(mode);
    if (step(lang == nullptr ? candidates{} : candidates{lang})) return langs[0]->name;
  }
  if (step(intersect(langs, data.byFilename(base)))) return langs[0]->name;
  if (const std::string interpreter = ShebangInterpreter(content); !interpreter.empty()) {
    if (step(intersect(langs, data.byInterpreter(interpreter)))) return langs[0]->name;
  }
  // A generic extension skips the lookup by extension altogether, while the content rules below
  // still apply to it.
  const bool generic = std::any_of(genericExtensions().begin(), genericExtensions().end(),
                                   [&](const std::string& ext) { return lowerPath.ends_with(lower(ext)); });
  if (!generic && step(intersect(langs, data.byExtension(base)))) return langs[0]->name;
  // Looked at only while there are no candidates, so an XML declaration does not override what the
  // name or extension gave.
  if (langs.empty()) {
    if (join(firstLines(content, 2)).find("<?xml version=") != std::string::npos) {
      if (const Language* xml = data.byName("XML"); xml != nullptr && step({xml})) return langs[0]->name;
    }
  }
  if (langs.empty() && manpageExtension().Match(base)) {
    // When both languages are known, step cannot decide and leaves the pair to the rules and the
    // classifier.
    candidates man;
    for (const char* name : {"Roff Manpage", "Roff"}) {
      if (const Language* lang = data.byName(name)) man.push_back(lang);
    }
    if (step(man)) return langs[0]->name;
  }
  // Only the first block listing the path's extension is used, and in it only the first matching
  // rule, hence the two breaks. If no rule matches, langs stays as it was.
  for (const disambiguation& d : heuristics()) {
    if (!std::any_of(d.extensions.begin(), d.extensions.end(),
                     [&](const std::string& ext) { return lowerPath.ends_with(lower(ext)); })) {
      continue;
    }
    for (const rule& r : d.rules) {
      if (!r.match.Match(content)) continue;
      candidates found;
      for (const std::string& name : r.languages) {
        // These are not intersected with langs, so a rule can name a language the lookups above
        // did not give.
        if (const Language* lang = languageNamed(name)) found.push_back(lang);
      }
      if (step(found)) return langs[0]->name;
      break;
    }
    break;
  }
  // A step that leaves one language has already returned, so langs holds either none or at least
  // two here.
  if (langs.size() > 1) {
    std::vector<std::string> names;
    for (const Language* lang : langs) names.push_back(lang->name);
    std::vector<std::string> ranked = Classify(content, names);
    if (!ranked.empty()) return ranked[0];
  }
  return langs.empty() ? "" : langs[0]->name;
}

}  // namespace ostrel::linguist
