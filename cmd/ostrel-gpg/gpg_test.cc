#include "cmd/ostrel-gpg/gpg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/io.h"
#include "internal/signature/signature.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/keys.h"

namespace ostrel::gpg {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program as Git runs it: the arguments, text on standard input,
// the environment less GIT_AUTHOR_DATE plus env.
Outcome run(const std::vector<std::string>& args, const std::string& text, const std::vector<std::string>& env = {},
            const std::string& shellStdout = "") {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "GIT_AUTHOR_DATE"};
  argv.insert(argv.end(), env.begin(), env.end());
  if (!shellStdout.empty()) {
    // Standard output goes where the shell sends it.
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$@\" > " + shellStdout, "sh"});
  }
  argv.push_back(OSTREL_GPG_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  exec::Cmd cmd(Context::Background(), argv);
  StringReader in(text);
  StringWriter out, err;
  cmd.Stdin = &in;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  Outcome o;
  Error e = cmd.Start();
  if (!e) e = cmd.Wait();
  if (!e) {
    o.status = 0;
  } else if (const exec::ExitError* exit = As<exec::ExitError>(e)) {
    o.status = exit->ExitCode();
  } else {
    ADD_FAILURE() << e.Message();
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

class GPGTest : public ::testing::Test {
 protected:
  std::string sshKey(const std::string& name, const std::string& type) {
    const std::string path = dir_.Join(name);
    EXPECT_FALSE(testhelper::SSHKeygen(path, type));
    return path;
  }
  testhelper::TempDir dir_;
};

const std::string kText = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
                          "author Jane <jane@example.com> 1700000000 +0100\n"
                          "committer Jane <jane@example.com> 1700000000 +0100\n\nmessage\n";

// The armored signature of an SSH key, which ssh-keygen verifies in the
// namespace git only; the status line Git looks for. Ed25519 and RSA sign
// alike every time.
TEST_F(GPGTest, SSHKeys) {
  for (const std::string type : {"ed25519", "rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    const std::string key = sshKey(type, type);
    const Outcome first = run({"--status-fd=2", "-bsau", key}, kText);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "[GNUPG:] SIG_CREATED ");
    EXPECT_THAT(first.out, StartsWith("-----BEGIN SSH SIGNATURE-----\n"));
    EXPECT_TRUE(first.out.ends_with("-----END SSH SIGNATURE-----\n\n")) << first.out;
    Result<std::string> verified = testhelper::SSHVerify(key, first.out, kText);
    EXPECT_TRUE(verified) << verified.error().Message();
    EXPECT_FALSE(testhelper::SSHVerify(key, first.out, kText, "file"));
    EXPECT_FALSE(testhelper::SSHVerify(key, first.out, kText + "x"));

    // What Git stores of it (the last line end dropped) verifies with the key.
    Result<std::unique_ptr<signature::SigningKey>> parsed = signature::ParseSigningKey(testhelper::ReadFile(key));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE((*parsed)->Verify(first.out.substr(0, first.out.size() - 1), kText));

    // GIT_AUTHOR_DATE has no part in an SSH signature, and --verify none
    // at all.
    const Outcome second =
        run({"--status-fd=2", "--verify", "-bsau", key}, kText, {"GIT_AUTHOR_DATE=Tue Mar 05 2024 14:03:07 +0100"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out == first.out, type != "ecdsa");
  }
  // RSA keys sign with SHA-512.
  const Outcome rsa = run({"--status-fd=2", "-bsau", dir_.Join("rsa")}, kText);
  Result<std::string> check = testhelper::Run(
      {"/bin/sh", "-c", "printf '%s' \"$1\" | sed '1d;$d' | base64 -d | grep -c rsa-sha2-512", "sh",
       rsa.out.substr(0, rsa.out.size() - 1)});
  EXPECT_EQ(check.value_or(""), "1\n");
}

// An OpenPGP key as gpg exports it: the signature gpg accepts, dated by
// GIT_AUTHOR_DATE, or the key's creation when that is later, or now.
TEST_F(GPGTest, OpenPGPKeys) {
  testhelper::GPGHome gpg;
  // A key made in 2020, so that a date of 2023 is after its creation.
  ASSERT_TRUE(testhelper::Run({"/usr/bin/env", gpg.env(), "/usr/bin/gpg", "--batch", "--no-tty",
                               "--faked-system-time", "20200101T000000!", "--pinentry-mode", "loopback",
                               "--passphrase", "", "--quick-gen-key", "Old <old@example.com>", "ed25519", "sign",
                               "never"}));
  ASSERT_TRUE(gpg.Generate("New <new@example.com>", "rsa3072", "default"));
  const std::string oldKey = dir_.Write("old.key", gpg.ExportSecret("old@example.com").value_or(""));
  const std::string newKey = dir_.Write("new.key", gpg.ExportSecret("new@example.com").value_or(""));
  const int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  struct Case {
    std::string name, key;
    std::vector<std::string> env;
    int64_t low, high;  // the signature's date
  };
  const std::vector<Case> cases = {
      {"author date", oldKey, {"GIT_AUTHOR_DATE=Tue Nov 14 2023 23:13:20 +0100"}, 1700000000, 1700000000},
      {"no author date", oldKey, {}, now, now + 3600},
      {"author date before the key", newKey, {"GIT_AUTHOR_DATE=Tue Nov 14 2023 23:13:20 +0100"}, now - 3600,
       now + 3600},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Outcome o = run({"--status-fd=2", "-bsau", tc.key}, kText, tc.env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "[GNUPG:] SIG_CREATED ");
    EXPECT_THAT(o.out, StartsWith("-----BEGIN PGP SIGNATURE-----\n"));
    Result<std::string> status = gpg.Verify(o.out, kText);
    ASSERT_TRUE(status) << status.error().Message();
    const size_t valid = status->find("[GNUPG:] VALIDSIG ");
    ASSERT_NE(valid, std::string::npos) << *status;
    std::istringstream fields(status->substr(valid + 18));
    std::string fpr, day;
    int64_t dated = 0;
    fields >> fpr >> day >> dated;
    EXPECT_GE(dated, tc.low);
    EXPECT_LE(dated, tc.high);
  }
}

// Every failure: one line on standard error, the date and time in front,
// and exit status 1; nothing on standard output.
TEST_F(GPGTest, Failures) {
  const std::string key = sshKey("ed", "ed25519");
  const std::string damaged = dir_.Write("damaged", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  testhelper::GPGHome gpg;
  ASSERT_TRUE(gpg.Generate("Public <public@example.com>", "ed25519", "sign"));
  const std::string publicOnly = dir_.Write("public.key", gpg.ExportPublic("public@example.com").value_or(""));
  const std::string missing = dir_.Join("missing");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;  // the start of the text after the date
    std::string shellStdout = "";
  };
  const std::vector<Case> cases = {
      // The status descriptor is checked before the key file is read.
      {"status to stdout", {"--status-fd=1", "-bsau", missing}, {}, "expected --status-fd=2"},
      {"no status descriptor", {"-bsau", key}, {}, "expected --status-fd=2"},
      {"status descriptor not a number", {"--status-fd=two", "-bsau", key}, {}, "invalid value \"two\" for flag -status-fd"},
      {"status descriptor missing", {"--status-fd"}, {}, "flag needs an argument: -status-fd"},
      {"unknown flag", {"--status-fd=2", "--armor", "-bsau", key}, {}, "flag provided but not defined: -armor"},
      {"separate short flags", {"--status-fd=2", "-b", "-s", key}, {}, "flag provided but not defined: -b"},
      {"no key file", {"--status-fd=2", "-bsau", missing}, {}, "reading signed key file " + missing + " : open file: "},
      {"no key argument", {"--status-fd=2", "-bsau"}, {}, "reading signed key file  : open file: "},
      {"damaged key", {"--status-fd=2", "-bsau", damaged}, {}, "reading signed key file " + damaged + " : parse private key: "},
      {"empty author date", {"--status-fd=2", "-bsau", key}, {"GIT_AUTHOR_DATE="}, "error parsing GIT_AUTHOR_DATE: "},
      {"author date in another layout",
       {"--status-fd=2", "-bsau", key},
       {"GIT_AUTHOR_DATE=2024-03-05T14:03:07+01:00"},
       "error parsing GIT_AUTHOR_DATE: parsing time \"2024-03-05T14:03:07+01:00\""},
      {"author date out of range",
       {"--status-fd=2", "-bsau", key},
       {"GIT_AUTHOR_DATE=Fri Feb 30 2024 14:03:07 +0100"},
       "error parsing GIT_AUTHOR_DATE: parsing time \"Fri Feb 30 2024 14:03:07 +0100\": day out of range"},
      {"author date with raw seconds", {"--status-fd=2", "-bsau", key}, {"GIT_AUTHOR_DATE=1700000000 +0100"},
       "error parsing GIT_AUTHOR_DATE: "},
      {"key without a secret half", {"--status-fd=2", "-bsau", publicOnly}, {},
       "creating signature: sign commit: no key fit for signing"},
      {"standard output full", {"--status-fd=2", "-bsau", key}, {}, "printing to stdout: write: ", "/dev/full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Outcome o = run(tc.args, kText, tc.env, tc.shellStdout);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The status line may come before a failure to write the signature.
    std::string err = o.err;
    if (err.starts_with("[GNUPG:] SIG_CREATED ")) err = err.substr(21);
    EXPECT_THAT(err, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "));
    EXPECT_THAT(err.substr(std::min<size_t>(20, err.size())), StartsWith(tc.message));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ParseAuthorDate, Layout) {
  struct Case {
    std::string text;
    int64_t unix;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"Tue Mar 05 2024 14:03:07 +0100", 1709643787},
      {"Tue Nov 14 2023 22:13:20 +0000", 1700000000},
      {"Wed Nov 15 2023 03:43:20 +0530", 1700000000},
      {"Tue Nov 14 2023 17:13:20 -0500", 1700000000},
      // The weekday is read, not checked; names in any letter case.
      {"Sun Nov 14 2023 22:13:20 +0000", 1700000000},
      {"tue NOV 14 2023 22:13:20 +0000", 1700000000},
      {"Thu Jan 01 1970 00:00:00 +0000", 0},
      {"Thu Feb 29 2024 00:00:00 +0000", 1709164800},
      {"Wed Mar 05 2024 14:03:07", -1},
      {"Tue Mar 5 2024 14:03:07 +0100", -1},
      {"Tue Mar 05 24 14:03:07 +0100", -1},
      {"Tue Mar 05 2024 14:03:07 +01:00", -1},
      {"Tue Mar 05 2024 14:03:07 +0100 ", -1},
      {"Tue Mar 05 2024 24:03:07 +0100", -1},
      {"Tue Mar 05 2024 14:60:07 +0100", -1},
      {"Thu Feb 29 2023 00:00:00 +0000", -1},
      {"Tue Mar 05 2024 14:03:07 UTC", -1},
      {"Tuesday Mar 05 2024 14:03:07 +0100", -1},
      {"", -1},
  };
  for (const Case& tc : cases) {
    Result<std::chrono::system_clock::time_point> got = ParseAuthorDate(tc.text);
    if (tc.unix < 0) {
      EXPECT_FALSE(got) << tc.text;
      continue;
    }
    ASSERT_TRUE(got) << tc.text << ": " << got.error().Message();
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->time_since_epoch()).count(), tc.unix) << tc.text;
  }
  EXPECT_EQ(ParseAuthorDate("").error().Message(),
            "parsing time \"\" as \"Mon Jan 02 2006 15:04:05 -0700\": cannot parse \"\" as \"Mon\"");
}

}  // namespace
}  // namespace ostrel::gpg
