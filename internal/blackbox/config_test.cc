/*
 * Checks ParseConfig on short TOML texts: the exact message of each refusal, the position and
 * discretion of syntax errors, the defaults, and a complete push probe. Most texts are built by
 * appending to kHead, a valid start without probes, so a case shows just the part it is about.
 * Nothing is opened or contacted; the tests see the returned value alone.
 */
#include "internal/blackbox/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::blackbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Ends inside the [logging] table: a key appended directly after it belongs to logging, and a
// top-level key has to be put in front.
const std::string kHead = R"(prometheus_listen_addr = "127.0.0.1:0"
[logging]
format = "json"
level = "info"
)";

TEST(ParseConfigTest, Refusals) {
  struct Case {
    std::string name, text, err;
  };
  // Each text reaches the check it names with the earlier ones satisfied. The order shows in
  // "negative sleep", which has no probe either but must report the sleep, and in "wrong type",
  // where decoding fails before anything else is checked.
  const std::vector<Case> cases = {
      {"no listen address", "sleep = 1\n[[probe]]\nname = \"a\"\nurl = \"http://h/r\"\n",
       "missing prometheus_listen_addr"},
      {"negative sleep", "prometheus_listen_addr = \"x\"\nsleep = -1\n", "sleep time is less than 0"},
      {"no probe", kHead, "must define at least one probe"},
      {"nameless probe", kHead + "[[probe]]\nurl = \"http://h/r\"\n", "all probes must have a 'name' attribute"},
      {"push without push table", kHead + "[[probe]]\nname = \"p\"\ntype = \"push\"\nurl = \"http://h/r\"\n",
       R"(push probe "p" must have push configuration)"},
      {"push without commands",
       kHead + "[[probe]]\nname = \"p\"\ntype = \"push\"\nurl = \"http://h/r\"\n[probe.push]\npackfile = \"x\"\n",
       R"(push probe "p" must have at least one command)"},
      {"fetch with push table",
       kHead + "[[probe]]\nname = \"f\"\nurl = \"http://h/r\"\n[probe.push]\npackfile = \"x\"\n",
       R"(fetch probe "f" cannot have push configuration)"},
      {"unknown type", kHead + "[[probe]]\nname = \"f\"\ntype = \"clone\"\nurl = \"http://h/r\"\n",
       R"(unsupported probe type: "clone")"},
      {"ssh URL", kHead + "[[probe]]\nname = \"f\"\nurl = \"ssh://git@h/r\"\n",
       "unsupported probe URL scheme: ssh://[FILTERED]@h/r"},
      {"URL that does not parse", kHead + "[[probe]]\nname = \"f\"\nurl = \"http://u:pw@h:port/r\"\n",
       R"(parse "http://[FILTERED]@h:port/r": invalid port ":port" after host)"},
      {"negative timeout", kHead + "[[probe]]\nname = \"f\"\nurl = \"http://h/r\"\ntimeout = -5\n",
       R"(timeout of probe "f" is less than 0)"},
      {"wrong type", "prometheus_listen_addr = 9236\n",
       R"(toml: incompatible types: TOML key "prometheus_listen_addr" has type integer; destination has type string)"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.text);
    // Stops the test at the first text that is accepted, because there is no error to read from a
    // successful result.
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Message(), c.err) << c.name;
  }
}

TEST(ParseConfigTest, SyntaxErrorsAreTheReadersAndHideNothingSecret) {
  auto cfg = ParseConfig(kHead + "[[probe]]\nname = \"f\"\npassword = \"s3cret\"\nurl = \n");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), HasSubstr("toml: line 8"));
  EXPECT_THAT(cfg.error().Message(), Not(HasSubstr("s3cret")));
}

TEST(ParseConfigTest, Defaults) {
  auto cfg = ParseConfig(kHead + "sleep = 0\n[[probe]]\nname = \"f\"\nurl = \"HTTPS://h/r\"\n");
  // A table closes only at the next one: sleep above belongs to logging.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Sleep, kDefaultSleep);

  // With sleep in front of kHead it is a top-level key, so this time an explicit 0 is what selects
  // the default.
  cfg = ParseConfig("sleep = 0\n" + kHead + "[[probe]]\nname = \"f\"\nurl = \"http://h/r\"\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Sleep, 900 * kSecond);
  ASSERT_EQ(cfg->Probes.size(), 1u);
  EXPECT_EQ(cfg->Probes[0].Type, "fetch");
  EXPECT_EQ(cfg->Probes[0].Timeout, 600 * kSecond);
  EXPECT_EQ(cfg->Logging.Format, "json");

  // Without a logging table the file is valid; the logger refuses it later.
  cfg = ParseConfig("prometheus_listen_addr = \"x\"\nsleep = 5\n[[probe]]\nname = \"f\"\nurl = \"http://h/r\"\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Sleep, 5 * kSecond);
  EXPECT_TRUE(cfg->Logging.Format.empty());
}

TEST(ParseConfigTest, PushProbe) {
  // The timeout has to stand above [probe.push], or it would be a key of that table. The commands
  // header then adds an element under the push table of the same probe.
  auto cfg = ParseConfig(kHead + R"([[probe]]
name = "p"
type = "push"
url = "http://h/r"
user = "u"
password = "pw"
timeout = 30
[probe.push]
object_format = "sha512"
packfile = "/tmp/p.pack"
[[probe.push.commands]]
reference = "refs/heads/probe"
old_oid = "a"
new_oid = "b"
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const Probe& p = cfg->Probes.at(0);
  EXPECT_EQ(p.Type, "push");
  EXPECT_EQ(p.User, "u");
  EXPECT_EQ(p.Timeout, 30 * kSecond);
  ASSERT_TRUE(p.Push);
  // Formats and IDs are checked when the probe runs, not here.
  EXPECT_EQ(p.Push->ObjectFormat, "sha512");
  ASSERT_EQ(p.Push->Commands.size(), 1u);
  EXPECT_EQ(p.Push->Commands[0].Reference, "refs/heads/probe");
  // "a" is no complete object ID, yet it comes through unchanged; Blackbox::push validates it on
  // each run.
  EXPECT_EQ(p.Push->Commands[0].OldOID, "a");
}

}  // namespace
}  // namespace ostrel::blackbox
