// GetArchive through the client, on real repositories, with each packed
// Git build: the archives against Git's own, the refusals, the cache key
// and the smudge filter's set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ostrel/service/repository/rpcfixture_test.h"
#include "internal/git/smudge/smudge.h"
#include "internal/wendex/wendextest/fake.h"
#include "internal/streamcache/streamcache.h"

namespace ostrel::service::repository {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The disabled cache, noting every key it is asked for.
class recordingCache final : public streamcache::Cache {
 public:
  // The key is noted before the call goes on, so it is there even when the stream fails later. The
  // lock covers only the push: held across the inner Fetch, it would block keys() for as long as
  // an archive takes to stream.
  std::pair<streamcache::FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                                   const streamcache::Generator& generate) override {
    {
      std::lock_guard lock(mu_);
      keys_.push_back(key);
    }
    return inner_.Fetch(ctx, key, dst, generate);
  }
  // Hands out a copy made under the lock, so the caller can index it without holding mu_.
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  streamcache::NullCache inner_;
  std::mutex mu_;
  std::vector<std::string> keys_;
};

// Stands in for ostrel-lfs-smudge as Git's long-running filter: notes the
// configuration it was handed beside itself and answers every file with its content behind "smudged:".
constexpr char kFakeSmudgeFilter[] = R"(#!/usr/bin/python3
import os, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
def read():
    header = inp.read(4)
    if len(header) < 4:
        sys.exit(0)
    n = int(header, 16)
    return None if n == 0 else inp.read(n - 4)
def packets():
    got = []
    while (p := read()) is not None:
        got.append(p)
    return got
def write(data):
    out.write(b"%04x" % (len(data) + 4) + data)
def flush():
    out.write(b"0000")
    out.flush()
with open(os.path.join(os.path.dirname(sys.argv[0]), "lfs-smudge-config"), "w") as f:
    f.write(os.environ.get("OSTREL_LFS_SMUDGE_CONFIG", ""))
packets()
write(b"git-filter-server\n"); write(b"version=2\n"); flush()
packets()
write(b"capability=smudge\n"); flush()
while True:
    packets()
    content = b"smudged:" + b"".join(packets())
    write(b"status=success\n"); flush()
    for i in range(0, len(content), 65516):
        write(content[i:i + 65516])
    flush(); flush()
)";

// Each test runs against a bare archive.git that SetUp builds, and reads archives back whole
// through archive(). A test that needs another cache, runtime directory or command factory changes
// cfg_ or deps_ and then calls Serve() again.
class ArchiveTest : public RPCFixture {
 protected:
  void SetUp() override {
    RPCFixture::SetUp();
    // The cache goes into deps_ before Serve(), the order that the tests with changed settings
    // keep too.
    deps_.ArchiveCache = cache_keys_;
    Serve();
    // docs holds a directory of its own, so that a path and an exclude below it can be combined.
    // The numbers 1 to 3000 with their newlines make 13893 bytes, so src/numbers fills 28 tar
    // blocks of 512 bytes where the other files need one.
    repo_ = built("archive.git",
                  "mkdir -p docs/old src; printf 'readme\\n' > README; printf 'guide\\n' > docs/guide; "
                  "printf 'old\\n' > docs/old/notes; seq 1 3000 > src/numbers; printf 'x\\n' > src/x; "
                  "git add .; git commit -qm one; git push -q origin HEAD:main");
  }

  // Drains the stream into one string. A refusal may come from opening the stream or from the
  // first Recv, and both reach the caller as the same kind of error; bytes received before a
  // failure are dropped.
  Result<std::string> archive(const GetArchiveRequest& request) {
    auto stream = client_->GetArchive(ctx_, request);
    if (!stream) return std::unexpected(stream.error());
    std::string data;
    for (;;) {
      Result<GetArchiveResponse> msg = stream->Recv();
      if (!msg) {
        // ErrEOF is the normal end of the stream and the one error that counts as success.
        if (Is(msg.error(), ErrEOF)) return data;
        return std::unexpected(msg.error());
      }
      // No message may carry more than 128 KiB of data. This is an EXPECT because an ASSERT
      // returns without a value, which doesn't compile in a function that returns a Result.
      EXPECT_LE(msg->data().size(), 131072u);
      data += msg->data();
    }
  }

  // A tar archive of repo's main with its large objects, as the
  // platform's "project-9".
  GetArchiveRequest lfsRequest(::ostrel::Repository repo) {
    // repo is a copy, so the caller's message keeps its own project path.
    repo.set_wx_repository("project-9");
    GetArchiveRequest req = request(GetArchiveRequest::TAR);
    *req.mutable_repository() = repo;
    req.set_include_lfs_blobs(true);
    return req;
  }

  // Leaves the prefix and include_lfs_blobs unset; tests that want them set them on the result.
  // The commit is the branch name and not an object ID, which lets the cache key test move the
  // branch under an unchanged request.
  GetArchiveRequest request(GetArchiveRequest::Format format, const std::string& path = "",
                            std::vector<std::string> excludes = {}, bool elide = false) {
    GetArchiveRequest req;
    *req.mutable_repository() = repo_;
    req.set_commit_id("main");
    req.set_format(format);
    req.set_path(path);
    // Excludes are given from the repository's root even when the path is elided: docs/old with
    // the path docs is what Git is told as "old" inside main:docs.
    for (const std::string& e : excludes) req.add_exclude(e);
    req.set_elide_path(elide);
    return req;
  }

  // What Git's archive writes for the same request, run in the repository
  // and piped through the compressor.
  std::string gitArchive(const std::string& args, const std::string& pipe) {
    // The -v matters: without it od prints a run of equal lines as a single "*", and the zero
    // padding of a tarball is full of them. With -An there are no offsets, which leaves the layout
    // hex() writes.
    return shAtFixedTime(path("archive.git"), "git archive " + args + pipe + " | od -An -v -tx1");
  }
  // The bytes od printed.
  static std::string unhex(const std::string& od) {
    std::string out;
    std::istringstream in(od);
    // Reading word by word skips the spaces and line breaks alike; "0a" becomes the byte 10.
    for (std::string byte; in >> byte;) out += static_cast<char>(std::stoi(byte, nullptr, 16));
    return out;
  }
  // A tarball with every header's modification time and checksum blanked:
  // Git stamps an archive of a tree, unlike one of a commit, with the time
  // it makes it, so two made a second apart differ there.
  static std::string withoutTimes(std::string tar) {
    // Steps from header to header. An entry's name is at the start of its header, so a zero byte
    // there means the blocks that end the archive have been reached.
    for (size_t at = 0; at + 512 <= tar.size() && tar[at] != '\0';) {
      // The size field is 12 bytes of octal text at offset 124. For a six-byte file it reads
      // "00000000006", and stoul stops at the byte that ends the digits.
      const size_t size = std::stoul(tar.substr(at + 124, 12), nullptr, 8);
      // The time takes 12 bytes from offset 136 and the checksum the next 8, hence 20. The
      // checksum has to go as well because it sums the header's bytes, the time among them.
      std::fill_n(tar.begin() + static_cast<std::ptrdiff_t>(at + 136), 20, ' ');  // mtime, checksum
      // Content is padded to whole blocks: a file of 6 bytes advances by 512 + 512 = 1024, a
      // directory of size 0 by its header's 512 alone.
      at += 512 + (size + 511) / 512 * 512;
    }
    return tar;
  }
  // Writes bytes in the layout of od's dump, so the result can be compared with gitArchive() as it
  // stands: a space before each byte, 16 bytes to a line, no newline at the end. The 17th byte
  // therefore starts with a newline and a space.
  static std::string hex(const std::string& data) {
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i % 16 == 0) out += i == 0 ? " " : "\n ";
      else out += ' ';
      // Without the cast, a byte from 0x80 up would be negative where char is signed, and would
      // index before the table.
      out += kHex[static_cast<unsigned char>(data[i]) >> 4];
      out += kHex[static_cast<unsigned char>(data[i]) & 0xf];
    }
    return out;
  }

  // Shared with deps_, so a test can still read the keys once the server has the cache.
  std::shared_ptr<recordingCache> cache_keys_ = std::make_shared<recordingCache>();
  ::ostrel::Repository repo_;
};

// The parameter itself becomes the suffix of the test's name, so a further build needs a name of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Builds, ArchiveTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

// Makes each archive twice, once through the RPC and once with Git's command line, and compares
// them as hex dumps, which keeps a mismatch in binary data readable.
TEST_P(ArchiveTest, EachFormatIsGitsArchiveOfTheSameTreeAndPathspecs) {
  struct Case {
    std::string name;
    GetArchiveRequest::Format format;
    std::string prefix;
    std::string path;
    std::vector<std::string> excludes;
    bool elide;
    // Git's arguments for the same archive.
    std::string gitArgs;
    // Shell text put straight behind Git's arguments, so it is either empty or starts with its own
    // " | ".
    std::string pipe;
  };
  // In the elided cases the path moves from the pathspec into the tree: docs becomes main:docs,
  // while an elided root stays plain main. The gzip case passes -n, since a file name or time in
  // the gzip header would make the bytes differ.
  const std::vector<Case> cases = {
      {"zip", GetArchiveRequest::ZIP, "p", "", {}, false, "--format=zip --prefix=p/ main -- .", ""},
      {"tar", GetArchiveRequest::TAR, "p", "", {}, false, "--format=tar --prefix=p/ main -- .", ""},
      {"gzip", GetArchiveRequest::TAR_GZ, "p", "docs", {"docs/old"}, false,
       "--format=tar --prefix=p/ main -- docs ':(exclude)docs/old'", " | gzip -c -n"},
      {"bzip2", GetArchiveRequest::TAR_BZ2, "p", "src", {}, false, "--format=tar --prefix=p/ main -- src",
       " | bzip2 -c"},
      {"elided path", GetArchiveRequest::TAR, "p", "docs", {"docs/old"}, true,
       "--format=tar --prefix=p/ main:docs -- ':(exclude)old'", ""},
      {"elided root", GetArchiveRequest::TAR, "p", "", {}, true, "--format=tar --prefix=p/ main", ""},
      {"no prefix", GetArchiveRequest::TAR, "", "src/x", {}, false, "--format=tar main -- src/x", ""},
  };
  for (const Case& c : cases) {
    // Names the case in each failure below, as the assertions are shared by the whole table.
    SCOPED_TRACE(c.name);
    GetArchiveRequest req = request(c.format, c.path, c.excludes, c.elide);
    req.set_prefix(c.prefix);
    Result<std::string> got = archive(req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Only main:docs names a tree. The elided root is still an archive of the commit main, whose
    // entries carry the commit's time, so it can be compared byte for byte like the rest.
    if (c.elide && !c.path.empty()) {  // an archive of a tree
      // gitArchive() returns a dump, so it is turned back into bytes before its headers can be
      // blanked. This works on an uncompressed tarball only, which is what this case asks for.
      EXPECT_EQ(hex(withoutTimes(*got)), hex(withoutTimes(unhex(gitArchive(c.gitArgs, c.pipe)))));
    } else {
      EXPECT_EQ(hex(*got), gitArchive(c.gitArgs, c.pipe));
    }
  }
}

// With no prefix, the names must start at the repository's root, without a leading "/" or "./".
TEST_P(ArchiveTest, AnEmptyPrefixGivesRelativeEntryNames) {
  Result<std::string> got = archive(request(GetArchiveRequest::TAR));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string tarball = dir_.Write("a.tar", *got);
  // tr turns the last newline into a space too, which is why the expected text ends in one.
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -tf " + tarball + " | sort | tr '\\n' ' '"),
            "README docs/ docs/guide docs/old/ docs/old/notes src/ src/numbers src/x ");
}

TEST_P(ArchiveTest, RefusalsAndTheirDetails) {
  // The commit exists but its root tree has no entries, which sets this repository apart from one
  // where main is missing.
  built("empty.git", "git commit -q --allow-empty -m empty; git push -q origin HEAD:main");
  struct Case {
    std::string name;
    GetArchiveRequest req;
    codes::Code code;
    std::string message;
    // The GetArchiveError detail as text; none when empty.
    std::string detail;
  };
  // Changes a copy of the request, so one base request can serve several cases.
  auto with = [&](GetArchiveRequest req, auto change) {
    change(req);
    return req;
  };
  const GetArchiveRequest tar = request(GetArchiveRequest::TAR);
  // Some rows pin down more than a message. The exclude docs/../../x is refused because it climbs
  // above the root once its dots are resolved. exclude[1] counts from zero, so it is the second
  // one. A well-formed revision that doesn't exist is answered like a missing path. The last row
  // has both a bad format and a bad revision, and the revision's error must win.
  const std::vector<Case> cases = {
      {"path above the repository", request(GetArchiveRequest::TAR, "../x"), codes::InvalidArgument,
       "relative path escapes root directory", ""},
      {"exclude above the repository", request(GetArchiveRequest::TAR, "", {"docs/../../x"}),
       codes::InvalidArgument, "relative path escapes root directory", ""},
      {"missing path", request(GetArchiveRequest::TAR, "nope/"), codes::FailedPrecondition, "path doesn't exist",
       R"(archive_path_not_found { path: "nope/" })"},
      {"missing second exclude", request(GetArchiveRequest::TAR, "docs", {"docs/old", "docs/gone"}),
       codes::FailedPrecondition, "exclude[1] doesn't exist",
       R"(exclude_path_not_found { index: 1 path: "docs/gone" })"},
      {"missing revision", with(tar, [](auto& r) { r.set_commit_id("nope"); r.set_path("docs"); }),
       codes::FailedPrecondition, "path doesn't exist", R"(archive_path_not_found { path: "docs" })"},
      {"empty root tree", with(tar, [&](auto& r) { *r.mutable_repository() = message("empty.git"); }),
       codes::FailedPrecondition, "path doesn't exist", "empty_root_tree { }"},
      {"exclude outside the elided path", request(GetArchiveRequest::TAR, "docs", {"src/x"}, true),
       codes::InvalidArgument, R"(invalid exclude: "src/x" is not a subdirectory of "docs")", ""},
      {"exclude with the elided root", request(GetArchiveRequest::TAR, "", {"docs"}, true), codes::InvalidArgument,
       R"(invalid exclude: "docs" is not a subdirectory of ".")", ""},
      {"undeclared format", with(tar, [](auto& r) { r.set_format(static_cast<GetArchiveRequest::Format>(4)); }),
       codes::InvalidArgument, "invalid format", ""},
      {"bad revision first",
       with(tar, [](auto& r) { r.set_format(static_cast<GetArchiveRequest::Format>(4)); r.set_commit_id("-x"); }),
       codes::InvalidArgument, "invalid commitId: revision can't start with '-'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = archive(c.req);
    // Has to stop the test, since got.error() may be read only when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code);
    EXPECT_EQ(messageOf(got.error()), c.message);
    const auto details = status::Convert(got.error()).Details();
    if (c.detail.empty()) {
      // A refusal without a detail must carry none at all, not just a different one.
      EXPECT_TRUE(details.empty());
      continue;
    }
    ASSERT_EQ(details.size(), 1u);
    // The cast gives null for a detail of another type, so the check below it covers the type
    // before the text is compared.
    const auto* detail = dynamic_cast<const GetArchiveError*>(details[0].get());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->ShortDebugString(), c.detail);
  }
}

// Two streams that may differ must not share a key, or one request would be answered with the
// other's archive. Each variant changes one thing, and the keys are then checked for duplicates.
TEST_P(ArchiveTest, TheCacheKeyCoversEverythingTheStreamDependsOn) {
  // A copy of the repository under another path: the same project path
  // (none) and the same commit.
  shAtFixedTime(storage_, "git clone -q --bare archive.git copy.git");
  // Requests run one after another and archive() returns at the end of the stream, so the last key
  // noted belongs to this request.
  auto keyOf = [&](const GetArchiveRequest& req) {
    Result<std::string> got = archive(req);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return cache_keys_->keys().back();
  };
  const GetArchiveRequest tar = request(GetArchiveRequest::TAR);
  const std::string base = keyOf(tar);
  // The same request must give the same key again. Without this check, a key that was different on
  // each call would pass the test for duplicates below.
  EXPECT_EQ(keyOf(tar), base);

  // Each differs from the base request in one respect: format, prefix, large objects or
  // repository.
  std::vector<GetArchiveRequest> variants;
  variants.push_back(request(GetArchiveRequest::TAR_GZ));
  variants.push_back(tar);
  variants.back().set_prefix("p");
  variants.push_back(tar);
  variants.back().set_include_lfs_blobs(true);
  variants.push_back(tar);
  *variants.back().mutable_repository() = message("copy.git");
  std::vector<std::string> keys = {base};
  for (const GetArchiveRequest& req : variants) keys.push_back(keyOf(req));

  // The branch moves: the same request names another commit.
  shAtFixedTime(path("archive.git"), "git update-ref refs/heads/main $(git commit-tree -m two main^{tree} -p main)");
  // The new commit reuses the tree of the old one, so the files are equal and only the commit can
  // change the key. That makes six keys to compare.
  keys.push_back(keyOf(tar));

  std::sort(keys.begin(), keys.end());
  // unique drops only equal neighbours, hence the sort before it. It returns the end when there
  // was nothing to drop.
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << ::testing::PrintToString(keys);
}

// Runs the fake filter in place of the real one and checks both sides: what the filter was handed,
// and that its answers end up in the archive.
TEST_P(ArchiveTest, LFSBlobsGoThroughTheSmudgeFilterWithItsConfiguration) {
  const std::string secret = "archive-test-secret";
  cfg_.runtime_dir = dir_.Mkdir("run");
  // The fake filter makes no connection; the URL and the secret only have to turn up in its
  // configuration.
  cfg_.wendex.url = "http+unix:///wendex.socket";
  cfg_.wendex.secret = secret;
  // Written under the real filter's name and made executable. The script puts the configuration
  // beside itself, which is where the test looks for run/lfs-smudge-config.
  dir_.Write("run/ostrel-lfs-smudge", kFakeSmudgeFilter, 0755);
  Serve();
  ::ostrel::Repository repo = built("lfs.git",
                                    "printf '*.bin filter=lfs\\n' > .gitattributes; printf 'pointer\\n' > a.bin; "
                                    "printf 'plain\\n' > b.txt; git add .; git commit -qm one; "
                                    "git push -q origin HEAD:main");
  GetArchiveRequest req = lfsRequest(repo);
  Result<std::string> got = archive(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string tarball = dir_.Write("lfs.tar", *got);
  // Only *.bin is marked filter=lfs in the committed .gitattributes, so a.bin gains the marker and
  // b.txt stays as it was.
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + tarball + " a.bin"), "smudged:pointer");
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + tarball + " b.txt"), "plain");

  const std::string handed = testhelper::ReadFile(dir_.Join("run/lfs-smudge-config"));
  smudge::Config expected{.WxRepository = "project-9", .Wendex = cfg_.wendex, .TLS = cfg_.tls,
                          .Driver = smudge::DriverType::kProcess};
  // Compares the whole JSON text, so a field that is added, lost or changed on the way fails here.
  // The project path comes from the request, the other settings from the server's configuration.
  EXPECT_EQ(handed, expected.JSON());
  // The configuration with its secret reached Git's environment only.
  EXPECT_THAT(logs_->Text(), Not(HasSubstr(secret)));

  // Without include_lfs_blobs the filter is not installed.
  std::filesystem::remove(dir_.Join("run/lfs-smudge-config"));
  req.set_include_lfs_blobs(false);
  got = archive(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + dir_.Write("plain.tar", *got) + " a.bin"), "pointer");
  // The file from the first run was removed above, so finding it here would mean that the filter
  // had run again.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("run/lfs-smudge-config")));
}

// With the archive cache on, a second identical request is served from the
// entry the first created: the same bytes, and Git's archive ran once.
TEST_P(ArchiveTest, ASecondRequestComesFromTheArchiveCache) {
  // Notes, for each Fetch, whether its generator produced the stream.
  class observingCache final : public streamcache::Cache {
   public:
    explicit observingCache(std::shared_ptr<streamcache::Cache> inner) : inner_(std::move(inner)) {}
    std::pair<streamcache::FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                                     const streamcache::Generator& generate) override {
      // Whether the entry was created is known only once the inner Fetch returns. The lock is
      // taken after that, so it isn't held while an archive is being made.
      auto got = inner_->Fetch(ctx, key, dst, generate);
      std::lock_guard lock(mu_);
      created_.push_back(got.first.created);
      return got;
    }
    std::vector<bool> created() {
      std::lock_guard lock(mu_);
      return created_;
    }

   private:
    std::shared_ptr<streamcache::Cache> inner_;
    std::mutex mu_;
    std::vector<bool> created_;
  };
  config::StreamCacheConfig section;
  section.enabled = true;
  section.Name = "archive";
  section.dir = dir_.Join("archive-cache");
  // Long enough for the first entry to be still valid when the second request comes.
  section.max_age = 5 * kMinute;
  auto cache = std::make_shared<observingCache>(streamcache::New(section, log::Logger()));
  // Takes the place of the recording cache from SetUp; the local pointer stays behind to read the
  // observations.
  deps_.ArchiveCache = cache;
  Serve();

  const GetArchiveRequest req = request(GetArchiveRequest::TAR_GZ, "src");
  Result<std::string> first = archive(req);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  Result<std::string> second = archive(req);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, *first);
  // Also fixes the number of fetches: one for each request, the first creating the entry and the
  // second finding it.
  EXPECT_EQ(cache->created(), (std::vector<bool>{true, false}));
  // Equal answers alone could both be wrong, so the first is held against Git's own archive as
  // well.
  EXPECT_EQ(hex(*first), gitArchive("--format=tar main -- src", " | gzip -c -n"));
}

// Covers an object the platform has and one it doesn't: the first replaces its pointer, the second
// leaves the pointer in the archive without failing the request.
TEST_P(ArchiveTest, LFSBlobsHoldTheObjectsOfThePlatform) {
  // The real filter against a stand-in of the platform's internal API.
  wendextest::FakeAPI api;
  // Made-up IDs of 64 hex digits, the length of a SHA-256. Only the first gets an answer from the
  // fake API.
  const std::string oid(64, 'c'), missing(64, 'd');
  // The query names project-9, the project path lfsRequest() sets. The body is 17 bytes with its
  // newline, the size the pointers state.
  api.Set("/api/v1/internal/lfs?oid=" + oid + "&wx_repository=project-9",
          {.status = 200, .content_type = "application/octet-stream", .body = "the large object\n"});
  // The space is deliberate test input: Git runs a filter's command through the shell, which would
  // split an unquoted path here.
  cfg_.runtime_dir = dir_.Mkdir("run dir");
  cfg_.wendex.url = api.URL();
  cfg_.wendex.secret = "archive-test-secret";
  // The filter logs through the server's log configuration, which the
  // server hands the programs Git runs.
  cfg_.logging.Format = "json";
  cfg_.logging.Level = "info";
  // The runtime directory is new, so it needs the Git builds unpacked into it before a command
  // factory is made from this configuration.
  ASSERT_FALSE(testhelper::UnpackGitBuilds(cfg_.runtime_dir));
  auto cmdFactory =
      gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("lfs-factory"), {gitcmd::WithLocator(deps_.StorageLocator)});
  ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
  deps_.GitCmdFactory = *cmdFactory;
  // Built from the new command factory, so that repositories opened by the server run Git with the
  // changed configuration too.
  deps_.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps_.StorageLocator, *cmdFactory, cache_);
  // Puts the real filter where the configuration looks for it; symlink returns 0 on success.
  ASSERT_EQ(::symlink(OSTREL_LFS_SMUDGE_BIN, cfg_.BinaryPath("ostrel-lfs-smudge").c_str()), 0);
  Serve();
  auto pointer = [](const std::string& id) {
    // The doubled backslashes leave "\n" in the text for the shell's printf to turn into line
    // breaks. The expected pointer further down has real ones.
    return "version https://git-lfs.github.com/spec/v1\\noid sha256:" + id + "\\nsize 17\\n";
  };
  ::ostrel::Repository repo = built("lfs.git", "printf '*.bin filter=lfs\\n' > .gitattributes; printf '" + pointer(oid) +
                                                   "' > a.bin; printf '" + pointer(missing) +
                                                   "' > gone.bin; printf 'plain\\n' > b.txt; git add .; "
                                                   "git commit -qm one; git push -q origin HEAD:main");
  GetArchiveRequest req = lfsRequest(repo);
  Result<std::string> got = archive(req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string tarball = dir_.Write("lfs.tar", *got);
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + tarball + " a.bin"), "the large object") << logs_->Text();
  // The pointer comes back unchanged, so whoever unpacks the archive can still tell which object
  // is absent.
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + tarball + " gone.bin"), "version https://git-lfs.github.com/spec/v1\noid sha256:" + missing + "\nsize 17");
  EXPECT_EQ(shAtFixedTime(dir_.path(), "tar -xOf " + tarball + " b.txt"), "plain");
}

}  // namespace
}  // namespace ostrel::service::repository
