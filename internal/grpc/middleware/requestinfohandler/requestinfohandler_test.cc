#include "internal/grpc/middleware/requestinfohandler/requestinfohandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::requestinfohandler {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(RequestInfoTest, ExtractServiceAndMethodName) {
  struct Case {
    std::string full_method, service, method;
  } cases[] = {
      {"/ostrel.RefService/FindDefaultBranchName", "ostrel.RefService", "FindDefaultBranchName"},
      {"ostrel.RefService/FindTag", "ostrel.RefService", "FindTag"},
      {"/a/b/c", "a", "b/c"},
      {"/", "unknown", "unknown"},
      {"//m", "", "m"},
      {"NoSlash", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestInfo(c.full_method).ExtractServiceAndMethodName(), std::pair(c.service, c.method))
        << c.full_method;
  }
}

TEST(RequestInfoTest, DefaultsLeaveUnknownTagsOut) {
  RequestInfo info("/ostrel.RepositoryService/RepositoryExists", "server_stream");
  EXPECT_EQ(info.ClientName(), "unknown");
  EXPECT_THAT(info.Tags(), UnorderedElementsAre(Pair("grpc.meta.method_type", "server_stream"),
                                                Pair("grpc.request.fullMethod",
                                                     "/ostrel.RepositoryService/RepositoryExists")));

  // A known repository is tagged whole, its empty fields included.
  info.Repository.emplace();
  info.Repository->set_storage_name("default");
  info.Repository->set_relative_path("a/b.git");
  const auto tags = info.Tags();
  EXPECT_EQ(tags.at("grpc.request.repoStorage"), "default");
  EXPECT_EQ(tags.at("grpc.request.repoPath"), "a/b.git");
  EXPECT_EQ(tags.at("grpc.request.wxRepository"), "");
  EXPECT_EQ(tags.at("grpc.request.wxProjectPath"), "");
}

TEST(RequestInfoTest, ContextCarriesTheSharedRecord) {
  EXPECT_EQ(Extract(Context()), nullptr);

  auto info = std::make_shared<RequestInfo>("/ostrel.BlobService/GetBlob");
  const Context ctx = ContextWithRequestInfo(Context(), info);
  ASSERT_EQ(Extract(ctx), info.get());

  // What the interceptor adds after storing the record is seen through the
  // context, also from contexts derived from it.
  info->Repository.emplace().set_relative_path("r.git");
  const auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(Extract(child), nullptr);
  EXPECT_EQ(Extract(child)->Repository->relative_path(), "r.git");
  cancel();
}

}  // namespace
}  // namespace ostrel::requestinfohandler
