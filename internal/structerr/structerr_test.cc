/*
 * Checks structured errors from construction to what a client and the log receive. The tests build
 * small chains with %w, plain Errorf wrappers, multi-wraps and ready-made status errors, then
 * compare code, text, details and metadata with literal values. Details are StringValue messages,
 * so a short string marks the error each one came from; DetailValues reads them from an error and
 * PackedValues from the status proto, after packing. LookupError plays a foreign error that has
 * metadata but no status. The tests share no mutable state and can run in any order.
 */
#include "internal/structerr/structerr.h"

#include <google/protobuf/wrappers.pb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::structerr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hides the alias of the same name for the rest of this file, which is why the alias is written
// structerr::Detail below.
google::protobuf::StringValue Detail(const std::string& s) {
  google::protobuf::StringValue v;
  v.set_value(s);
  return v;
}

// The values of the StringValue details, in order.
std::vector<std::string> DetailValues(const std::vector<structerr::Detail>& details) {
  std::vector<std::string> out;
  // The cast is unchecked: each detail passed in must be a StringValue.
  for (const auto& d : details) out.push_back(static_cast<const google::protobuf::StringValue&>(*d).value());
  return out;
}

std::vector<std::string> PackedValues(const status::Status& st) {
  std::vector<std::string> out;
  for (const auto& any : st.proto().details()) {
    google::protobuf::StringValue v;
    // A detail of another type fails the test but still adds an entry, so the remaining values
    // keep their positions.
    EXPECT_TRUE(any.UnpackTo(&v));
    out.push_back(v.value());
  }
  return out;
}

// An error type of another component that offers metadata.
class LookupError final : public ErrorNode, public ErrorMetadater {
 public:
  explicit LookupError(std::string revision) : revision_(std::move(revision)) {}
  std::string Message() const override { return "object not found"; }
  std::vector<MetadataItem> ErrorMetadata() const override { return {{"revision", revision_}}; }

 private:
  std::string revision_;
};

TEST(StructErrTest, ConstructorCodes) {
  struct Case {
    Error err;
    codes::Code want;
  };
  const Case cases[] = {
      {New("x"), codes::Unknown},
      {NewCanceled("x"), codes::Canceled},
      {NewInvalidArgument("x"), codes::InvalidArgument},
      {NewDeadlineExceeded("x"), codes::DeadlineExceeded},
      {NewNotFound("x"), codes::NotFound},
      {NewAlreadyExists("x"), codes::AlreadyExists},
      {NewPermissionDenied("x"), codes::PermissionDenied},
      {NewResourceExhausted("x"), codes::ResourceExhausted},
      {NewFailedPrecondition("x"), codes::FailedPrecondition},
      {NewAborted("x"), codes::Aborted},
      {NewUnimplemented("x"), codes::Unimplemented},
      {NewInternal("x"), codes::Internal},
      {NewUnavailable("x"), codes::Unavailable},
      {NewDataLoss("x"), codes::DataLoss},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Code(), c.want) << codes::Name(c.want);
}

// NewErrorArgs looks at one structured error, the first in the formatted error, and takes its code
// unless that is Unknown. OK counts as a code like the others and therefore replaces Internal. In
// the "first structured error only" case, New takes NotFound from its argument, WithGRPCCode sets
// it back to Unknown, and NewInternal then keeps Internal without looking on to the NotFound
// below.
TEST(StructErrTest, CodePrecedenceThroughWrapping) {
  struct Case {
    std::string name;
    Error err;
    codes::Code want_code;
    std::string want_text;
  };
  const Error not_found = NewNotFound("repository %q", "a.git");
  const Case cases[] = {
      {"inner code wins", NewInternal("opening: %w", not_found), codes::NotFound,
       "opening: repository \"a.git\""},
      {"inner Unknown yields", NewInternal("opening: %w", New("boom")), codes::Internal, "opening: boom"},
      {"inner OK wins", NewInternal("%w", New("fine").WithGRPCCode(codes::OK)), codes::OK, "fine"},
      {"through a plain wrapper", NewInternal("a: %w", Errorf("b: %w", not_found)), codes::NotFound,
       "a: b: repository \"a.git\""},
      // Only the first structured error found decides.
      {"first structured error only", NewInternal("%w", New("outer: %w", not_found).WithGRPCCode(codes::Unknown)),
       codes::Internal, "outer: repository \"a.git\""},
      {"%v wraps nothing", NewInternal("opening: %v", not_found), codes::Internal,
       "opening: repository \"a.git\""},
      {"first of a multi-wrap", NewInternal("%w; %w", ostrel::NewError("plain"), not_found), codes::NotFound,
       "plain; repository \"a.git\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Code(), c.want_code) << c.name;
    EXPECT_EQ(c.err.Message(), c.want_text) << c.name;
  }
}

TEST(StructErrTest, FormattingWithVerbKeepsNothingOfTheInnerError) {
  const Error inner = NewNotFound("inner").WithDetail(Detail("d")).WithMetadata("k", "v");
  const Error outer = NewInternal("outer: %v", inner);
  EXPECT_EQ(outer.Code(), codes::Internal);
  EXPECT_THAT(outer.Details(), IsEmpty());
  EXPECT_THAT(outer.Metadata(), IsEmpty());
  // The outer error has nothing to unwrap, and its own status differs from the inner one in code
  // and text, so no match is left.
  EXPECT_FALSE(Is(ostrel::Error(outer), ostrel::Error(inner)));
}

TEST(StructErrTest, WrappedErrorStaysReachable) {
  static const ostrel::Error kSentinel = ostrel::NewError("sentinel");
  const ostrel::Error err = NewInvalidArgument("validating: %w", kSentinel);
  EXPECT_TRUE(Is(err, kSentinel));
  // One Unwrap reaches the sentinel, because Error::Unwrap skips the formatted error it holds and
  // returns what that one wraps.
  EXPECT_EQ(Unwrap(err), kSentinel);
  ASSERT_NE(As<Error>(err), nullptr);
  EXPECT_EQ(As<Error>(err)->Code(), codes::InvalidArgument);
}

TEST(StructErrTest, StatusErrorArgument) {
  const auto st = status::Status(codes::NotFound, "bare message").WithDetails(Detail("d1"));
  ASSERT_TRUE(st);
  // An undecodable detail is dropped when the status error is converted.
  google::rpc::Status proto = st->proto();
  auto* unknown = proto.add_details();
  unknown->set_type_url("type.googleapis.com/ostrel.NoSuchMessage");
  const ostrel::Error status_err = status::Status(proto).Err();

  const Error direct = NewInternal("calling: %w", status_err);
  // The status error itself is the argument, so its code replaces Internal and the text takes only
  // its message, without the "rpc error: ..." prefix that its own text has.
  EXPECT_EQ(direct.Code(), codes::NotFound);
  EXPECT_EQ(direct.Message(), "calling: bare message");
  EXPECT_THAT(DetailValues(direct.Details()), ElementsAre("d1"));
  // The status is packed again from the decoded details, so the dropped one does not reach the
  // client either.
  EXPECT_THAT(PackedValues(direct.GRPCStatus()), ElementsAre("d1"));

  // Found deeper in a plain error's chain, the plain error's whole text is used.
  const Error deeper = NewInternal("calling: %w", Errorf("dial: %w", status_err));
  // Errorf's result carries no status itself; As finds the status error below it, and the code and
  // details still come from there.
  EXPECT_EQ(deeper.Code(), codes::NotFound);
  EXPECT_EQ(deeper.Message(), "calling: dial: rpc error: code = NotFound desc = bare message");
  EXPECT_THAT(DetailValues(deeper.Details()), ElementsAre("d1"));

  // As a %v argument it wraps nothing, but still stands as its bare message.
  const Error as_value = NewInternal("calling: %v", status_err);
  // The argument is converted whatever its verb, but %v leaves no structured error in the chain to
  // impose NotFound.
  EXPECT_EQ(as_value.Code(), codes::Internal);
  EXPECT_EQ(as_value.Message(), "calling: bare message");
}

TEST(StructErrTest, DetailsInChainOrder) {
  const Error inner = NewNotFound("inner").WithDetail(Detail("inner"));
  const Error outer = NewInternal("outer: %w", inner).WithDetail(Detail("outer1")).WithDetail(Detail("outer2"));
  EXPECT_THAT(DetailValues(outer.Details()), ElementsAre("outer1", "outer2", "inner"));

  // A plain wrapper between two structured errors lists the inner one twice.
  const Error twice = New("a: %w", Errorf("b: %w", inner)).WithDetail(Detail("outer"));
  EXPECT_THAT(DetailValues(twice.Details()), ElementsAre("outer", "inner", "inner"));

  // Of a multi-wrap in the chain only the first structured error is listed.
  const Error multi = New("outer: %w", Errorf("%w %w", NewNotFound("x").WithDetail(Detail("first")),
                                                 NewNotFound("y").WithDetail(Detail("second"))));
  // Chain stops at the multi-wrap once As has returned x, so y is not visited.
  EXPECT_THAT(DetailValues(multi.Details()), ElementsAre("first"));
}

TEST(StructErrTest, GRPCStatus) {
  const status::Status plain = NewNotFound("gone %d", 1).GRPCStatus();
  EXPECT_EQ(plain.code(), codes::NotFound);
  EXPECT_EQ(plain.message(), "gone 1");
  EXPECT_EQ(plain.proto().details_size(), 0);

  const Error err = NewAborted("lost: %w", NewAborted("vote").WithDetail(Detail("b"))).WithDetail(Detail("a"));
  const status::Status st = err.GRPCStatus();
  EXPECT_EQ(st.message(), "lost: vote");
  EXPECT_THAT(PackedValues(st), ElementsAre("a", "b"));
  EXPECT_EQ(st.proto().details(0).type_url(), "type.googleapis.com/google.protobuf.StringValue");

  // OK is accepted like any other code.
  const status::Status ok = New("fine").WithGRPCCode(codes::OK).WithDetail(Detail("d")).GRPCStatus();
  EXPECT_EQ(ok.code(), codes::OK);
  EXPECT_THAT(PackedValues(ok), ElementsAre("d"));
}

// A handler may return the structured error as it is or inside a plain Errorf; in both cases the
// client must get its code and details.
TEST(StructErrTest, WhatTheClientReceives) {
  const Error err = NewNotFound("missing").WithDetail(Detail("d"));
  EXPECT_EQ(status::Convert(err), err.GRPCStatus());

  // A plain wrapper around a structured error: its code and details, the whole text.
  const status::Status wrapped = status::Convert(Errorf("handler: %w", err));
  EXPECT_EQ(wrapped.code(), codes::NotFound);
  EXPECT_EQ(wrapped.message(), "handler: missing");
  EXPECT_THAT(PackedValues(wrapped), ElementsAre("d"));
}

TEST(StructErrTest, Metadata) {
  const Error inner = NewNotFound("inner").WithMetadata("shared", "inner").WithMetadata("only_inner", 1);
  const Error outer = NewInternal("outer: %w", inner).WithMetadata("shared", "outer");
  const auto md = outer.Metadata();
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md.at("shared"), Value("outer"));
  EXPECT_EQ(md.at("only_inner"), Value(1));

  // Setting an existing key replaces its value.
  const Error replaced = New("x").WithMetadata("a", 1).WithMetadata("b", 2).WithMetadata("a", 3);
  EXPECT_THAT(replaced.MetadataItems(), ElementsAre(MetadataItem{"a", 3}, MetadataItem{"b", 2}));

  // Items are sorted by key byte-wise, whatever the insertion order.
  const Error unsorted = New("x").WithMetadataItems({{"b", 1}, {"a", 2}, {"B", 3}});
  // Upper-case letters come before lower-case ones in byte order: B is 66, a is 97, b is 98.
  EXPECT_THAT(unsorted.MetadataItems(), ElementsAre(MetadataItem{"B", 3}, MetadataItem{"a", 2}, MetadataItem{"b", 1}));

  EXPECT_THAT(New("x").Metadata(), IsEmpty());
  EXPECT_THAT(ExtractMetadata(ostrel::Error()), IsEmpty());
  EXPECT_THAT(ExtractMetadata(ostrel::NewError("plain")), IsEmpty());
}

TEST(StructErrTest, MetadataOfOtherErrorTypes) {
  const ostrel::Error lookup = LookupError("refs/heads/main");
  const Error err = NewInternal("reading: %w", Errorf("cat-file: %w", lookup)).WithMetadata("repo", "a.git");
  // The lookup error sits two levels down, below a wrapper with no metadata, which the walk passes
  // through. "repo" sorts before "revision" because p precedes v.
  EXPECT_THAT(err.MetadataItems(), ElementsAre(MetadataItem{"repo", "a.git"}, MetadataItem{"revision", "refs/heads/main"}));

  // Members of a multi-wrap contribute in order; the first value wins.
  const ostrel::Error joined = Join(LookupError("first"), LookupError("second"));
  EXPECT_EQ(ExtractMetadata(joined).at("revision"), Value("first"));
}

TEST(StructErrTest, FieldsProducer) {
  // Without metadata no field is returned at all, so the log line gets no empty record.
  EXPECT_THAT(FieldsProducer(Context(), New("x")), IsEmpty());
  EXPECT_THAT(FieldsProducer(Context(), ostrel::Error()), IsEmpty());
  const auto fields = FieldsProducer(Context(), New("x").WithMetadata("b", 2).WithMetadata("a", 1));
  ASSERT_EQ(fields.size(), 1u);
  // The record is built from a sorted map, so a comes before b although b was set first.
  EXPECT_EQ(fields.at("error_metadata"), Value(Value::Record{{"a", 1}, {"b", 2}}));
}

TEST(StructErrTest, GRPCCode) {
  EXPECT_EQ(GRPCCode(ostrel::Error()), codes::OK);
  EXPECT_EQ(GRPCCode(ostrel::NewError("plain")), codes::Unknown);
  EXPECT_EQ(GRPCCode(Errorf("wrap: %w", NewNotFound("x"))), codes::NotFound);
  EXPECT_EQ(GRPCCode(status::Status(codes::Aborted, "x").Err()), codes::Aborted);
  // Depth first through every member of a multi-wrap.
  EXPECT_EQ(GRPCCode(Join(ostrel::NewError("a"), NewAlreadyExists("b"))), codes::AlreadyExists);
  // A structured error with code OK gives the same answer as no error, so this code alone does not
  // show whether there is an error.
  EXPECT_EQ(GRPCCode(New("unknown").WithGRPCCode(codes::OK)), codes::OK);
}

TEST(StructErrTest, Is) {
  const Error a = NewNotFound("gone").WithDetail(Detail("d")).WithMetadata("k", 1);
  const Error same = NewNotFound("gone").WithDetail(Detail("d")).WithMetadata("k", 2);
  // The two differ only in metadata, 1 against 2, which is not part of the status.
  EXPECT_TRUE(Is(ostrel::Error(a), ostrel::Error(same)));
  EXPECT_TRUE(Is(Errorf("wrapped: %w", a), ostrel::Error(same)));
  // Each of the next three targets differs from a in one part of the status: text, detail, then
  // code.
  EXPECT_FALSE(Is(ostrel::Error(a), ostrel::Error(NewNotFound("other").WithDetail(Detail("d")))));
  EXPECT_FALSE(Is(ostrel::Error(a), ostrel::Error(NewNotFound("gone").WithDetail(Detail("e")))));
  EXPECT_FALSE(Is(ostrel::Error(a), ostrel::Error(NewInternal("gone").WithDetail(Detail("d")))));
  EXPECT_FALSE(Is(ostrel::Error(a), ostrel::NewError("gone")));
  // A status error is no match, because Error::Is first casts the target to its own type and gives
  // up when that fails.
  EXPECT_FALSE(Is(ostrel::Error(a), status::Status(codes::NotFound, "gone").Err()));
  // Any two OK errors are equal.
  EXPECT_TRUE(Is(ostrel::Error(New("x").WithGRPCCode(codes::OK)), ostrel::Error(New("y").WithGRPCCode(codes::OK))));
}

TEST(StructErrTest, WithNewMessage) {
  const Error old = NewNotFound("old text: %w", NewNotFound("inner").WithDetail(Detail("inner")).WithMetadata("b", 2))
                        .WithDetail(Detail("outer"))
                        .WithMetadata("a", 1);
  const Error renamed = old.WithNewMessage("new text %d", 7);
  EXPECT_EQ(renamed.Code(), codes::NotFound);
  EXPECT_EQ(renamed.Message(), "new text 7");
  // Both details now belong to the new error directly, which is why they survive although the old
  // chain is dropped.
  EXPECT_THAT(DetailValues(renamed.Details()), ElementsAre("outer", "inner"));
  EXPECT_THAT(renamed.MetadataItems(), ElementsAre(MetadataItem{"a", 1}, MetadataItem{"b", 2}));
  // The old error is not wrapped, so errors below it can no longer be found through the new one.
  EXPECT_FALSE(renamed.Unwrap());
  EXPECT_EQ(renamed.GRPCStatus().message(), "new text 7");

  // A structured argument of the new message may still impose its code.
  EXPECT_EQ(old.WithNewMessage("now: %w", NewAborted("x")).Code(), codes::Aborted);
}

}  // namespace
}  // namespace ostrel::structerr
