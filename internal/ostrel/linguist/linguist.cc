#include "internal/ostrel/linguist/linguist.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/git/gitcmd/options.h"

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
    if (text.size() < 2 || text.back() != '\'') return std::unexpected(NewError("unterminated quoted scalar"));
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      out.push_back(text[i]);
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

void set(Language& lang, std::string_view key, std::string value) {
  if (key == "type") lang.type = std::move(value);
  else if (key == "color") lang.color = std::move(value);
  else if (key == "group") lang.group = std::move(value);
}

std::vector<std::string>* listOf(Language& lang, std::string_view key) {
  if (key == "aliases") return &lang.aliases;
  if (key == "extensions") return &lang.extensions;
  if (key == "filenames") return &lang.filenames;
  return nullptr;
}

Result<int64_t> parseID(std::string_view text) {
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
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const std::string_view body = line.substr(indent);
    if (body.empty() || body.front() == '#' || (indent == 0 && body == "---")) continue;

    if (indent == 0) {
      if (body.back() != ':') return fail("expected a language name");
      Result<std::string> name = scalar(body.substr(0, body.size() - 1));
      if (!name || name->empty()) return fail("invalid language name");
      data.languages_.push_back(Language{.name = std::move(*name)});
      current = &data.languages_.back();
      listKey.clear();
      continue;
    }
    if (current == nullptr) return fail("entry outside a language");
    if (body.starts_with("- ") || body == "-") {
      if (listKey.empty()) return fail("list item without a list");
      Result<std::string> item = scalar(body.substr(1));
      if (!item) return fail(item.error().Message());
      if (std::vector<std::string>* list = listOf(*current, listKey)) list->push_back(std::move(*item));
      continue;
    }
    const size_t colon = body.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("expected a key");
    const std::string_view key = body.substr(0, colon);
    const std::string_view rest = body.substr(colon + 1);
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

void LanguageData::index() {
  for (size_t i = 0; i < languages_.size(); ++i) {
    const Language& lang = languages_[i];
    byName_.emplace(lang.name, i);
    for (const std::string& alias : lang.aliases) byAlias_.emplace(lower(alias), i);
    if (lang.type != "programming" && lang.type != "markup") continue;
    for (const std::string& name : lang.filenames) byFilename_.emplace(name, i);
  }
  // An extension goes to the language that lists it first, else to the
  // first language in the data that lists it.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < languages_.size(); ++i) {
      const Language& lang = languages_[i];
      if (lang.type != "programming" && lang.type != "markup") continue;
      for (size_t e = 0; e < lang.extensions.size(); ++e) {
        if (pass == 0 && e > 0) break;
        byExtension_.emplace(lower(lang.extensions[e]), i);
      }
    }
  }
}

const Language* LanguageData::byName(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &languages_[it->second];
}

const Language* LanguageData::byAlias(std::string_view alias) const {
  auto it = byAlias_.find(lower(alias));
  return it == byAlias_.end() ? nullptr : &languages_[it->second];
}

const Language* LanguageData::forFile(std::string_view baseName) const {
  if (auto it = byFilename_.find(std::string(baseName)); it != byFilename_.end()) return &languages_[it->second];
  // The longest extension first: ".d.ts" before ".ts".
  const std::string name = lower(baseName);
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (auto it = byExtension_.find(name.substr(dot)); it != byExtension_.end()) return &languages_[it->second];
  }
  return nullptr;
}

const LanguageData& Data() {
  static const LanguageData data = [] {
    Result<LanguageData> parsed = ParseLanguageData(EmbeddedLanguageData());
    // The data comes from the build machine's package and is parsed by the
    // tests; a failure here is a broken build, not a request's fault.
    if (!parsed) throw std::logic_error("built-in language data: " + parsed.error().Message());
    return std::move(*parsed);
  }();
  return data;
}

Result<std::pair<std::string, int64_t>> ResolveLanguage(std::string_view name) {
  const Language* lang = Data().byName(name);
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
  if (color != "#cccccc") return color;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  return Sprintf("#%02x%02x%02x", int64_t{digest[0]}, int64_t{digest[1]}, int64_t{digest[2]});
}

namespace {
SplitResult scanNUL(std::string_view data, bool atEOF) {
  if (const size_t nul = data.find('\0'); nul != std::string_view::npos) {
    return SplitResult{.advance = nul + 1, .token = data.substr(0, nul)};
  }
  if (atEOF && !data.empty()) return SplitResult{.advance = data.size(), .token = data};
  return SplitResult{};
}
}  // namespace

Result<ByteCountPerLanguage> Instance::Stats(const Context& ctx, const std::string& commitID) {
  auto cmd = repo_->Exec(ctx,
                         gitcmd::Command{.Name = "ls-tree",
                                         .Flags = {gitcmd::Flag{"-r"}, gitcmd::Flag{"-l"}, gitcmd::Flag{"-z"},
                                                   gitcmd::Flag{"--full-tree"}},
                                         .Args = {commitID}},
                         {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(Errorf("spawning ls-tree: %w", cmd.error()));
  ByteCountPerLanguage counts;
  Scanner records(**cmd, scanNUL, 4096, 64 * 1024);
  Error parseErr;
  while (records.Scan()) {
    // "<mode> <type> <object> <size>\t<path>"
    const std::string_view record = records.Bytes();
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) {
      parseErr = Errorf("invalid tree entry %q", std::string(record));
      break;
    }
    const std::string_view meta = record.substr(0, tab);
    const std::string_view path = record.substr(tab + 1);
    if (!meta.starts_with("100644 blob ") && !meta.starts_with("100755 blob ")) continue;
    const size_t lastSpace = meta.find_last_of(' ');
    uint64_t size = 0;
    for (char c : meta.substr(lastSpace + 1)) {
      if (c < '0' || c > '9') {
        parseErr = Errorf("invalid tree entry %q", std::string(record));
        break;
      }
      size = size * 10 + static_cast<uint64_t>(c - '0');
    }
    if (parseErr) break;
    const size_t slash = path.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (const Language* lang = Data().forFile(base)) {
      const Language* counted = lang;
      if (!lang->group.empty()) {
        if (const Language* group = Data().byName(lang->group)) counted = group;
      }
      counts[counted->name] += size;
    }
  }
  if (!parseErr) parseErr = records.Err();
  const Error waitErr = (*cmd)->Wait();
  if (parseErr) return std::unexpected(parseErr);
  if (waitErr) return std::unexpected(Errorf("ls-tree: %w", waitErr));
  return counts;
}

}  // namespace ostrel::linguist
