/*
 * Checks the validators, the small value types and the backends against tables of inputs and
 * expected texts. In the tables an empty expectation stands for the valid or the unmatched case,
 * and each loop turns it into the matching check. SCOPED_TRACE adds the input to a failure
 * message, which is how a failing row is found. The backend tests first cover lookups by name and
 * RPC value, then run the patterns over sample error texts.
 */
#include "internal/git/reference.h"

#include <gtest/gtest.h>

#include "internal/git/reference_backend.h"

namespace ostrel::git {
namespace {

// The rows without a message show what passes: "@" and "{" apart are fine where "@{" is not, and
// so is the byte 0xff, which is no valid UTF-8.
TEST(ValidateReferenceTest, Rules) {
  struct Case {
    std::string name;
    std::string want;  // empty: valid
  };
  // The row with a NUL gives its length, 14, because a plain literal would stop at the NUL and
  // leave the valid name "refs/heads/a". The last two rows break two rules apiece: the trailing
  // dot is tested before "..", and characters before components.
  const Case cases[] = {
      {"refs/heads/main", ""},
      {"refs/heads/a@b{c}]#!/\xc3\xa9/\xff", ""},
      {"HEAD", "HEAD reference not allowed"},
      {"main", "reference is not fully qualified"},
      {"refs/", "refs/ is not a valid reference"},
      {"refs/heads/", "reference must not end with slash"},
      {"refs/heads/a.", "reference must not end with dot"},
      {"refs/heads/a@{1}", "reference must not contain @{"},
      {"refs/heads/a..b", "reference must not contain double dots"},
      {"refs/heads/a b", "reference must not contain space characters"},
      {"refs/heads/a\tb", "reference must not contain space characters"},
      {"refs/heads/a\nb", "reference must not contain space characters"},
      {"refs/heads/a~1", "reference must not contain special characters"},
      {"refs/heads/a\x7f", "reference must not contain special characters"},
      {"refs/heads/a:b", "reference must not contain special characters"},
      {"refs/heads/a\rb", "reference must not contain control characters"},
      {std::string("refs/heads/a\0b", 14), "reference must not contain control characters"},
      {"refs/heads//a", "empty component is not allowed"},
      {"refs/heads/.a", "component must not start with dot"},
      {"refs/heads/a.lock", "component must not end with .lock"},
      {"refs/heads/a.lock/b", "component must not end with .lock"},
      // The first broken rule is reported.
      {"refs/a..b.", "reference must not end with dot"},
      {"refs/a b/.c", "reference must not contain space characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An Error holding nothing gives "<nil>" as its message, so one comparison serves valid and
    // invalid names.
    EXPECT_EQ(ValidateReference(c.name).Message(), c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(ValidateRevisionTest, Rules) {
  struct Case {
    std::string revision;
    std::initializer_list<RevisionValidationOption> opts;
    std::string want;  // empty: valid
  };
  // With no options all permissions are off, so "--all" falls under the rule for a leading "-".
  const std::initializer_list<RevisionValidationOption> none = {};
  // "--tags=v1 *" passes although it holds a blank: an allowed pseudo-revision is tested for NUL
  // and line feed only. ":file" needs two options, since the part before the colon is empty. "ma
  // in:file" fails on the revision, while the blanks in "main:dir with blanks/file" are part of
  // the path and pass.
  const Case cases[] = {
      {"main", none, ""},
      {"main~2^{tree}", none, ""},
      {"", none, "empty revision"},
      {"", {AllowEmptyRevision()}, ""},
      {"-x", none, "revision can't start with '-'"},
      {"--all", none, "revision can't start with '-'"},
      {std::string("ma\0in", 5), none, "revision can't contain NUL"},
      {"main:README", none, "revision can't contain ':'"},
      {"ma in", none, "revision can't contain whitespace"},
      {"ma\rin", none, "revision can't contain whitespace"},
      {"ma\nin", none, "revision can't contain whitespace"},
      {"ma\\in", none, "revision can't contain '\\'"},
      // Pseudo-revisions.
      {"--all", {AllowPseudoRevision()}, ""},
      {"--not", {AllowPseudoRevision()}, ""},
      {"--alternate-refs", {AllowPseudoRevision()}, ""},
      {"--glob=refs/heads/*", {AllowPseudoRevision()}, ""},
      {"--tags=v1 *", {AllowPseudoRevision()}, ""},
      {"--allx", {AllowPseudoRevision()}, "revision can't start with '-'"},
      {"--stdin", {AllowPseudoRevision()}, "revision can't start with '-'"},
      {"--glob=refs/heads/*\n--all", {AllowPseudoRevision()}, "revision can't contain whitespace"},
      {std::string("--glob=a\0b", 10), {AllowPseudoRevision()}, "revision can't contain NUL"},
      // Path-scoped revisions.
      {"main:dir/file", {AllowPathScopedRevision()}, ""},
      {"main:dir with blanks/file", {AllowPathScopedRevision()}, ""},
      {"main:a:b", {AllowPathScopedRevision()}, ""},
      {":file", {AllowPathScopedRevision()}, "empty revision"},
      {":file", {AllowPathScopedRevision(), AllowEmptyRevision()}, ""},
      {"ma in:file", {AllowPathScopedRevision()}, "revision can't contain whitespace"},
      {"main:dir\nfile", {AllowPathScopedRevision()}, "revision can't contain whitespace"},
      {std::string("main:a\0b", 8), {AllowPathScopedRevision()}, "revision can't contain NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    EXPECT_EQ(ValidateRevision(c.revision, c.opts).Message(), c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(ReferenceTest, Values) {
  EXPECT_EQ(ReferenceName("refs/heads/feature/x").Branch(), "feature/x");
  EXPECT_EQ(ReferenceName("refs/tags/v1").Branch(), std::nullopt);
  EXPECT_EQ(ReferenceName("refs/heads/").Branch(), std::nullopt);
  EXPECT_EQ(ReferenceName("HEAD").Revision(), Revision("HEAD"));

  // The extra parentheses keep the comma between the braces from splitting the macro's argument;
  // the preprocessor does not group by braces.
  EXPECT_TRUE((ReferenceUpdate{.OldOID = ObjectID("a"), .NewOID = ObjectID("b")}.IsRegularUpdate()));
  EXPECT_FALSE(ReferenceUpdate{.NewTarget = ReferenceName("refs/heads/main")}.IsRegularUpdate());

  // Is must find the error beneath the text that Errorf wraps around it with %w; comparing
  // messages would not work here.
  EXPECT_TRUE(Is(Errorf("lookup %q: %w", "x", ErrReferenceNotFound), ErrReferenceNotFound));
  EXPECT_EQ(ErrReferenceAmbiguous.Message(), "reference is ambiguous");
  EXPECT_EQ(ErrNotFound.Message(), "not found");

  // Whatever is not hidden is counted as read-only, so a third type would land there. Adding a
  // prefix to the map means changing the totals below.
  int hidden = 0, read_only = 0;
  for (const auto& [prefix, type] : InternalRefPrefixes()) {
    (type == InternalReferenceHidden ? hidden : read_only)++;
  }
  EXPECT_EQ(hidden, 3);
  EXPECT_EQ(read_only, 3);
  EXPECT_EQ(InternalRefPrefixes().at("refs/tmp/"), InternalReferenceHidden);
  EXPECT_EQ(InternalRefPrefixes().at("refs/pipelines/"), InternalReferenceReadOnly);
}

TEST(ReferenceBackendTest, Lookups) {
  EXPECT_EQ(ReferenceBackendByName("files")->Name, "files");
  EXPECT_EQ(ReferenceBackendByName("reftable")->Name, "reftable");
  EXPECT_EQ(ReferenceBackendByName("mvcc")->Name, "mvcc");
  EXPECT_EQ(ReferenceBackendByName("Files").error().Message(), R"(unknown reference backend: "Files")");

  EXPECT_EQ(ReferenceBackendByProto(REFERENCE_BACKEND_UNSPECIFIED)->Name, "");
  EXPECT_EQ(ReferenceBackendByProto(REFERENCE_BACKEND_FILES)->Name, "files");
  EXPECT_EQ(ReferenceBackendByProto(REFERENCE_BACKEND_REFTABLE)->Name, "reftable");
  EXPECT_EQ(ReferenceBackendByProto(REFERENCE_BACKEND_MVCC)->Name, "mvcc");
  // 7 is not declared in the enum, so there is no name to print and the number appears instead.
  EXPECT_EQ(ReferenceBackendByProto(static_cast<::ostrel::ReferenceBackend>(7)).error().Message(),
            R"(unknown reference backend: "7")");

  // And back, by name alone.
  for (const auto v : {REFERENCE_BACKEND_UNSPECIFIED, REFERENCE_BACKEND_FILES, REFERENCE_BACKEND_REFTABLE,
                       REFERENCE_BACKEND_MVCC}) {
    EXPECT_EQ(*ReferenceBackendToProto(*ReferenceBackendByProto(v)), v);
  }
  // This backend has no patterns at all, yet converts, because the name is what counts.
  EXPECT_EQ(*ReferenceBackendToProto(ReferenceBackend{.Name = "reftable"}), REFERENCE_BACKEND_REFTABLE);
  EXPECT_EQ(ReferenceBackendToProto(ReferenceBackend{.Name = "packed"}).error().Message(),
            R"(unknown reference backend: "packed")");

  // Three slashes: two from the separator and one from the absolute path. The blank is left as it
  // is.
  EXPECT_EQ(CreateRefURI(ReferenceBackendReftables, "/repo/a b"), "reftable:///repo/a b");

  // The multi-version backend shares the reftable patterns themselves.
  EXPECT_EQ(ReferenceBackendMVCC.RefLockedRegex, ReferenceBackendReftables.RefLockedRegex);
  // Shared pointers compare by address, so a second compilation of the same text would fail here.
  EXPECT_EQ(ReferenceBackendMVCC.PackedRefsLockedRegex, ReferenceBackendReftables.PackedRefsLockedRegex);
}

TEST(ReferenceBackendTest, UpdateRefPatterns) {
  using Pattern = ReferenceBackend::Pattern ReferenceBackend::*;
  // pattern is a pointer to a member, so a row can pair either backend with one of its patterns.
  struct Case {
    const ReferenceBackend* backend;
    Pattern pattern;
    std::string stderr_text;
    std::vector<std::string> groups;  // empty: no match
  };
  const auto& files = ReferenceBackendFiles;
  const auto& reftable = ReferenceBackendReftables;
  const std::string oid = std::string(40, 'a');
  // The two non-commit rows show the missing "$" and the optional prefix: a trailing line is
  // allowed, and the reftable text has nothing before "trying". In the matching packed-refs rows
  // one group holds the matched wording and the other is empty, which tells the two reports apart.
  const Case cases[] = {
      {&files, &ReferenceBackend::InTransactionConflictRegex,
       "fatal: update: cannot process 'refs/heads/a' and 'refs/heads/a/b' at the same time\n",
       {"refs/heads/a", "refs/heads/a/b"}},
      {&files, &ReferenceBackend::MismatchingStateRegex,
       "fatal: cannot lock ref 'refs/heads/m': is at " + oid + " but expected " + oid + "\n",
       {"refs/heads/m", oid, oid}},
      {&reftable, &ReferenceBackend::MismatchingStateRegex,
       "fatal: prepare: cannot lock ref 'refs/heads/m': is at 1 but expected 2\n", {"refs/heads/m", "1", "2"}},
      // One line only: more text after it does not match.
      {&files, &ReferenceBackend::RefInvalidFormatRegex, "fatal: invalid ref format: refs/x\nmore\n", {}},
      {&files, &ReferenceBackend::RefInvalidFormatRegex, "fatal: invalid ref format: refs/\xff\n", {"refs/\xff"}},
      {&files, &ReferenceBackend::MultipleUpdatesRegex,
       "fatal: update: multiple updates for ref 'refs/heads/m' not allowed\n", {"refs/heads/m"}},
      {&files, &ReferenceBackend::ReferenceAlreadyExistsRegex,
       "fatal: create: cannot lock ref 'refs/heads/m': reference already exists\n", {"refs/heads/m"}},
      {&files, &ReferenceBackend::ReferenceExistsConflictRegex,
       "fatal: update: 'refs/heads/a' exists; cannot create 'refs/heads/a/b'\n", {"refs/heads/a", "refs/heads/a/b"}},
      {&files, &ReferenceBackend::NonCommitObjectRegex,
       "fatal: update: cannot update ref 'refs/heads/m': trying to write non-commit object " + oid +
           " to branch 'refs/heads/m'\ntrailing\n",
       {oid, "refs/heads/m"}},
      {&reftable, &ReferenceBackend::NonCommitObjectRegex,
       "fatal: trying to write non-commit object " + oid + " to branch 'refs/heads/m'\n", {oid, "refs/heads/m"}},
      {&files, &ReferenceBackend::NonExistentObjectRegex,
       "fatal: trying to write ref 'refs/heads/m' with nonexistent object " + oid + "\n", {"refs/heads/m", oid}},
      {&files, &ReferenceBackend::RefLockedRegex,
       "fatal: prepare: cannot lock ref 'refs/heads/m': Unable to create '/r/refs/heads/m.lock': File exists.\n",
       {"prepare", "refs/heads/m"}},
      {&reftable, &ReferenceBackend::RefLockedRegex, "fatal: commit: cannot lock references\n", {"commit"}},
      {&files, &ReferenceBackend::PackedRefsLockedRegex,
       "error: Unable to create '/r/packed-refs.lock': File exists.\n", {"packed-refs.lock': File exists.\n", ""}},
      {&files, &ReferenceBackend::PackedRefsLockedRegex, "error: cannot write packed-refs.new: File exists\n",
       {"", "packed-refs.new: File exists\n"}},
      {&files, &ReferenceBackend::PackedRefsLockedRegex, "fatal: something else\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    const RE2& re = *(c.backend->*c.pattern);
    // The count comes from the pattern itself, so one loop handles patterns with one, two or three
    // groups.
    const int n = re.NumberOfCapturingGroups();
    std::vector<RE2::Arg> args(n);
    std::vector<const RE2::Arg*> arg_ptrs(n);
    // Sized once and not grown afterwards, since args points into got and arg_ptrs points into
    // args.
    std::vector<std::string> got(n);
    for (int i = 0; i < n; ++i) {
      args[i] = RE2::Arg(&got[i]);
      arg_ptrs[i] = &args[i];
    }
    // PartialMatchN may match anywhere in the text; whether a match must cover all of it is up to
    // "^" and "$" in the pattern.
    const bool matched = RE2::PartialMatchN(c.stderr_text, re, arg_ptrs.data(), n);
    // A pattern that matches without having groups cannot be written as a row, so the empty
    // pattern is tested after the loop.
    if (c.groups.empty()) {
      EXPECT_FALSE(matched);
      continue;
    }
    ASSERT_TRUE(matched);
    EXPECT_EQ(got, c.groups);
  }

  // The reftable set never reports a packed-refs lock: its pattern is empty.
  std::string anything = "fatal: whatever\n";
  EXPECT_TRUE(RE2::PartialMatch(anything, *ReferenceBackendMVCC.PackedRefsLockedRegex));
  // No groups to fill: a caller has to look at the groups, not just at the match, before it
  // reports a lock.
  EXPECT_EQ(ReferenceBackendMVCC.PackedRefsLockedRegex->NumberOfCapturingGroups(), 0);
}

}  // namespace
}  // namespace ostrel::git
