/*
 * Reads the language data, written in a small subset of YAML, into a LanguageData and answers
 * lookups by name, alias, file name, extension and interpreter. ParseLanguageData fills languages_
 * line by line and then calls index(), whose maps hold positions in that vector, so they stay
 * valid when the object is copied or moved. Data() does this once, adds the names known from the
 * samples and keeps the result for the life of the process. ResolveLanguage and Color work on that
 * shared object, and the pointers the lookups return point into it.
 */
#include "internal/ostrel/linguist/linguist.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/ostrel/linguist/classifier.h"

namespace ostrel::linguist {

// The language data as built into the server (languages_data.cc, generated).
std::string_view EmbeddedLanguageData();

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A plain, single-quoted or double-quoted scalar.
Result<std::string> scalar(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  text = trimRight(text);
  if (text.empty()) return std::string();
  if (text.front() == '\'') {
    // The size test catches a lone quote, which is both the first and the last character.
    if (text.size() < 2 || text.back() != '\'') return std::unexpected(NewError("unterminated quoted scalar"));
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      out.push_back(text[i]);
      // A quote inside must be doubled, and the second one is skipped: 'it''s' gives it's. The
      // bound keeps the closing quote from being taken as the second of a pair.
      if (text[i] == '\'') {
        if (i + 2 >= text.size() || text[i + 1] != '\'') return std::unexpected(NewError("lone quote in scalar"));
        ++i;
      }
    }
    return out;
  }
  if (text.front() == '"') {
    if (text.size() < 2 || text.back() != '"') return std::unexpected(NewError("unterminated quoted scalar"));
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      if (c == '"') return std::unexpected(NewError("lone quote in scalar"));
      if (c == '\\') {
        // A backslash just before the closing quote would escape that quote, leaving the scalar
        // open.
        if (i + 2 >= text.size()) return std::unexpected(NewError("escape at end of scalar"));
        c = text[++i];
        if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c != '\\' && c != '"' && c != '/') return std::unexpected(NewError("unsupported escape"));
      }
      out.push_back(c);
    }
    return out;
  }
  // A plain scalar ends before a comment.
  if (const size_t hash = text.find(" #"); hash != std::string_view::npos) text = trimRight(text.substr(0, hash));
  return std::string(text);
}

// Keys not named here are dropped without an error, so the data may carry fields that are not
// used.
void set(Language& lang, std::string_view key, std::string value) {
  if (key == "type") lang.type = std::move(value);
  else if (key == "color") lang.color = std::move(value);
  else if (key == "group") lang.group = std::move(value);
}

// Null for a list that is not kept; the parser still checks the items of such a list but does not
// store them.
std::vector<std::string>* listOf(Language& lang, std::string_view key) {
  if (key == "aliases") return &lang.aliases;
  if (key == "extensions") return &lang.extensions;
  if (key == "filenames") return &lang.filenames;
  if (key == "interpreters") return &lang.interpreters;
  return nullptr;
}

Result<int64_t> parseID(std::string_view text) {
  // Eighteen digits stay below the int64_t limit of about 9.2 * 10^18, so the sum in the loop
  // cannot overflow. A sign is refused as a non-digit.
  if (text.empty() || text.size() > 18) return std::unexpected(NewError("invalid language_id"));
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NewError("invalid language_id"));
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<LanguageData> ParseLanguageData(std::string_view yaml) {
  LanguageData data;
  Language* current = nullptr;
  std::string listKey;  // the key whose list items follow
  size_t lineNo = 0;
  while (!yaml.empty()) {
    const size_t nl = yaml.find('\n');
    std::string_view line = trimRight(yaml.substr(0, nl));
    yaml.remove_prefix(nl == std::string_view::npos ? yaml.size() : nl + 1);
    ++lineNo;
    auto fail = [&](std::string_view why) {
      return std::unexpected(Errorf("language data line %d: %s", int64_t(lineNo), std::string(why)));
    };
    // Only the difference between no indent and some indent matters: a line with any indent
    // belongs to the current language.
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const std::string_view body = line.substr(indent);
    if (body.empty() || body.front() == '#' || (indent == 0 && body == "---")) continue;

    if (indent == 0) {
      if (body.back() != ':') return fail("expected a language name");
      Result<std::string> name = scalar(body.substr(0, body.size() - 1));
      if (!name || name->empty()) return fail("invalid language name");
      data.languages_.push_back(Language{.name = std::move(*name)});
      // Taken anew after each push_back, because growth of the vector can move the languages and
      // leave the old pointer dangling.
      current = &data.languages_.back();
      // Without this, an item under the new language could join a list opened under the previous
      // one.
      listKey.clear();
      continue;
    }
    if (current == nullptr) return fail("entry outside a language");
    if (body.starts_with("- ") || body == "-") {
      if (listKey.empty()) return fail("list item without a list");
      Result<std::string> item = scalar(body.substr(1));
      if (!item) return fail(item.error().Message());
      // A bare "-" adds an empty string.
      if (std::vector<std::string>* list = listOf(*current, listKey)) list->push_back(std::move(*item));
      continue;
    }
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("expected a key");
    const std::string_view key = body.substr(0, colon);
    const std::string_view rest = body.substr(colon + 1);
    // A key without a value opens a list. Trailing blanks are already cut, so "aliases: " arrives
    // here too; any key with a value closes the list again.
    if (rest.empty()) {
      listKey = std::string(key);
      continue;
    }
    if (rest.front() != ' ') return fail("expected a space after the key");
    listKey.clear();
    Result<std::string> value = scalar(rest.substr(1));
    if (!value) return fail(value.error().Message());
    if (key == "language_id") {
      Result<int64_t> id = parseID(*value);
      if (!id) return fail(id.error().Message());
      current->id = *id;
    } else {
      set(*current, key, std::move(*value));
    }
  }
  data.index();
  return data;
}

// emplace keeps the first entry, so when two languages claim one name or alias the earlier in the
// data wins. File names, extensions and interpreters keep all their languages, in data order.
void LanguageData::index() {
  byName_.clear();
  byAlias_.clear();
  byFilename_.clear();
  byExtension_.clear();
  byInterpreter_.clear();
  for (size_t i = 0; i < languages_.size(); ++i) {
    const Language& lang = languages_[i];
    byName_.emplace(lang.name, i);
    // Each language can be found by its own name in lower case with dashes for blanks, so "Common
    // Lisp" gets the alias "common-lisp".
    std::string defaultAlias = lower(lang.name);
    for (char& c : defaultAlias) {
      if (c == ' ' || c == '\t') c = '-';
    }
    byAlias_.emplace(defaultAlias, i);
    for (const std::string& alias : lang.aliases) byAlias_.emplace(lower(alias), i);
    for (const std::string& name : lang.filenames) byFilename_[name].push_back(i);
    for (const std::string& ext : lang.extensions) {
      std::vector<size_t>& langs = byExtension_[lower(ext)];
      // A language listing both ".r" and ".R" would enter the same key twice. Comparing with the
      // last entry is enough, as languages are visited in rising order.
      if (langs.empty() || langs.back() != i) langs.push_back(i);
    }
    for (const std::string& interpreter : lang.interpreters) byInterpreter_[interpreter].push_back(i);
  }
}

void LanguageData::addExtension(std::string_view name, std::string extension) {
  auto it = byName_.find(std::string(name));
  if (it == byName_.end()) return;
  Language& lang = languages_[it->second];
  const std::string ext = lower(extension);
  // Nothing is added when a known extension already ends in the new one: with ".html.erb" present,
  // ".erb" is skipped. An equal extension is covered by the same test.
  for (const std::string& have : lang.extensions) {
    if (lower(have).ends_with(ext)) return;
  }
  lang.extensions.push_back(std::move(extension));
  std::vector<size_t>& langs = byExtension_[ext];
  langs.push_back(it->second);
  // Restores the data order that index() gives, so candidates come out the same way whenever a
  // language was added.
  std::sort(langs.begin(), langs.end());
}

void LanguageData::addInterpreter(std::string_view name, std::string interpreter) {
  auto it = byName_.find(std::string(name));
  if (it == byName_.end()) return;
  Language& lang = languages_[it->second];
  if (std::find(lang.interpreters.begin(), lang.interpreters.end(), interpreter) != lang.interpreters.end()) return;
  std::vector<size_t>& langs = byInterpreter_[interpreter];
  langs.push_back(it->second);
  std::sort(langs.begin(), langs.end());
  // Moved last, since the string is still needed as the map key above.
  lang.interpreters.push_back(std::move(interpreter));
}

const Language* LanguageData::byName(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &languages_[it->second];
}

const Language* LanguageData::byAlias(std::string_view alias) const {
  auto it = byAlias_.find(lower(alias));
  return it == byAlias_.end() ? nullptr : &languages_[it->second];
}

// An unknown key gives an empty list, not an error.
std::vector<const Language*> LanguageData::list(const std::unordered_map<std::string, std::vector<size_t>>& index,
                                                const std::string& key) const {
  std::vector<const Language*> out;
  if (auto it = index.find(key); it != index.end()) {
    for (size_t i : it->second) out.push_back(&languages_[i]);
  }
  return out;
}

std::vector<const Language*> LanguageData::byFilename(std::string_view baseName) const {
  return list(byFilename_, std::string(baseName));
}

std::vector<const Language*> LanguageData::byExtension(std::string_view baseName) const {
  const std::string name = lower(baseName);
  // Tries the longest extension first: "index.html.erb" looks up ".html.erb" and only then ".erb",
  // and the first one with languages wins. A name without a dot gives none.
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    std::vector<const Language*> langs = list(byExtension_, name.substr(dot));
    if (!langs.empty()) return langs;
  }
  return {};
}

std::vector<const Language*> LanguageData::byInterpreter(std::string_view interpreter) const {
  return list(byInterpreter_, std::string(interpreter));
}

const LanguageData& Data() {
  static const LanguageData data = [] {
    Result<LanguageData> parsed = ParseLanguageData(EmbeddedLanguageData());
    // The data comes from the build machine's package and is parsed by the
    // tests; a failure here is a broken build, not a request's fault.
    if (!parsed) throw std::logic_error("built-in language data: " + parsed.error().Message());
    // Runs after parsing, because the add methods find languages through the maps, and while the
    // data can still be changed. Nothing called here may use Data(), as entering a static's
    // initialiser again is undefined.
    addSampleNames(*parsed);
    return std::move(*parsed);
  }();
  return data;
}

Result<std::pair<std::string, int64_t>> ResolveLanguage(std::string_view name) {
  const Language* lang = Data().byName(name);
  // The exact name goes first; the alias lookup ignores case, and the result carries the name as
  // the data spells it.
  if (lang == nullptr) lang = Data().byAlias(name);
  if (lang == nullptr) return std::unexpected(Errorf("linguist language_id not found: %s", std::string(name)));
  return std::make_pair(lang->name, lang->id);
}

std::string Color(std::string_view name) {
  std::string color = "#cccccc";
  if (const Language* lang = Data().byName(name)) {
    if (!lang->color.empty()) {
      color = lang->color;
    } else if (const Language* group = Data().byName(lang->group); group != nullptr && !group->color.empty()) {
      color = group->color;
    }
  }
  // "#cccccc" stands for no colour found, so a language given exactly this colour in the data also
  // goes on to the hash.
  if (color != "#cccccc") return color;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // The first three digest bytes become red, green and blue, so a name without a colour, even an
  // unknown one, gets the same colour each time. Bytes 0xab, 0x05 and 0x9f give "#ab059f".
  return Sprintf("#%02x%02x%02x", int64_t{digest[0]}, int64_t{digest[1]}, int64_t{digest[2]});
}

}  // namespace ostrel::linguist
