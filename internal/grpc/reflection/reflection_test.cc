/*
 * Tests the reflection service twice: by calling Answer directly, with one sent set carried
 * through the calls as a stream would carry it, and through a client and server over a Unix
 * socket. Because the set is shared, the order of the requests matters: the later file checks
 * build on what the first symbol lookup has already put out.
 */
#include "internal/grpc/reflection/reflection.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "internal/grpc/rpc/server.h"
#include "internal/testhelper/rpc.h"

namespace ostrel::reflection {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Decodes the serialized descriptors of a file answer into their names, in the order sent; an
// error answer gives an empty list.
std::vector<std::string> FileNames(const ServerReflectionResponse& resp) {
  std::vector<std::string> names;
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto proto;
    EXPECT_TRUE(proto.ParseFromString(bytes));
    names.push_back(proto.name());
  }
  return names;
}

TEST(ReflectionTest, Answers) {
  Server server({"ostrel.RefService", "grpc.reflection.v1alpha.ServerReflection"});
  std::set<std::string> sent;

  ServerReflectionRequest list;
  list.set_host("h");
  // Assigning the field selects the request kind even with an empty string, so this is a list
  // request and not one without a kind.
  list.set_list_services("");
  ServerReflectionResponse resp = server.Answer(list, sent);
  EXPECT_EQ(resp.valid_host(), "h");
  EXPECT_EQ(resp.original_request().host(), "h");
  ASSERT_EQ(resp.list_services_response().service_size(), 2);
  EXPECT_EQ(resp.list_services_response().service(0).name(), "ostrel.RefService");

  // A file comes with its dependencies, first itself; what went out once on
  // the stream is not sent again, except the file asked for.
  ServerReflectionRequest by_symbol;
  by_symbol.set_file_containing_symbol("ostrel.RefService");
  std::vector<std::string> first = FileNames(server.Answer(by_symbol, sent));
  // ASSERT, because front() on an empty vector is undefined.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "ref.proto");
  EXPECT_THAT(first, ::testing::Contains("shared.proto"));
  ServerReflectionRequest by_name;
  by_name.set_file_by_filename("shared.proto");
  // shared.proto went out with the answer above and comes again because it is asked for; the files
  // it imports were sent then too and stay out.
  EXPECT_THAT(FileNames(server.Answer(by_name, sent)), ElementsAre("shared.proto"));

  const auto* method_options = google::protobuf::MethodOptions::descriptor();
  ServerReflectionRequest numbers;
  numbers.set_all_extension_numbers_of_type(method_options->full_name());
  resp = server.Answer(numbers, sent);
  EXPECT_EQ(resp.all_extension_numbers_response().base_type_name(), "google.protobuf.MethodOptions");
  EXPECT_THAT(resp.all_extension_numbers_response().extension_number(), ::testing::Contains(82303));

  ServerReflectionRequest extension;
  extension.mutable_file_containing_extension()->set_containing_type("google.protobuf.MethodOptions");
  extension.mutable_file_containing_extension()->set_extension_number(82303);
  // Only the first name is checked: the file that declares the extension leads, and what follows
  // depends on the earlier answers.
  EXPECT_EQ(FileNames(server.Answer(extension, sent)).front(), "lint.proto");

  struct Missing {
    ServerReflectionRequest req;
    codes::Code code;
    std::string message;
  };
  std::vector<Missing> missing(5);
  missing[0].req.set_file_by_filename("nope.proto");
  // The request is filled in place first, then copied back into its own slot together with the
  // expected code and text.
  missing[0] = {missing[0].req, codes::NotFound, "File not found."};
  missing[1].req.set_file_containing_symbol("ostrel.Nope");
  missing[1] = {missing[1].req, codes::NotFound, "Symbol not found."};
  missing[2].req.mutable_file_containing_extension()->set_containing_type("ostrel.Nope");
  missing[2] = {missing[2].req, codes::NotFound, "Type not found."};
  missing[3].req.mutable_file_containing_extension()->set_containing_type("google.protobuf.MethodOptions");
  missing[3].req.mutable_file_containing_extension()->set_extension_number(1);
  missing[3] = {missing[3].req, codes::NotFound, "Extension not found."};
  // A request with no kind set ends in the switch's default branch.
  missing[4] = {ServerReflectionRequest(), codes::Unimplemented, ""};
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.req.ShortDebugString());
    resp = server.Answer(m.req, sent);
    EXPECT_EQ(resp.error_response().error_code(), static_cast<int>(m.code));
    EXPECT_EQ(resp.error_response().error_message(), m.message);
  }
}

TEST(ReflectionTest, ServesAStream) {
  rpc::Server rpc_server;
  grpc::reflection::v1alpha::RegisterServerReflectionServer(
      rpc_server, std::make_shared<Server>(std::vector<std::string>{"ostrel.BlobService"}));
  testhelper::UnixServer unix_server(rpc_server);
  grpc::reflection::v1alpha::ServerReflectionClient client(unix_server.Dial());

  auto stream = client.ServerReflectionInfo(Context::Background());
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  ServerReflectionRequest req;
  req.set_list_services("*");
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(stream->Send(req));
  // Ends the server's receive loop, so the call finishes after the two answers and the last Recv
  // below finds no further message.
  ASSERT_FALSE(stream->CloseSend());
  for (int i = 0; i < 2; ++i) {
    auto resp = stream->Recv();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->list_services_response().service(0).name(), "ostrel.BlobService");
  }
  EXPECT_FALSE(stream->Recv().has_value());
}

}  // namespace
}  // namespace ostrel::reflection
