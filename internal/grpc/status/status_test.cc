/*
 * Checks code names, the text and matching of status errors, the choice FromError makes, and the
 * round trip through the RPC library's status. The tests build a Status, send it through one
 * conversion and compare the outcome, with no server or channel involved.
 */
#include "internal/grpc/status/status.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace ostrel::status {
namespace {

google::protobuf::StringValue StringDetail(const std::string& s) {
  google::protobuf::StringValue v;
  v.set_value(s);
  return v;
}

TEST(CodesTest, Names) {
  EXPECT_EQ(codes::Name(codes::OK), "OK");
  EXPECT_EQ(codes::Name(codes::FailedPrecondition), "FailedPrecondition");
  EXPECT_EQ(codes::Name(codes::Unauthenticated), "Unauthenticated");
  // 17 is the first number past the name table, so this pins the boundary of its range check.
  EXPECT_EQ(codes::Name(static_cast<codes::Code>(17)), "Code(17)");
  EXPECT_EQ(Sprintf("%v %d", codes::NotFound, codes::NotFound), "NotFound 5");
}

TEST(StatusTest, ErrText) {
  EXPECT_FALSE(Status().Err());
  // The code alone decides: a message on an OK status does not make it an error.
  EXPECT_FALSE(Status(codes::OK, "ignored").Err());
  const Error err = Status(codes::NotFound, "no such thing").Err();
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = no such thing");
  EXPECT_EQ(Code(err), codes::NotFound);
}

TEST(StatusTest, FromError) {
  const Error st = Status(codes::PermissionDenied, "denied").Err();

  // The outermost node carries the status here, so the message comes back without the "rpc error"
  // prefix.
  auto [direct, direct_ok] = FromError(st);
  EXPECT_TRUE(direct_ok);
  EXPECT_EQ(direct.code(), codes::PermissionDenied);
  EXPECT_EQ(direct.message(), "denied");

  // A wrapped status keeps its code; the message is the whole text.
  auto [wrapped, wrapped_ok] = FromError(Errorf("calling: %w", st));
  EXPECT_TRUE(wrapped_ok);
  EXPECT_EQ(wrapped.code(), codes::PermissionDenied);
  EXPECT_EQ(wrapped.message(), "calling: rpc error: code = PermissionDenied desc = denied");

  // The flag tells this result apart from an error that really carries Unknown.
  auto [plain, plain_ok] = FromError(NewError("boom"));
  EXPECT_FALSE(plain_ok);
  EXPECT_EQ(plain.code(), codes::Unknown);
  EXPECT_EQ(plain.message(), "boom");

  EXPECT_TRUE(FromError(Error()).first.ok());
  EXPECT_EQ(Code(Error()), codes::OK);
  EXPECT_EQ(Code(NewError("x")), codes::Unknown);
}

TEST(StatusTest, DetailsRoundTripThroughGrpc) {
  auto st = Status(codes::Aborted, "lost").WithDetails(StringDetail("a"));
  ASSERT_TRUE(st);
  // A detail of a type this process does not know is kept on the wire but
  // not decoded.
  google::rpc::Status proto = st->proto();
  // Appended to the raw record by hand, since WithDetails needs a message object and no class
  // exists for this type name.
  auto* unknown = proto.add_details();
  unknown->set_type_url("type.googleapis.com/ostrel.NoSuchMessage");
  unknown->set_value("\x08\x01");
  const Status with_unknown(proto);

  const grpc::Status wire = with_unknown.ToGrpc();
  EXPECT_EQ(wire.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(wire.error_message(), "lost");

  const Status back = Status::FromGrpc(wire);
  // Equality covers the undecodable detail too, which shows that its type URL and bytes came
  // through intact.
  EXPECT_EQ(back, with_unknown);
  const auto details = back.Details();
  // Two details went in and one is decoded: the unknown type is skipped without an error and
  // without an empty slot.
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]->GetTypeName(), "google.protobuf.StringValue");
  // The downcast relies on Details creating known types through the generated factory, which
  // returns the compiled-in class.
  EXPECT_EQ(static_cast<const google::protobuf::StringValue&>(*details[0]).value(), "a");

  // With no serialized record, the status is built from the call's code and message alone.
  const Status no_details = Status::FromGrpc(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  EXPECT_EQ(no_details.code(), codes::NotFound);
  EXPECT_EQ(no_details.proto().details_size(), 0);
  EXPECT_TRUE(Status::FromGrpc(grpc::Status::OK).ok());
}

TEST(StatusTest, StatusErrorsMatchByStatus) {
  const Error a = Status(codes::NotFound, "x").Err();
  // The two errors are separate nodes, so the match comes from comparing their statuses; a
  // different message or a different code is enough to break it.
  EXPECT_TRUE(Is(a, Status(codes::NotFound, "x").Err()));
  EXPECT_FALSE(Is(a, Status(codes::NotFound, "y").Err()));
  EXPECT_FALSE(Is(a, Status(codes::Internal, "x").Err()));
}

}  // namespace
}  // namespace ostrel::status
