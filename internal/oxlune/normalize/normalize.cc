/*
 * Reduces licence texts to forms that can be compared. LicenseText sends the text through a fixed
 * series of replacements in which many steps build on earlier ones, so their order is part of the
 * result; at strictness 2 and above it ends in Relax, which strips the text down to bare words.
 * Split works on the text as given and normalises nothing. All three share one set of compiled
 * patterns, reached through re().
 */
#include "internal/oxlune/normalize/normalize.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace ostrel::normalize {
namespace {

// Holds the place of the blank line after a licence heading, so that the steps that remove blank
// lines leave it alone. LicenseText spells the same word out in its replacement text, and the two
// must agree. It is made of lower-case letters only, so no step in between alters it.
constexpr std::string_view kPlaceholder = "thisislikelyalicenseheaderplaceholder";

// White space that is not a line feed: the ASCII kinds and Unicode's
// spaces of other widths (U+2000..U+200A, U+202F, U+205F, U+3000, U+200B).
#define OXLUNE_SPACE "[ \\t\\f\\r\\x{2000}-\\x{200A}\\x{202F}\\x{205F}\\x{3000}\\x{200B}]"

struct patterns {
  RE2 lineEndings{"\\r\\n?"};
  RE2 whitespace{OXLUNE_SPACE "+"};
  // Matching one character is enough, since runs have been shrunk to a single space by then.
  RE2 trailingWhitespace{"(?m)" OXLUNE_SPACE "$"};
  RE2 licenseHeader{"(licen[cs]e)\\.?\\n\\n"};
  RE2 leadingWhitespace{"(?m)^(( \\n?)|\\n)"};
  RE2 punctuation{
      "[-\\x{2012}\\x{2013}\\x{2014}\\x{2015}\\x{2053}\\x{2E3A}\\x{2E3B}~\\x{02D7}\\x{2010}\\x{2011}\\x{2043}"
      "\\x{207B}\\x{208B}\\x{2212}\\x{223C}\\x{23AF}\\x{23E4}\\x{2500}\\x{2796}\\x{10191}\\x{058A}\\x{FE58}"
      "\\x{FE63}\\x{FF0D}]+"};
  RE2 quotes{
      "[\"'\\x{201C}\\x{201D}\\x{2018}\\x{2019}\\x{201E}\\x{201A}\\x{00AB}\\x{00BB}\\x{2039}\\x{203A}\\x{275B}"
      "\\x{275C}\\x{275D}\\x{275E}`]+"};
  // Four kinds of mark: a bullet sign, a number such as 1), a letter such as (b), and a run of i
  // such as (ii), which a plain space may close as well.
  RE2 bullet{
      "(?m)^(([-*\\x{2731}\\x{FE61}\\x{2022}\\x{25CF}\\x{26AB}\\x{23FA}\\x{1F784}\\x{2219}\\x{22C5}])|"
      "([({\\[]?\\d+[.)\\]}] ?)|([({\\[]?[a-z][.)\\]}] ?)|([({\\[]?i+[.)\\]} ] ?))"};
  RE2 copyright{"copyright|\\(c\\)"};
  RE2 trademark{"trademark(s?)|\\(tm\\)"};
  RE2 brokenLink{"http s ://"};
  RE2 urlCleanup{"[<(](http(s?)://[^\\s]+)[)>]"};
  // The line feed is required, so a matching last line without one stays.
  RE2 copyrightLine{"(?m)^((©.*)|(all rights reserved(\\.)?)|(li[cs]en[cs]e))\\n"};
  RE2 nonAlphaNum{"[^- \\na-z0-9]"};
  // The negated class lets line feeds through, so blank lines can form a separator by themselves:
  // five line feeds in a row match.
  RE2 split{"\\n\\s*[^a-zA-Z0-9_,()]{3,}\\s*\\n"};

  // RE2 does not throw on a bad pattern but reports it through ok(), so a pattern added above has
  // to be listed here as well to be checked.
  patterns() {
    for (const RE2* re : {&lineEndings, &whitespace, &trailingWhitespace, &licenseHeader, &leadingWhitespace,
                          &punctuation, &quotes, &bullet, &copyright, &trademark, &brokenLink, &urlCleanup,
                          &copyrightLine, &nonAlphaNum, &split}) {
      if (!re->ok()) throw std::logic_error("normalize: bad pattern " + re->pattern() + ": " + re->error());
    }
  }
};

// The object is never deleted, so the patterns stay usable while static objects are destroyed at
// exit.
const patterns& re() {
  static const patterns* p = new patterns();
  return *p;
}

// Old and new texts, tried in this order at each position.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kWordReplacements{{
    {"acknowledgment", "acknowledgement"},
    {"analogue", "analog"},
    {"analyse", "analyze"},
    {"artefact", "artifact"},
    {"authorisation", "authorization"},
    {"authorised", "authorized"},
    {"calibre", "caliber"},
    {"cancelled", "canceled"},
    {"capitalisations", "capitalizations"},
    {"catalogue", "catalog"},
    {"categorise", "categorize"},
    {"centre", "center"},
    {"emphasised", "emphasized"},
    {"favour", "favor"},
    {"favourite", "favorite"},
    {"fulfil", "fulfill"},
    {"fulfilment", "fulfillment"},
    {"initialise", "initialize"},
    {"judgment", "judgement"},
    {"labelling", "labeling"},
    {"labour", "labor"},
    {"licence", "license"},
    {"maximise", "maximize"},
    {"modelled", "modeled"},
    {"modelling", "modeling"},
    {"offence", "offense"},
    {"optimise", "optimize"},
    {"organisation", "organization"},
    {"organise", "organize"},
    {"practise", "practice"},
    {"programme", "program"},
    {"realise", "realize"},
    {"recognise", "recognize"},
    {"signalling", "signaling"},
    {"sub-license", "sublicense"},
    {"sub license", "sub-license"},
    {"utilisation", "utilization"},
    {"whilst", "while"},
    {"wilful", "wilfull"},
    {"non-commercial", "noncommercial"},
    {"per cent", "percent"},
    {"copyright owner", "copyright"},
}};

// Goes once from left to right and does not look at replaced text again, so "sub license" becomes
// "sub-license" and not "sublicense". No word boundary is needed: "licences" becomes "licenses".
// Where one entry is the start of another, the one listed first wins: "favourite" turns into
// "favor" plus the untouched "ite".
std::string replaceWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kWordReplacements) {
      if (text[i] == from[0] && text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

void appendUTF8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  // A value without a UTF-8 form, such as a surrogate, is written as U+FFFD from the start of the
  // buffer.
  if (error) {
    n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, 0xFFFD);
  }
  out.append(buf, n);
}

// Lower case, code point by code point; bytes that are not UTF-8 become
// U+FFFD.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past what it read and gives a negative value for ill-formed bytes.
    U8_NEXT(s, i, n, c);
    appendUTF8(out, c < 0 ? 0xFFFD : u_tolower(c));
  }
  return out;
}

// A mark (neither letter nor digit) equal to the character before it in
// the input is dropped.
std::string dropRepeats(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // No code point is negative, so the first character is always kept.
  UChar32 prev = -1;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    const bool keep = u_isalpha(c) || u_isdigit(c) || c != prev;
    if (keep) out.append(text.substr(start, i - start));
    // Set for dropped characters too, so "!!!" shrinks to one mark. Spaces and line feeds count as
    // marks here as well.
    prev = c;
  }
  return out;
}

// The text from must not be empty, or pos would stop advancing. Inserted text is not searched
// again: with pairs of spaces turned into one, three spaces leave two.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t found = s.find(from, pos);
    if (found == std::string::npos) break;
    out.append(s, pos, found - pos);
    out += to;
    pos = found + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string LicenseText(std::string_view input, int strictness) {
  const patterns& p = re();
  std::string text(input);
  // Comes first because the later steps know only the line feed as the end of a line.
  RE2::GlobalReplace(&text, p.lineEndings, "\n");
  // The steps below name letters in lower case only. From here on the text is also valid UTF-8.
  text = lower(text);
  RE2::GlobalReplace(&text, p.whitespace, " ");
  RE2::GlobalReplace(&text, p.trailingWhitespace, "");
  // Has to run before leadingWhitespace, which would otherwise take the blank line away.
  RE2::GlobalReplace(&text, p.licenseHeader, "\\1\nthisislikelyalicenseheaderplaceholder\n");
  RE2::GlobalReplace(&text, p.leadingWhitespace, "");
  RE2::GlobalReplace(&text, p.punctuation, "-");
  RE2::GlobalReplace(&text, p.quotes, "\"");
  RE2::GlobalReplace(&text, p.bullet, "");
  text = replaceWords(text);
  RE2::GlobalReplace(&text, p.copyright, "©");
  RE2::GlobalReplace(&text, p.trademark, "™");
  // Both link steps need the double slash, which dropRepeats afterwards shrinks to one.
  RE2::GlobalReplace(&text, p.brokenLink, "https://");
  RE2::GlobalReplace(&text, p.urlCleanup, "\\1");
  text = dropRepeats(text);
  if (strictness >= 1) {
    replaceAll(text, ".", "");
    // A line holding only the word "license" goes too; of such a heading just the placeholder line
    // is left.
    RE2::GlobalReplace(&text, p.copyrightLine, "");
  }
  if (strictness <= 1) {
    // Removing bullets leaves a space behind: "- four" is " four" by now. The placeholder is taken
    // out after this step, because the empty line it leaves would be removed here.
    RE2::GlobalReplace(&text, p.leadingWhitespace, "");
    replaceAll(text, kPlaceholder, "");
    return text;
  }
  return Relax(text);
}

// Expects lower-case input, since nonAlphaNum drops capitals instead of folding them.
// Decomposition turns é into e and a combining accent; the accent is a non-spacing mark and is
// left out, so the e stays.
std::string Relax(std::string_view input) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::string text;
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed =
        nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), input.size())), status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
      i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    composed.toUTF8String(text);
  }
  // When ICU fails, the input goes on undecomposed, and accented letters then vanish whole in the
  // next step.
  if (U_FAILURE(status)) text = std::string(input);
  const patterns& p = re();
  RE2::GlobalReplace(&text, p.nonAlphaNum, "");
  RE2::GlobalReplace(&text, p.leadingWhitespace, "");
  replaceAll(text, "  ", " ");
  return text;
}

// A separator is matched together with the line feeds around it, and these belong to neither
// piece: the lines a, ---, b give the whole text, then "a" and "b". A separator line at the very
// start of the text has no line feed before it and does not cut.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> result{std::string(text)};
  std::vector<std::string> pieces;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t prev = 0;
  size_t pos = 0;
  while (pos <= text.size() && re().split.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    const size_t end = start + match.size();
    pieces.emplace_back(text.substr(prev, start - prev));
    prev = end;
    pos = end > start ? end : end + 1;
  }
  // Without a separator the whole text is the only entry and is not repeated as a piece.
  if (pieces.empty()) return result;
  pieces.emplace_back(text.substr(prev));
  for (auto& piece : pieces) result.push_back(std::move(piece));
  return result;
}

}  // namespace ostrel::normalize
