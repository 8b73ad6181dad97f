/*
 * Runs the side connection against real sockets and temporary directories, with the test playing
 * the server that dials back. The socket path is taken from the outgoing metadata, as a server
 * would learn it. The cases cover a full exchange, a close before anyone connects, runtime
 * directories that are refused, and the fallback to the system's temporary directory. Variables
 * filled by a callback are read only after Wait or Close has returned, because the callback runs
 * on another thread.
 */
#include "internal/ostrel/hook/sidechannel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/filepath.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"

namespace ostrel::hook {
namespace {

// A failed connect is recorded but does not stop the test; the caller closes the descriptor.
int Dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Gives an empty string when the context has no outgoing metadata.
std::string SocketPath(const Context& ctx) {
  const metadata::MD* md = metadata::FromOutgoingContext(ctx);
  return md ? md->GetFirst(kSidechannelMetadataKey) : "";
}

TEST(SetupSidechannelTest, ServesOneConnectionFromAPrivateDirectory) {
  testhelper::TempDir dir;
  gitcmd::HooksPayload payload;
  payload.RuntimeDir = dir.Mkdir("runtime");
  // Making chan.d beforehand takes the EEXIST path of the setup.
  ASSERT_EQ(::mkdir(filepath::Join(payload.RuntimeDir, "chan.d").c_str(), 0700), 0);  // existing is fine

  std::string got;
  auto setup = SetupSidechannel(Context(), payload, [&](std::shared_ptr<stream::SocketConn> conn) {
    char buf[16];
    auto n = conn->Read(buf);
    if (n) got.assign(buf, *n);
    return conn->Write("pong");
  });
  ASSERT_TRUE(setup) << setup.error().Message();
  auto& [ctx, waiter] = *setup;
  const std::string path = SocketPath(ctx);
  const std::string chanD = filepath::Join(payload.RuntimeDir, "chan.d");
  // The path has the form <runtime>/chan.d/<fresh name>/sidechannel, so two steps up lead to
  // chan.d.
  EXPECT_EQ(filepath::Dir(filepath::Dir(path)), chanD);
  EXPECT_EQ(filepath::Base(path), "sidechannel");
  struct stat st;
  // The mode has to be read before dialling, since the task removes the directory as soon as it
  // has accepted.
  ASSERT_EQ(::stat(filepath::Dir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const int fd = Dial(path);
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
  ::close(fd);
  // Wait returns after the callback has finished, which makes reading got below free of a race.
  EXPECT_FALSE(waiter.Wait());
  EXPECT_EQ(got, "ping");
  // Wait has already taken the result, so this first Close finds the channel closed and has no
  // error to pass on.
  EXPECT_FALSE(waiter.Close());
  EXPECT_NE(::access(filepath::Dir(path).c_str(), F_OK), 0);  // the per-call directory is gone
  EXPECT_NE(::access(chanD.c_str(), F_OK), -1);               // chan.d stays
  // A second Close reports the listener as closed and touches nothing.
  EXPECT_TRUE(waiter.Close());
}

TEST(SetupSidechannelTest, CloseWithoutAConnection) {
  testhelper::TempDir dir;
  gitcmd::HooksPayload payload;
  payload.RuntimeDir = dir.Mkdir("runtime");
  bool called = false;
  auto setup = SetupSidechannel(Context(), payload, [&](std::shared_ptr<stream::SocketConn>) {
    called = true;
    return Error();
  });
  ASSERT_TRUE(setup);
  auto& [ctx, waiter] = *setup;
  const std::string path = SocketPath(ctx);
  // Nobody dials, so the task is still waiting for a connection; the shutdown in Close wakes it,
  // and its accept error comes back as the result of Close.
  EXPECT_TRUE(waiter.Close());  // the accept was interrupted
  EXPECT_FALSE(called);
  EXPECT_NE(::access(filepath::Dir(path).c_str(), F_OK), 0);
}

TEST(SetupSidechannelTest, Refusals) {
  testhelper::TempDir dir;
  auto noop = [](std::shared_ptr<stream::SocketConn>) { return Error(); };
  gitcmd::HooksPayload payload;

  // mkdir makes no parent directories, so a missing runtime directory fails at chan.d.
  payload.RuntimeDir = dir.Join("missing");
  EXPECT_FALSE(SetupSidechannel(Context(), payload, noop));

  // chan.d that is a link, or open to others, is not used.
  payload.RuntimeDir = dir.Mkdir("linked");
  // The link's target is a real directory of the same user, so the link itself is the reason for
  // the refusal.
  const std::string elsewhere = dir.Mkdir("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.c_str(), filepath::Join(payload.RuntimeDir, "chan.d").c_str()), 0);
  auto linked = SetupSidechannel(Context(), payload, noop);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Message(), ::testing::HasSubstr("is not a directory"));

  payload.RuntimeDir = dir.Mkdir("open");
  ASSERT_EQ(::mkdir(filepath::Join(payload.RuntimeDir, "chan.d").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask: under 077 the directory would end up as 0700 and be
  // accepted. chmod sets the bits regardless.
  ASSERT_EQ(::chmod(filepath::Join(payload.RuntimeDir, "chan.d").c_str(), 0777), 0);
  auto open = SetupSidechannel(Context(), payload, noop);
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().Message(), ::testing::HasSubstr("open to other users"));
}

TEST(SetupSidechannelTest, WithoutRuntimeDirectoryUsesTheTemporaryDirectory) {
  // RuntimeDir stays empty, which selects the branch for the system's temporary directory.
  gitcmd::HooksPayload payload;
  auto setup = SetupSidechannel(Context(), payload, [](std::shared_ptr<stream::SocketConn>) { return Error(); });
  ASSERT_TRUE(setup);
  auto& [ctx, waiter] = *setup;
  // The Close that follows ends the task and removes the directory, which no test fixture would
  // clean up here.
  EXPECT_TRUE(filepath::Base(filepath::Dir(SocketPath(ctx))).starts_with("ostrel"));
  (void)waiter.Close();
}

}  // namespace
}  // namespace ostrel::hook
