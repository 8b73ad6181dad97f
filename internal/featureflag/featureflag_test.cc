/*
 * Covers the flag definitions, how a call's incoming metadata decides a flag, the conversions
 * between metadata and flags, and the environment override. Most tests build a context with
 * Incoming and read the flag through it. The check counter lives in a registry shared by the whole
 * process, so tests compare values before and after instead of expecting absolute numbers. The
 * override is tested from outside: OverrideTest starts this same binary again with the variable
 * set, and OverrideChild does the checking there.
 */
#include "internal/featureflag/featureflag.h"

#include <prometheus/registry.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvik/monitoring/registry.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::featureflag {
namespace {

using ::testing::ElementsAre;

// Takes keys and values in turn. A repeated key keeps its values in order, which the
// first-value-wins check in IsEnabled relies on.
Context Incoming(std::initializer_list<std::string_view> kv) {
  return metadata::NewIncomingContext(Context(), metadata::MD::Pairs(kv));
}

// Both labels must match exactly. A series that does not exist yet reads as 0, so a caller can
// take a starting value before the first check is counted.
double Checks(const std::string& flag, const std::string& enabled) {
  for (const auto& family : monitoring::DefaultRegistry()->Collect()) {
    if (family.name != "ostrel_feature_flag_checks_total") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["flag"] == flag && labels["enabled"] == enabled) return m.counter.value;
    }
  }
  return 0;
}

TEST(FeatureFlagTest, Definitions) {
  // Has to match the number of flags declared in the header, so adding or removing one means
  // changing it here too. The death test below cannot disturb it, since its statements run in a
  // child process.
  EXPECT_EQ(DefinedFlags().size(), 21u);
  EXPECT_EQ(BundleURI.MetadataKey(), "ostrel-feature-bundle-uri");
  EXPECT_EQ(RefIterator.FormatWithValue(true), "ref_iterator:true");
  EXPECT_EQ(GPGSigning.FormatWithValue(false), "gpg_signing:false");
}

TEST(FeatureFlagTest, IsEnabled) {
  // Without metadata: defaults, nothing counted.
  const double before = Checks("bundle_uri", "true");
  EXPECT_TRUE(GPGSigning.IsEnabled(Context()));
  EXPECT_FALSE(BundleURI.IsEnabled(Context()));
  EXPECT_EQ(Checks("bundle_uri", "true"), before);

  EXPECT_TRUE(BundleURI.IsEnabled(Incoming({"ostrel-feature-bundle-uri", "true"})));
  EXPECT_EQ(Checks("bundle_uri", "true"), before + 1);
  // Only the exact text "true" switches a flag on. "True" reads as off, and the check is still
  // counted, under enabled="false".
  const double off_before = Checks("bundle_uri", "false");
  EXPECT_FALSE(BundleURI.IsEnabled(Incoming({"ostrel-feature-bundle-uri", "True"})));
  EXPECT_EQ(Checks("bundle_uri", "false"), off_before + 1);

  EXPECT_TRUE(GPGSigning.IsDisabled(Incoming({"ostrel-feature-gpg-signing", "false"})));
  EXPECT_TRUE(BundleURI.IsEnabled(
      Incoming({"ostrel-feature-bundle-uri", "true", "ostrel-feature-bundle-uri", "false"})));  // the first counts
  // The usage fault fails nothing.
  EXPECT_FALSE(BundleURI.IsEnabled(Incoming({"require_explicit_feature_flag_checks", "1"})));
}

TEST(FeatureFlagTest, FromMetadataAndContext) {
  auto defined = FromMetadataKey("ostrel-feature-gpg-signing");
  ASSERT_TRUE(defined);
  EXPECT_EQ(*defined, GPGSigning);
  // The bare prefix is accepted as a flag key and gives an empty name; only a key without the
  // prefix is an error.
  auto empty = FromMetadataKey("ostrel-feature-");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_EQ(FromMetadataKey("feature-x").error().Message(), R"(not a feature flag: "feature-x")");

  // A flag this process does not define is still reported, with "-" turned back into "_" and a
  // default of off. The entry without the prefix is dropped, hence one result from two pairs.
  const auto flags = FromContext(Incoming({"ostrel-feature-some-new-flag", "true", "x-other", "1"}));
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags.begin()->first, (FeatureFlag{"some_new_flag", false}));
  EXPECT_TRUE(flags.begin()->second);
  EXPECT_TRUE(FromContext(Context()).empty());
}

TEST(FeatureFlagTest, OutgoingForOneCallOnly) {
  // Setting the flag must replace the earlier "true" instead of adding a second value, because the
  // first value would win on the server. The base context has to stay as it was, so that other
  // calls made from it are not affected.
  const Context base = metadata::AppendToOutgoingContext(
      Context(), {"ostrel-feature-bundle-uri", "true", "x-other", "kept"});
  const Context off = OutgoingCtxWithFeatureFlag(base, BundleURI, false);
  EXPECT_THAT(metadata::FromOutgoingContext(off)->Get("ostrel-feature-bundle-uri"), ElementsAre("false"));
  EXPECT_THAT(metadata::FromOutgoingContext(off)->Get("x-other"), ElementsAre("kept"));
  EXPECT_THAT(metadata::FromOutgoingContext(base)->Get("ostrel-feature-bundle-uri"), ElementsAre("true"));
  // What a server sees of the call.
  EXPECT_FALSE(BundleURI.IsEnabled(metadata::OutgoingToIncoming(off)));
  EXPECT_TRUE(BundleURI.IsEnabled(metadata::OutgoingToIncoming(base)));
}

// Runs in a child process whose environment sets the override (see
// OverrideTest.EnablesAllButTheMVCCFlags); skipped otherwise.
TEST(OverrideChild, AllFlagsOn) {
  const char* value = std::getenv(kEnableAllFeatureFlagsEnvVar);
  if (value == nullptr) GTEST_SKIP();
  // The call asks for the opposite of what the override would give bundle_uri, which shows which
  // of the two wins. The MVCC flags are exempt from the override, so mvcc_migration is on only
  // because the call says so.
  const Context off = Incoming({"ostrel-feature-bundle-uri", "false", "ostrel-feature-mvcc-migration", "true"});
  if (std::string(value) == "true") {
    EXPECT_TRUE(BundleURI.IsEnabled(off));
    EXPECT_TRUE(MVCCMigration.IsEnabled(off));           // from the call
    EXPECT_FALSE(NewRepoMVCCBackend.IsEnabled(Context()));  // its default
  } else {
    EXPECT_FALSE(BundleURI.IsEnabled(off));  // an unparsable value leaves the override off
  }
}

TEST(OverrideTest, EnablesAllButTheMVCCFlags) {
  for (const char* value : {"true", "maybe"}) {
    // The parent's pid is written into the path because /proc/self/exe would name the shell that
    // system() starts. The filter keeps the child from running this test again and starting
    // further children. A failed expectation in the child shows up here as a nonzero exit status.
    const std::string cmd = std::string(kEnableAllFeatureFlagsEnvVar) + "=" + value +
                            " /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=OverrideChild.* >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << value;
  }
}

TEST(FeatureFlagDeathTest, InvalidNames) {
  EXPECT_DEATH(NewFeatureFlag("Capital", "", "", false), "invalid feature flag name.");
  EXPECT_DEATH(NewFeatureFlag("trailing_", "", "", false), "invalid feature flag name.");
}

}  // namespace
}  // namespace ostrel::featureflag
