// Read-only queries of the repository service (raw changes, attributes,
// merge bases, fast export, consistency checks, file searches) through the
// client, over a Unix socket, on real repositories, with each packed Git
// build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/repository/search.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "internal/ostrel/service/repository/testserver_test.h"
#include "repository.ostrel.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;

// Each test builds its own bare repository under a distinct name, calls the service through
// client_, and compares the replies with what Git itself reports there. Object IDs are looked up
// at run time, because the commits carry the current time and their IDs change from run to run.
class QueriesTest : public RepositoryServerTest {
 protected:
  // A bare repository in the storage whose history the script builds in a
  // clone (its working directory) and pushes with `git push -q origin ...`.
  ::ostrel::Repository built(const std::string& relative, const std::string& script) {
    std::filesystem::create_directories(path(relative));
    // The branch name is given explicitly so that HEAD does not depend on the machine's
    // init.defaultBranch. The scripts push main, and the attribute test later reads
    // HEAD:.gitattributes from the bare repository.
    sh(path(relative), "git init -q --bare --initial-branch=main .");
    // Cloning an empty repository prints a warning, which is dropped here. Only what the script
    // pushes remains, because the clone is deleted afterwards; the shell first leaves that
    // directory so it does not stand in what it removes.
    sh(path(relative), "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; " + script +
                           "; cd /; rm -rf \"$w\"");
    return message(relative);
  }
  // The arguments pass through a shell, so a test can use quoting and command substitution in
  // them, as the lookup of the Latin-1 path does. The output comes back without its trailing
  // newlines.
  std::string git(const std::string& relative, const std::string& args) { return sh(path(relative), "git " + args); }
};

// Every TEST_P in this suite runs once for "prev" and once for "master", and the parameter itself
// becomes the suffix of the test name. The plain TEST cases further down call functions directly
// and run once.
INSTANTIATE_TEST_SUITE_P(Builds, QueriesTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

using RawChange = GetRawChangesResponse::RawChange;

// The second commit holds one change of each kind: a deletion, a rename, a modification, an
// addition whose name is not valid UTF-8, and a submodule. The 200 lines of "moved" stay identical
// under the new name, so Git pairs them as a rename, while "gone" and the fresh file share too
// little content to be paired.
TEST_P(QueriesTest, GetRawChanges) {
  // A submodule needs a commit to point at; any object ID will do.
  const ::ostrel::Repository repo = built(
      "raw.git",
      "printf 'kept\\n' > kept; printf 'gone away\\n' > gone; "
      "seq 1 200 > moved; printf 'x\\n' > changed; git add .; git commit -qm one; git tag one; "
      "git rm -q gone; git mv moved renamed; printf 'y\\n' >> changed; "
      "printf 'fresh\\n' > \"$(printf 'caf\\351')\"; git add .; "
      "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),sub; git commit -qm two; git tag two; "
      "git push -q origin main one two");
  const std::string one = git("raw.git", "rev-parse one");
  const std::string two = git("raw.git", "rev-parse two");
  const std::string zero(40, '0');
  auto blob = [&](const std::string& spec) { return git("raw.git", "rev-parse " + spec); };

  // collect drains the stream and gives either all messages or the error that ended it, so one
  // helper serves the successes and the refusals.
  auto run = [&](const std::string& from, const std::string& to) {
    GetRawChangesRequest request;
    *request.mutable_repository() = repo;
    request.set_from_revision(from);
    request.set_to_revision(to);
    return collect(client_->GetRawChanges(ctx_, request));
  };

  Result<std::vector<GetRawChangesResponse>> got = run(one, "two");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::map<std::string, RawChange> byPath;
  for (const auto& response : *got) {
    for (const RawChange& c : response.raw_changes()) {
      // A deletion has no new path, so it is filed under its old one; a rename is filed under its
      // destination, here "renamed" and not "moved".
      byPath[c.new_path_bytes().empty() ? c.old_path_bytes() : c.new_path_bytes()] = c;
    }
  }
  // The untouched file "kept" must not show up, which leaves gone, renamed, changed, the Latin-1
  // name and sub.
  ASSERT_EQ(byPath.size(), 5u);

  const RawChange& gone = byPath["gone"];
  EXPECT_EQ(gone.operation(), RawChange::DELETED);
  EXPECT_EQ(gone.old_path_bytes(), "gone");
  EXPECT_EQ(gone.new_path_bytes(), "");
  EXPECT_EQ(gone.old_mode(), 0100644);
  EXPECT_EQ(gone.new_mode(), 0);
  // A deleted path has no blob afterwards, so the ID and size describe the old side: "gone away"
  // and its newline are 10 bytes.
  EXPECT_EQ(gone.blob_id(), blob("one:gone"));
  EXPECT_EQ(gone.size(), 10);

  const RawChange& renamed = byPath["renamed"];
  EXPECT_EQ(renamed.operation(), RawChange::RENAMED);
  EXPECT_EQ(renamed.old_path_bytes(), "moved");
  EXPECT_EQ(renamed.blob_id(), blob("two:renamed"));

  const RawChange& changed = byPath["changed"];
  EXPECT_EQ(changed.operation(), RawChange::MODIFIED);
  EXPECT_EQ(changed.old_path_bytes(), "changed");
  // The size is that of the new content: "x" and "y", each with a newline, make 4 bytes.
  EXPECT_EQ(changed.size(), 4);

  // The byte 0xE9 alone is not valid UTF-8, so the path has to travel unchanged in a bytes field.
  // Git would quote such a name in its normal output, and the test would then find no entry under
  // the raw name.
  const RawChange& latin1 = byPath["caf\xe9"];
  EXPECT_EQ(latin1.operation(), RawChange::ADDED);
  EXPECT_EQ(latin1.old_path_bytes(), "");
  EXPECT_EQ(latin1.old_mode(), 0);
  EXPECT_EQ(latin1.new_mode(), 0100644);
  // The double quotes belong to the shell command: they let printf produce the raw byte inside the
  // revision argument.
  EXPECT_EQ(latin1.blob_id(), blob("\"two:$(printf 'caf\\351')\""));
  EXPECT_EQ(latin1.size(), 6);

  const RawChange& sub = byPath["sub"];
  EXPECT_EQ(sub.operation(), RawChange::ADDED);
  EXPECT_EQ(sub.new_mode(), 0160000);
  // The commit a submodule points to is not looked up, so the blob ID and size keep their default
  // values although the change itself is reported.
  EXPECT_EQ(sub.blob_id(), "");
  EXPECT_EQ(sub.size(), 0);

  // From nothing every file is added; to nothing, or between equal
  // revisions, no message at all.
  got = run(zero, one);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // The first commit holds kept, gone, moved and changed. Four small entries fit in a single
  // message.
  ASSERT_EQ((*got)[0].raw_changes_size(), 4);
  for (const RawChange& c : (*got)[0].raw_changes()) EXPECT_EQ(c.operation(), RawChange::ADDED) << c.new_path_bytes();
  // The second pair names the same commit once by ID and once by tag, so the empty result comes
  // from comparing content and not from comparing the two strings.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{one, zero}, {two, "two"}}) {
    got = run(from, to);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->empty()) << from << ".." << to;
  }

  // Revisions the repository does not have.
  for (const auto& [from, to, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {one, "nope", "invalid 'to' revision: \"nope\""},
           {"nope", one, "invalid 'from' revision: \"nope\""},
       }) {
    got = run(from, to);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(got.error()), want);
  }
}

// The repository is bare, so the attributes can only come from the .gitattributes file committed
// in the requested revision; there is no working tree to read.
TEST_P(QueriesTest, GetFileAttributes) {
  const ::ostrel::Repository repo = built(
      "attrs.git",
      "printf '*.txt text diff=plain\\n*.bin -text\\n' > .gitattributes; echo a > a.txt; "
      "git add .; git commit -qm one; git push -q origin main");

  GetFileAttributesRequest request;
  *request.mutable_repository() = repo;
  request.set_revision("main");
  request.add_attributes("text");
  request.add_attributes("diff");
  for (const char* p : {"a.txt", "b.bin", "c.md"}) request.add_paths(p);
  Result<GetFileAttributesResponse> got = client_->GetFileAttributes(ctx_, request);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::vector<std::string> infos;
  for (const auto& i : got->attribute_infos()) infos.push_back(i.path() + " " + i.attribute() + " " + i.value());
  // Three paths and two attributes make six combinations, but unspecified ones are left out: b.bin
  // has no diff attribute and c.md matches no pattern. A bare "text" is reported as "set", "-text"
  // as "unset", and "diff=plain" as its value.
  EXPECT_EQ(infos, (std::vector<std::string>{"a.txt text set", "a.txt diff plain", "b.bin text unset"}));

  // A revision Git cannot resolve fails the checker.
  request.set_revision("nope");
  got = client_->GetFileAttributes(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
  EXPECT_THAT(messageOf(got.error()), ::testing::StartsWith("check attr: "));

  // The first row leaves everything empty and still expects the complaint about the revision,
  // which fixes that check as the first one. The other rows each leave out just one field.
  const struct {
    std::string revision;
    std::vector<std::string> paths, attributes;
    std::string want;
  } invalid[] = {
      {"", {}, {}, "revision is required"},
      {"main", {}, {"text"}, "file paths are required"},
      {"main", {"a.txt"}, {}, "attributes are required"},
  };
  for (const auto& tc : invalid) {
    GetFileAttributesRequest bad;
    *bad.mutable_repository() = repo;
    bad.set_revision(tc.revision);
    for (const auto& p : tc.paths) bad.add_paths(p);
    for (const auto& a : tc.attributes) bad.add_attributes(a);
    Result<GetFileAttributesResponse> refused = client_->GetFileAttributes(ctx_, bad);
    ASSERT_FALSE(refused.has_value()) << tc.want;
    EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(refused.error()), tc.want);
  }
}

TEST_P(QueriesTest, GetInfoAttributes) {
  // 10,000 bytes of attributes arrive in reads of at most 4,096 bytes.
  const ::ostrel::Repository big = built(
      "big.git",
      "i=0; while [ $i -lt 500 ]; do printf '*.e%05d     binary\\n' $i; i=$((i+1)); done > .gitattributes; "
      "git add .; git commit -qm one; git push -q origin main");
  const ::ostrel::Repository none = built("none.git", "echo a > a; git add a; git commit -qm one; git push -q origin main");
  // This repository has no commit at all, so its HEAD names a branch that does not exist yet. It
  // is created directly because there is nothing to push.
  sh(path(""), "git init -q --bare unborn.git");

  GetInfoAttributesRequest request;
  *request.mutable_repository() = big;
  Result<std::vector<GetInfoAttributesResponse>> got = collect(client_->GetInfoAttributes(ctx_, request));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::string joined;
  for (const auto& r : *got) {
    EXPECT_LE(r.attributes().size(), 4096u);
    joined += r.attributes();
  }
  // Two messages of 4,096 bytes carry only 8,192 of the 10,000 bytes, so at least three are
  // needed.
  EXPECT_GE(got->size(), 3u);
  // Each line has 20 bytes: "*.e" and five digits make 8, five spaces bring it to 13, "binary" to
  // 19, and the newline to 20. 500 such lines are 10,000 bytes.
  EXPECT_EQ(joined.size(), 10000u);
  // The git helper strips the final newline, so it is put back before comparing.
  EXPECT_EQ(joined, git("big.git", "cat-file -p HEAD:.gitattributes") + "\n");

  for (const char* relative : {"none.git", "unborn.git"}) {
    *request.mutable_repository() = message(relative);
    got = collect(client_->GetInfoAttributes(ctx_, request));
    ASSERT_TRUE(got.has_value()) << relative << ": " << got.error().Message();
    // A missing attributes file and a missing commit both give one message with empty content, not
    // an empty stream and not an error. A client can therefore count on a first message.
    ASSERT_EQ(got->size(), 1u) << relative;
    EXPECT_EQ((*got)[0].attributes(), "") << relative;
  }
}

// The branches main and left both fork from the commit "base", each with one commit of its own, so
// main~1 is their merge base. The orphan branch lone shares no history with either.
TEST_P(QueriesTest, FindMergeBase) {
  const ::ostrel::Repository repo = built(
      "merge.git",
      "echo a > a; git add a; git commit -qm base; git checkout -qb left; echo l > l; git add l; git commit -qm l; "
      "git checkout -q main; echo r > r; git add r; git commit -qm r; "
      "git checkout -q --orphan lone; git rm -rfq .; echo o > o; git add o; git commit -qm lone; "
      "git push -q origin main left lone");
  const std::string base = git("merge.git", "rev-parse main~1");

  // For OK rows want is the exact base, and for the others it is a prefix of the error message.
  // Unrelated histories and an unknown revision both count as success with an empty base; only too
  // few revisions or an argument that looks like an option is refused.
  const struct {
    std::vector<std::string> revisions;
    codes::Code code;
    std::string want;
  } cases[] = {
      {{"main", "left"}, codes::OK, base},
      {{"main", "left", "main~1"}, codes::OK, base},
      {{"main", "lone"}, codes::OK, ""},
      {{"main", "nope"}, codes::OK, ""},
      {{"main"}, codes::InvalidArgument, "at least 2 revisions are required"},
      {{"main", "--all"}, codes::InvalidArgument, "cmd: "},
  };
  for (const auto& tc : cases) {
    FindMergeBaseRequest request;
    *request.mutable_repository() = repo;
    for (const auto& r : tc.revisions) request.add_revisions(r);
    Result<FindMergeBaseResponse> got = client_->FindMergeBase(ctx_, request);
    // The last revision differs in every row, so it is enough to tell the cases apart in a failure
    // message.
    const std::string name = tc.revisions.back();
    if (tc.code != codes::OK) {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(codeOf(got.error()), tc.code) << name;
      EXPECT_THAT(messageOf(got.error()), ::testing::StartsWith(tc.want)) << name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    EXPECT_EQ(got->base(), tc.want) << name;
  }
}

// Export and consistency check share one repository because both are tried again after it has been
// damaged. The checks that need it whole must stay ahead of the removal of the blob.
TEST_P(QueriesTest, FastExportAndFsck) {
  // 240,000 bytes, so the export needs several
  // messages.
  const ::ostrel::Repository repo = built(
      "export.git",
      "seq 1000000 1030000 > big; "
      "echo small > small; git add .; git commit -qm one; git push -q origin main");

  FastExportRequest exportRequest;
  *exportRequest.mutable_repository() = repo;
  Result<std::vector<FastExportResponse>> exported = collect(client_->FastExport(ctx_, exportRequest));
  ASSERT_TRUE(exported.has_value()) << exported.error().Message();
  std::string stream;
  for (const auto& r : *exported) {
    EXPECT_FALSE(r.data().empty());
    // The numbers 1000000 to 1030000 are 30,001 lines of 8 bytes, or 240,008 bytes, so the export
    // cannot fit into one message of at most 131,072 bytes.
    EXPECT_LE(r.data().size(), 131072u);
    stream += r.data();
  }
  EXPECT_GE(exported->size(), 3u);
  // The helper drops the trailing newlines of Git's output.
  const std::string want = git("export.git", "fast-export --all");
  while (stream.ends_with('\n')) stream.pop_back();
  // A plain comparison is used so that a mismatch prints the two lengths and not two strings of
  // about 240,000 bytes.
  EXPECT_TRUE(stream == want) << stream.size() << " bytes, want " << want.size();

  FsckRequest fsckRequest;
  *fsckRequest.mutable_repository() = repo;
  for (bool repoOnly : {false, true}) {
    fsckRequest.set_repo_only(repoOnly);
    Result<FsckResponse> healthy = client_->Fsck(ctx_, fsckRequest);
    ASSERT_TRUE(healthy.has_value()) << healthy.error().Message();
    EXPECT_EQ(healthy->error(), "") << repoOnly;
  }

  // Without the blob of "small", Git stops partway through the export.
  const std::string blob = git("export.git", "rev-parse main:small");
  // A loose object lies in a directory named after the first two digits of its ID, in a file named
  // after the rest. A push this small is unpacked into loose objects by default, so the blob has a
  // file of its own to delete.
  std::filesystem::remove(path("export.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)));
  fsckRequest.set_repo_only(false);
  Result<FsckResponse> broken = client_->Fsck(ctx_, fsckRequest);
  // Damage is reported in the error field of a successful response; the call itself does not fail.
  // Callers have to read that field to learn that a repository is broken.
  ASSERT_TRUE(broken.has_value()) << broken.error().Message();
  EXPECT_THAT(broken->error(), HasSubstr(blob));
  EXPECT_THAT(broken->error(), HasSubstr("missing"));
  // Unreachable objects are harmless, so they must not be listed beside real damage.
  EXPECT_THAT(broken->error(), ::testing::Not(HasSubstr("dangling")));

  // Unlike the consistency check, an export that Git abandons ends the call with an error, even if
  // part of the data has been streamed. The message has to carry Git's own text, which names the
  // missing blob.
  exported = collect(client_->FastExport(ctx_, exportRequest));
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(codeOf(exported.error()), codes::Internal);
  EXPECT_THAT(messageOf(exported.error()), ::testing::StartsWith("waiting for git fast-export: "));
  EXPECT_THAT(messageOf(exported.error()), HasSubstr(blob));

  exported = collect(client_->FastExport(ctx_, FastExportRequest()));
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(codeOf(exported.error()), codes::InvalidArgument);
  // An unset repository is refused as a bad argument, whereas a repository that is named but
  // absent gives NotFound below, when the command is started.
  EXPECT_EQ(messageOf(exported.error()), "repository is not set");
  *exportRequest.mutable_repository() = message("missing.git");
  exported = collect(client_->FastExport(ctx_, exportRequest));
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(codeOf(exported.error()), codes::NotFound);
  EXPECT_THAT(messageOf(exported.error()), ::testing::StartsWith("cmd start failed: "));
}

// The matches of a content search: each match's data joined.
std::vector<std::string> matchesOf(const std::vector<SearchFilesByContentResponse>& responses) {
  // One match may be spread over several messages, so data is gathered in current until a message
  // marks the end. The EXPECT checks record a broken sequence without stopping, and the caller
  // still gets the matches found so far.
  std::vector<std::string> matches;
  std::string current;
  for (const auto& r : responses) {
    if (r.end_of_match()) {
      // The end marker is a message of its own and carries no data, and each data message carries
      // some.
      EXPECT_TRUE(r.match_data().empty());
      matches.push_back(current);
      current.clear();
      continue;
    }
    EXPECT_FALSE(r.match_data().empty());
    current += r.match_data();
  }
  EXPECT_EQ(current, "") << "data after the last end of match";
  return matches;
}

TEST(SearchFilesPathspec, Table) {
  // Only the path left after the magic prefix is judged for leaving the repository, and by its
  // depth: "a/../b" goes to 1, 0 and 1 and is accepted, while "a/../../b" drops to -1 and is
  // refused. The string with the NUL needs its explicit length of 3, since it would otherwise end
  // after "a".
  const struct {
    std::string pathspec;
    std::string want;  // empty: accepted
  } cases[] = {
      {"src/a.c", ""},
      {":!x", ""},
      {":^x", ""},
      {":(exclude,icase)x", ""},
      {":(glob)*.c", ""},
      {"::x", ""},
      {"a/../b", ""},
      {":(top)x", "unsupported pathspec magic \"top\""},
      {":()x", "unsupported pathspec magic \"\""},
      {":(glob,literal)x", "pathspec magic \"glob\" and \"literal\" are incompatible"},
      {":(glob", "unterminated pathspec magic"},
      {":/x", "unsupported pathspec magic \"/\""},
      {":!~x", "unsupported pathspec magic \"~\""},
      {":(icase)", "empty pathspec pattern"},
      {":!", "empty pathspec pattern"},
      {"/etc", "pathspec is outside the repository"},
      {"a/../../b", "pathspec is outside the repository"},
      {"..", "pathspec is outside the repository"},
      {":(literal)../x", "pathspec is outside the repository"},
      {std::string("a\0b", 3), "pathspec contains a NUL byte"},
      {std::string(1001, 'a'), "pathspec exceeds maximum length"},
  };
  for (const auto& tc : cases) {
    Error err = validateSearchFilesPathspec(tc.pathspec);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.pathspec << ": " << err.Message();
    } else {
      // A pathspec that is accepted by mistake gives an empty string here, so the failure output
      // shows which message was expected.
      EXPECT_EQ(err ? err.Message() : "", tc.want) << tc.pathspec;
    }
  }
  // All 33 entries are valid on their own, so only their number can cause the refusal.
  EXPECT_EQ(validateSearchFilesPathspecs(std::vector<std::string>(33, "a")).Message(),
            "too many pathspecs: 33, at most 32 are allowed");
  // The list check names the offending entry and then repeats the message of the single check; the
  // valid "a" before it is not mentioned.
  EXPECT_EQ(validateSearchFilesPathspecs({"a", "/b"}).Message(),
            "invalid pathspec \"/b\": pathspec is outside the repository");
}

// The limit counts bytes, not characters, and a cut that would split a character moves back to its
// start. In the euro sign row, 3 bytes would keep "x" and two of the sign's three bytes, so only
// "x" remains. The last row has continuation bytes without a leading byte, so there is no
// character to protect and the cut stays at 8.
TEST(SearchFilesTruncate, CutsAtCharacterBoundary) {
  const struct {
    std::string in;
    int64_t n;
    std::string want;
  } cases[] = {
      {"abcdef", 0, ""},
      {"abcdef", -1, ""},
      {"abc", 5, "abc"},
      {"abcdef", 4, "abcd"},
      {"x\xc3\xa9y", 2, "x"},                // inside a two-byte character
      {"x\xc3\xa9y", 3, "x\xc3\xa9"},        // right after it
      {"x\xe2\x82\xacy", 3, "x"},            // inside a three-byte character
      {"\xf0\x9f\x98\x80!", 3, ""},          // inside a four-byte character
      {"x\xff\xfey", 2, "x\xff"},            // invalid bytes are cut where asked
      {"abcd\x80\x80\x80\x80\x80", 8, "abcd\x80\x80\x80\x80"},
  };
  for (const auto& tc : cases) EXPECT_EQ(truncateToRune(tc.in, tc.n), tc.want) << tc.in << " " << tc.n;
}

TEST_P(QueriesTest, SearchFilesByContent) {
  const ::ostrel::Repository repo = built(
      "search.git",
      "printf 'one needle\\nfiller\\nfiller\\nfiller\\nfiller\\nfiller\\nfiller\\nneedle two and much more text\\n' > a; "
      "printf 'hay\\n' > b; printf 'needle in b\\n' > c; printf 'run --verbose\\n-foo\\n' > d; "
      "git add .; git commit -qm one; "
      "git branch \"$(printf 'x\\303\\251')\"; git push -q origin --all");

  auto search = [&](const std::string& query, const std::string& ref, uint32_t limit, uint32_t maxBytes,
                    const std::vector<std::string>& pathspecs = {}) {
    SearchFilesByContentRequest request;
    *request.mutable_repository() = repo;
    request.set_query(query);
    request.set_ref(ref);
    request.set_limit(limit);
    request.set_max_match_bytes(maxBytes);
    for (const auto& p : pathspecs) request.add_pathspecs(p);
    return collect(client_->SearchFilesByContent(ctx_, request));
  };

  // Git's own output, split at the group separator, is what the matches
  // carry.
  const std::string raw = git("search.git", "grep --ignore-case -I --line-number --null --before-context 2 "
                                            "--after-context 2 --perl-regexp -e needle main") + "\n";
  std::vector<std::string> want;
  // A separator has four bytes, of which the first newline still belongs to the group before it,
  // so the next group starts at sep + 4. The last group has no separator; sep is then set to the
  // final newline, and start moves past the end, which stops the loop.
  for (size_t start = 0; start < raw.size();) {
    size_t sep = raw.find("\n--\n", start);
    if (sep == std::string::npos) sep = raw.size() - 1;
    want.push_back(raw.substr(start, sep + 1 - start));
    start = sep + 4;
  }
  ASSERT_EQ(want.size(), 3u) << raw;

  Result<std::vector<SearchFilesByContentResponse>> got = search("NEEDLE", "main", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The query is in capitals and the files are not, so this also shows that case is ignored.
  // Passing zero for both limits returns every match uncut.
  EXPECT_EQ(matchesOf(*got), want);

  got = search("needle", "main", 1, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The limit counts matches, not files: with 1, the second match in file a is left out too.
  EXPECT_EQ(matchesOf(*got), std::vector<std::string>{want[0]});

  got = search("needle", "main", 0, 0, {"c"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(matchesOf(*got), std::vector<std::string>{want[2]});

  // A first line longer than the limit is cut to limit-1 bytes and a
  // newline; a match whose second line does not fit keeps its first.
  got = search("needle", "main", 0, 5);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Each line starts with the searched ref, so a limit of 5 leaves the 4 bytes "main" and a
  // newline, which is the same for all three matches.
  EXPECT_EQ(matchesOf(*got), std::vector<std::string>(3, "main\n"));
  const std::string first = want[0].substr(0, want[0].find('\n') + 1);
  // The limit leaves one byte after the first line. That is too little for the second line, which
  // is dropped whole and not cut.
  got = search("needle", "main", 1, static_cast<uint32_t>(first.size() + 1));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(matchesOf(*got), std::vector<std::string>{first});
  // A cut inside "é" moves before it.
  got = search("needle", "x\xc3\xa9", 1, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The ref is the three bytes 78 C3 A9. With a limit of 3, two bytes would remain before the
  // newline, which splits the accented letter, so only "x" is kept.
  EXPECT_EQ(matchesOf(*got), std::vector<std::string>{"x\n"});

  // No hit is a success without messages, and so is a search Git refuses
  // to run: a ref it does not know.
  for (const std::string& ref : {"main", "no-such-ref"}) {
    got = search("nothing-like-this", ref, 0, 0);
    ASSERT_TRUE(got.has_value()) << ref << ": " << got.error().Message();
    EXPECT_TRUE(got->empty()) << ref;
  }

  // A query may begin with dashes: it is a pattern, never an option.
  for (const std::string query : {"--verbose", "-foo", "-"}) {
    got = search(query, "main", 0, 0, {"d"});
    ASSERT_TRUE(got.has_value()) << query << ": " << got.error().Message();
    // The two lines of file d are neighbours, so even the query "-", which hits both, gives a
    // single match.
    ASSERT_EQ(matchesOf(*got).size(), 1u) << query;
    EXPECT_THAT(matchesOf(*got)[0], HasSubstr(query == "-foo" ? "2\0-foo\n" : "1\0run --verbose\n")) << query;
  }

  // These requests are refused as bad arguments. A ref that starts with a dash must not reach
  // Git's command line as an option, unlike the unknown ref above, which is a success without
  // matches.
  const struct {
    std::string query, ref;
    std::vector<std::string> pathspecs;
    std::string want;
  } invalid[] = {
      {"", "main", {}, "no query given"},
      {"x", "", {}, "no ref given"},
      {"x", "--output=/tmp/x", {}, "invalid ref argument"},
      {"x", "main", {"/etc"}, "invalid pathspec \"/etc\": pathspec is outside the repository"},
  };
  for (const auto& tc : invalid) {
    got = search(tc.query, tc.ref, 0, 0, tc.pathspecs);
    ASSERT_FALSE(got.has_value()) << tc.want;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(got.error()), tc.want);
  }
}

// The query is a pathspec here, not a pattern for file contents: "d" selects the whole directory
// and "." the whole tree. The ten numbered files give the offset and the limit something to count.
TEST_P(QueriesTest, SearchFilesByName) {
  const ::ostrel::Repository repo = built(
      "names.git",
      "mkdir d; for i in 0 1 2 3 4 5 6 7 8 9; do echo $i > d/f$i.txt; done; echo r > readme.md; "
      "git add .; git commit -qm one; git push -q origin main");

  auto names = [&](const std::string& query, const std::string& ref, const std::string& filter, uint32_t offset,
                   uint32_t limit) -> Result<std::vector<std::string>> {
    SearchFilesByNameRequest request;
    *request.mutable_repository() = repo;
    request.set_query(query);
    request.set_ref(ref);
    request.set_filter(filter);
    request.set_offset(offset);
    request.set_limit(limit);
    auto responses = collect(client_->SearchFilesByName(ctx_, request));
    if (!responses) return std::unexpected(responses.error());
    // The listing comes as one response in all the successful cases here, even when it holds no
    // paths.
    EXPECT_EQ(responses->size(), 1u);
    std::vector<std::string> files;
    for (const auto& r : *responses) files.insert(files.end(), r.files().begin(), r.files().end());
    return files;
  };

  Result<std::vector<std::string>> got = names("d", "main", "", 2, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Offset 2 skips f0 and f1, and limit 3 then takes f2, f3 and f4.
  EXPECT_EQ(*got, (std::vector<std::string>{"d/f2.txt", "d/f3.txt", "d/f4.txt"}));
  got = names(".", "main", "f[13]\\.txt$|\\.md", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The filter is a regular expression that may match anywhere in the full path. It keeps f1 and
  // f3 by the first alternative and readme.md by the second.
  EXPECT_EQ(*got, (std::vector<std::string>{"d/f1.txt", "d/f3.txt", "readme.md"}));
  got = names("nowhere", "main", "", 0, 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());

  // What Git refuses to list, a ref it does not know or a pathspec outside
  // the repository, is one response without paths.
  for (const auto& [query, ref] : std::vector<std::pair<std::string, std::string>>{{".", "no-such-ref"},
                                                                                   {"../x", "main"}}) {
    got = names(query, ref, "", 0, 0);
    ASSERT_TRUE(got.has_value()) << query << " " << ref << ": " << got.error().Message();
    EXPECT_TRUE(got->empty());
  }

  // The ref and the filter are checked before any listing, so these are errors, whereas an unknown
  // ref above gives an empty answer.
  const struct {
    std::string ref, filter, want;
  } invalid[] = {
      {"-main", "", "invalid ref argument"},
      {"main", std::string(1001, 'a'), "filter exceeds maximum length"},
      {"main", "(", "filter did not compile: missing ): ("},
  };
  for (const auto& tc : invalid) {
    got = names(".", tc.ref, tc.filter, 0, 0);
    ASSERT_FALSE(got.has_value()) << tc.want;
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument);
    EXPECT_EQ(messageOf(got.error()), tc.want);
  }
}

}  // namespace
}  // namespace ostrel::service::repository
