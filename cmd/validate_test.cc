/*
 * Runs the reporting functions against in-memory writers and compares the exact text they produce.
 * Fixed stands in for a configuration, so a test picks the validation result directly, while
 * LoadError drives the real config loader to get decode errors with their positions. FailingWriter
 * covers the path where the document itself cannot be written.
 */
#include "cmd/validate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/errors/cfgerror/cfgerror.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::cmd {
namespace {

// A validator that reports what it was given.
struct Fixed {
  Error err;
  Error ValidateV2() const { return err; }
};

class FailingWriter final : public Writer {
 public:
  Error Write(std::string_view) override { return NewError("disk full"); }
};

TEST(ValidateTest, WritesEveryProblemWithItsKeyPath) {
  // The three entries cover the shapes an entry can take: a fixed message, one with characters
  // that must be escaped, and an empty Error, which leaves "message" out while the key stays.
  const cfgerror::ValidationErrors errs =
      cfgerror::ValidationErrors()
          .Append(cfgerror::NewValidationError(cfgerror::ErrNotSet), "storage", "[0]", "path")
          .Append(Errorf("%w: <a> & b", cfgerror::ErrUnsupportedValue), "logging", "level")
          .Append(cfgerror::NewValidationError(Error()), "bare");
  StringWriter out, errOut;
  EXPECT_FALSE(Validate(Fixed{errs.AsError()}, out, errOut));
  EXPECT_EQ(out.str(), R"({
  "errors": [
    {
      "key": [
        "storage",
        "[0]",
        "path"
      ],
      "message": "not set"
    },
    {
      "key": [
        "logging",
        "level"
      ],
      "message": "not supported: \u003ca\u003e \u0026 b"
    },
    {
      "key": [
        "bare"
      ]
    }
  ]
}
)");
  EXPECT_EQ(errOut.str(), "");
}

TEST(ValidateTest, ValidWritesNothing) {
  StringWriter out, errOut;
  // Fixed{} holds a default Error, which stands for success, so not even a document without
  // entries is expected.
  EXPECT_TRUE(Validate(Fixed{}, out, errOut));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(errOut.str(), "");
}

TEST(ValidateTest, WriteFailureGoesToErrorOutput) {
  FailingWriter out;
  StringWriter errOut;
  EXPECT_FALSE(Validate(Fixed{NewError("bad")}, out, errOut));
  EXPECT_EQ(errOut.str(), "writing results: disk full\n");
}

Error LoadError(const std::string& text) {
  std::istringstream in(text);
  auto cfg = config::Load(in);
  EXPECT_FALSE(cfg.has_value()) << text;
  return cfg ? Error() : cfg.error();
}

TEST(WriteTomlReadErrorTest, SyntaxErrorIsOneEntryWithItsPlace) {
  StringWriter out, errOut;
  EXPECT_TRUE(WriteTomlReadError(LoadError("socket_path = \"/s\"\n\nbin_dir = \n"), out, errOut));
  EXPECT_EQ(out.str(), R"({
  "errors": [
    {
      "message": "line 3 column 11: toml: Error while parsing key-value pair: expected value, saw '\\n'"
    }
  ]
}
)");
  EXPECT_EQ(errOut.str(), "");
}

TEST(WriteTomlReadErrorTest, ValueOfTheWrongTypeNamesItsKey) {
  StringWriter out, errOut;
  // The "[0]" segment comes from the array of tables; 7 follows the seven characters of "name = ",
  // hence column 8.
  EXPECT_TRUE(WriteTomlReadError(LoadError("[[storage]]\nname = 7\n"), out, errOut));
  EXPECT_EQ(out.str(), R"({
  "errors": [
    {
      "key": [
        "storage",
        "[0]",
        "name"
      ],
      "message": "line 2 column 8: toml: storage.[0].name: expected string, got integer"
    }
  ]
}
)");
}

TEST(WriteTomlReadErrorTest, OtherErrorsArePlainText) {
  StringWriter out, errOut;
  EXPECT_FALSE(WriteTomlReadError(Errorf("running config command: %w", NewError("exit status 1")), out, errOut));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(errOut.str(), "processing input data: running config command: exit status 1");
}

}  // namespace
}  // namespace ostrel::cmd
