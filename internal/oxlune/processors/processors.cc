/*
 * Turns HTML, Markdown and reStructuredText into plain text. HTML parses its input with Gumbo and
 * walks the tree, feeding a textWalker that gathers the output; Markdown and RestructuredText
 * first render to HTML, with cmark-gfm and the rst2html command, and then take the same path. When
 * the rendering fails, these two return the source text unchanged.
 */
#include "internal/oxlune/processors/processors.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/log/logger.h"

namespace ostrel::processors {
namespace {

// Covers decimal and named references; a hexadecimal one such as &#x41; does not match and stays
// as it is.
const RE2& htmlEntityRe() {
  static const RE2* re = new RE2("&(#[0-9]+|[a-zA-Z]+);");
  return *re;
}

const RE2& skipHTMLRe() {
  static const RE2* re = new RE2("^(head|script|style|object)$");
  return *re;
}

// Level 1 is outside the range, so End adds no full stop after such a heading.
const RE2& htmlHeaderRe() {
  static const RE2* re = new RE2("^h[2-6]$");
  return *re;
}

// Keys are in lower case because parseHTMLEntity folds the name before the lookup; a new key has
// to be as well.
const std::map<std::string, std::string>& entities() {
  static const auto* table = new std::map<std::string, std::string>{
      {"gt", ">"},          {"lt", "<"},          {"amp", "&"},         {"deg", "\u00B0"},    {"reg", "\u00AE"},
      {"yen", "\u00A5"},    {"apos", "'"},        {"bdquo", "\u201E"},  {"laquo", "\u00AB"},  {"lsquo", "\u2018"},
      {"hellip", "\u2026"}, {"bull", "\u2022"},   {"cent", "\u00A2"},   {"copy", "\u00A9"},   {"euro", "\u20AC"},
      {"nbsp", " "},        {"quot", "\""},       {"sect", "\u00A7"},   {"iexcl", "\u00A1"},  {"ldquo", "\u201C"},
      {"sbquo", "\u201A"},  {"lsaquo", "\u2039"}, {"mdash", "\u2014"},  {"minus", "\u2212"},  {"ndash", "\u2013"},
      {"pound", "\u00A3"},  {"prime", "\u2032"},  {"raquo", "\u00BB"},  {"rbquo", "\""},      {"rdquo", "\u201D"},
      {"rsquo", "\u2019"},  {"trade", "\u2122"},  {"rsaquo", "\u203A"},
  };
  return *table;
}

void appendUTF8(std::string& out, uint32_t c) {
  // Surrogates and values past the last code point have no UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and becomes the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isMark(char c) {
  // Closing brackets are in the set, opening ones are not.
  static constexpr std::string_view kMarks = "#$%*/\\|><~`=!?.,:;\"']})-";
  return kMarks.find(c) != std::string_view::npos;
}

// Gumbo has already decoded the references in ordinary text once, so this finds those that were
// escaped twice, such as &amp;copy;, and those inside comments. What a reference decodes to is not
// scanned for further references.
std::string decodeText(std::string_view text) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && htmlEntityRe().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = match.data() - text.data();
    out.append(text.substr(pos, start - pos));
    out += parseHTMLEntity(std::string_view(match.data(), match.size()));
    pos = start + match.size();
  }
  out.append(text.substr(pos));
  // No-break spaces read as spaces.
  std::string result;
  result.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // C2 A0 is U+00A0 in UTF-8. The check runs after decoding, so that &#160; is covered along
    // with the literal character.
    if (out[i] == '\xC2' && i + 1 < out.size() && out[i + 1] == '\xA0') {
      result += ' ';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

std::string tagName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // For a tag Gumbo does not know, the name is cut out of the source text, which therefore has to
  // live as long as the tree.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// The tree must be freed with the allocator it was built with. HTML starts from the default
// options and leaves their allocator alone, so the defaults fit here.
struct gumboOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The walk's state across the tokens of the document.
class textWalker {
 public:
  // An address written by Start waits in pendingLink_ for the next text token: equal text is
  // dropped, other text is set off by a space. A link to x.html that reads "here" gives "x.html
  // here", and one that reads "x.html" gives the address once. Comments do not use up the pending
  // address.
  void Text(std::string_view text, bool isTextToken) {
    if (skip_) return;
    if (pendingLink_ && isTextToken) {
      const bool same = text == *pendingLink_;
      pendingLink_.reset();
      if (same) return;
      out_ += ' ';
    }
    out_ += decodeText(text);
  }

  void Start(const GumboElement& element) {
    const std::string name = tagName(element);
    if (RE2::FullMatch(name, skipHTMLRe())) {
      // An opening tag hides what follows until a closing one: toggling
      // would let a stray closing tag hide the rest of the document.
      skip_ = true;
      return;
    }
    if (skip_) return;
    if (name == "br") {
      out_ += '\n';
    } else if (name == "hr") {
      out_ += "---";
    } else if (name == "a") {
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (std::string_view(attr->name) == "href") {
          out_ += attr->value;
          pendingLink_ = attr->value;
          break;
        }
      }
    }
  }

  void End(const GumboElement& element) {
    const std::string name = tagName(element);
    if (RE2::FullMatch(name, skipHTMLRe())) {
      skip_ = false;
      return;
    }
    if (skip_) return;
    // The heading "Terms" becomes "Terms." while "Terms:" stays as it is. The check for empty
    // output also protects the call of back().
    if (RE2::FullMatch(name, htmlHeaderRe()) && !out_.empty() && !isMark(out_.back())) out_ += '.';
  }

  // Moves the text out, so it can be called only on a walker that is given up.
  std::string Result() && { return std::move(out_); }

 private:
  std::string out_;
  bool skip_ = false;
  // The href written last, held until the next text token, even if that comes after the end of the
  // link.
  std::optional<std::string> pendingLink_;
};

}  // namespace

// The argument includes the leading & and the closing semicolon. Whatever cannot be decoded is
// returned as it came, in its original case.
std::string parseHTMLEntity(std::string_view entity) {
  // Guards the unsigned subtraction in the next step, which would wrap around for a shorter
  // string.
  if (entity.size() < 2) return std::string(entity);
  std::string name(entity.substr(1, entity.size() - 2));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.starts_with('#')) {
    uint64_t code = 0;
    const char* begin = name.data() + 1;
    const char* end = name.data() + name.size();
    // On overflow from_chars still moves ptr past all the digits, so a huge number passes the
    // check for leftover characters and reaches the U+FFFD branch below.
    auto [ptr, ec] = std::from_chars(begin, end, code);
    if (begin == end || ec == std::errc::invalid_argument || ptr != end) return std::string(entity);
    if (ec == std::errc::result_out_of_range || code > 0x7FFFFFFF) {
      // Too large for a code point.
      return "\uFFFD";
    }
    std::string out;
    appendUTF8(out, static_cast<uint32_t>(code));
    return out;
  }
  auto it = entities().find(name);
  return it == entities().end() ? std::string(entity) : it->second;
}

std::string HTML(std::string_view source) {
  GumboOptions options = kGumboDefaultOptions;
  // A fragment: no document, head or body is made up around it.
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, gumboOutputDeleter> output(
      gumbo_parse_with_options(&options, source.data(), source.size()));
  textWalker walker;
  // Without a tree the result is the empty string, not the source.
  if (!output) return std::move(walker).Result();
  // Depth first with an explicit stack: a deeply nested input must not
  // exhaust the thread's stack.
  struct frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<frame> stack{{output->root, 0}};
  bool rootEntered = false;
  while (!stack.empty()) {
    // The reference is good only until push_back below, which may move the frames; the loop starts
    // over right after it.
    frame& top = stack.back();
    const GumboNode* node = top.node;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          walker.Text(node->v.text.text, true);
          break;
        case GUMBO_NODE_COMMENT:
          // The text of comments is part of the output too.
          walker.Text(node->v.text.text, false);
          break;
        default:
          break;
      }
      stack.pop_back();
      continue;
    }
    const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    // The fragment's context element (the root) is not part of the text.
    const bool isContext = node == output->root;
    // An element comes to the top once for each child and once more when none is left. Start runs
    // the first time and End the last; for an element without children both happen in the same
    // round.
    if (top.next == 0 && !isContext && node->type != GUMBO_NODE_DOCUMENT) walker.Start(node->v.element);
    if (isContext) rootEntered = true;
    if (top.next < children.length) {
      const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
      stack.push_back({child, 0});
      continue;
    }
    if (!isContext && node->type != GUMBO_NODE_DOCUMENT) walker.End(node->v.element);
    stack.pop_back();
  }
  (void)rootEntered;
  return std::move(walker).Result();
}

std::string Markdown(std::string_view text) {
  static std::once_flag registered;
  // Registration changes state shared by the whole process, so it has to happen once however many
  // threads call.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Raw HTML is kept: the result is only read back as text.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_UNSAFE;
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), &cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "autolink"}) {
    // An extension that is not found is left out, and the text is rendered without it.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  // Declared after the parser and so freed before it. The parser has to stay until the rendering
  // is done, because its extension list is used there.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), &cmark_node_free);
  if (!doc) return std::string(text);
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (html == nullptr) return std::string(text);
  std::string rendered(html);
  // The string came from the default allocator, which cmark_parser_new uses, and goes back to it
  // once it has been copied.
  cmark_get_default_mem_allocator()->free(html);
  return HTML(rendered);
}

namespace {

constexpr Duration kRSTTimeout = std::chrono::seconds(10);
// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr size_t kRSTMaxOutput = 8 << 20;

// RestructuredText holds this lock for its whole run, so it has at most one rst2html running at a
// time in this process.
std::mutex& parserLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The rendering of rst2html, or nothing when it failed, ran too long or
// wrote too much. It reads no file and no configuration: file insertion
// (include, the file and url options of raw and csv-table) and raw
// directives are off, and the text comes on standard input.
std::optional<std::string> renderRST(std::string_view text) {
  // One time limit spans starting the command, reading its output and waiting for it. Each way out
  // of the function calls cancel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRSTTimeout);
  StringReader input{std::string(text)};
  auto cmd = command::New(ctx, log::Global(),
                          {"rst2html", "--no-file-insertion", "--no-raw", "--quiet", "--report=5", "--halt=5",
                           "--no-generator", "--no-datestamp", "--no-source-link", "--input-encoding=utf-8:replace",
                           "--output-encoding=utf-8"},
                          {command::WithStdin(input), command::WithSetupStdout(), command::WithDir("/"),
                           command::WithEnvironment({"DOCUTILSCONFIG="})});
  if (!cmd) {
    cancel();
    return std::nullopt;
  }
  std::string out;
  std::vector<char> buf(1 << 16);
  bool tooLong = false;
  for (;;) {
    auto n = (*cmd)->Read(buf);
    // A read without a value ends the loop whatever the reason; the error from Wait then decides
    // whether the output counts.
    if (!n) break;
    out.append(buf.data(), *n);
    // Checked after appending, so out can pass the limit by up to one buffer of 65536 bytes.
    if (out.size() > kRSTMaxOutput) {
      tooLong = true;
      // The command may still have output to write that nobody will read, so the context is
      // cancelled before Wait is called.
      cancel();
      break;
    }
  }
  Error err = (*cmd)->Wait();
  cancel();
  // What was read so far is thrown away on failure, since a cut-off rendering would look like a
  // complete text to the caller.
  if (err || tooLong) return std::nullopt;
  return out;
}

}  // namespace

// Concurrent callers queue up here, and the lock also covers the parsing of the rendered HTML. A
// caller may thus wait for the time limits of those ahead of it.
std::string RestructuredText(std::string_view text) {
  std::lock_guard lock(parserLock());
  std::optional<std::string> html = renderRST(text);
  if (!html) return std::string(text);
  return HTML(*html);
}

}  // namespace ostrel::processors
