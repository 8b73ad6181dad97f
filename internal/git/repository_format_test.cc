/*
 * Feeds configuration texts to both detection functions and compares the resulting name or error
 * message. Table tests write each text to a fresh directory through Detect, which reduces success
 * and failure to one string. Two further tests cover a directory without a configuration file and
 * repositories created by Git itself, so that the patterns are also held against what Git really
 * writes.
 */
#include "internal/git/repository_format.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::git {
namespace {

// One row of a table. A single want field is enough because Detect returns names and error
// messages alike as text.
struct Case {
  std::string name;
  std::string config;
  std::string want;  // the format's or backend's name, or the error's text
};

// Writes config as the file "config" in a new directory and runs one of the two functions on it,
// chosen by object_hash. The directory lasts only for this call, so rows cannot affect each other.
std::string Detect(bool object_hash, const std::string& config) {
  testhelper::TempDir dir;
  dir.Write("config", config);
  if (object_hash) {
    Result<ObjectHash> hash = DetectObjectHash(Context(), dir.path());
    return hash ? hash->Format : hash.error().Message();
  }
  Result<ReferenceBackend> backend = DetectReferenceBackend(Context(), dir.path());
  return backend ? backend->Name : backend.error().Message();
}

TEST(DetectObjectHashTest, Config) {
  // Longer than the scanner's limit of 65536 bytes, whatever the line holds.
  const std::string long_line(70000, 'x');
  // The value pattern is greedy and runs to the end of the line, so a blank or comment after
  // "sha256" becomes part of the name and makes it unknown. With CRLF the name stays intact
  // because the scanner has already dropped the "\r". The scan stops at the first match, so an
  // overlong line fails it only when it comes before the key.
  const Case cases[] = {
      {"no key", "[core]\n\tbare = true\n", "sha1"},
      {"empty file", "", "sha1"},
      {"extensions", "[extensions]\n\tobjectFormat = sha256\n", "sha256"},
      {"any section", "[core]\nobjectformat = sha256\n", "sha256"},
      {"no blanks, CRLF", "[extensions]\r\nOBJECTFORMAT=sha256\r\n", "sha256"},
      {"last line without line end", "[extensions]\nobjectformat = sha256", "sha256"},
      {"trailing blank", "objectformat = sha256 \n", R"(unknown object format: "sha256 ")"},
      {"comment", "objectformat = sha256 # c\n", R"(unknown object format: "sha256 # c")"},
      {"first one counts", "objectformat = sha1\nobjectformat = sha256\n", "sha1"},
      {"later lines are not read", "objectformat = sha256\n" + long_line + "\n", "sha256"},
      {"unknown", "objectformat = md5\n", R"(unknown object format: "md5")"},
      {"line too long", "[core]\n" + long_line + "\n[extensions]\nobjectformat = sha256\n", "scan: line too long"},
      // 65535 bytes and the line feed are still one line.
      {"longest line", std::string(65535, 'x') + "\nobjectformat = sha256\n", "sha256"},
      {"one byte more", std::string(65536, 'x') + "\nobjectformat = sha256\n", "scan: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(true, c.config), c.want);
  }
}

TEST(DetectReferenceBackendTest, Config) {
  const std::string long_line(70000, 'x');
  // Unlike the object format, this scan goes on to the end of the file, so a later value replaces
  // an earlier one and an overlong line anywhere is an error. A section name ends at a blank or
  // "]": [extensions "x"] yields "extensions" and matches, whereas [extensions.x] yields
  // "extensions.x" and does not.
  const Case cases[] = {
      {"no key", "[core]\n\tbare = true\n", "files"},
      {"extensions", "[extensions]\n\trefstorage = reftable\n", "reftable"},
      {"header in any case, blanks inside", "[ ExTensions ]\nrefStorage=mvcc\n", "mvcc"},
      {"subsection header", "[extensions \"x\"]\nrefstorage = reftable\n", "reftable"},
      {"other section", "[core]\nrefstorage = reftable\n", "files"},
      {"dotted section", "[extensions.x]\nrefstorage = reftable\n", "files"},
      {"section ends", "[extensions]\n[core]\nrefstorage = reftable\n", "files"},
      {"last one wins", "[extensions]\nrefstorage = reftable\nobjectformat = sha1\nrefStorage = files\n", "files"},
      {"comment", "[extensions]\nrefstorage = reftable ; c\n", "reftable"},
      {"hash comment", "[extensions]\nrefstorage = reftable#c\n", "reftable"},
      {"header line is not examined", "[extensions] refstorage = reftable\n", "files"},
      {"case of the value matters", "[extensions]\nrefstorage = Reftable\n", R"(unknown reference backend: "Reftable")"},
      {"CRLF", "[extensions]\r\nrefstorage = reftable\r\n", "reftable"},
      // The key may come after the long line: the scan fails instead of
      // answering "files".
      {"line too long", long_line + "\n[extensions]\nrefstorage = reftable\n", "scan: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detect(false, c.config), c.want);
  }
}

TEST(RepositoryFormatTest, MissingConfig) {
  testhelper::TempDir dir;
  for (const Error& err : {DetectObjectHash(Context(), dir.path()).error(),
                           DetectReferenceBackend(Context(), dir.path()).error()}) {
    // "open" appears twice: the first is the prefix added around the failure, the second belongs
    // to the system call error, which also names the path.
    EXPECT_EQ(err.Message(), "open: open " + dir.path() + "/config: No such file or directory");
    // The system call error has to remain reachable through the wrapping, so that callers can test
    // for ENOENT without parsing the message.
    const auto* syscall = As<SyscallError>(err);
    ASSERT_NE(syscall, nullptr);
    EXPECT_EQ(syscall->errnum(), ENOENT);
  }
}

TEST(RepositoryFormatTest, RepositoriesGitCreates) {
  // Flags for "git init" and the two names that must be detected afterwards. The first row passes
  // no flags and so expects Git's defaults.
  struct Repo {
    std::vector<std::string> flags;
    std::string format;
    std::string backend;
  };
  const Repo repos[] = {
      {{}, "sha1", "files"},
      {{"--object-format=sha256"}, "sha256", "files"},
      {{"--ref-format=reftable"}, "sha1", "reftable"},
      {{"--object-format=sha256", "--ref-format=reftable"}, "sha256", "reftable"},
  };
  for (const Repo& repo : repos) {
    testhelper::TempDir dir;
    std::vector<std::string> argv{testhelper::GitPath(), "init", "--bare", "--quiet"};
    argv.insert(argv.end(), repo.flags.begin(), repo.flags.end());
    // The directory comes last, after the flags. It already exists and is empty, and being a bare
    // repository it holds "config" directly.
    argv.push_back(dir.path());
    // Detection would only report a missing file if Git had failed, so the test ends here in that
    // case.
    ASSERT_TRUE(testhelper::Run(argv).has_value());

    Result<ObjectHash> hash = DetectObjectHash(Context(), dir.path());
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    EXPECT_EQ(hash->Format, repo.format);
    Result<ReferenceBackend> backend = DetectReferenceBackend(Context(), dir.path());
    ASSERT_TRUE(backend.has_value()) << backend.error().Message();
    EXPECT_EQ(backend->Name, repo.backend);
  }
}

}  // namespace
}  // namespace ostrel::git
