#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"

namespace ostrel {
namespace {

// An error type that matches any other CodeError with the same code.
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return Sprintf("code %d", code_); }
  bool Is(const Error& target) const override {
    const auto* other = dynamic_cast<const CodeError*>(target.node());
    return other != nullptr && other->code_ == code_;
  }
  int code() const { return code_; }

 private:
  int code_;
};

// An error type that wraps one error through its own Unwrap.
class PathError final : public ErrorNode {
 public:
  PathError(std::string path, Error err) : path_(std::move(path)), err_(std::move(err)) {}
  std::string Message() const override { return path_ + ": " + err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  std::string path_;
  Error err_;
};

// The members of a multi-wrap, or nothing for any other error.
std::vector<Error> Members(const Error& err) {
  const auto* members = err ? err.node()->UnwrapMulti() : nullptr;
  return members ? *members : std::vector<Error>{};
}

TEST(ErrorTest, NoError) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "<nil>");
  EXPECT_FALSE(Unwrap(none));
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(NewError("x"), Error()));
  EXPECT_FALSE(Is(none, NewError("x")));
  EXPECT_EQ(As<CodeError>(none), nullptr);
}

TEST(ErrorTest, IdentityNotText) {
  const Error a = NewError("boom");
  const Error b = NewError("boom");
  EXPECT_NE(a, b);
  EXPECT_FALSE(Is(a, b));
  const Error copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorfTest, SingleWrap) {
  const Error base = NewError("boom");
  struct Case {
    Error err;
    std::string_view text;
    Error unwrapped;
  };
  const Case cases[] = {
      {Errorf("read %s: %w", "x", base), "read x: boom", base},
      {Errorf("%[2]w %[1]d", 1, base), "boom 1", base},
      {Errorf("%10w|", base), "      boom|", base},
      {Errorf("no verbs"), "no verbs", Error()},
      // %v and %q print an error without wrapping it.
      {Errorf("%v %q", base, base), R"(boom "boom")", Error()},
      // %w of anything but an error is a bad verb and wraps nothing.
      {Errorf("%w", 1), "%!w(int=1)", Error()},
      {Errorf("%w", Error()), "%!w(<nil>)", Error()},
      {Errorf("%d: %w", 5), "5: %!w(MISSING)", Error()},
      {Errorf("%s", Error()), "%!s(<nil>)", Error()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(Unwrap(c.err), c.unwrapped) << c.text;
    EXPECT_EQ(Is(c.err, base), static_cast<bool>(c.unwrapped)) << c.text;
    EXPECT_TRUE(Members(c.err).empty()) << c.text;
  }
}

TEST(ErrorfTest, MultiWrap) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  struct Case {
    Error err;
    std::string_view text;
    std::vector<Error> members;
  };
  const Case cases[] = {
      {Errorf("%w and %w", a, b), "a and b", {a, b}},
      // Members are in argument order, whatever the order of the verbs.
      {Errorf("%[2]w, %[1]w", a, b), "b, a", {a, b}},
      // A repeated argument index wraps once; a repeated error twice.
      {Errorf("%[1]w %[1]w", a), "a a", {a}},
      {Errorf("%w %w", a, a), "a a", {a, a}},
      // Arguments that are not errors print as bad verbs and are left out.
      {Errorf("%w %w", a, 1), "a %!w(int=1)", {a}},
      {Errorf("%w %w", Error(), 1), "%!w(<nil>) %!w(int=1)", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_FALSE(Unwrap(c.err)) << c.text;
    EXPECT_EQ(Members(c.err), c.members) << c.text;
    for (const Error& m : c.members) EXPECT_TRUE(Is(c.err, m)) << c.text;
  }
}

TEST(ErrorTest, IsWalksTheWholeTree) {
  const Error base = NewError("base");
  const Error other = NewError("other");
  const Error deep = Errorf("outer: %w", PathError("/p", Errorf("mid: %w", base)));
  EXPECT_EQ(deep.Message(), "outer: /p: mid: base");
  EXPECT_TRUE(Is(deep, base));
  EXPECT_FALSE(Is(deep, other));

  // Through every member of nested multi-wraps, not just the first.
  const Error tree = Join(other, Errorf("x: %w", Errorf("%w; %w", NewError("y"), base)));
  EXPECT_TRUE(Is(tree, base));
  EXPECT_TRUE(Is(tree, other));
  EXPECT_FALSE(Is(tree, NewError("base")));

  // A type's own notion of matching.
  const Error coded = Errorf("get: %w", Join(NewError("z"), CodeError(404)));
  EXPECT_TRUE(Is(coded, CodeError(404)));
  EXPECT_FALSE(Is(coded, CodeError(500)));
}

TEST(ErrorTest, AsFindsTheFirstNodeDepthFirst) {
  // The first member's chain is searched to the bottom before the second
  // member is looked at.
  const Error err = Join(Errorf("a: %w", Errorf("b: %w", CodeError(1))), CodeError(2));
  const CodeError* found = As<CodeError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 1);

  const Error through_custom = Errorf("x: %w", PathError("/p", CodeError(3)));
  ASSERT_NE(As<PathError>(through_custom), nullptr);
  ASSERT_NE(As<CodeError>(through_custom), nullptr);
  EXPECT_EQ(As<CodeError>(through_custom)->code(), 3);

  EXPECT_EQ(As<CodeError>(Errorf("x: %w", NewError("y"))), nullptr);
  // The node itself counts.
  const Error direct = CodeError(4);
  EXPECT_EQ(As<CodeError>(direct), direct.node());
}

TEST(ErrorTest, WalkOrderAndEarlyStop) {
  const Error err = Join(Errorf("a: %w", NewError("x")), NewError("y"));
  std::vector<std::string> seen;
  EXPECT_FALSE(WalkErrorTree(err, [&](const ErrorNode& n) {
    seen.push_back(n.Message());
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a: x\ny", "a: x", "x", "y"}));

  seen.clear();
  EXPECT_TRUE(WalkErrorTree(err, [&](const ErrorNode& n) {
    seen.push_back(n.Message());
    return n.Message() == "x";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a: x\ny", "a: x", "x"}));
}

TEST(JoinTest, TextAndMembers) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  const Error ca = Errorf("c: %w", a);
  struct Case {
    Error err;
    std::string_view text;
    std::vector<Error> members;
  };
  const Case cases[] = {
      {Join(a, b), "a\nb", {a, b}},
      {Join(Error(), a, Error(), b, Error()), "a\nb", {a, b}},
      // A single error is still wrapped in a new one.
      {Join(a), "a", {a}},
      {Join(std::vector<Error>{b, ca}), "b\nc: a", {b, ca}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_NE(c.err, a);
    EXPECT_FALSE(Unwrap(c.err));
    EXPECT_EQ(Members(c.err), c.members) << c.text;
  }
  EXPECT_FALSE(Join());
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(Join(std::vector<Error>{}));
}

TEST(ErrorTest, TypeNameOfCustomErrors) {
  EXPECT_EQ(Sprintf("%T", Error(CodeError(1))), "ostrel::(anonymous namespace)::CodeError");
  EXPECT_EQ(Sprintf("%v", Error(CodeError(7))), "code 7");
}

}  // namespace
}  // namespace ostrel
