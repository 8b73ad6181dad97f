/*
 * Compiles a pattern with one of two engines and hides from callers which one it was. Compile
 * first rewrites the text with TranslatePattern, tries RE2, and turns to PCRE2 when RE2 refuses or
 * the extended syntax is asked for. Match and FirstGroup then branch on which engine is present.
 * PCRE2's match data is allocated for each call, so concurrent calls share only read-only state.
 */
#include "internal/ostrel/linguist/pattern.h"

// Must precede the include: it makes the unsuffixed pcre2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <cstdint>

namespace ostrel::linguist {

namespace {

struct codeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct matchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct matchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

// Either re2 is set, or both pcre and context are; the matching code relies on this and tests only
// re2.
struct Pattern::impl {
  std::unique_ptr<re2::RE2> re2;
  std::unique_ptr<pcre2_code, codeDeleter> pcre;
  std::unique_ptr<pcre2_match_context, matchContextDeleter> context;
};

// A single pass that tracks whether it is inside a bracket class. For example, "(?m:[\h.]+)"
// becomes "(?s:[0-9A-Fa-f.]+)".
std::string TranslatePattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool inClass = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Escapes come first and consume both characters, so "\[" opens no class and "\(" starts no
    // flag group.
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'h') {
        // Inside a class only the ranges are added, as the brackets are already there.
        out += inClass ? "0-9A-Fa-f" : "[0-9A-Fa-f]";
      } else if (next == 'H' && !inClass) {
        out += "[^0-9A-Fa-f]";
      } else {
        out += c;
        out += next;
      }
      ++i;
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < text.size() && text[i + 1] == '^') out += text[++i];
      if (i + 1 < text.size() && text[i + 1] == ']') out += text[++i];
      continue;
    }
    if (c == '(' && i + 1 < text.size() && text[i + 1] == '?') {
      // Flag groups: "(?m)", "(?im:", "(?-m)". In the data's dialect "m"
      // is what the engines here call "s".
      size_t j = i + 2;
      while (j < text.size() && (text[j] == 'i' || text[j] == 'm' || text[j] == 'x' || text[j] == '-')) ++j;
      // At least one flag letter and a closing ")" or ":" are required, so "(?:" and "(?=" fall
      // through and are copied unchanged.
      if (j > i + 2 && j < text.size() && (text[j] == ')' || text[j] == ':')) {
        out += "(?";
        for (size_t k = i + 2; k < j; ++k) out += text[k] == 'm' ? 's' : text[k];
        // Stops on the last flag; the loop's increment then reaches the ")" or ":", which is
        // copied like other text.
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Result<Pattern> Pattern::Compile(std::string_view text, Options opts) {
  auto p = std::make_shared<impl>();
  const std::string translated = TranslatePattern(text);
  // RE2 has no extended mode, so these patterns go straight to PCRE2.
  if (!opts.extended) {
    re2::RE2::Options o;
    // Each byte is one character, so content that is not valid UTF-8 can still be matched.
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_case_sensitive(!opts.caseInsensitive);
    // A refusal by RE2 is an expected outcome that leads to the fallback, not something to log.
    o.set_log_errors(false);
    o.set_max_mem(8 << 20);
    // Lines anchor "^" and "$" in the data's dialect.
    auto re = std::make_unique<re2::RE2>("(?m)" + translated, o);
    if (re->ok()) {
      p->re2 = std::move(re);
      return Pattern(std::move(p));
    }
  }
  // The counterpart of the "(?m)" prefix given to RE2, so both engines anchor at lines.
  uint32_t flags = PCRE2_MULTILINE;
  if (opts.caseInsensitive) flags |= PCRE2_CASELESS;
  if (opts.extended) flags |= PCRE2_EXTENDED;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                                       &code, &offset, nullptr);
  if (compiled == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof(message));
    return std::unexpected(Errorf("pattern %q at offset %d: %s", std::string(text), int64_t(offset),
                                  std::string(reinterpret_cast<const char*>(message))));
  }
  p->pcre.reset(compiled);
  p->context.reset(pcre2_match_context_create(nullptr));
  // The context carries the limits, so a pattern without one is not handed out.
  if (!p->context) return std::unexpected(NewError("pattern: out of memory"));
  pcre2_set_match_limit(p->context.get(), kPatternMatchLimit);
  pcre2_set_depth_limit(p->context.get(), kPatternDepthLimit);
  return Pattern(std::move(p));
}

bool Pattern::linear() const { return impl_->re2 != nullptr; }

std::string Pattern::FirstGroup(std::string_view text) const {
  if (impl_->re2) {
    if (impl_->re2->NumberOfCapturingGroups() < 1) return "";
    re2::StringPiece groups[2];
    if (!impl_->re2->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups,
                           2)) {
      return "";
    }
    // Null data marks a group that took no part.
    return groups[1].data() == nullptr ? "" : std::string(groups[1].data(), groups[1].size());
  }
  std::unique_ptr<pcre2_match_data, matchDataDeleter> data(
      pcre2_match_data_create_from_pattern(impl_->pcre.get(), nullptr));
  if (!data) return "";
  const int rc = pcre2_match(impl_->pcre.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             data.get(), impl_->context.get());
  // The result is one more than the highest group that was set, and negative for no match or an
  // error.
  if (rc < 2) return "";
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  // A later group can be set while the first is not: "(a)|(b)" on "b" returns 3 with group 1
  // unset.
  if (ov[2] == PCRE2_UNSET) return "";
  return std::string(text.substr(ov[2], ov[3] - ov[2]));
}

bool Pattern::Match(std::string_view text) const {
  if (impl_->re2) return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->re2);
  // One pair is enough for a yes or no; a pattern with groups then returns 0 on a match, hence the
  // test for >= 0 below.
  std::unique_ptr<pcre2_match_data, matchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) return false;
  // Negative results are no match, the limits' errors among them.
  return pcre2_match(impl_->pcre.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     impl_->context.get()) >= 0;
}

}  // namespace ostrel::linguist
