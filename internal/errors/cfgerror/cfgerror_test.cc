/*
 * Pins down the exact texts, key paths and sentinels that the configuration checks produce. An
 * Error tests true when it holds a failure, so EXPECT_FALSE on a check means that the value was
 * accepted. The list tests follow how paths grow as results are appended section by section. The
 * path tests need real files, a socket and a symbolic link, which they create in a TempDir that is
 * deleted when the test ends.
 */
#include "internal/errors/cfgerror/cfgerror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace ostrel::cfgerror {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of a std::string
  // and not a literal.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgerror-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link back to this
  // directory made in PathChecks does no harm.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The texts of the list's members, in order.
std::vector<std::string> Texts(const ValidationErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(ValidationErrorTest, Text) {
  const struct {
    std::vector<std::string> key;
    Error cause;
    std::string want;
  } cases[] = {
      {{"storage", "[2]", "path"}, ErrNotSet, "storage.[2].path: not set"},
      {{}, ErrNotSet, "not set"},
      {{"storage", "[2]", "path"}, nullptr, "storage.[2].path"},
      {{}, nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidationError(c.cause, c.key).Message(), c.want);
}

TEST(ValidationErrorsTest, Append) {
  const ValidationErrors empty;
  // Neither the absence of an error nor an empty list adds a member, even though a key is given.
  EXPECT_TRUE(empty.Append(nullptr, "x").empty());
  EXPECT_TRUE(empty.Append(ValidationErrors(), "x").empty());
  EXPECT_FALSE(empty.AsError());

  // The first failure already carries its key "a" and is appended without more; the second is a
  // bare sentinel and gets its key from Append.
  const ValidationErrors inner = empty.Append(NewValidationError(ErrNotSet, "a")).Append(ErrBlankOrEmpty, "b");
  const ValidationErrors outer = empty.Append(inner, "section");
  EXPECT_THAT(Texts(outer), ElementsAre("section.a: not set", "section.b: blank or empty"));
  // The appended entries own their paths: the inner list is unchanged.
  EXPECT_THAT(Texts(inner), ElementsAre("a: not set", "b: blank or empty"));

  // Wrapping text around a validation error is dropped; nesting flattens.
  const Error wrapped = Errorf("context: %w", Error(NewValidationError(ErrNotSet, "x")));
  // Traced from the inside: the wrapped failure has the path "x", filing it under "y" gives "y.x",
  // and AsError turns that list into an error whose member is filed under "failover".
  const ValidationErrors flat = empty.Append(empty.Append(wrapped, "y").AsError(), "failover");
  EXPECT_THAT(Texts(flat), ElementsAre("failover.y.x: not set"));

  // Any other error keeps its text and is filed under the keys.
  const ValidationErrors plain = empty.Append(NewError("boom"), "k", "[0]");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].Message(), "k.[0]: boom");
  // Appended without keys, the second member has an empty path and prints its cause alone.
  EXPECT_EQ(plain.Append(ErrNotSet).AsError().Message(), "k.[0]: boom\nnot set");
  // The sentinel is looked up in Cause, because a ValidationError does not unwrap to it.
  EXPECT_TRUE(Is(outer[0].Cause, ErrNotSet));
}

TEST(ChecksTest, TextChecks) {
  // A single space is set but blank: NotEmpty accepts it and NotBlank below refuses it.
  EXPECT_FALSE(NotEmpty(" "));
  EXPECT_EQ(NotEmpty("").Message(), "not set");
  EXPECT_FALSE(NotBlank(" x "));
  for (const char* blank : {"", " ", "\t", " \n "})
    EXPECT_EQ(NotBlank(blank).Message(), "blank or empty") << Quote(blank);
  EXPECT_EQ(NotEmptySlice(std::vector<int>{}).Message(), "not set");
  EXPECT_FALSE(NotEmptySlice(std::vector<int>{1}));
  EXPECT_EQ(PathIsAbs("").Message(), "not an absolute path: \"\"");
  EXPECT_EQ(PathIsAbs("a/b").Message(), "not an absolute path: \"a/b\"");
  EXPECT_FALSE(PathIsAbs("/a"));
}

TEST(ChecksTest, PathChecks) {
  TempDir dir;
  const std::string file = dir.Join("file");
  std::ofstream(file) << "x";
  const std::string sock = dir.Join("sock");
  // Binding a Unix socket leaves an entry in the file system that is neither a regular file nor a
  // directory. It outlives close, so FileExists can be tried on it below.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most its size less one is copied, which keeps the path
  // terminated. A longer path would be cut, so the temporary directory's name has to be short.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  std::filesystem::create_symlink(dir.path(), dir.Join("link"));

  EXPECT_FALSE(DirExists(dir.path()));
  EXPECT_FALSE(DirExists(dir.Join("link")));
  EXPECT_EQ(DirExists(file).Message(), "not a dir: " + Quote(file));
  EXPECT_EQ(DirExists(dir.Join("none")).Message(), "doesn't exist: " + Quote(dir.Join("none")));
  EXPECT_TRUE(Is(As<ValidationError>(DirExists(file))->Cause, ErrNotDir));

  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(FileExists(sock));
  EXPECT_FALSE(FileExists("/dev/null"));
  EXPECT_THAT(FileExists(dir.path()).Message(), StartsWith("not a file: "));
  EXPECT_EQ(FileExists(dir.Join("none")).Message(), "doesn't exist: " + Quote(dir.Join("none")));

  // A failure other than non-existence is passed on, not filed as a
  // validation error.
  for (const Error& err : {DirExists(file + "/x"), FileExists(file + "/x")}) {
    // The path continues below a regular file, so stat fails with ENOTDIR, not ENOENT. As then
    // finds no ValidationError and gives a null pointer.
    ASSERT_TRUE(err);
    EXPECT_EQ(As<ValidationError>(err), nullptr);
    EXPECT_THAT(err.Message(), HasSubstr(file + "/x"));
  }
}

TEST(ChecksTest, InRange) {
  // With no option both bounds are exclusive, so a value equal to the maximum fails.
  EXPECT_EQ(InRange<int64_t>(0, 10, 10).Message(), "not in range: 10 out of (0, 10)");
  EXPECT_FALSE(InRange<int64_t>(0, 10, 10, InRangeOptIncludeMax));
  EXPECT_EQ(InRange<int64_t>(0, 100, 0).Message(), "not in range: 0 out of (0, 100)");
  EXPECT_EQ(InRange<uint64_t>(0, 100, 101, InRangeOptIncludeMin, InRangeOptIncludeMax).Message(),
            "not in range: 101 out of [0, 100]");
  // When both bounds are 5, the value 5 touches each of them, so both options are needed; with
  // only the minimum included it still fails at the maximum.
  EXPECT_FALSE(InRange<int64_t>(5, 5, 5, InRangeOptIncludeMin, InRangeOptIncludeMax));
  EXPECT_TRUE(InRange<int64_t>(5, 5, 5, InRangeOptIncludeMin));
  EXPECT_TRUE(InRange<int64_t>(5, 5, 5));
  // Values other than the two options have no effect.
  EXPECT_TRUE(InRange<int64_t>(0, 10, 10, static_cast<InRangeOpt>(3)));
  // A range whose minimum lies above its maximum fails for every value.
  EXPECT_TRUE(InRange<int64_t>(10, 0, 5, InRangeOptIncludeMin, InRangeOptIncludeMax));
  EXPECT_EQ(InRange<double>(0, 1, 1.5, InRangeOptIncludeMin).Message(), "not in range: 1.5 out of [0, 1)");
  // The type is deduced as Duration here, so the bounds and the value are printed as durations.
  EXPECT_EQ(InRange(Duration(0), 24 * kHour, 25 * kHour, InRangeOptIncludeMin, InRangeOptIncludeMax).Message(),
            "not in range: 25h0m0s out of [0s, 24h0m0s]");
  // Each comparison with NaN is false, so neither the "too low" nor the "too high" condition can
  // hold.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(InRange<double>(0, 1, nan));
  EXPECT_FALSE(NumericOf(nan).GreaterOrEqual(0));
}

// Covers equality at the bound, where the methods differ: 0 passes GreaterOrEqual(0) but fails
// GreaterThan(0), and 3 fails LessThan(3). All of them report ErrNotInRange.
TEST(ChecksTest, Comparisons) {
  EXPECT_EQ(NumericOf(-kSecond).GreaterOrEqual(Duration(0)).Message(),
            "not in range: -1s is not greater than or equal to 0s");
  EXPECT_FALSE(NumericOf(Duration(0)).GreaterOrEqual(Duration(0)));
  EXPECT_EQ(NumericOf<int64_t>(0).GreaterThan(0).Message(), "not in range: 0 is not greater than 0");
  EXPECT_EQ(NumericOf<uint64_t>(3).LessThan(3).Message(), "not in range: 3 is not less than 3");
  EXPECT_FALSE(NumericOf<int>(2).LessThan(3));
  EXPECT_EQ(NumericOf<double>(0.5).InRange(1, 2, InRangeOptIncludeMin).Message(), "not in range: 0.5 out of [1, 2)");
  EXPECT_TRUE(Is(As<ValidationError>(NumericOf<int64_t>(0).GreaterThan(0))->Cause, ErrNotInRange));
}

TEST(ChecksTest, Values) {
  EXPECT_FALSE(IsNaturalNumber(0));
  EXPECT_EQ(IsNaturalNumber(-1).Message(), "not supported: -1");
  EXPECT_FALSE(IsSupportedValue(std::string("sql"), "local", "sql", "per_repository"));
  // The inner quote stays unescaped because text is printed with %v between literal quotes, unlike
  // the %q used for paths.
  EXPECT_EQ(IsSupportedValue(std::string("a\"b"), "local", "sql", "per_repository").Message(),
            "not supported: \"a\"b\"");
  EXPECT_EQ(IsSupportedValue(7, 1, 2).Message(), "not supported: 7");
}

}  // namespace
}  // namespace ostrel::cfgerror
