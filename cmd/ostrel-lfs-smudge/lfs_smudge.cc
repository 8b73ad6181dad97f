/*
 * Main checks standard input, sets up tracing and logging, and calls Run, which reads the
 * configuration and picks filter for a single file or process for a conversation about many. Both
 * leave the decision about a file to smudgeOneObject, which looks for a pointer in its first bytes
 * and writes the outcome to a Sink, either as bare bytes or as packets. The sink's started flag
 * ties them together: until it is set, a failure can still be answered for that file alone, and
 * afterwards the run has to end. In the long-running mode the file's packets are first gathered in
 * a fileBuffer and read back once Git has sent them all.
 */
#include "cmd/ostrel-lfs-smudge/lfs_smudge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/base/bufio.h"
#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/command/subprocess_logger.h"
#include "internal/git/lfs.h"
#include "internal/git/pktline/pktline.h"
#include "internal/git/smudge/smudge.h"
#include "internal/ostrel/config/prometheus/prometheus.h"
#include "internal/tracing/passthrough.h"
#include "internal/wendex/wendex.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespace to name the
// C library's variable.
extern char** environ;

namespace ostrel::lfssmudge {

namespace {

constexpr char kProgramName[] = "ostrel-lfs-smudge";
// The largest payload of one packet Git takes.
constexpr size_t kMaxPayload = 65516;

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  // The list ends with a null entry, and the pointer itself may be null when the environment has
  // been cleared.
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The form encoding of a query value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char from 0x80 upwards would give a negative index into
  // kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: ':' is 0x3A, so 3 and 10 select '3' and 'A', giving "%3A".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Where the smudged content of one file goes. Start comes once, before the
// first byte of content; after it the file's answer has begun and a
// failure can no longer be reported as the file's own.
class Sink {
 public:
  virtual ~Sink() = default;
  Error Start() {
    if (started_) return Error();
    // Set before begin runs, so a begin that fails halfway still counts as started; part of the
    // status may already be out.
    started_ = true;
    return begin();
  }
  // Does not call Start itself; whoever writes must have done so first.
  virtual Error Write(std::string_view data) = 0;
  bool started() const { return started_; }

 protected:
  virtual Error begin() = 0;

 private:
  bool started_ = false;
};

// Copies the rest of in to sink, through a buffer of one packet's payload.
Error copyRest(Reader& in, Sink& sink) {
  auto buf = std::make_unique<char[]>(kMaxPayload);
  for (;;) {
    auto n = in.Read(std::span<char>(buf.get(), kMaxPayload));
    if (!n) {
      // End of input is the normal way out of the loop; other read errors are reported.
      if (Is(n.error(), ErrEOF)) return Error();
      return Errorf("reading smudged contents: %w", n.error());
    }
    if (Error err = sink.Write(std::string_view(buf.get(), *n))) return err;
  }
}

// The content of in, with an LFS pointer replaced by the object the
// platform delivers with status 200, goes to sink. Content that is no
// pointer and pointers answered otherwise in 200..399 go unchanged; a
// failed request is "error loading LFS object: %w".
Error smudgeOneObject(const Context& ctx, const wendex::HTTPClient& api, Reader& in, const log::Logger& logger,
                      const smudge::Config& cfg, Sink& sink) {
  std::string head(git::kMaxLFSPointerSize, '\0');
  size_t got = 0;
  Error readErr;
  // One Read may return fewer bytes than asked for, so the loop goes on until the head is full or
  // the input ends. A pointer split over several reads is thus still seen whole.
  while (got < head.size()) {
    auto n = in.Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) {
      // A real failure is kept, not returned, so that passThrough can deliver the bytes already
      // read before reporting it. End of input leaves readErr empty.
      if (!Is(n.error(), ErrEOF)) readErr = n.error();
      break;
    }
    got += *n;
  }
  head.resize(got);

  // The bytes read, then the rest of the input.
  auto passThrough = [&]() -> Error {
    // Start comes even for an empty file, since the long-running filter owes Git a status in that
    // case too.
    if (Error err = sink.Start()) return err;
    if (!head.empty()) {
      if (Error err = sink.Write(head)) return err;
    }
    // By now the sink has started, so process treats this error as the end of the run, not as a
    // failure of one file.
    if (readErr) return Errorf("reading smudged contents: %w", readErr);
    return copyRest(in, sink);
  };

  // After a read error the head may be cut short, so it is not decoded.
  const git::LFSPointer pointer = readErr ? git::LFSPointer{} : git::DecodeLFSPointer(head);
  if (!pointer.IsPointer) return passThrough();

  logger.WithField("oid", Value(pointer.Oid)).Debug("decoded LFS OID");
  // Both values are escaped, so an '&' or '=' inside one cannot begin another parameter.
  const std::string path =
      "/lfs?oid=" + queryEscape(pointer.Oid) + "&wx_repository=" + queryEscape(cfg.WxRepository);
  auto resp = api.GetStream(ctx, path, [&](const httpclient::Response&, std::string_view data) -> Error {
    // Runs for each chunk, but only the first call has an effect. Starting this late keeps a
    // request that fails before any data reportable as the file's own error.
    if (Error err = sink.Start()) return err;
    return sink.Write(data);
  });
  // The error may come before or after the first chunk; callers tell the two apart by the sink's
  // started().
  if (!resp) return Errorf("error loading LFS object: %w", resp.error());
  // An empty object may bring no chunk at all, and its answer must still begin. After a chunk this
  // does nothing.
  if (resp->status_code == 200) return sink.Start();
  // The head still holds the pointer's text, so Git gets back what it sent.
  return passThrough();
}

Result<std::shared_ptr<wendex::HTTPClient>> apiClient(const log::Logger& logger, const smudge::Config& cfg) {
  auto api = wendex::NewHTTPClient(logger, cfg.Wendex, cfg.TLS, prometheus::Config{});
  if (!api) return std::unexpected(Errorf("creating HTTP client: %w", api.error()));
  return *api;
}

// The one-shot filter's sink: the content as it is, on out.
class rawSink final : public Sink {
 public:
  explicit rawSink(Writer& out) : out_(out) {}
  Error Write(std::string_view data) override {
    if (Error err = out_.Write(data)) return Errorf("writing smudged contents: %w", err);
    return Error();
  }

 protected:
  // The one-shot filter has no framing: Git takes the bare output as the content and learns of
  // failure from the exit status.
  Error begin() override { return Error(); }

 private:
  Writer& out_;
};

Error filter(const Context& ctx, const smudge::Config& cfg, Writer& out, Reader& in, const log::Logger& logger) {
  auto api = apiClient(logger, cfg);
  if (!api) return api.error();
  rawSink sink(out);
  Error err = smudgeOneObject(ctx, **api, in, logger, cfg, sink);
  // The prefix goes only on failures before the first output; later ones come back with their own
  // text.
  if (err && !sink.started()) return Errorf("smudging contents: %w", err);
  return err;
}

// The long-running filter's answer to one file: the status, then the
// content in packets of at most kMaxPayload bytes.
class packetSink final : public Sink {
 public:
  // Reserving a full payload up front lets chunk_ fill up without reallocating.
  explicit packetSink(Writer& out) : out_(out) { chunk_.reserve(kMaxPayload); }

  Error Write(std::string_view data) override {
    while (!data.empty()) {
      // At least 1 here, because a full chunk is emitted at once and chunk_ is always below the
      // limit when the loop comes round. For 70000 bytes into an empty chunk, 65516 leave as one
      // packet and 4484 wait for the next Write or for Finish.
      const size_t take = std::min(kMaxPayload - chunk_.size(), data.size());
      chunk_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (chunk_.size() == kMaxPayload) {
        if (Error err = emit()) return err;
      }
    }
    return Error();
  }

  // Ends the content and keeps the status "success".
  Error Finish() {
    // Content whose length is an exact multiple of kMaxPayload leaves nothing over, so no empty
    // packet is written.
    if (!chunk_.empty()) {
      if (Error err = emit()) return err;
    }
    // The first flush ends the content. The second ends an empty list of statuses, which in Git's
    // protocol leaves the earlier "success" standing.
    if (Error err = pktline::WriteFlush(out_)) return Errorf("flushing smudged contents: %w", err);
    if (Error err = pktline::WriteFlush(out_)) return Errorf("flushing final status: %w", err);
    return Error();
  }

 protected:
  Error begin() override {
    // The protocol wants the status list, closed by a flush, ahead of the content.
    if (Error err = pktline::WriteString(out_, "status=success\n").second) return Errorf("sending status: %w", err);
    if (Error err = pktline::WriteFlush(out_)) return Errorf("flushing status: %w", err);
    return Error();
  }

 private:
  Error emit() {
    Error err = pktline::WriteString(out_, chunk_).second;
    chunk_.clear();
    if (err) return Errorf("writing smudged contents: %w", err);
    return Error();
  }

  Writer& out_;
  std::string chunk_;
};

// One file as Git sends it: in memory up to kSpoolThreshold bytes, beyond
// that in a temporary file that is unlinked as soon as it is made, so it
// goes with the process however the process ends.
class fileBuffer {
 public:
  fileBuffer() = default;
  // A copy would share the descriptor, and both destructors would close it.
  fileBuffer(const fileBuffer&) = delete;
  fileBuffer& operator=(const fileBuffer&) = delete;
  ~fileBuffer() { Reset(); }

  void Reset() {
    // Swapping with an empty string gives the memory back, where clear() could keep up to 1 MiB
    // allocated between files.
    std::string().swap(mem_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  Error Append(std::string_view data) {
    // While fd_ is negative the whole content is in mem_; afterwards it is all in the file and
    // mem_ stays empty. Sixteen full packets make 1048256 bytes and fit under 1048576; a
    // seventeenth moves everything to disk.
    if (fd_ < 0 && mem_.size() + data.size() <= kSpoolThreshold) {
      mem_.append(data);
      return Error();
    }
    if (fd_ < 0) {
      // An empty TMPDIR counts as unset.
      const char* dir = std::getenv("TMPDIR");
      std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ostrel-lfs-smudge-XXXXXX";
      // mkostemp creates the file with mode 0600.
      const int fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return Errorf("create temporary file: %w", NewError(std::strerror(errno)));
      ::unlink(name.c_str());
      fd_ = fd;
      // What was held in memory goes to the file before the new data, which keeps the content in
      // order.
      const std::string held = std::exchange(mem_, std::string());
      if (Error err = FdWriter(fd_).Write(held)) return err;
    }
    // Writes at the descriptor's current offset. Open moves that offset, so a Reset has to come
    // between reading a file and appending again.
    return FdWriter(fd_).Write(data);
  }

  // A reader of the whole file from its start; valid until the next Reset.
  Result<std::unique_ptr<Reader>> Open() {
    if (fd_ < 0) return std::make_unique<StringReader>(mem_);
    // After the appends the offset is at the end of the file; without the rewind a reader would
    // find no content.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(Errorf("seek: %w", NewError(std::strerror(errno))));
    return std::make_unique<FdReader>(fd_);
  }

 private:
  std::string mem_;
  int fd_ = -1;
};

// A state machine with one packet per turn: 0 expects the client's name, 1 its versions, 2 its
// capabilities, 3 a command, 4 the command's arguments, 5 the file's content. After a file it goes
// back to 3, so the handshake happens once and states 3 to 5 repeat.
Error process(const Context& ctx, const smudge::Config& cfg, Writer& out, Reader& in, const log::Logger& logger) {
  auto api = apiClient(logger, cfg);
  if (!api) return api.error();

  Scanner scanner = pktline::NewScanner(in);
  BufferedWriter w(out, 4096);
  fileBuffer file;
  bool version2 = false, smudgeCapability = false;
  int state = 0;

  while (scanner.Scan()) {
    const std::string_view pkt = scanner.Bytes();
    const bool flush = pktline::IsFlush(pkt);
    // A flush packet has no payload and leaves the view empty, so in states 0 and 3 it fails the
    // comparison and is refused as unexpected.
    std::string_view payload;
    if (!flush) {
      auto p = pktline::Payload(pkt);
      if (!p) return Errorf("getting payload: %w", p.error());
      payload = *p;
    }

    switch (state) {
      case 0:
        if (payload != "git-filter-client\n") return Errorf("invalid client %q", payload);
        state = 1;
        break;
      case 1:
        if (flush) {
          // The client may offer several versions, and the others are passed over. Only when the
          // list ends is it known whether 2 was among them.
          if (!version2) return NewError("client does not support version 2");
          if (Error err = pktline::WriteString(w, "git-filter-server\n").second) {
            return Errorf("announcing server presence: %w", err);
          }
          if (Error err = pktline::WriteString(w, "version=2\n").second) {
            return Errorf("announcing server version: %w", err);
          }
          if (Error err = pktline::WriteFlush(w)) return Errorf("flushing announcement: %w", err);
          state = 2;
          break;
        }
        if (!payload.starts_with("version=")) return Errorf("expected version, got %q", payload);
        if (payload == "version=2\n") version2 = true;
        break;
      case 2:
        if (flush) {
          if (!smudgeCapability) return NewError("client does not support smudge capability");
          // Only smudge is announced, which is why state 3 can treat any other command as an
          // error.
          if (Error err = pktline::WriteString(w, "capability=smudge\n").second) {
            return Errorf("announcing smudge capability: %w", err);
          }
          if (Error err = pktline::WriteFlush(w)) return Errorf("flushing capability announcement: %w", err);
          state = 3;
          break;
        }
        if (!payload.starts_with("capability=")) return Errorf("expected capability, got: %q", payload);
        if (payload == "capability=smudge\n") smudgeCapability = true;
        break;
      case 3:
        if (payload != "command=smudge\n") return Errorf("expected smudge command, got %q", payload);
        state = 4;
        break;
      case 4:
        // The command's arguments (the path name and others) do not matter.
        if (flush) {
          file.Reset();
          state = 5;
        }
        break;
      case 5: {
        // Content is only gathered here. The protocol has the filter read everything up to the
        // flush before it answers.
        if (!flush) {
          if (Error err = file.Append(payload)) return Errorf("could not write clean data: %w", err);
          break;
        }
        auto content = file.Open();
        if (!content) return Errorf("could not write clean data: %w", content.error());
        // A new sink for each file, so that started() speaks of this file alone.
        packetSink sink(w);
        Error err = smudgeOneObject(ctx, **api, **content, logger, cfg, sink);
        if (err && sink.started()) return err;  // the answer is half written
        // Nothing has been written for this file, and its content has been read to the end. An
        // error status therefore answers it, and the stream is in step for the next command.
        if (err) {
          logger.WithError(err).Error("failed smudging LFS pointer");
          if (Error werr = pktline::WriteString(w, "status=error\n").second) {
            return Errorf("reporting failure: %w", werr);
          }
          if (Error werr = pktline::WriteFlush(w)) return Errorf("flushing error: %w", werr);
        } else if (Error ferr = sink.Finish()) {
          return ferr;
        }
        // Frees the memory or descriptor now, not when the next file arrives.
        file.Reset();
        state = 3;
        break;
      }
    }
    // Git waits for an answer before it sends more. Bytes left in the buffer while the loop blocks
    // on the next packet would leave both sides waiting.
    if (Error err = w.Flush()) return Errorf("could not flush: %w", err);
  }
  // Looked at before the state, so that a read failure is not reported as a mere early end.
  if (Error err = scanner.Err()) return Errorf("error scanning input: %w", err);
  // Only between files, or right after the handshake, may Git close the input; in any other state
  // an exchange was cut off.
  if (state != 3) return Errorf("unexpected termination in state %v", state);
  return Error();
}

}  // namespace

Error Run(const Context& ctx, const std::vector<std::string>& env, Writer& out, Reader& in, const log::Logger& logger) {
  auto cfg = smudge::ConfigFromEnvironment(env);
  if (!cfg) return Errorf("loading configuration: %w", cfg.error());
  switch (cfg->Driver) {
    case smudge::DriverType::kFilter:
      if (Error err = filter(ctx, *cfg, out, in, logger)) return Errorf("running smudge filter: %w", err);
      return Error();
    case smudge::DriverType::kProcess:
      if (Error err = process(ctx, *cfg, out, in, logger)) return Errorf("running smudge process: %w", err);
      return Error();
  }
  // Reached when Driver holds a value outside the two cases.
  return Errorf("unknown driver type: %v", static_cast<int>(cfg->Driver));
}

int Main(int /*argc*/, char** /*argv*/) {
  constexpr std::string_view kUsage = "This command should be run by the Git 'smudge' filter";
  FdWriter out(STDOUT_FILENO);
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) {
    (void)out.Write(Sprintf("Cannot read from STDIN. %s (%s)\n", kUsage, std::strerror(errno)));
    return 1;
  }
  // A terminal is a character device, so a run by hand gets the usage text instead of waiting for
  // input. /dev/null is one too and is refused alike.
  if (S_ISCHR(st.st_mode)) {
    (void)out.Write(Sprintf("Cannot read from STDIN. %s\n", kUsage));
    return 1;
  }

  const std::vector<std::string> env = processEnvironment();
  const Context ctx = tracing::PropagateFromEnv(env).first;
  auto logger = command::NewSubprocessLogger(ctx, command::LookupProcessEnv, kProgramName);
  // Without a logger, standard error is the only place left for the message.
  if (!logger) {
    (void)FdWriter(STDERR_FILENO).Write(Sprintf("new subprocess logger: %q", logger.error().Message()));
    return 1;
  }
  FdReader in(STDIN_FILENO);
  if (Error err = Run(ctx, env, out, in, logger->logger)) {
    logger->logger.WithError(err).Error("ostrel-lfs-smudge failed");
    return 1;
  }
  // Standard output is the content Git reads: nothing else goes there.
  if (Error err = logger->closer->Close()) {
    (void)FdWriter(STDERR_FILENO).Write(Sprintf("close log: %q", err.Message()));
    // The content has already gone out by now, but the exit status still reports the failure.
    return 1;
  }
  return 0;
}

}  // namespace ostrel::lfssmudge
