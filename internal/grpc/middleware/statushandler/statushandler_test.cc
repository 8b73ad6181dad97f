#include "internal/grpc/middleware/statushandler/statushandler.h"

#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/grpc/status/status.h"
#include "internal/structerr/structerr.h"
#include "internal/wendex/client/errors.h"

namespace ostrel::statushandler {
namespace {

google::protobuf::StringValue Detail(const std::string& text) {
  google::protobuf::StringValue d;
  d.set_value(text);
  return d;
}

std::vector<std::string> DetailTexts(const status::Status& st) {
  std::vector<std::string> out;
  for (const auto& d : st.Details()) out.push_back(static_cast<const google::protobuf::StringValue&>(*d).value());
  return out;
}

TEST(StatusHandlerTest, ContextErrors) {
  const auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  const auto [expired, cancel_expired] = WithDeadline(Context(), Clock::now() - std::chrono::seconds(1));

  const struct {
    std::string name;
    Context ctx;
    Error err;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"plain error", Context(), NewError("boom"), codes::Internal, "boom"},
      {"plain error after the deadline", expired, NewError("boom"), codes::DeadlineExceeded, "boom"},
      {"plain error, cancelled", cancelled, NewError("boom"), codes::Canceled, "boom"},
      {"not found, cancelled", cancelled, structerr::NewNotFound("gone"), codes::Canceled, "gone"},
      {"not found", Context(), structerr::NewNotFound("gone"), codes::NotFound, "gone"},
      {"wrapped status", Context(), Errorf("outer: %w", status::Errorf(codes::PermissionDenied, "no")),
       codes::PermissionDenied, "outer: rpc error: code = PermissionDenied desc = no"},
      {"rate limited", Context(), Errorf("calling the API: %w", client::WendexRateLimitedError()),
       codes::ResourceExhausted, "calling the API: rate limited"},
      {"rate limited inside a coded error", Context(),
       structerr::NewFailedPrecondition("hook: %w", client::WendexRateLimitedError()), codes::FailedPrecondition,
       "hook: rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const status::Status st = status::Convert(MapContextError(c.ctx, c.err));
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.message(), c.message);
  }
  EXPECT_FALSE(MapContextError(expired, Error()));

  // Details and metadata stay attached.
  const Error mapped = MapContextError(
      expired, structerr::NewInternal("x").WithDetail(Detail("d")).WithMetadata("k", "v"));
  EXPECT_THAT(DetailTexts(status::Convert(mapped)), ::testing::ElementsAre("d"));
  EXPECT_EQ(structerr::ExtractMetadata(mapped).at("k"), Value("v"));
  cancel_expired();
}

TEST(StatusHandlerTest, AbortedCalls) {
  // A structured error keeps its details and metadata; the text moves to
  // "error_details", replacing an entry there.
  const Error structured = Errorf(
      "voting: %w",
      structerr::NewAborted("transaction stopped").WithDetail(Detail("d")).WithMetadata("k", "v").WithMetadata(
          kErrorDetailsKey, "old"));
  Error mapped = MapAbortedError(structured);
  status::Status st = status::Convert(mapped);
  EXPECT_EQ(st.code(), codes::Aborted);
  EXPECT_EQ(st.message(), kAbortedMessage);
  EXPECT_THAT(DetailTexts(st), ::testing::ElementsAre("d"));
  auto metadata = structerr::ExtractMetadata(mapped);
  EXPECT_EQ(metadata.at(kErrorDetailsKey), Value("voting: transaction stopped"));
  EXPECT_EQ(metadata.at("k"), Value("v"));

  // A plain status error becomes a structured one with its details.
  auto plain = status::Status(codes::Aborted, "lost the race").WithDetails(Detail("p"));
  ASSERT_TRUE(plain);
  mapped = MapAbortedError(plain->Err());
  st = status::Convert(mapped);
  EXPECT_EQ(st.code(), codes::Aborted);
  EXPECT_EQ(st.message(), kAbortedMessage);
  EXPECT_THAT(DetailTexts(st), ::testing::ElementsAre("p"));
  EXPECT_EQ(structerr::ExtractMetadata(mapped).at(kErrorDetailsKey), Value("lost the race"));

  // Everything else passes unchanged.
  for (const Error& err : {Error(), NewError("no status"), Error(structerr::NewNotFound("gone")),
                           status::Errorf(codes::Internal, "x")}) {
    EXPECT_EQ(MapAbortedError(err), err) << err.Message();
  }
}

}  // namespace
}  // namespace ostrel::statushandler
