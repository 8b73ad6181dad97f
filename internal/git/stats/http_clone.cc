#include "internal/git/stats/http_clone.h"

#include <zlib.h>

#include <map>
#include <memory>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/git/pktline/pktline.h"
#include "internal/httpclient/httpclient.h"
#include "internal/log/hooks.h"

namespace ostrel::stats {
namespace {

constexpr char kUserAgent[] = "ostrel-debug";
constexpr char kUploadPackCaps[] =
    " multi_ack_detailed no-done side-band-64k thin-pack ofs-delta deepen-since deepen-not agent=git/2.21.0";
constexpr char kReceivePackCaps[] = "side-band-64k report-status delete-refs object-format=";
constexpr char kObjectFormatCap[] = "object-format=";

// The shared client: no bound of its own (the caller's context bounds each
// request), and redirects only within the URL's origin.
const httpclient::RoundTripper& Client() {
  static const std::shared_ptr<httpclient::RoundTripper> client =
      httpclient::NewTransport({.max_redirects = 10});
  return *client;
}

bool IsRedirect(int status) { return status >= 300 && status < 400; }
bool BadStatus(int status) { return status < 200 || status >= 400; }

// A header name as the usual HTTP libraries print it: "Content-Type".
std::string CanonicalKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':') return std::string(name);
    c = upper ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
    upper = c == '-';
  }
  return key;
}

void Print(InteractiveOutput out, std::string_view text) {
  if (out != nullptr) (void)out->Write(text);
}

void PrintHead(InteractiveOutput out, const httpclient::Response& head) {
  if (out == nullptr) return;
  std::map<std::string, std::vector<std::string>> header;
  for (const auto& [name, values] : head.header.fields()) {
    auto& v = header[CanonicalKey(name)];
    v.insert(v.end(), values.begin(), values.end());
  }
  Print(out, Sprintf("response code: %d\n", head.status_code));
  Print(out, Sprintf("response header: %v\n", header));
}

void PrintRequest(InteractiveOutput out, std::string_view what, std::string_view target) {
  Print(out, "---\n");
  Print(out, Sprintf("--- %s %v\n", what, log::SanitizeURLs(target)));
  Print(out, "---\n");
}

// The body of a request as one gzip stream at the default level.
class gzipWriter final : public Writer {
 public:
  gzipWriter() {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzipWriter() override {
    if (ok_) deflateEnd(&zs_);
  }
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  Error Write(std::string_view data) override { return run(data, Z_NO_FLUSH); }
  // Ends the stream; the compressed bytes are then complete.
  Error Close() { return run({}, Z_FINISH); }
  std::string& bytes() { return out_; }

 private:
  Error run(std::string_view data, int flush) {
    if (!ok_) return NewError("gzip: cannot set up the compressor");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const size_t used = out_.size();
      out_.resize(used + 64 * 1024);
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      zs_.avail_out = 64 * 1024;
      const int rc = deflate(&zs_, flush);
      out_.resize(out_.size() - zs_.avail_out);
      if (rc == Z_STREAM_ERROR) return NewError("gzip: compression failed");
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return Error();
    }
  }

  z_stream zs_{};
  bool ok_ = false;
  std::string out_;
};

inline const Error ErrGzipHeader = NewError("gzip: invalid header");

// Inflates a gzip body as it arrives; members may follow one another.
class gunzipper {
 public:
  gunzipper() { ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK; }
  ~gunzipper() {
    if (ok_) inflateEnd(&zs_);
  }
  gunzipper(const gunzipper&) = delete;
  gunzipper& operator=(const gunzipper&) = delete;

  // Inflates data into sink, stopping at sink's first failure (returned).
  // A member that does not start like one fails with ErrGzipHeader.
  template <typename Sink>
  Error Feed(std::string_view data, Sink&& sink) {
    if (!ok_) return NewError("gzip: cannot set up the decompressor");
    static constexpr uint8_t kMagic[3] = {0x1f, 0x8b, 0x08};  // the magic and deflate
    while (!data.empty()) {
      const size_t check = std::min<size_t>(3 - magicSeen_, data.size());
      for (size_t i = 0; i < check; ++i) {
        if (static_cast<uint8_t>(data[i]) != kMagic[magicSeen_ + i]) return ErrGzipHeader;
      }
      magicSeen_ += check;
      fed_ = inMember_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(data.size());
      for (;;) {
        zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
        zs_.avail_out = static_cast<uInt>(buf_.size());
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return NewError("gzip: invalid data");
        const size_t produced = buf_.size() - zs_.avail_out;
        if (produced > 0) {
          if (Error err = sink(std::string_view(buf_.data(), produced))) return err;
        }
        if (rc == Z_STREAM_END) {
          inflateReset(&zs_);
          magicSeen_ = 0;
          inMember_ = false;
          break;
        }
        if (rc == Z_BUF_ERROR || (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
      }
      data.remove_prefix(data.size() - zs_.avail_in);
    }
    return Error();
  }

  // The end of the body: none at all, or a member cut short, is an end
  // that came too soon.
  Error Finish() const {
    if (!fed_) return ErrEOF;
    return inMember_ ? ErrUnexpectedEOF : Error();
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  size_t magicSeen_ = 0;  // bytes of the current member's start checked
  bool fed_ = false;
  bool inMember_ = false;
  std::array<char, 64 * 1024> buf_;
};

// One request whose answer streams into a parser: the final response's
// head is taken when it arrives and its body goes to the parser, inflated
// when it is gzipped. What failed is told apart, as callers report each
// differently.
struct Streamed {
  TimePoint start;
  Duration header;
  int status = 0;
  Error statusErr;     // the final answer's status is not a success
  Error setupErr;      // a gzipped body that is no gzip stream
  Error decodeErr;     // the gzip stream broke, or ended too soon
  Error parseErr;      // the parser's first failure
  Error transportErr;  // the exchange itself failed
};

// parse(data) feeds the parser. A parse failure stops the transfer unless
// drain is set, when the rest of the body is read and dropped.
template <typename Parse>
Streamed Exchange(httpclient::Request req, InteractiveOutput interactive, bool drain,
                  const std::function<Error(int status)>& statusError, Parse&& parse) {
  Streamed s;
  bool headSeen = false;
  bool gzipped = false;
  std::unique_ptr<gunzipper> gunzip;
  req.on_header = [&](const httpclient::Response& head) {
    if (headSeen || IsRedirect(head.status_code)) return;
    headSeen = true;
    s.header = Duration(Clock::now() - s.start);
    s.status = head.status_code;
    gzipped = head.header.Get("Content-Encoding") == "gzip";
    PrintHead(interactive, head);
  };
  auto toParser = [&](std::string_view data) { return s.parseErr = parse(data); };
  req.stream_body = [&](const httpclient::Response& head, std::string_view data) -> Error {
    if (IsRedirect(head.status_code)) return Error();  // a redirect's own page
    if (BadStatus(head.status_code)) return s.statusErr = statusError(head.status_code);
    if (s.parseErr || s.decodeErr) return drain ? Error() : Join(s.parseErr, s.decodeErr);
    if (!gzipped) {
      if (Error err = toParser(data); err && !drain) return err;
      return Error();
    }
    if (gunzip == nullptr) gunzip = std::make_unique<gunzipper>();
    const bool started = !Is(gunzip->Finish(), ErrEOF);
    Error err = gunzip->Feed(data, toParser);
    if (!err || s.parseErr) return drain ? Error() : err;
    if (!started && err == ErrGzipHeader) return s.setupErr = err;
    s.decodeErr = err;
    return drain ? Error() : err;
  };
  s.start = Clock::now();
  auto resp = Client().RoundTrip(req);
  if (!headSeen && resp) {
    s.header = Duration(Clock::now() - s.start);
    s.status = resp->status_code;
  }
  if (s.statusErr || s.setupErr || s.parseErr || s.decodeErr) return s;
  if (!resp) {
    s.transportErr = resp.error();
    return s;
  }
  // A redirect to another origin is not followed: its answer is no
  // answer of the service.
  if (BadStatus(resp->status_code) || IsRedirect(resp->status_code)) {
    s.statusErr = statusError(resp->status_code);
    return s;
  }
  if (gzipped) {
    if (gunzip == nullptr) {
      s.setupErr = ErrEOF;  // a gzipped body without a byte
    } else {
      s.decodeErr = gunzip->Finish();
    }
  }
  return s;
}

void SetCommonHeaders(httpclient::Request& req, const std::string& user, const std::string& password) {
  req.header.Set("User-Agent", kUserAgent);
  if (!user.empty()) req.header.Set("Authorization", "Basic " + base64::Encode(user + ":" + password));
}

// The context's end when the exchange failed of it, else the failure: the
// transport may see a deadline pass a moment before the context's own timer
// does.
Error ContextError(const Context& ctx, const Error& failure) {
  if (Error err = ctx.Err()) return err;
  if (auto deadline = ctx.Deadline(); deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
  if (ctx.Deadline() && Is(failure, ErrDeadlineExceeded)) return ErrDeadlineExceeded;
  return failure;
}

}  // namespace

Error HTTPReferenceDiscovery::perform(const Context& ctx, const std::string& url, const std::string& user,
                                      const std::string& password, InteractiveOutput interactive) {
  httpclient::Request req{.ctx = ctx, .method = "GET", .url = url + "/info/refs?service=git-upload-pack"};
  SetCommonHeaders(req, user, password);
  req.header.Set("Accept", "*/*");
  req.header.Set("Accept-Encoding", "deflate, gzip");
  req.header.Set("Pragma", "no-cache");
  PrintRequest(interactive, "GET", req.url);

  Streamed s = Exchange(
      std::move(req), interactive, /*drain=*/true,
      [](int status) { return Errorf("git http get: unexpected http status: %d", status); },
      [this](std::string_view data) { return stats_.Feed(data); });
  start_ = s.start;
  responseHeader_ = s.header;
  httpStatus_ = s.status;
  if (s.statusErr) return s.statusErr;
  if (s.setupErr) return s.setupErr;
  if (s.parseErr) return s.parseErr;
  if (s.transportErr) return s.transportErr;
  if (s.decodeErr) return s.decodeErr;
  return stats_.Finish();
}

Error HTTPFetchPack::perform(const Context& ctx, const std::string& url, const std::string& user,
                             const std::string& password, const std::vector<Reference>& refs,
                             const std::vector<std::string>& caps, InteractiveOutput interactive) {
  for (const Reference& ref : refs) {
    if (ref.Name.starts_with("refs/heads/") || ref.Name.starts_with("refs/tags/")) wantedRefs_.push_back(ref.Oid);
  }
  // A repository of another hash than SHA-1 is fetched in its own format,
  // as Git's own client does: say so, as a push always does.
  std::string wantCaps = kUploadPackCaps;
  for (const std::string& cap : caps) {
    if (cap.starts_with(kObjectFormatCap) && cap != std::string(kObjectFormatCap) + "sha1") wantCaps += " " + cap;
  }
  gzipWriter body;
  for (size_t i = 0; i < wantedRefs_.size(); ++i) {
    const std::string line = "want " + wantedRefs_[i] + (i == 0 ? wantCaps : "") + "\n";
    if (Error err = pktline::WriteString(body, line).second) return err;
  }
  if (Error err = pktline::WriteFlush(body)) return err;
  if (Error err = pktline::WriteString(body, "done\n").second) return err;
  if (Error err = body.Close()) return err;

  httpclient::Request req{.ctx = ctx, .method = "POST", .url = url + "/git-upload-pack"};
  req.body = std::move(body.bytes());
  SetCommonHeaders(req, user, password);
  req.header.Set("Content-Type", "application/x-git-upload-pack-request");
  req.header.Set("Accept", "application/x-git-upload-pack-result");
  req.header.Set("Content-Encoding", "gzip");
  PrintRequest(interactive, "POST", req.url);

  stats_.ReportProgress = [interactive](std::string_view text) { Print(interactive, text); };
  Streamed s = Exchange(
      std::move(req), interactive, /*drain=*/false,
      [](int status) { return Errorf("git http post: unexpected http status: %d", status); },
      [this](std::string_view data) { return stats_.Feed(data); });
  start_ = s.start;
  responseHeader_ = s.header;
  httpStatus_ = s.status;
  if (s.statusErr) return s.statusErr;
  if (s.setupErr) return s.setupErr;
  if (s.parseErr) return s.parseErr;
  if (s.transportErr) return s.transportErr;
  if (s.decodeErr) return s.decodeErr;
  if (Error err = stats_.Finish()) return err;
  Print(interactive, "\n");
  return Error();
}

Error HTTPSendPack::perform(const Context& ctx, const std::string& url, const std::string& user,
                            const std::string& password, const git::ObjectHash& objectHash,
                            const std::vector<PushCommand>& commands, Reader* packfile,
                            InteractiveOutput interactive) {
  gzipWriter body;
  for (size_t i = 0; i < commands.size(); ++i) {
    const PushCommand& cmd = commands[i];
    std::string line = Sprintf("%s %s %s", cmd.OldOID.String(), cmd.NewOID.String(), cmd.Reference.String());
    if (i == 0) line += std::string(1, '\0') + kReceivePackCaps + objectHash.Format;
    if (Error err = pktline::WriteString(body, line).second) return Errorf("writing command: %w", err);
  }
  if (Error err = pktline::WriteFlush(body)) return Errorf("terminating command list: %w", err);
  if (packfile != nullptr) {
    if (auto copied = Copy(body, *packfile); !copied) return Errorf("sending packfile: %w", copied.error());
  }
  if (Error err = body.Close()) return Errorf("finalizing request body: %w", err);

  httpclient::Request req{.ctx = ctx, .method = "POST", .url = url + "/git-receive-pack"};
  req.body = std::move(body.bytes());
  SetCommonHeaders(req, user, password);
  req.header.Set("Content-Type", "application/x-git-receive-pack-request");
  req.header.Set("Accept", "application/x-git-receive-pack-result");
  req.header.Set("Content-Encoding", "gzip");
  PrintRequest(interactive, "git-send-pack", req.url);

  stats_.ReportProgress = [interactive](std::string_view text) { Print(interactive, text); };
  Streamed s = Exchange(
      std::move(req), interactive, /*drain=*/false,
      [](int status) { return Errorf("unexpected HTTP status: %d", status); },
      [this](std::string_view data) { return stats_.Feed(data); });
  start_ = s.start;
  if (s.statusErr) return s.statusErr;
  if (s.setupErr) return Errorf("setting up gzip reader: %w", s.setupErr);
  if (s.parseErr) return Errorf("parsing packfile response: %w", s.parseErr);
  if (s.transportErr) return Errorf("creating send-pack request: %w", s.transportErr);
  // A broken gzip stream ends the answer like a read error: what came counts.
  return stats_.Finish();
}

Result<HTTPClone> PerformHTTPClone(const Context& ctx, const std::string& url, const std::string& user,
                                   const std::string& password, InteractiveOutput interactive) {
  HTTPClone clone;
  Error err = clone.ReferenceDiscovery.perform(ctx, url, user, password, interactive);
  if (!err) err = clone.FetchPack.perform(ctx, url, user, password, clone.ReferenceDiscovery.Refs(),
                                        clone.ReferenceDiscovery.Caps(), interactive);
  if (err) return std::unexpected(ContextError(ctx, err));
  return clone;
}

Result<HTTPPush> PerformHTTPPush(const Context& ctx, const std::string& url, const std::string& user,
                                 const std::string& password, const git::ObjectHash& objectHash,
                                 const std::vector<PushCommand>& commands, Reader* packfile,
                                 InteractiveOutput interactive) {
  HTTPPush push;
  if (Error err = push.SendPack.perform(ctx, url, user, password, objectHash, commands, packfile, interactive)) {
    return std::unexpected(ContextError(ctx, err));
  }
  return push;
}

}  // namespace ostrel::stats
