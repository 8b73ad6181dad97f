// The remote repository against a recording stand-in server: what each
// operation sends, in how many messages, and how it reads the answers
// (cases a real server cannot be made to give on demand), and a restore
// over it whose optimistic reset fails.
#include "internal/backup/remote_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/backup/layout.h"
#include "internal/backup/manager.h"
#include "internal/backup/sink.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/codes.h"
#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"
#include "repository.ostrel.h"

namespace ostrel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the stand-in got and what it answers.
struct recording {
  std::mutex mu;
  // Each UpdateReferences call: its messages.
  std::vector<std::vector<UpdateReferencesRequest>> updateCalls;
  std::vector<FetchBundleRequest> fetchMessages;
  std::vector<CreateRepositoryRequest> creates;
  int listCalls = 0, formatCalls = 0;

  std::vector<std::vector<ListRefsResponse::Reference>> listPages;
  ObjectFormat format = OBJECT_FORMAT_SHA1;
  // Failures of the n-th UpdateReferences call (0-based); none when absent.
  std::map<size_t, Error> updateFailures;
  Error bundleFailure;
};

ListRefsResponse::Reference listed(const std::string& name, const std::string& target) {
  ListRefsResponse::Reference r;
  r.set_name(name);
  r.set_target(target);
  return r;
}

class refStandIn final : public RefServiceServer {
 public:
  explicit refStandIn(std::shared_ptr<recording> r) : r_(std::move(r)) {}
  Error ListRefs(const ListRefsRequest& request, rpc::ServerWriter<ListRefsResponse>& stream) override {
    std::vector<std::vector<ListRefsResponse::Reference>> pages;
    {
      std::lock_guard lock(r_->mu);
      ++r_->listCalls;
      pages = r_->listPages;
    }
    EXPECT_THAT(request.patterns(), ElementsAre("refs/"));
    EXPECT_TRUE(request.head());
    for (const auto& page : pages) {
      ListRefsResponse resp;
      for (const auto& ref : page) *resp.add_references() = ref;
      if (Error err = stream.Send(resp)) return err;
    }
    return Error();
  }
  Error UpdateReferences(rpc::ServerReader<UpdateReferencesRequest, UpdateReferencesResponse>& stream) override {
    std::vector<UpdateReferencesRequest> messages;
    for (;;) {
      Result<UpdateReferencesRequest> m = stream.Recv();
      if (!m) break;
      messages.push_back(*m);
    }
    std::lock_guard lock(r_->mu);
    const size_t n = r_->updateCalls.size();
    r_->updateCalls.push_back(messages);
    if (auto f = r_->updateFailures.find(n); f != r_->updateFailures.end()) return f->second;
    return stream.SendAndClose(UpdateReferencesResponse());
  }

 private:
  std::shared_ptr<recording> r_;
};

class repositoryStandIn final : public RepositoryServiceServer {
 public:
  explicit repositoryStandIn(std::shared_ptr<recording> r) : r_(std::move(r)) {}
  Result<ObjectFormatResponse> ObjectFormat(const Context&, const ObjectFormatRequest&) override {
    std::lock_guard lock(r_->mu);
    ++r_->formatCalls;
    ObjectFormatResponse resp;
    resp.set_format(r_->format);
    return resp;
  }
  Error FetchBundle(rpc::ServerReader<FetchBundleRequest, FetchBundleResponse>& stream) override {
    for (;;) {
      Result<FetchBundleRequest> m = stream.Recv();
      if (!m) break;
      std::lock_guard lock(r_->mu);
      r_->fetchMessages.push_back(*m);
    }
    return stream.SendAndClose(FetchBundleResponse());
  }
  Error CreateBundle(const CreateBundleRequest&, rpc::ServerWriter<CreateBundleResponse>& stream) override {
    // Git's header, written before it refuses.
    CreateBundleResponse resp;
    resp.set_data("# v2 git bundle\n");
    if (Error err = stream.Send(resp)) return err;
    std::lock_guard lock(r_->mu);
    return r_->bundleFailure;
  }
  Result<CreateRepositoryResponse> CreateRepository(const Context&, const CreateRepositoryRequest& request) override {
    std::lock_guard lock(r_->mu);
    r_->creates.push_back(request);
    return CreateRepositoryResponse();
  }
  Result<RemoveRepositoryResponse> RemoveRepository(const Context&, const RemoveRepositoryRequest&) override {
    return std::unexpected(structerr::NewNotFound("repository does not exist"));
  }

 private:
  std::shared_ptr<recording> r_;
};

class RemoteRepositoryTest : public ::testing::Test {
 protected:
  RemoteRepositoryTest() {
    RegisterRefServiceServer(server_, std::make_shared<refStandIn>(rec_));
    RegisterRepositoryServiceServer(server_, std::make_shared<repositoryStandIn>(rec_));
    serving_ = std::make_unique<testhelper::UnixServer>(server_);
    ::ostrel::Repository msg;
    msg.set_storage_name("default");
    msg.set_relative_path("r.git");
    repo_ = NewRemoteRepository(msg, serving_->Dial());
  }

  static std::string oid(char c, size_t n = 40) { return std::string(n, c); }
  static git::Reference ref(const std::string& name, const std::string& target) {
    return git::Reference{git::ReferenceName(name), target, false};
  }
  // The updates of each message of one call, as "name new" texts, and
  // whether the message named the repository.
  static std::vector<std::vector<std::string>> updatesOf(const std::vector<UpdateReferencesRequest>& call,
                                                         std::vector<bool>* withRepo = nullptr) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : call) {
      std::vector<std::string> u;
      for (const auto& up : m.updates()) {
        EXPECT_EQ(up.old_object_id(), "");
        u.push_back(up.reference() + " " + up.new_object_id());
      }
      out.push_back(u);
      if (withRepo != nullptr) withRepo->push_back(m.has_repository());
    }
    return out;
  }

  Context ctx_;
  std::shared_ptr<recording> rec_ = std::make_shared<recording>();
  rpc::Server server_{rpc::ServerOptions{.unary_interceptors = {statushandler::Unary()},
                                         .stream_interceptors = {statushandler::Stream()}}};
  std::unique_ptr<testhelper::UnixServer> serving_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(RemoteRepositoryTest, ResetRefs) {
  // An empty list sends nothing.
  EXPECT_EQ(repo_->ResetRefs(ctx_, {}, false).Message(), "empty refs list");
  EXPECT_EQ(rec_->listCalls, 0);

  // Equal references, HEAD apart: listed and asked, nothing updated. HEAD in
  // the wanted list is ignored; missing from it, HEAD is never deleted.
  rec_->listPages = {{listed("HEAD", oid('a')), listed("refs/heads/main", oid('a'))}, {listed("refs/tags/v", oid('b'))}};
  EXPECT_FALSE(repo_->ResetRefs(ctx_, {ref("refs/heads/main", oid('a')), ref("refs/tags/v", oid('b'))}, false));
  EXPECT_FALSE(repo_->ResetRefs(ctx_, {ref("HEAD", oid('c')), ref("refs/heads/main", oid('a')), ref("refs/tags/v", oid('b'))}, false));
  EXPECT_EQ(rec_->listCalls, 2);
  EXPECT_EQ(rec_->formatCalls, 2);
  EXPECT_THAT(rec_->updateCalls, IsEmpty());

  // Removals with the zero ID of the format, then changes in list order:
  // the first update alone with the repository, the rest together.
  for (const auto& [format, zero] : {std::pair{OBJECT_FORMAT_SHA1, oid('0')}, std::pair{OBJECT_FORMAT_SHA256, oid('0', 64)}}) {
    rec_->updateCalls.clear();
    rec_->format = format;
    EXPECT_FALSE(repo_->ResetRefs(ctx_, {ref("refs/heads/main", oid('d')), ref("refs/heads/new", oid('e'))}, false));
    ASSERT_EQ(rec_->updateCalls.size(), 1u);
    std::vector<bool> withRepo;
    EXPECT_THAT(updatesOf(rec_->updateCalls[0], &withRepo),
                ElementsAre(ElementsAre("refs/tags/v " + zero),
                            ElementsAre("refs/heads/main " + oid('d'), "refs/heads/new " + oid('e'))));
    EXPECT_THAT(withRepo, ElementsAre(true, false));
  }

  // Optimistic: removals first, changes in a call of their own whose
  // failure is not the reset's; a failed removal is.
  rec_->format = OBJECT_FORMAT_SHA1;
  rec_->updateCalls.clear();
  rec_->updateFailures = {{1, structerr::NewInternal("object missing")}};
  EXPECT_FALSE(repo_->ResetRefs(ctx_, {ref("refs/heads/main", oid('d'))}, true));
  ASSERT_EQ(rec_->updateCalls.size(), 2u);
  EXPECT_THAT(updatesOf(rec_->updateCalls[0]), ElementsAre(ElementsAre("refs/tags/v " + oid('0'))));
  EXPECT_THAT(updatesOf(rec_->updateCalls[1]), ElementsAre(ElementsAre("refs/heads/main " + oid('d'))));

  rec_->updateCalls.clear();
  rec_->updateFailures = {{0, structerr::NewInternal("locked")}};
  Error err = repo_->ResetRefs(ctx_, {ref("refs/heads/main", oid('d'))}, true);
  EXPECT_EQ(err.Message(), "remove refs: close stream: rpc error: code = Internal desc = locked");
  EXPECT_EQ(rec_->updateCalls.size(), 1u);
}

TEST_F(RemoteRepositoryTest, FetchBundleSendsPiecesOfAtMost128KiB) {
  StringReader bundle(std::string(300000, 'x'));
  ASSERT_FALSE(repo_->FetchBundle(ctx_, bundle, true));
  ASSERT_EQ(rec_->fetchMessages.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& m : rec_->fetchMessages) sizes.push_back(m.data().size());
  EXPECT_THAT(sizes, ElementsAre(131072, 131072, 37856));
  EXPECT_TRUE(rec_->fetchMessages[0].has_repository());
  EXPECT_TRUE(rec_->fetchMessages[0].update_head());
  EXPECT_FALSE(rec_->fetchMessages[1].has_repository() || rec_->fetchMessages[1].update_head());
  EXPECT_FALSE(rec_->fetchMessages[2].has_repository() || rec_->fetchMessages[2].update_head());
}

// FailedPrecondition is an empty bundle, and what the server sent of the
// header before does not reach the writer; other failures stay what they
// are.
TEST_F(RemoteRepositoryTest, CreateBundleRefusedAsEmpty) {
  rec_->bundleFailure = structerr::NewFailedPrecondition("create bundle: refusing to create empty bundle");
  StringWriter out;
  Error err = repo_->CreateBundle(ctx_, out, nullptr);
  EXPECT_TRUE(Is(err, localrepo::ErrEmptyBundle)) << err.Message();
  EXPECT_EQ(out.str(), "");

  rec_->bundleFailure = structerr::NewInternal("disk full");
  err = repo_->CreateBundle(ctx_, out, nullptr);
  EXPECT_FALSE(Is(err, localrepo::ErrEmptyBundle));
  EXPECT_EQ(structerr::GRPCCode(err), codes::Internal);
}

TEST_F(RemoteRepositoryTest, CreateRemoveAndEmptyListings) {
  Error err = repo_->Create(ctx_, git::ObjectHashSHA256, git::ReferenceBackend{.Name = "packed"}, "main");
  EXPECT_EQ(err.Message(), "remote repository: create: unknown reference backend: \"packed\"");
  EXPECT_THAT(rec_->creates, IsEmpty());
  ASSERT_FALSE(repo_->Create(ctx_, git::ObjectHashSHA256, git::ReferenceBackend{}, ""));
  ASSERT_EQ(rec_->creates.size(), 1u);
  EXPECT_EQ(rec_->creates[0].reference_backend(), REFERENCE_BACKEND_UNSPECIFIED);
  EXPECT_EQ(rec_->creates[0].object_format(), OBJECT_FORMAT_SHA256);
  EXPECT_EQ(rec_->creates[0].default_branch(), "");

  // A repository that is already gone is removed.
  EXPECT_FALSE(repo_->Remove(ctx_));

  // A first response without references ends the listing, without error.
  rec_->listPages = {{}, {listed("refs/heads/main", oid('a'))}};
  auto it = repo_->ListRefs(ctx_);
  ASSERT_TRUE(it.has_value());
  EXPECT_FALSE((*it)->Next());
  EXPECT_FALSE((*it)->Err());
  EXPECT_FALSE((*it)->Close());
}

// A restore over RPC into a repository that lacks the backup's objects:
// the plain reset fails, the bundle is fetched, and the optimistic change
// sequence fails on the server too, which ResetRefs lets pass. The server
// still lists the old target, so the restore fails rather than passing for
// a complete one.
TEST_F(RemoteRepositoryTest, RestoreWhoseOptimisticChangesFail) {
  testhelper::TempDir dir;
  const std::string root = dir.Mkdir("sink");
  Result<std::shared_ptr<Sink>> sink = ResolveSink(Context(), root);
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("r.git");
  auto locator = std::make_shared<ManifestLocator>(*sink);
  Result<Backup> backup = locator->BeginFull(ctx_, msg, "1");
  ASSERT_TRUE(backup.has_value()) << backup.error().Message();
  backup->ObjectFormat = "sha1";
  backup->HeadReference = "refs/heads/main";
  for (const auto& [key, content] : {std::pair{backup->Steps[0].RefPath, oid('d') + " refs/heads/main\n"},
                                     std::pair{backup->Steps[0].BundlePath, std::string("bundle bytes")}}) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + key).parent_path());
    std::ofstream(root + "/" + key, std::ios::binary) << content;
  }
  ASSERT_FALSE(locator->Commit(ctx_, *backup));

  rec_->listPages = {{listed("HEAD", oid('a')), listed("refs/heads/main", oid('a'))}};
  rec_->updateFailures = {{0, structerr::NewNotFound("target object missing")},
                          {1, structerr::NewNotFound("target object missing")}};
  auto logs = testhelper::LogCapture::New();
  auto m = newManager(*sink, logs->Logger(), locator,
                      [&](const Context&, const ::ostrel::Repository& repo, const storages::ServerInfo&)
                          -> Result<std::unique_ptr<Repository>> { return NewRemoteRepository(repo, serving_->Dial()); },
                      nullptr);
  Error err = m->Restore(ctx_, RestoreRequest{.Repository = msg});
  EXPECT_EQ(err.Message(), "manager: restore from bundle: verify refs: 1 references differ from the backup, first "
                           "\"refs/heads/main\" points to " + oid('a') + " instead of " + oid('d'));
  EXPECT_NE(logs->Text().find("unable to reset refs. Proceeding with a normal restore"), std::string::npos);
  // The plain reset's sequence and the optimistic changes: no removals.
  ASSERT_EQ(rec_->updateCalls.size(), 2u);
  for (const auto& call : rec_->updateCalls) {
    EXPECT_THAT(updatesOf(call), ElementsAre(ElementsAre("refs/heads/main " + oid('d'))));
  }
  ASSERT_EQ(rec_->fetchMessages.size(), 1u);
  EXPECT_EQ(rec_->fetchMessages[0].data(), "bundle bytes");
}

}  // namespace
}  // namespace ostrel::backup
