/*
 * Pins down the plain text the markup converters give for small inputs. The HTML, entity and
 * Markdown cases compare whole results, so a changed space or line break fails them. The
 * reStructuredText cases only search the result, leaving the rest of the rendering open.
 */
#include "internal/oxlune/processors/processors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testhelper/fs.h"

namespace ostrel::processors {
namespace {

TEST(ProcessorsTest, HTML) {
  struct testCase {
    std::string name, in, want;
  };
  // The double-escaped case needs two decodings: parsing turns "&amp;copy;" into "&copy;", and
  // decoding that text as an entity gives the sign.
  const testCase cases[] = {
      {"a link whose text is its target", "<a href=\"https://x.org\">https://x.org</a>", "https://x.org"},
      {"a link with other text", "<a href=\"https://x.org\">the site</a>", "https://x.org the site"},
      {"dropped elements", "a<script>var x;</script>b<style>p{}</style>c<object>o</object>d", "abcd"},
      {"a stray closing tag hides nothing", "a</style>b", "ab"},
      {"double-escaped entities", "&amp;copy; 2020 &amp;#169;", "© 2020 ©"},
      {"unknown entities stay", "&amp;nosuch;", "&nosuch;"},
      {"no-break spaces", "a&nbsp;b", "a b"},
      {"comments are text", "a<!-- note -->b", "a note b"},
      {"line breaks and rules", "a<br>b<hr>c", "a\nb---c"},
      {"a heading ends a sentence", "<h2>Terms</h2>x", "Terms.x"},
      {"unless it ends in a mark", "<h3>Why?</h3><h4>So:</h4>", "Why?So:"},
      {"h1 never", "<h1>Title</h1>", "Title"},
  };
  for (const testCase& c : cases) EXPECT_EQ(HTML(c.in), c.want) << c.name;
}

TEST(ProcessorsTest, ParseHTMLEntity) {
  EXPECT_EQ(parseHTMLEntity("&copy;"), "\u00A9");
  EXPECT_EQ(parseHTMLEntity("&COPY;"), "\u00A9");
  EXPECT_EQ(parseHTMLEntity("&#65;"), "A");
  // 1114112 is 0x110000, one past the last code point U+10FFFF, so the replacement character
  // stands in.
  EXPECT_EQ(parseHTMLEntity("&#1114112;"), "\uFFFD") << "not a code point";
  EXPECT_EQ(parseHTMLEntity("&#xyz;"), "&#xyz;");
  EXPECT_EQ(parseHTMLEntity("&unknown;"), "&unknown;");
}

TEST(ProcessorsTest, Markdown) {
  EXPECT_EQ(Markdown("## Terms\n\nSee [the site](https://x.org).\n"), "Terms.\nSee https://x.org the site.\n");
  EXPECT_EQ(Markdown("Raw <b>html</b> kept\n"), "Raw html kept\n");
  // The bare address gains a scheme in its target, so target and text differ and both are printed.
  EXPECT_EQ(Markdown("~~gone~~ www.example.org\n"), "gone http://www.example.org www.example.org\n")
      << "the common extensions: strikethrough, autolinks";
}

TEST(ProcessorsTest, RestructuredText) {
  // Source handed back unconverted still holds "*text*" with its asterisks and fails here, so the
  // test needs a working rst2html.
  EXPECT_NE(RestructuredText("Title\n=====\n\nSome *text*.\n").find("Some text."), std::string::npos);
  // Neither included files nor raw directives reach the text.
  testhelper::TempDir dir;
  const std::string secret = dir.path() + "/secret.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // rendering starts.
  std::ofstream(secret) << "top secret\n";
  const std::string out = RestructuredText(".. include:: " + secret + "\n\n.. raw:: html\n\n   <b>raw</b>\n\nafter\n");
  EXPECT_EQ(out.find("top secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("raw"), std::string::npos) << out;
  // Without this check an empty result would pass the two above.
  EXPECT_NE(out.find("after"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::processors
