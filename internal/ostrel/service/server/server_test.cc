// The server information service of a running `ostrel` process, called
// through its client over the server's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/status/status.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/keys.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/version/version.h"
#include "server.ostrel.h"

namespace ostrel::service::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
std::string messageOf(const Error& err) { return status::Convert(err).message(); }

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The words df prints below its header line for path.
std::vector<std::string> dfColumns(const std::string& option, const std::string& path) {
  Result<std::string> out = testhelper::Run({"/usr/bin/df", "-B1", "--output=" + option, path});
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  std::vector<std::string> words;
  std::istringstream in(out.value_or(""));
  std::string header;
  std::getline(in, header);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The identifier a storage's metadata file holds, as its JSON says.
std::string filesystemID(const std::string& storage) {
  const std::string text = testhelper::ReadFile(storage + "/.ostrel-metadata");
  const std::string key = "\"ostrel_filesystem_id\":\"";
  const size_t start = text.find(key);
  if (start == std::string::npos) return "?";
  return text.substr(start + key.size(), text.find('"', start + key.size()) - start - key.size());
}

// A tmpfs of its own, which nothing but the test writes to, mounted while
// the object lives.
class QuietFileSystem {
 public:
  explicit QuietFileSystem(const std::string& path) : path_(path) {
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m") != 0) {
      ADD_FAILURE() << "mounting a tmpfs at " << path << " (the test needs CAP_SYS_ADMIN): " << std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~QuietFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  QuietFileSystem(const QuietFileSystem&) = delete;
  QuietFileSystem& operator=(const QuietFileSystem&) = delete;

 private:
  std::string path_;
  bool mounted_ = false;
};

// A server with the storage "default" and one storage per mode the test
// sets once the server runs, one without its metadata file, one on a quiet
// file system and one whose directory is gone; its signing key is a file
// the tests write.
class ServerServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kModes[] = {"0700", "0500", "0300", "0400"};

  void SetUp() override {
    quiet_ = std::make_unique<QuietFileSystem>(dir_.Join("quiet"));
    std::string extra;
    for (const std::string& name : names()) {
      if (name == "default") continue;
      const std::string path = name == "quiet" ? dir_.Join("quiet") : dir_.Mkdir(name);
      extra += Sprintf("[[storage]]\nname = \"%s\"\npath = \"%s\"\n", name, path);
    }
    extra += Sprintf("[git]\nsigning_key = \"%s\"\n", key());
    server_ = std::make_unique<testhelper::OstrelProcess>(
        testhelper::OstrelOptions{.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .extra_config = extra});
    ASSERT_NE(server_->conn(), nullptr);
    client_ = std::make_unique<ServerServiceClient>(server_->conn());
    ctx_ = featureflag::OutgoingCtxWithFeatureFlag(Context(), featureflag::GitMaster, GetParam() == "master");

    // Every storage got its metadata file at start; now each is made what
    // its name says.
    for (const char* mode : kModes) fs::permissions(dir_.Join(std::string("s") + mode), fs::perms(std::stoi(mode, nullptr, 8)));
    fs::remove(dir_.Join("nometa/.ostrel-metadata"));
    dir_.Write("quiet/content", std::string(100 * 1024, 'x'));
  }
  // The client goes first: a server stops at once only once its clients
  // have gone.
  void TearDown() override {
    client_.reset();
    server_.reset();
    quiet_.reset();
  }

  static std::vector<std::string> names() {
    return {"default", "s0700", "s0500", "s0300", "s0400", "nometa", "quiet", "missing"};
  }
  std::string path(const std::string& name) const { return name == "default" ? server_->storage() : dir_.Join(name); }
  std::string key() const { return dir_.Join("signing-key"); }
  // Removes the storage "missing" with its metadata file.
  void removeMissing() { fs::remove_all(path("missing")); }

  testhelper::TempDir dir_;
  std::unique_ptr<QuietFileSystem> quiet_;
  std::unique_ptr<testhelper::OstrelProcess> server_;
  std::unique_ptr<ServerServiceClient> client_;
  Context ctx_;
};

INSTANTIATE_TEST_SUITE_P(Builds, ServerServiceTest, ::testing::Values("prev", "master"));

// The build's version, the version of the call's Git build, and one status
// per storage in configuration order, each from what its directory is:
// owner bits (whoever the server runs as), the type of its file system as
// df names it and the identifier of its metadata file.
TEST_P(ServerServiceTest, ServerInfoReportsVersionsAndEveryStorage) {
  std::map<std::string, std::string> ids;
  for (const std::string& name : names()) {
    if (name != "nometa") ids[name] = filesystemID(path(name));
  }
  removeMissing();

  Result<ServerInfoResponse> resp = client_->ServerInfo(ctx_, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->server_version(), version::GetVersionString());
  Result<std::string> gitVersion = testhelper::Run({testhelper::GitBuildDir(GetParam()) + "/bin/git", "--version"});
  ASSERT_TRUE(gitVersion.has_value());
  EXPECT_EQ("git version " + resp->git_version(), chomp(*gitVersion));

  struct Want {
    std::string name;
    bool readable, writeable;
    std::string fsType, id;
  };
  const std::string tmpType = dfColumns("fstype", dir_.path()).at(0);
  const std::vector<Want> want = {
      {"default", true, true, tmpType, ids["default"]}, {"s0700", true, true, tmpType, ids["s0700"]},
      {"s0500", true, false, tmpType, ids["s0500"]},    {"s0300", false, true, tmpType, ids["s0300"]},
      {"s0400", false, false, tmpType, ids["s0400"]},   {"nometa", true, true, tmpType, ""},
      {"quiet", true, true, "tmpfs", ids["quiet"]},     {"missing", false, false, "unknown", ""},
  };
  ASSERT_EQ(resp->storage_statuses_size(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const ServerInfoResponse::StorageStatus& got = resp->storage_statuses(static_cast<int>(i));
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got.storage_name(), want[i].name);
    EXPECT_EQ(got.readable(), want[i].readable);
    EXPECT_EQ(got.writeable(), want[i].writeable);
    EXPECT_EQ(got.fs_type(), want[i].fsType);
    EXPECT_EQ(got.filesystem_id(), want[i].id);
    EXPECT_NE(want[i].id, "?");
    EXPECT_EQ(got.replication_factor(), 1u);
  }
  // The storages whose metadata file could not be read are logged, with
  // their configuration entry.
  for (const std::string name : {"nometa", "missing"}) {
    EXPECT_TRUE(server_->logged({"reading ostrel metadata file", "\"level\":\"error\"",
                                 Sprintf("\"storage\":{\"Name\":\"%s\",\"Path\":\"%s\"}", name, path(name))}))
        << name << "\n"
        << server_->log();
  }
}

// Used and available bytes as df counts them on a file system nothing else
// writes to; zeros for a storage that is gone, which is logged.
TEST_P(ServerServiceTest, DiskStatisticsAgreeWithDf) {
  removeMissing();
  Result<DiskStatisticsResponse> resp = client_->DiskStatistics(ctx_, {});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  ASSERT_EQ(resp->storage_statuses_size(), static_cast<int>(names().size()));
  for (int i = 0; i < resp->storage_statuses_size(); ++i) {
    const DiskStatisticsResponse::StorageStatus& got = resp->storage_statuses(i);
    SCOPED_TRACE(names()[i]);
    EXPECT_EQ(got.storage_name(), names()[i]);
    if (got.storage_name() == "quiet") {
      const std::vector<std::string> df = dfColumns("used,avail", path("quiet"));
      ASSERT_EQ(df.size(), 2u);
      EXPECT_GT(std::stoll(df[0]), 100 * 1024);
      EXPECT_EQ(std::to_string(got.used()), df[0]);
      EXPECT_EQ(std::to_string(got.available()), df[1]);
    } else if (got.storage_name() == "missing") {
      EXPECT_EQ(got.used(), 0);
      EXPECT_EQ(got.available(), 0);
    } else {
      EXPECT_GT(got.used(), 0);
      EXPECT_GT(got.available(), 0);
    }
  }
  EXPECT_TRUE(server_->logged({"to retrieve shard disk statistics", "\"level\":\"error\"",
                               "\"storage\":{\"Name\":\"missing\"", "No such file or directory"}))
      << server_->log();
}

// The configured key's public half as ssh-keygen gives it, read anew on
// every call; an OpenPGP key has none to give and a missing file fails,
// both without a code of their own (Internal once the server's chain has
// given them one).
TEST_P(ServerServiceTest, ServerSignatureAnswersThePublicKey) {
  testhelper::GPGHome gpg;
  ASSERT_TRUE(gpg.Generate("Jane Doe <jane@example.com>", "ed25519", "sign").has_value());
  Result<std::string> pgp = gpg.ExportSecret("Jane Doe <jane@example.com>");
  ASSERT_TRUE(pgp.has_value()) << pgp.error().Message();

  struct Case {
    std::string name;
    std::function<void()> place;
    codes::Code code;
    std::string message;  // the error's, or "ssh-keygen" for the key of ssh-keygen -y
  };
  const std::vector<Case> cases = {
      {"ed25519", [&] { ASSERT_FALSE(testhelper::SSHKeygen(key(), "ed25519")); }, codes::OK, "ssh-keygen"},
      {"rsa", [&] { ASSERT_FALSE(testhelper::SSHKeygen(key(), "rsa", "3072")); }, codes::OK, "ssh-keygen"},
      {"openpgp", [&] { dir_.Write("signing-key", *pgp, 0600); }, codes::Internal,
       "failed to fetch public key: gpg public key not implemented"},
      {"missing", [] {}, codes::Internal,
       "failed to parse signing key: open file: open " + key() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key());
    fs::remove(key() + ".pub");
    c.place();
    Result<ServerSignatureResponse> resp = client_->ServerSignature(ctx_, {});
    if (c.code != codes::OK) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(codeOf(resp.error()), c.code);
      EXPECT_EQ(messageOf(resp.error()), c.message);
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    Result<std::string> pub = testhelper::Run({"/usr/bin/ssh-keygen", "-y", "-f", key()});
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    // The type and the key, without ssh-keygen's comment.
    std::istringstream words(*pub);
    std::string type, blob;
    words >> type >> blob;
    EXPECT_EQ(resp->public_key(), type + " " + blob + "\n");
  }
}

// Without a signing key the public key is empty; readiness is answered
// whatever the timeout.
TEST(ServerServicePlainTest, NoSigningKeyAndReadiness) {
  testhelper::OstrelProcess server({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR});
  ASSERT_NE(server.conn(), nullptr);
  ServerServiceClient client(server.conn());

  Result<ServerSignatureResponse> sig = client.ServerSignature(Context(), {});
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(sig->public_key(), "");

  ReadinessCheckRequest withTimeout;
  withTimeout.mutable_timeout()->set_seconds(1);
  for (const ReadinessCheckRequest& req : {ReadinessCheckRequest(), withTimeout}) {
    Result<ReadinessCheckResponse> resp = client.ReadinessCheck(Context(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_TRUE(resp->has_ok_response());
  }
}

}  // namespace
}  // namespace ostrel::service::server
