/*
 * Answers a fetch by streaming pack data over a Unix socket, from the stream cache or from a fresh
 * run of Git. PackObjectsHookWithSidechannel checks the request, dials the socket and hands it to
 * packObjectsHook as both input and output. There computeCacheKey reads the input to its end,
 * giving the key and a spooled copy, before the cache is asked. On a miss the generator runs Git
 * on that copy, through runPackObjects or runPackObjectsLimited. The call and the generator share
 * ownership of the spool, because the run may outlast the call.
 */
#include "internal/ostrel/service/hook/pack_objects.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "corvik/monitoring/registry.h"
#include "internal/base/bufio.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/helper/counting_writer.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/service/hook/server.h"
#include "internal/structerr/structerr.h"
#include "internal/protoutil/protoutil.h"

namespace ostrel::service::hook {

namespace {

// The references point at objects the registry owns. The lookup counter stays a family because its
// "result" label is known only at each lookup; the byte counters have no labels and are created at
// once.
struct packObjectsMetrics {
  ::prometheus::Counter& servedBytes;
  ::prometheus::Family<::prometheus::Counter>& cacheLookups;
  ::prometheus::Counter& generatedBytes;
};

packObjectsMetrics& metrics() {
  // A function-local static is initialised once even when threads race for it. The struct is never
  // deleted, so a run that finishes during process exit can still reach it.
  static packObjectsMetrics* m = [] {
    ::prometheus::Registry& registry = *monitoring::DefaultRegistry();
    return new packObjectsMetrics{
        ::prometheus::BuildCounter()
            .Name("ostrel_pack_objects_served_bytes_total")
            .Help("Number of bytes of git-pack-objects data served to clients")
            .Register(registry)
            .Add({}),
        ::prometheus::BuildCounter()
            .Name("ostrel_pack_objects_cache_lookups_total")
            .Help("Number of lookups in the PackObjectsHook cache, divided by hit/miss")
            .Register(registry),
        ::prometheus::BuildCounter()
            .Name("ostrel_pack_objects_generated_bytes_total")
            .Help("Number of bytes generated in PackObjectsHook by running git-pack-objects")
            .Register(registry)
            .Add({}),
    };
  }();
  return *m;
}

// Feeds a SHA-256 digest.
class sha256Writer final : public Writer {
 public:
  sha256Writer() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256Writer() override { EVP_MD_CTX_free(ctx_); }
  sha256Writer(const sha256Writer&) = delete;
  sha256Writer& operator=(const sha256Writer&) = delete;

  Error Write(std::string_view data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    return Error();
  }

  // The digest in lower-case hexadecimal.
  std::string Hex() {
    // Finalising ends the digest: nothing may be written afterwards and Hex is to be called once.
    // computeCacheKey therefore calls it after the whole input has gone through.
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, sum.data(), &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
      // High half first: the byte 0xa7 gives 'a' (0xa7 >> 4 is 10) and then '7' (0xa7 & 0xf is 7).
      // The 32 bytes of a SHA-256 make 64 digits.
      out.push_back(kHex[sum[i] >> 4]);
      out.push_back(kHex[sum[i] & 0xf]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes into two writers: the first's error wins; the second only keeps a
// copy.
class teeWriter final : public Writer {
 public:
  teeWriter(Writer& primary, Writer& copy) : primary_(primary), copy_(copy) {}
  Error Write(std::string_view data) override {
    (void)copy_.Write(data);
    // The copy has the data by now even if this write fails. So the kept standard error still
    // holds a message that could not be sent to the client.
    return primary_.Write(data);
  }

 private:
  Writer& primary_;
  Writer& copy_;
};

// Passes writes on and keeps the first error, so that a run that ends
// because its output could not be written reports that, not how Git died
// of it.
class firstErrorWriter final : public Writer {
 public:
  explicit firstErrorWriter(Writer& w) : w_(w) {}
  Error Write(std::string_view data) override {
    Error err = w_.Write(data);
    if (err) {
      std::lock_guard lock(mu_);
      // Later failures are often only consequences of the first, so they do not replace it.
      if (!first_) first_ = err;
    }
    return err;
  }
  Error First() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  Writer& w_;
  mutable std::mutex mu_;
  Error first_;
};

// The last element of a slash-separated path, as the address check sees it.
std::string lastElement(std::string_view path) {
  // An empty address becomes ".", which does not match the expected socket name, so GetSidechannel
  // refuses it before dialling.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  // "/run/hook/sidechannel/" loses its trailing slash above and yields "sidechannel"; a path
  // without any slash is returned whole.
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Error syscallError(std::string op) { return Error(SyscallError(std::move(op), errno)); }

bool isBrokenPipe(const Error& err) {
  // The errno has to survive wrapping for this to work, which is why errors on the way here are
  // wrapped with %w rather than flattened into text.
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && sys->errnum() == EPIPE;
}

// Connects to the Unix socket at path, waiting at most one second for the
// listener to take the connection.
Result<net::Fd> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room is kept for the terminating zero, which the zero-initialised addr supplies. On Linux
  // sun_path has 108 bytes, so a path of 107 passes and one of 108 is refused instead of being cut
  // to a different name.
  if (path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(Errorf("dial unix %s: %w", path, Error(SyscallError("connect", ENAMETOOLONG))));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(Errorf("dial unix %s: %w", path, syscallError("socket")));
  // A blocking connect to a Unix socket waits for room in the listener's
  // backlog for at most the send time-out.
  timeval timeout{.tv_sec = 1, .tv_usec = 0};
  // This has to come before connect, which takes its waiting limit from the option.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    return std::unexpected(Errorf("dial unix %s: %w", path, syscallError("setsockopt")));
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // These are the errnos of a wait that ran out, so they are reported as a time-out rather than
    // as a failed connect.
    if (errno == EAGAIN || errno == EINPROGRESS) {
      return std::unexpected(Errorf("dial unix %s: i/o timeout", path));
    }
    return std::unexpected(Errorf("dial unix %s: %w", path, syscallError("connect")));
  }
  // A zero time-out means no limit. If the one second stayed in force, a client that reads slowly
  // could make a later send fail with EAGAIN, which sidechannelConn::Write returns as an error.
  timeval none{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none)) != 0) {
    return std::unexpected(Errorf("dial unix %s: %w", path, syscallError("setsockopt")));
  }
  return fd;
}

}  // namespace

// Building the metrics ahead of the first request exports the two byte counters at zero. The
// lookup family has no counter until the first lookup adds one.
void registerPackObjectsMetrics() { (void)metrics(); }

std::string InvalidSidechannelAddressError::Message() const {
  return Sprintf("invalid side channel address: %q", address);
}

Result<size_t> sidechannelConn::Read(std::span<char> buf) {
  if (!fd_.valid()) return std::unexpected(ErrClosed);
  // A recv of zero bytes would return 0, which is taken for the end of the stream below.
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno != EINTR) return std::unexpected(syscallError("read"));
  }
}

Error sidechannelConn::Write(std::string_view data) {
  if (!fd_.valid()) return ErrClosed;
  size_t done = 0;
  // A send may take just part of the data. With 70000 bytes of which 65536 are taken, done becomes
  // 65536 and the next round sends the remaining 4464.
  while (done < data.size()) {
    const ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return syscallError("write");
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error sidechannelConn::Close() {
  if (!fd_.valid()) return ErrClosed;
  // The descriptor is given up before it is closed, so that neither a second Close nor the
  // destructor can close the same number again after the system has reused it.
  const int fd = fd_.Release();
  // On Linux the descriptor is gone even when close reports EINTR; a retry could hit another file.
  if (::close(fd) != 0 && errno != EINTR) return syscallError("close");
  return Error();
}

Result<std::unique_ptr<sidechannelConn>> GetSidechannel(const Context& ctx, uid_t uid) {
  const std::string address = metadata::GetValue(ctx, kSidechannelSocketKey);
  // The name is checked before dialling, so a request cannot make the server connect to a socket
  // of another name.
  if (lastElement(address) != kSidechannelSocketName) {
    return std::unexpected(InvalidSidechannelAddressError(address));
  }
  auto fd = dialUnix(address);
  if (!fd) return std::unexpected(fd.error());
  // Pack data goes only to a listener of the server's own user: anyone else
  // could have put a socket of that name where the request points.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(Errorf("dial unix %s: %w", address, syscallError("getsockopt")));
  }
  // A wrong peer gives the same error as a wrong name, so the handler answers both with
  // InvalidArgument.
  if (cred.uid != uid) return std::unexpected(InvalidSidechannelAddressError(address));
  return std::make_unique<sidechannelConn>(std::move(*fd));
}

bufferedInput::~bufferedInput() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> bufferedInput::Read(std::span<char> buf) {
  if (fd_ < 0) return std::unexpected(ErrClosed);
  // As on the socket, a read of zero bytes would look like the end of the file.
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(ErrEOF);
    if (errno != EINTR) return std::unexpected(syscallError("read"));
  }
}

Error bufferedInput::Close() {
  if (fd_ < 0) return ErrClosed;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return syscallError("close");
  return Error();
}

Result<std::unique_ptr<bufferedInput>> bufferStdin(Reader& r, Writer& hash) {
  auto created = os::CreateTemp("", "PackObjectsHook-stdin");
  if (!created) return std::unexpected(created.error());
  // The object owns the descriptor from here on, so each error return below closes it.
  auto file = std::make_unique<bufferedInput>(created->first);
  // Removing the name now leaves the data reachable through the descriptor, and the system frees
  // it when the last descriptor closes, even after a crash.
  if (::unlink(created->second.c_str()) != 0) {
    return std::unexpected(Errorf("remove %s: %w", created->second, syscallError("unlink")));
  }
  FdWriter out(created->first);
  teeWriter both(out, hash);
  if (auto copied = Copy(both, r); !copied) return std::unexpected(copied.error());
  // Writing and reading share one file offset, which stands at the end after the copy. Without the
  // rewind Git would read an empty input.
  if (::lseek(created->first, 0, SEEK_SET) != 0) {
    return std::unexpected(Errorf("seek %s: %w", created->second, syscallError("seek")));
  }
  return file;
}

Result<std::pair<std::string, std::unique_ptr<bufferedInput>>> computeCacheKey(
    const Context&, const PackObjectsHookWithSidechannelRequest& request, Reader& input) {
  sha256Writer digest;
  // Only what decides the output enters the key: requests from other users
  // or addresses share it.
  PackObjectsHookWithSidechannelRequest reduced;
  if (request.has_repository()) *reduced.mutable_repository() = request.repository();
  *reduced.mutable_args() = request.args();
  reduced.set_git_protocol(request.git_protocol());
  auto json = protoutil::MarshalJSON(reduced);
  if (!json) return std::unexpected(json.error());
  (void)digest.Write(*json);
  // The digest depends on order: the JSON must be in it before the input is streamed through. The
  // input is hashed while it is spooled, so it is never held in memory whole.
  auto buffered = bufferStdin(input, digest);
  if (!buffered) return std::unexpected(buffered.error());
  return std::make_pair(digest.Hex(), std::move(*buffered));
}

std::string totalMessage(std::string_view stderrText) {
  // The first "Total " counts, wherever it stands in a line. In "Counting\nTotal 3 (delta 0)\n"
  // start is 9 and end is 26, which gives the 17 characters "Total 3 (delta 0)".
  const size_t start = stderrText.find("Total ");
  if (start == std::string_view::npos) return "";
  const size_t end = stderrText.find('\n', start);
  if (end == std::string_view::npos) return "";
  return std::string(stderrText.substr(start, end - start));
}

Error runPackObjects(const Context& ctx, const gitcmd::CommandFactory& factory, Writer& w,
                     const PackObjectsHookWithSidechannelRequest& request, const packObjectsArgs& args,
                     Reader& input, const std::string& key) {
  // Output passes through the writers from the bottom up: side-band packets, then the counter,
  // then the error keeper, then w. The counter sits below the side-band writer, so generated bytes
  // include packet headers and progress, not just pack data.
  firstErrorWriter out(w);
  helper::CountingWriter counter(out);
  pktline::SidebandWriter sideband(counter);
  auto band1 = sideband.Writer(1);
  auto band2 = sideband.Writer(2);
  // Buffering gathers Git's small writes into packets of the largest size. Progress on band 2 is
  // not buffered, so it reaches the client as it comes.
  BufferedWriter stdoutBuf(band1, pktline::MaxSidebandData);
  StringWriter stderrBuf;
  teeWriter stderrOut(band2, stderrBuf);

  // The destructor records on every return, including failed runs. It is declared after the
  // counter and the stderr buffer and so is destroyed before them, while its references still
  // hold.
  struct recordOnExit {
    const Context& ctx;
    const helper::CountingWriter& counter;
    const StringWriter& stderrBuf;
    const std::string& key;
    ~recordOnExit() {
      metrics().generatedBytes.Increment(static_cast<double>(counter.N));
      if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
        fields->RecordMetadata("pack_objects_cache.key", key);
        fields->RecordSum("pack_objects_cache.generated_bytes", counter.N);
        if (std::string total = totalMessage(stderrBuf.str()); !total.empty()) {
          fields->RecordMetadata("pack_objects.compression_statistics", total);
        }
      }
    }
  } record{ctx, counter, stderrBuf, key};

  // The parsed flags no longer contain "--stdout", so it is added here and the others follow in
  // their order.
  gitcmd::Command command{.Name = "pack-objects", .Flags = {gitcmd::Flag{"--stdout"}}};
  for (const std::string& flag : args.flags) command.Flags.push_back(gitcmd::Flag{flag});
  std::vector<gitcmd::CmdOpt> opts{gitcmd::WithStdin(input), gitcmd::WithStdout(stdoutBuf),
                                   gitcmd::WithStderr(stderrOut)};
  if (args.shallowFile) {
    opts.push_back(gitcmd::WithGlobalOption({gitcmd::ValueFlag{"--shallow-file", ""}}));
  }
  const storages::RepositoryMessage repo(request.repository());
  auto cmd = factory.New(ctx, repo, std::move(command), std::move(opts));
  if (!cmd) return cmd.error();
  if (Error err = (*cmd)->Wait()) {
    // Git dies of a closed output pipe once its output cannot be written.
    if (Error outErr = out.First()) err = outErr;
    return Errorf("git-pack-objects: stderr: %q err: %w", stderrBuf.str(), err);
  }
  // Pack data short of a full packet is still in the buffer once Git has ended; without this flush
  // the client would miss the end of the pack. After a failed run it is dropped.
  if (Error err = stdoutBuf.Flush()) return Errorf("flush stdout: %w", err);
  return Error();
}

// The delegated constructor runs first, then the dependencies go over its members. An empty cache
// or run function leaves what is already there, while the other three are replaced even by null. A
// null limiter means unlimited runs.
server::server(log::Logger logger, std::shared_ptr<::ostrel::hook::Manager> manager,
               std::shared_ptr<const storages::Locator> locator,
               std::shared_ptr<::ostrel::hook::PostReceiveRegistry> postReceiveRegistry, PackObjectsDeps packObjects)
    : server(std::move(logger), std::move(manager), std::move(locator), std::move(postReceiveRegistry)) {
  gitCmdFactory = std::move(packObjects.gitCmdFactory);
  if (packObjects.packObjectsCache) packObjectsCache = std::move(packObjects.packObjectsCache);
  packObjectsLimiter = std::move(packObjects.packObjectsLimiter);
  shutdownCtx = std::move(packObjects.shutdownCtx);
  if (packObjects.runPackObjectsFn) runPackObjectsFn = std::move(packObjects.runPackObjectsFn);
}

Result<PackObjectsHookWithSidechannelResponse> server::PackObjectsHookWithSidechannel(
    const Context& ctx, const PackObjectsHookWithSidechannelRequest& request) {
  const storages::RepositoryMessage repo(request.repository());
  // Repository and arguments are checked before the socket is dialled, so a bad request never
  // touches the side channel.
  if (Error err = locator->ValidateRepository(ctx, &repo)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const std::vector<std::string> argList(request.args().begin(), request.args().end());
  auto args = parsePackObjectsArgs(argList);
  if (!args) {
    std::string shown = "[";
    for (size_t i = 0; i < argList.size(); ++i) {
      if (i > 0) shown += ' ';
      shown += argList[i];
    }
    shown += ']';
    return std::unexpected(structerr::NewInvalidArgument("invalid pack-objects command: %s: %w", shown, args.error()));
  }

  auto conn = GetSidechannel(ctx);
  if (!conn) {
    // A refused address is the caller's mistake; failures such as a time-out or a missing socket
    // count as internal.
    if (As<InvalidSidechannelAddressError>(conn.error())) {
      return std::unexpected(structerr::NewInvalidArgument("%w", conn.error()));
    }
    return std::unexpected(structerr::NewInternal("get side-channel: %w", conn.error()));
  }
  sidechannelConn& sc = **conn;
  if (Error err = packObjectsHook(ctx, request, *args, sc, sc)) {
    (void)sc.Close();
    // A broken pipe is the hook executable gone away: the fetch was
    // cancelled, nothing failed here.
    if (isBrokenPipe(err)) err = structerr::NewCanceled("%w", err);
    return std::unexpected(structerr::NewInternal("pack objects hook: %w", err));
  }
  // A failed close fails the call even though the output has been written.
  if (Error err = sc.Close()) return std::unexpected(structerr::NewInternal("close side-channel: %w", err));
  return PackObjectsHookWithSidechannelResponse();
}

Error server::packObjectsHook(const Context& ctx, const PackObjectsHookWithSidechannelRequest& request,
                              const packObjectsArgs& args, Reader& input, Writer& output) {
  auto keyed = computeCacheKey(ctx, request, input);
  if (!keyed) return keyed.error();
  const std::string key = keyed->first;
  // The closure is stored in a std::function, which must be copyable, so the unique pointer
  // becomes a shared one.
  std::shared_ptr<bufferedInput> buffered = std::move(keyed->second);

  // The generator may run on a task of the cache and outlive this call: it
  // holds copies of what it uses.
  const streamcache::Generator generate = [this, ctx, request, args, buffered, key](Writer& w) -> Error {
    // The limit is applied inside the generator, so a request served from the cache does not wait
    // for a slot. Without a limiter key the run is not limited.
    if (std::optional<std::string> limitKey = packObjectsLimiterKey(request.remote_ip())) {
      return runPackObjectsLimited(ctx, w, *limitKey, request, args, buffered, key);
    }
    return runPackObjects(ctx, w, request, args, buffered, key);
  };
  auto [result, err] = packObjectsCache->Fetch(ctx, key, output, generate);
  if (err) {
    (void)buffered->Close();
    return err;
  }
  // A failed fetch has returned by now, so it adds neither a lookup nor served bytes.
  metrics().cacheLookups.Add({{"result", result.created ? "miss" : "hit"}}).Increment();
  // On a hit this call's generator has no use for the spool, so it is closed here. On a miss the
  // run closes it when it ends.
  if (!result.created) (void)buffered->Close();
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("pack_objects_cache.key", key);
    fields->RecordSum("pack_objects_cache.served_bytes", result.written);
    fields->RecordMetadata("pack_objects_cache.hit", result.created ? "false" : "true");
  }
  metrics().servedBytes.Increment(static_cast<double>(result.written));
  return Error();
}

namespace {

// A context for work that belongs to the server rather than to one call:
// the call's values, no deadline, cancelled by the server's shutdown or when
// the holder goes away.
class detachedContext {
 public:
  detachedContext(const Context& ctx, const Context& shutdown) {
    // WithoutCancel keeps the values but drops the call's cancellation and deadline; WithCancel
    // then adds a cancellation of this object's own.
    std::tie(ctx_, cancel_) = WithCancel(WithoutCancel(ctx));
    onShutdown_ = shutdown.OnDone(cancel_);
  }
  ~detachedContext() {
    // The shutdown callback is withdrawn first, then the context is cancelled to end whatever
    // still hangs on it.
    onShutdown_.Stop();
    cancel_();
  }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  ContextCallback onShutdown_;
};

}  // namespace

Error server::runPackObjects(const Context& ctx, Writer& w, const PackObjectsHookWithSidechannelRequest& request,
                             const packObjectsArgs& args, std::shared_ptr<bufferedInput> input,
                             const std::string& key) {
  detachedContext detached(ctx, shutdownCtx);
  // The detached context must live until the run returns, since its destructor cancels the work.
  // Closing the input afterwards frees the spool's disk space even if the generator's copies of
  // the pointer live on.
  Error err = runPackObjectsFn(detached.get(), *gitCmdFactory, w, request, args, *input, key);
  (void)input->Close();
  return err;
}

Error server::runPackObjectsLimited(const Context& ctx, Writer& w, const std::string& limitKey,
                                    const PackObjectsHookWithSidechannelRequest& request,
                                    const packObjectsArgs& args, std::shared_ptr<bufferedInput> input,
                                    const std::string& key) {
  if (!packObjectsLimiter) return runPackObjects(ctx, w, request, args, std::move(input), key);
  // The context is detached before the wait for a slot, so a queued run also survives the end of
  // its call and is cancelled by shutdown. The lambda captures by reference and so has to finish
  // before Limit returns.
  detachedContext detached(ctx, shutdownCtx);
  auto limited = packObjectsLimiter->Limit(detached.get(), limitKey, [&]() -> Result<std::any> {
    if (Error err = runPackObjectsFn(detached.get(), *gitCmdFactory, w, request, args, *input, key)) {
      return std::unexpected(err);
    }
    return std::any();
  });
  (void)input->Close();
  if (!limited) return limited.error();
  return Error();
}

}  // namespace ostrel::service::hook
