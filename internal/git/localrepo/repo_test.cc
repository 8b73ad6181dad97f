#include "internal/git/localrepo/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/base/os.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/testhelper/gitrun.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testrepo::git;

class HandleTest : public testrepo::RepoTest {
 protected:
  std::shared_ptr<Repo> build(const std::string& relativePath, const std::string& objectDir = "",
                              const std::vector<std::string>& alternates = {}, const std::string& storage = "default") {
    ::ostrel::Repository msg;
    msg.set_storage_name(storage);
    msg.set_relative_path(relativePath);
    msg.set_git_object_directory(objectDir);
    for (const std::string& dir : alternates) msg.add_git_alternate_object_directories(dir);
    return factory_.Build(msg);
  }

  // The relative path from the repository to a directory of this
  // repository's quarantines in the storage's temporary area, created.
  std::string ownQuarantine(const std::string& suffix) {
    const std::string name =
        storages::QuarantineDirectoryPrefix(&static_cast<const storages::Repository&>(*repo_)) + suffix;
    EXPECT_TRUE(os::MkdirAll(filepath::Join(storage_, "+ostrel/tmp", name), 0700) == Error());
    return "../+ostrel/tmp/" + name;
  }

  void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
};

TEST_P(HandleTest, DetectsHashAndBackendOnce) {
  Result<git::ObjectHash> hash = repo_->ObjectHash(ctx_);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_EQ(hash->Format, GetParam());
  Result<git::ReferenceBackend> backend = repo_->ReferenceBackend(ctx_);
  ASSERT_TRUE(backend.has_value()) << backend.error().Message();
  EXPECT_EQ(backend->Name, "files");

  // The configuration is not read again: a change to it reaches only new
  // handles.
  const std::string config = filepath::Join(path_, "config");
  const std::string original = testhelper::ReadFile(config);
  writeFile(config, "[core]\n\tobjectformat = bogus\n" + original + "[extensions]\n\trefstorage = bogus\n");
  EXPECT_EQ(repo_->ObjectHash(ctx_)->Format, GetParam());
  EXPECT_EQ(repo_->ReferenceBackend(ctx_)->Name, "files");
  std::shared_ptr<Repo> fresh = factory_.Build(message_);
  EXPECT_EQ(fresh->ObjectHash(ctx_).error().Message(), R"(unknown object format: "bogus")");
  EXPECT_EQ(fresh->ReferenceBackend(ctx_).error().Message(), R"(unknown reference backend: "bogus")");
}

TEST_P(HandleTest, ConcurrentFirstUsersShareOneDetection) {
  std::vector<Result<git::ObjectHash>> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = repo_->ObjectHash(ctx_); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Format, GetParam());
  }
}

TEST_P(HandleTest, UnresolvableRepositoryStartsNothingAndKeepsFailing) {
  struct Case {
    std::string storage;
    std::string want;
    codes::Code code;
  };
  for (const Case& c : {Case{"unknown", "get repo path: storage name not found", codes::InvalidArgument},
                        Case{"default", "get repo path: repository not found", codes::NotFound}}) {
    SCOPED_TRACE(c.storage);
    std::shared_ptr<Repo> repo = build("later.git", "", {}, c.storage);
    Error err = repo->ExecAndWait(ctx_, {.Name = "rev-parse", .Args = {"HEAD"}});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), c.code);
  }

  // A handle built before its repository exists keeps its failure.
  std::shared_ptr<Repo> early = build("later.git");
  ASSERT_FALSE(early->ExecAndWait(ctx_, {.Name = "rev-parse", .Args = {"HEAD"}}) == Error());
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), filepath::Join(storage_, "later.git")});
  EXPECT_EQ(early->ExecAndWait(ctx_, {.Name = "rev-parse", .Args = {"HEAD"}}).Message(),
            "get repo path: repository not found");
  Result<git::ObjectHash> hash = build("later.git")->ObjectHash(ctx_);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_EQ(hash->Format, GetParam());
}

TEST_P(HandleTest, ObjectDirectoriesAreConfinedToTheRepository) {
  struct Case {
    std::string objectDir;
    std::vector<std::string> alternates;
    bool allowed;
  };
  const Case cases[] = {
      {"objects/incoming", {}, true},
      {ownQuarantine("1"), {"objects"}, true},
      {"", {"../other.git/objects"}, false},
      {"../+ostrel/tmp/quarantine-0000000000000000-1", {}, false},
      {"objects", {"objects", "../../elsewhere"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectDir);
    std::shared_ptr<Repo> repo = build("repo.git", c.objectDir, c.alternates);
    Result<git::ObjectHash> hash = repo->ObjectHash(ctx_);
    EXPECT_EQ(hash.has_value(), c.allowed);
    if (c.allowed) continue;
    EXPECT_THAT(hash.error().Message(), HasSubstr("lies outside the repository"));
    EXPECT_EQ(structerr::GRPCCode(hash.error()), codes::InvalidArgument);
    Result<std::shared_ptr<command::Command>> cmd = repo->Exec(ctx_, {.Name = "rev-parse", .Args = {"HEAD"}});
    EXPECT_EQ(cmd.error().Message(), hash.error().Message());
  }
}

// Git splits the alternates' variable at ":", so one alternate holding it
// would name a second directory anywhere, here another repository.
TEST_P(HandleTest, ObjectDirectoriesHoldNoSeparators) {
  const std::string other = filepath::Join(storage_, "other.git");
  git({"init", "-q", "--bare", "--object-format=" + GetParam(), other});
  const std::string secret = git({"-C", other, "hash-object", "-w", dir_.Write("secret", "other's secret\n")});

  struct Case {
    std::string objectDir;
    std::vector<std::string> alternates;
  };
  const Case cases[] = {
      {"", {"objects:" + other + "/objects"}},
      {"", {"objects", "objects/x\n" + other + "/objects"}},
      {"objects:" + other + "/objects", {}},
      {std::string("objects\0x", 9), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alternates.empty() ? c.objectDir : c.alternates.back());
    std::shared_ptr<Repo> repo = build("repo.git", c.objectDir, c.alternates);
    Result<std::string> content = repo->ReadObject(ctx_, git::ObjectID(secret));
    ASSERT_FALSE(content.has_value()) << *content;
    EXPECT_THAT(content.error().Message(), HasSubstr("must not contain"));
    EXPECT_EQ(structerr::GRPCCode(content.error()), codes::InvalidArgument);
  }
}

// Readers are shared by requests that name the same object directories:
// alternates ["alt,1"] and ["alt", "1"] are not the same.
TEST_P(HandleTest, ReadersAreSharedOnlyForTheSameAlternates) {
  for (const char* dir : {"alt,1", "alt", "1"}) ASSERT_EQ(os::MkdirAll(filepath::Join(path_, dir), 0755), Error());
  const std::string only = git({"-C", path_, "hash-object", "-w", dir_.Write("only", "in alt,1\n")});
  const std::string loose = only.substr(0, 2) + "/" + only.substr(2);
  ASSERT_EQ(os::MkdirAll(filepath::Join(path_, "alt,1", only.substr(0, 2)), 0755), Error());
  ASSERT_EQ(::rename(filepath::Join(path_, "objects", loose).c_str(), filepath::Join(path_, "alt,1", loose).c_str()),
            0);

  EXPECT_EQ(*build("repo.git", "", {"alt,1"})->ReadObject(ctx_, git::ObjectID(only)), "in alt,1\n");
  Result<std::string> split = build("repo.git", "", {"alt", "1"})->ReadObject(ctx_, git::ObjectID(only));
  ASSERT_FALSE(split.has_value()) << *split;
  EXPECT_NE(As<InvalidObjectError>(split.error()), nullptr) << split.error().Message();
}

TEST_P(HandleTest, QuarantineSeparatesNewObjects) {
  const std::string dir = filepath::Join(storage_, ownQuarantine("q").substr(3));
  Result<std::shared_ptr<Repo>> quarantined = repo_->Quarantine(ctx_, dir);
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().Message();
  EXPECT_EQ((*quarantined)->GetGitObjectDirectory(), ownQuarantine("q"));
  EXPECT_EQ((*quarantined)->GetGitAlternateObjectDirectories(), std::vector<std::string>{"objects"});

  StringReader content("quarantined\n");
  Result<git::ObjectID> oid = (*quarantined)->WriteBlob(ctx_, content);
  ASSERT_TRUE(oid.has_value()) << oid.error().Message();
  EXPECT_TRUE((*quarantined)->ReadObject(ctx_, git::ObjectID(blob_)).has_value());
  EXPECT_NE(As<InvalidObjectError>(repo_->ReadObject(ctx_, *oid).error()), nullptr);

  Result<std::shared_ptr<Repo>> only = (*quarantined)->QuarantineOnly();
  ASSERT_TRUE(only.has_value()) << only.error().Message();
  EXPECT_EQ((*only)->GetGitObjectDirectory(), (*quarantined)->GetGitObjectDirectory());
  EXPECT_TRUE((*only)->GetGitAlternateObjectDirectories().empty());
  EXPECT_EQ(*(*only)->ReadObject(ctx_, *oid), "quarantined\n");
  EXPECT_NE(As<InvalidObjectError>((*only)->ReadObject(ctx_, git::ObjectID(blob_)).error()), nullptr);

  EXPECT_EQ(repo_->QuarantineOnly().error().Message(), "repository wasn't quarantined");
}

// A factory's command options reach every process of its handles, after
// the server's own configuration, and survive a quarantine.
TEST_P(HandleTest, FactoryWithCommandOptions) {
  const auto lastFsync = [&](Repo& repo) {
    StringWriter out;
    Error err = repo.ExecAndWait(ctx_, {.Name = "config", .Action = "list"}, {gitcmd::WithStdout(out)});
    EXPECT_FALSE(err) << err.Message();
    std::string last;
    for (const std::string& line : testhelper::Lines(out.str())) {
      if (line.starts_with("core.fsync=")) last = line;
    }
    return last;
  };
  const auto [key, value] = quarantine::UnflushedObjects();
  EXPECT_EQ(lastFsync(*repo_), "core.fsync=objects,derived-metadata,reference");
  std::shared_ptr<Repo> unflushed = factory_.WithCommandOptions({gitcmd::WithConfig({{key, value}})}).Build(message_);
  EXPECT_EQ(lastFsync(*unflushed), key + "=" + value);
  Result<std::shared_ptr<Repo>> quarantined =
      unflushed->Quarantine(ctx_, filepath::Join(storage_, ownQuarantine("q").substr(3)));
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().Message();
  EXPECT_EQ(lastFsync(**quarantined), key + "=" + value);
  EXPECT_EQ(lastFsync(*factory_.Build(message_)), "core.fsync=objects,derived-metadata,reference");
}

TEST_P(HandleTest, QuarantineSharesDetection) {
  std::shared_ptr<Repo> origin = factory_.Build(message_);
  Result<std::shared_ptr<Repo>> quarantined =
      origin->Quarantine(ctx_, filepath::Join(storage_, ownQuarantine("q").substr(3)));
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().Message();
  ASSERT_TRUE((*quarantined)->ObjectHash(ctx_).has_value());
  // The detection through the quarantined handle serves its origin.
  writeFile(filepath::Join(path_, "config"), "[core]\n\tobjectformat = bogus\n");
  EXPECT_EQ(origin->ObjectHash(ctx_)->Format, GetParam());
}

TEST_P(HandleTest, OnlyMessagesCanBeQuarantined) {
  gitcmdtest::Repository other(cmdFactory_, message_, path_);
  std::shared_ptr<Repo> repo = New(log::Logger(), locator_, cmdFactory_, cache_, other);
  EXPECT_EQ(repo->Quarantine(ctx_, storage_).error().Message(),
            "unexpected repository type ostrel::gitcmdtest::Repository");
  EXPECT_EQ(repo->QuarantineOnly().error().Message(), "unexpected repository type ostrel::gitcmdtest::Repository");
  // Otherwise the handle works like any other.
  EXPECT_EQ(repo->ResolveRevision(ctx_, git::Revision("main"))->String(), commit_);
}

TEST_P(HandleTest, ObjectDirectoryPath) {
  const std::string tmp = filepath::Join(storage_, "+ostrel/tmp");
  for (const std::string dir : {"objects/incoming", "quarantine/tmp_objdir-abc"}) {
    ASSERT_EQ(os::MkdirAll(filepath::Join(path_, dir), 0700), Error());
  }
  ASSERT_EQ(os::MkdirAll(filepath::Join(tmp, "quarantine-0000000000000000-1"), 0700), Error());
  ASSERT_EQ(os::MkdirAll(filepath::Join(storage_, "other.git/quarantine"), 0700), Error());
  const std::string own = ownQuarantine("1");

  struct Case {
    std::string objectDir;
    std::string want;  // the path, or the error
    codes::Code code = codes::OK;
  };
  const std::string escapes = "relative path escapes root directory";
  const Case cases[] = {
      {"objects/incoming", filepath::Join(path_, "objects/incoming")},
      {"quarantine", filepath::Join(path_, "quarantine")},
      {"quarantine/tmp_objdir-abc", filepath::Join(path_, "quarantine/tmp_objdir-abc")},
      {own, filepath::Join(storage_, own.substr(3))},
      {"../+ostrel/tmp/quarantine-0000000000000000-1", "not a valid relative path: " + escapes,
       codes::InvalidArgument},
      // Another repository's quarantine is no place for this one's objects.
      {"../other.git/quarantine", "not a valid relative path: " + escapes, codes::InvalidArgument},
      {"../../quarantine", "validate relative path: " + escapes, codes::InvalidArgument},
      {"objects/missing",
       Sprintf("object directory does not exist: %q", filepath::Join(path_, "objects/missing")), codes::NotFound},
      {"", "object directory path is not set", codes::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectDir);
    Result<std::string> path = build("repo.git", c.objectDir)->ObjectDirectoryPath(ctx_);
    if (c.code == codes::OK) {
      ASSERT_TRUE(path.has_value()) << path.error().Message();
      EXPECT_EQ(*path, c.want);
      continue;
    }
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(path.error()), c.code);
  }
}

TEST_P(HandleTest, Paths) {
  EXPECT_EQ(*repo_->Path(ctx_), path_);
  EXPECT_EQ(*repo_->InfoAlternatesPath(ctx_), filepath::Join(path_, "objects/info/alternates"));
  std::shared_ptr<Repo> missing = build("missing.git");
  EXPECT_EQ(missing->Path(ctx_).error().Message(), "repository not found");
  EXPECT_EQ(*missing->PathWithoutVerification(ctx_), filepath::Join(storage_, "missing.git"));
  EXPECT_EQ(build("../escape.git")->PathWithoutVerification(ctx_).error().Message(),
            "relative path escapes root directory");

  for (int i = 0; i < 2; ++i) {  // created, then found
    Result<std::string> tmp = repo_->StorageTempDir();
    ASSERT_TRUE(tmp.has_value()) << tmp.error().Message();
    EXPECT_EQ(*tmp, filepath::Join(storage_, "+ostrel/tmp"));
    struct stat st;
    ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_P(HandleTest, NewTempRepository) {
  Result<Repo::TempRepository> temp = repo_->NewTempRepository(ctx_);
  ASSERT_TRUE(temp.has_value()) << temp.error().Message();
  EXPECT_EQ(temp->Handle->GetStorageName(), "default");
  EXPECT_THAT(temp->Handle->GetRelativePath(), StartsWith("+ostrel/tmp/repo"));
  EXPECT_EQ(filepath::Join(storage_, temp->Handle->GetRelativePath()), temp->Path);
  EXPECT_TRUE(os::ReadDirNames(temp->Path)->empty());

  git({"init", "-q", "--bare", "--object-format=" + GetParam(), temp->Path});
  Result<git::ObjectHash> hash = temp->Handle->ObjectHash(ctx_);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_EQ(hash->Format, GetParam());
  temp->Cleanup();
  EXPECT_FALSE(os::ReadDirNames(temp->Path).has_value());
}

TEST_P(HandleTest, ScopeByStorage) {
  EXPECT_THAT(factory_.ScopeByStorage(ctx_, "unknown").error().Message(),
              StartsWith("get storage by name: storage name not found"));
  Result<StorageScopedFactory> scoped = factory_.ScopeByStorage(ctx_, "default");
  ASSERT_TRUE(scoped.has_value()) << scoped.error().Message();
  std::shared_ptr<Repo> repo = scoped->Build("repo.git");
  EXPECT_EQ(repo->GetStorageName(), "default");
  EXPECT_EQ(repo->ResolveRevision(ctx_, git::Revision("main"))->String(), commit_);
}

INSTANTIATE_TEST_SUITE_P(Formats, HandleTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

TEST(ErrorWithStderrTest, FiltersCredentials) {
  const Error err = NewError("exit status 128");
  EXPECT_EQ(errorWithStderr(err, ""), err);
  const Error with = errorWithStderr(err, "fatal: unable to access 'https://user:secret@example.com/r.git/'\n");
  EXPECT_TRUE(Is(with, err));
  EXPECT_THAT(with.Message(), StartsWith("exit status 128, stderr: \"fatal: unable to access 'https://"));
  EXPECT_THAT(with.Message(), HasSubstr("[FILTERED]@example.com"));
  EXPECT_THAT(with.Message(), ::testing::Not(HasSubstr("secret")));
}

TEST(ObjectFilesTest, MatchesObjectFilesOnly) {
  auto matches = [](const std::string& path) {
    for (const auto& re : objectFiles()) {
      if (RE2::PartialMatch(path, *re)) return true;
    }
    return false;
  };
  const std::string sha1(40, 'a'), sha256(64, 'b');
  EXPECT_TRUE(matches("objects/ab/" + sha1.substr(2)));
  EXPECT_TRUE(matches("objects/ab/" + sha256.substr(2)));
  EXPECT_TRUE(matches("objects/pack/pack-" + sha1 + ".idx"));
  EXPECT_TRUE(matches("objects/pack/pack-" + sha256 + ".pack"));
  EXPECT_FALSE(matches("objects/pack/pack-" + sha1 + ".keep"));
  EXPECT_FALSE(matches("objects/ab/" + sha1.substr(2) + ".tmp"));
  EXPECT_FALSE(matches("objects/info/alternates"));
}

}  // namespace
}  // namespace ostrel::localrepo
