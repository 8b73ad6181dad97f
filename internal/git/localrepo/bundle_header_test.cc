#include "internal/git/localrepo/bundle_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/testhelper/broken_reader.h"

namespace ostrel::localrepo {
namespace {

using testhelper::BrokenReader;

// Runs of one lower-case hex digit pass as object IDs by length alone: 40 digits for SHA-1, 64 for
// SHA-256.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(64, 'c');

TEST(ReadBundleHeaderTest, TakesPlainHeadersAndLeavesTheRestToGit) {
  struct Case {
    std::string name;
    std::string header;
    bool taken;
    // The defaults describe a header that names no format, which is read as SHA-1. Declined cases
    // stop at taken, since nothing after it is compared for them.
    std::string format = "sha1";
    size_t prerequisites = 0;
    std::vector<std::string> references = {};
  };
  // Under version 2, a 64-digit ID passes the hex check on its first 40 digits and is declined
  // because a digit, not a space, follows them.
  const std::vector<Case> cases{
      {"version 2", "# v2 git bundle\n" + kB + " refs/heads/main\n" + kB + " HEAD\n\n", true, "sha1", 0,
       {"refs/heads/main", "HEAD"}},
      {"prerequisites with and without comments",
       "# v2 git bundle\n-" + kA + " some subject\n-" + kB + "\n" + kB + " refs/tags/v1\n\n", true, "sha1", 2,
       {"refs/tags/v1"}},
      {"version 3 of SHA-256", "# v3 git bundle\n@object-format=sha256\n" + kC + " refs/heads/main\n\n", true,
       "sha256", 0, {"refs/heads/main"}},
      {"version 3 without capabilities", "# v3 git bundle\n" + kA + " refs/heads/main\n\n", true, "sha1", 0,
       {"refs/heads/main"}},
      {"no references", "# v2 git bundle\n\n", true},
      {"another signature", "# v4 git bundle\n" + kA + " refs/heads/main\n\n", false},
      {"a filter", "# v3 git bundle\n@filter=blob:none\n" + kA + " refs/heads/main\n\n", false},
      {"an unknown format", "# v3 git bundle\n@object-format=md5\n" + kA + " refs/heads/main\n\n", false},
      {"a capability after the references", "# v3 git bundle\n" + kA + " refs/heads/main\n@object-format=sha1\n\n",
       false},
      {"capabilities in version 2", "# v2 git bundle\n@object-format=sha1\n" + kA + " refs/heads/main\n\n", false},
      {"the other format's IDs", "# v2 git bundle\n" + kC + " refs/heads/main\n\n", false},
      {"upper-case digits", "# v2 git bundle\n" + std::string(40, 'A') + " refs/heads/main\n\n", false},
      {"trailing blank", "# v2 git bundle\n" + kA + " refs/heads/main \n\n", false},
      {"carriage return", "# v2 git bundle\r\n" + kA + " refs/heads/main\n\n", false},
      {"a NUL byte", "# v2 git bundle\n" + kA + std::string(" refs/heads/ma\0in\n\n", 17), false},
      {"a short name", "# v2 git bundle\n" + kA + " main\n\n", false},
      {"a name with a blank", "# v2 git bundle\n" + kA + " refs/heads/a b\n\n", false},
      {"a name with dots", "# v2 git bundle\n" + kA + " refs/heads/a..b\n\n", false},
      {"a locked component", "# v2 git bundle\n" + kA + " refs/heads/a.lock/b\n\n", false},
      {"a reference without a name", "# v2 git bundle\n" + kA + "\n\n", false},
      {"a prerequisite glued to its comment", "# v2 git bundle\n-" + kA + "x\n\n", false},
      {"cut before the empty line", "# v2 git bundle\n" + kA + " refs/heads/main\n", false},
      {"cut inside a line", "# v2 git bundle\n" + kA, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.header + "PACK";
    StringReader source(input);
    // The signature line fills these 16 bytes exactly; a reference line is longer, so it must be
    // pieced together from several reads.
    BufferedReader r(source, 16);
    std::string raw;
    Result<std::optional<BundleHeader>> header = ReadBundleHeader(r, raw, 1 << 20);
    ASSERT_TRUE(header.has_value()) << header.error().Message();
    EXPECT_TRUE(input.starts_with(raw));
    ASSERT_EQ(header->has_value(), c.taken);
    if (!c.taken) continue;
    // Equality shows that raw ends with the empty line, even if r has already buffered pack bytes.
    EXPECT_EQ(raw, c.header);
    EXPECT_EQ((*header)->Hash.Format, c.format);
    EXPECT_EQ((*header)->Prerequisites.size(), c.prerequisites);
    std::vector<std::string> names;
    for (const git::Reference& ref : (*header)->References) names.push_back(ref.Name.String());
    EXPECT_EQ(names, c.references);
    std::string rest(4, '\0');
    // Read from r, not source, whose next bytes may already sit in r's buffer.
    ASSERT_FALSE(ReadFull(r, rest));
    EXPECT_EQ(rest, "PACK");
  }
}

TEST(ReadBundleHeaderTest, LimitAndReadErrors) {
  const std::string header = "# v2 git bundle\n" + kA + " refs/heads/main\n\n";
  {
    StringReader source(header);
    BufferedReader r(source, 16);
    std::string raw;
    // The header has 74 bytes, so the limit is 73: the first two lines just fit, and the final
    // line feed exceeds it.
    Result<std::optional<BundleHeader>> got = ReadBundleHeader(r, raw, header.size() - 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(header.starts_with(raw));
  }
  {
    // Thirty bytes are the signature line and 14 digits of the object ID, so the failure comes
    // inside the second line.
    BrokenReader source(header.substr(0, 30));
    BufferedReader r(source, 16);
    std::string raw;
    Result<std::optional<BundleHeader>> got = ReadBundleHeader(r, raw, 1 << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "stream broken");
  }
}

}  // namespace
}  // namespace ostrel::localrepo
