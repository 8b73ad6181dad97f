/*
 * Runs the locator, the loader and the ID manager against a sink in a temporary directory, so that
 * keys can be checked as paths and objects as files. Since the latest backup is decided by
 * modification time, the fixture sets those times itself instead of depending on how fast the test
 * runs. SetUp makes the sink; a test that uses locator_ must first assign one built on sink_,
 * because the member starts with a null sink.
 */
#include "internal/backup/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/base/os.h"
#include "internal/testhelper/fs.h"

namespace ostrel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

::ostrel::Repository Repo(const std::string& storage, const std::string& relative) {
  ::ostrel::Repository r;
  r.set_storage_name(storage);
  r.set_relative_path(relative);
  return r;
}

// A directory sink whose objects' times the test sets.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Sink>> s = ResolveSink(Context(), dir_.Join("sink"));
    ASSERT_TRUE(s) << s.error().Message();
    sink_ = *s;
  }

  void Put(const std::string& key, const std::string& data, time_t mtime = 0) {
    // This helper and SetTime return void because the ASSERT macros can only be used in functions
    // that do.
    Result<std::unique_ptr<bucket::ObjectWriter>> w = sink_->GetWriter(Context(), key);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE((*w)->Write(data));
    ASSERT_FALSE((*w)->Close());
    // Zero stands for "keep the time the write gave" and is not itself set as a time.
    if (mtime != 0) SetTime(key, mtime);
  }
  void SetTime(const std::string& key, time_t mtime) {
    // The call takes the access time first and the modification time second; both become mtime, in
    // whole seconds.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join("sink/" + key).c_str(), times, 0), 0) << key;
  }
  // Commits b with its last step's reference list present, at mtime.
  void CommitWithRefs(const Backup& b, time_t mtime, const Options& opts = {}) {
    ASSERT_FALSE(locator_.Commit(Context(), b, opts));
    // Without this object BeginIncremental would find the last reference list gone and start a new
    // chain.
    Put(b.Steps.back().RefPath, "");
    // Non-empty opts are taken to mean the prefix "daily"; with another prefix SetTime would look
    // for the manifest in the wrong place and fail.
    const std::string prefix = opts.empty() ? "" : "daily/";
    SetTime(prefix + "manifests/" + b.Repository.storage_name() + "/" + b.Repository.relative_path() + "/" + b.ID +
                ".toml",
            mtime);
  }

  testhelper::TempDir dir_;
  std::shared_ptr<Sink> sink_;
  ManifestLocator locator_{nullptr};
};

TEST_F(LayoutTest, KeysOfAFullAndAnIncrementalBackup) {
  locator_ = ManifestLocator(sink_);
  const ::ostrel::Repository repo = Repo("default", "group/project.git");
  const Options daily{WithPathPrefix("daily")};

  Result<Backup> full = locator_.BeginFull(Context(), repo, "A", daily);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->ID, "A");
  EXPECT_THAT(full->Steps, ElementsAre(Step{.BundlePath = "daily/default/group/project.git/A/001.bundle",
                                            .RefPath = "daily/default/group/project.git/A/001.refs",
                                            .CustomHooksPath = "daily/default/group/project.git/A/001.custom_hooks.tar"}));
  // BeginFull leaves this field and the next empty. Setting them shows that they reach the
  // manifest text, and the head reference is later seen to carry over to the incremental backup.
  full->ObjectFormat = "sha1";
  full->HeadReference = "refs/heads/main";
  CommitWithRefs(*full, 1000, daily);
  // Pins the stored text itself, so a change in key order or spelling is caught even if the
  // decoder would still read it.
  EXPECT_EQ(testhelper::ReadFile(dir_.Join("sink/daily/manifests/default/group/project.git/A.toml")),
            "empty = false\n"
            "non_existent = false\n"
            "object_format = \"sha1\"\n"
            "head_reference = \"refs/heads/main\"\n"
            "\n"
            "[[steps]]\n"
            "bundle_path = \"daily/default/group/project.git/A/001.bundle\"\n"
            "ref_path = \"daily/default/group/project.git/A/001.refs\"\n"
            "custom_hooks_path = \"daily/default/group/project.git/A/001.custom_hooks.tar\"\n");

  Result<Backup> incremental = locator_.BeginIncremental(Context(), repo, "B", daily);
  ASSERT_TRUE(incremental) << incremental.error().Message();
  EXPECT_EQ(incremental->ID, "B");
  EXPECT_EQ(incremental->HeadReference, "refs/heads/main");
  ASSERT_EQ(incremental->Steps.size(), 2u);
  EXPECT_EQ(incremental->Steps[0], full->Steps[0]);
  // Numbering follows the chain, not the directory: the first step B adds is 002, and its previous
  // list lies in A.
  EXPECT_EQ(incremental->Steps[1],
            (Step{.BundlePath = "daily/default/group/project.git/B/002.bundle",
                  .RefPath = "daily/default/group/project.git/B/002.refs",
                  .PreviousRefPath = "daily/default/group/project.git/A/001.refs",
                  .CustomHooksPath = "daily/default/group/project.git/B/002.custom_hooks.tar"}));
  // Later than the 1000 given to A, so that B is the latest below.
  CommitWithRefs(*incremental, 2000, daily);

  // Read back whole, by ID and as the latest.
  Result<Backup> found = locator_.Find(Context(), repo, "B", daily);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Steps, incremental->Steps);
  EXPECT_EQ(found->ObjectFormat, "sha1");
  EXPECT_EQ(found->Repository.relative_path(), "group/project.git");
  Result<Backup> latest = locator_.FindLatest(Context(), repo, daily);
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->ID, "B");

  // The marker of the run.
  IDManager ids(sink_);
  ASSERT_FALSE(ids.WriteBackupID(Context(), {.BackupID = "A", .PathPrefix = "daily"}));
  EXPECT_EQ(testhelper::ReadFile(dir_.Join("sink/daily/backup_ids/A")), "");

  // Without the prefix there is nothing.
  Result<Backup> none = locator_.FindLatest(Context(), repo);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrDoesntExist));
  // The text "read manifest" is absent because an empty listing returns the plain sentinel before
  // a manifest is opened.
  EXPECT_EQ(none.error().Message(), "manifest: find latest: doesn't exist");
  Result<Backup> missing = locator_.Find(Context(), repo, "C", daily);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrDoesntExist));
  // Here both the loader and the locator have added their words, and Is still finds the sentinel
  // beneath them.
  EXPECT_THAT(missing.error().Message(), HasSubstr("manifest: find: read manifest: sink: new reader for"));
}

TEST_F(LayoutTest, TheLatestManifestIsTheRepositorysOwn) {
  locator_ = ManifestLocator(sink_);
  const ::ostrel::Repository repo = Repo("default", "group/project");
  // D and E are newer than the manifests the repository owns. The directory of D shares the
  // leading text "group/project" and that of E lies inside it, so if either slipped into the
  // search the latest would not be C.
  for (const auto& [relative, id, mtime] : std::vector<std::tuple<std::string, std::string, time_t>>{
           {"group/project", "A", 1000},
           {"group/project", "B", 3000},
           {"group/project", "C", 3000},  // equal times: the greater key wins
           {"group/project-old", "D", 9000},
           {"group/project/nested", "E", 9000},
       }) {
    Result<Backup> b = locator_.BeginFull(Context(), Repo("default", relative), id);
    ASSERT_TRUE(b);
    CommitWithRefs(*b, mtime);
  }
  // A stray object, newer than any manifest, is not one either.
  Put("manifests/default/group/project/notes.txt", "x", 9000);

  Result<Backup> latest = locator_.FindLatest(Context(), repo);
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->ID, "C");
  // Beginning a backup stores nothing, so F can be begun again below without changing which
  // manifest is the latest.
  Result<Backup> incremental = locator_.BeginIncremental(Context(), repo, "F");
  ASSERT_TRUE(incremental);
  EXPECT_EQ(incremental->Steps.back().PreviousRefPath, "default/group/project/C/001.refs");

  // WithLatestBackupID chooses the chain; a missing one falls back to the
  // newest.
  incremental = locator_.BeginIncremental(Context(), repo, "F", {WithLatestBackupID("A")});
  ASSERT_TRUE(incremental);
  // A is taken although B and C are newer.
  EXPECT_EQ(incremental->Steps.back().PreviousRefPath, "default/group/project/A/001.refs");
  incremental = locator_.BeginIncremental(Context(), repo, "F", {WithLatestBackupID("Z")});
  ASSERT_TRUE(incremental);
  EXPECT_EQ(incremental->Steps.back().PreviousRefPath, "default/group/project/C/001.refs");
}

TEST_F(LayoutTest, NewChains) {
  locator_ = ManifestLocator(sink_);
  const ::ostrel::Repository repo = Repo("default", "g/p.git");
  // Checks that the chain was started afresh: a single step in the directory of id, with no
  // previous list.
  auto stepOne = [](const Result<Backup>& b, const std::string& id) {
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_EQ(b->Steps.size(), 1u);
    EXPECT_EQ(b->Steps[0].RefPath, "default/g/p.git/" + id + "/001.refs");
    EXPECT_EQ(b->Steps[0].PreviousRefPath, "");
  };
  // No backup yet.
  stepOne(locator_.BeginIncremental(Context(), repo, "A"), "A");

  // The last step's reference list was lost.
  Result<Backup> a = locator_.BeginFull(Context(), repo, "A");
  ASSERT_TRUE(a);
  // Commits the manifest alone, without storing 001.refs as CommitWithRefs would.
  ASSERT_FALSE(locator_.Commit(Context(), *a));
  stepOne(locator_.BeginIncremental(Context(), repo, "B"), "B");

  // The repository did not exist at the last step.
  Put(a->Steps[0].RefPath, "");
  // The reference list has just been stored, so this flag is the only reason left for a new chain.
  a->NonExistent = true;
  ASSERT_FALSE(locator_.Commit(Context(), *a));
  stepOne(locator_.BeginIncremental(Context(), repo, "B"), "B");

  // Step 1000 has four digits.
  a->NonExistent = false;
  // Pads the chain with 998 copies of step 1. They share a reference list that exists, so the
  // chain is continued and the next number is 999 + 1.
  a->Steps.resize(999, a->Steps[0]);
  ASSERT_FALSE(locator_.Commit(Context(), *a));
  Result<Backup> next = locator_.BeginIncremental(Context(), repo, "B");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Steps.size(), 1000u);
  EXPECT_EQ(next->Steps.back().BundlePath, "default/g/p.git/B/1000.bundle");
}

TEST_F(LayoutTest, ManifestsFromOutside) {
  const ::ostrel::Repository repo = Repo("default", "g/p.git");
  ManifestLoader loader(sink_);
  // An empty error means the text must decode, and steps is then the expected count. Empty text is
  // valid and gives a backup without steps. The last row pins only the leading words, as the rest
  // comes from the TOML parser.
  const struct {
    std::string text, error;
    size_t steps = 0;
  } cases[] = {
      {"empty = true\nfuture = 3\n[extra]\nx = 1\n[[steps]]\nref_path = \"r\"\nsize = 12\n", "", 1},
      {"", "", 0},
      {"empty = \"yes\"\n", "read manifest: toml: empty: not a boolean"},
      {"steps = 3\n", "read manifest: toml: steps: not an array of tables"},
      {"[[steps]]\nref_path = 1\n", "read manifest: toml: ref_path: not a string"},
      {"empty = \n", "read manifest: toml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Stored directly and not through WriteManifest, because the encoder could not produce these
    // texts.
    Put("manifests/default/g/p.git/A.toml", c.text);
    Result<Backup> b = loader.ReadManifest(Context(), repo, "A");
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_THAT(b.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Steps.size(), c.steps);
  }

  // Strings survive the round trip whatever they hold.
  Backup odd;
  odd.Repository = repo;
  odd.HeadReference = "refs/heads/\"quoted\"\\back\tslash\x01\x7f";
  odd.Steps.push_back({.RefPath = "a\nb"});
  ASSERT_FALSE(loader.WriteManifest(Context(), odd, "odd"));
  Result<Backup> back = loader.ReadManifest(Context(), repo, "odd");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->HeadReference, odd.HeadReference);
  EXPECT_EQ(back->Steps, odd.Steps);
}

TEST_F(LayoutTest, HostileNamesAreRefused) {
  locator_ = ManifestLocator(sink_);
  IDManager ids(sink_);
  // This is the object the ID "../default/g/p.git/B/001.refs" aims at: joined to "backup_ids" and
  // cleaned, it would give exactly this key.
  Put("default/g/p.git/B/001.refs", "kept");
  // Each row spoils one name and leaves the other three valid, so a refusal can be laid to that
  // name. The row with a NUL passes the length 8, because a string built from the bare literal
  // would end at the NUL.
  const struct {
    std::string storage, relative, id, prefix;
  } cases[] = {
      {"", "g/p.git", "A", ""},
      {"/etc", "g/p.git", "A", ""},
      {"..", "g/p.git", "A", ""},
      {"default", "", "A", ""},
      {"default", "/g/p.git", "A", ""},
      {"default", "g/../../p.git", "A", ""},
      {"default", std::string("g/p\0.git", 8), "A", ""},
      {"default", "g/p.git", "", ""},
      {"default", "g/p.git", ".", ""},
      {"default", "g/p.git", "..", ""},
      {"default", "g/p.git", "../default/g/p.git/B/001.refs", ""},
      {"default", "g/p.git", "/A", ""},
      {"default", "g/p.git", "A", "../up"},
      {"default", "g/p.git", "A", "/abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage + "|" + c.relative + "|" + c.id + "|" + c.prefix);
    const ::ostrel::Repository repo = Repo(c.storage, c.relative);
    const Options opts{WithPathPrefix(c.prefix)};
    auto errorOf = [](const Result<Backup>& r) { return r ? Error() : r.error(); };
    // BeginFull does not use the sink, so its refusal has to come from the name checks. The backup
    // given to Commit needs no steps, since names are checked before the manifest is encoded.
    for (const Error& err : std::vector<Error>{
             errorOf(locator_.BeginFull(Context(), repo, c.id, opts)),
             errorOf(locator_.BeginIncremental(Context(), repo, c.id, opts)),
             errorOf(locator_.Find(Context(), repo, c.id, opts)),
             locator_.Commit(Context(), Backup{.ID = c.id, .Repository = repo}, opts),
         }) {
      EXPECT_TRUE(Is(err, ErrInvalidName)) << err.Message();
    }
    // A marker depends only on ID and prefix, so rows whose fault lies in the storage name or
    // relative path would be accepted here and are left out.
    if (!c.storage.empty() && c.storage != "/etc" && c.storage != ".." && c.relative == "g/p.git") {
      EXPECT_TRUE(Is(ids.WriteBackupID(Context(), {.BackupID = c.id, .PathPrefix = c.prefix}), ErrInvalidName));
    }
  }
  // The marker of another backup's reference list was not written over.
  EXPECT_EQ(testhelper::ReadFile(dir_.Join("sink/default/g/p.git/B/001.refs")), "kept");
}

TEST_F(LayoutTest, LatestBackupID) {
  IDManager ids(sink_);
  Result<std::string> none = ids.ReadLatestBackupID(Context(), "");
  ASSERT_FALSE(none);
  // Plain equality holds because ReadLatestBackupID returns the sentinel unwrapped.
  EXPECT_EQ(none.error(), ErrDoesntExist);

  // The lesser ID gets the later time, so ordering by name instead of by time would fail the first
  // check below.
  for (const auto& [id, mtime] : std::vector<std::pair<std::string, time_t>>{{"20260101", 3000}, {"20260102", 1000}}) {
    ASSERT_FALSE(ids.WriteBackupID(Context(), {.BackupID = id, .PathPrefix = "p"}));
    SetTime("p/backup_ids/" + id, mtime);
  }
  EXPECT_EQ(ids.ReadLatestBackupID(Context(), "p"), "20260101");
  // Both markers now carry 3000, and the greater key decides.
  SetTime("p/backup_ids/20260102", 3000);
  EXPECT_EQ(ids.ReadLatestBackupID(Context(), "p"), "20260102");
  // Markers under "p" must not be seen from another prefix.
  EXPECT_FALSE(ids.ReadLatestBackupID(Context(), "other"));
}

}  // namespace
}  // namespace ostrel::backup
