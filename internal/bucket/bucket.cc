/*
 * Holds what the storage drivers share, and picks the driver for a bucket URL by its scheme. A
 * download runs on a thread that fills a bounded buffer while the caller empties it; ReadObject
 * starts one and turns the status into a reader or an error. Uploads can be collected in a
 * temporary file that is handed to a commit function at Close, and listings are walked page by
 * page through a fetch function. The rest parses the time formats and hides credentials in URLs
 * meant for messages.
 */
#include "internal/bucket/bucket.h"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/format.h"
#include "internal/bucket/internal.h"
#include "internal/httpclient/httpclient.h"

namespace ostrel::bucket {
namespace {

// The clock counts nanoseconds in 64 bits: times from 1677 to 2262.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;

// How much of a download a reader holds before the connection waits.
constexpr size_t kReadAhead = 4 << 20;

// Owns the descriptor and the file at path_. An fd_ of -1 marks the writer as finished; Close and
// Abort both set it and remove the file, and the destructor aborts a writer that was never closed.
class spoolWriter final : public ObjectWriter {
 public:
  spoolWriter(Context ctx, int fd, std::string path, std::function<Error(const std::string&, int64_t)> commit)
      : ctx_(std::move(ctx)), fd_(fd), path_(std::move(path)), commit_(std::move(commit)) {}
  ~spoolWriter() override { (void)Abort(); }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return NewError("write on a finished object writer");
    if (Error err = ctx_.Err()) return err;
    FdWriter out(fd_);
    if (Error err = out.Write(data)) return err;
    // Counted only after a write that succeeded; commit_ is given this sum as the object's size.
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }
  Error Close() override {
    if (fd_ < 0) return NewError("object writer already finished");
    if (Error err = ctx_.Err()) {
      (void)Abort();
      return err;
    }
    ::close(std::exchange(fd_, -1));
    // Runs with the descriptor already closed and the file still in place. The file is removed
    // afterwards whatever the result, so commit_ must have moved or read it by the time it
    // returns.
    Error err = commit_(path_, size_);
    ::unlink(path_.c_str());
    return err;
  }
  Error Abort() override {
    if (fd_ < 0) return Error();
    ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    return Error();
  }

 private:
  Context ctx_;
  int fd_;
  std::string path_;
  std::function<Error(const std::string&, int64_t)> commit_;
  int64_t size_ = 0;
};

// Streams a download: the connection runs on a thread of its own and hands the
// body over through a buffer of at most kReadAhead bytes (one arriving
// piece beyond), so a download of any size takes flat memory. Close ends
// the download.
class downloadReader final : public ReadCloser {
 public:
  explicit downloadReader(const Context& ctx) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~downloadReader() override { (void)Close(); }

  // Starts the download; returns once its status is known: ready with 200,
  // else with the whole (error) answer.
  Result<httpclient::Response> Start(const DownloadFunc& get) {
    // The function is copied into the thread, because the download outlives this call. Members
    // shared with the thread are touched under mu_.
    thread_ = std::thread([this, get] {
      Result<httpclient::Response> resp = get(
          ctx_, [this](const httpclient::Response& head, std::string_view data) -> Error {
            std::unique_lock lock(mu_);
            if (head.status_code != 200) {
              // An error answer, kept for its code; a bounded one.
              constexpr size_t kMaxErrorBody = 64 << 10;
              // At most 64 KiB are kept and the rest is dropped, but the callback still reports
              // success so that the exchange can end normally.
              if (errorBody_.size() < kMaxErrorBody) errorBody_.append(data.substr(0, kMaxErrorBody - errorBody_.size()));
              return Error();
            }
            if (!head_) {
              // The first piece of a 200 answer releases Start, long before the body is complete.
              head_ = head;
              cv_.notify_all();
            }
            // Holding back here slows the connection to the reader's pace. Close sets closed_ to
            // get a waiting thread out of it.
            cv_.wait(lock, [this] { return buf_.size() - offset_ < kReadAhead || closed_; });
            if (closed_) return NewError("reader closed");
            if (offset_ == buf_.size()) buf_.clear(), offset_ = 0;
            buf_.append(data);
            cv_.notify_all();
            return Error();
          });
      std::lock_guard lock(mu_);
      if (resp) {
        resp->body = std::move(errorBody_);
        // A 200 with an empty body may not have called the function above, and an error answer has
        // not set head_; both get it here, the error with the body that was collected.
        if (!head_) head_ = *resp;
      } else {
        err_ = resp.error();
      }
      finished_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return finished_ || (head_ && head_->status_code == 200); });
    // Tested before err_: a download that breaks off after its 200 still starts, and Read delivers
    // the error once the buffered bytes are used up.
    if (head_ && head_->status_code == 200) return *head_;
    if (err_) return std::unexpected(err_);
    return *head_;
  }

  Result<size_t> Read(std::span<char> out) override {
    std::unique_lock lock(mu_);
    // Wakes for data or for the end. Buffered bytes are handed out first, so neither an error nor
    // the end of the file hides what had already arrived.
    cv_.wait(lock, [this] { return offset_ < buf_.size() || finished_; });
    if (offset_ == buf_.size()) {
      if (err_) return std::unexpected(err_);
      return std::unexpected(ErrEOF);
    }
    const size_t n = buf_.copy(out.data(), out.size(), offset_);
    offset_ += n;
    // Drop what was read once it is half of the buffer.
    if (offset_ > kReadAhead / 2) buf_.erase(0, std::exchange(offset_, 0));
    cv_.notify_all();
    return n;
  }

  Error Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // Both signals are needed: closed_ wakes a thread waiting for room in the buffer, the
    // cancelled context ends one waiting on the network. Only then can join return, and it must
    // before the members are destroyed.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return Error();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<httpclient::Response> head_;
  std::string buf_, errorBody_;
  size_t offset_ = 0;
  bool finished_ = false, closed_ = false;
  Error err_;
};

class pagedIterator final : public ListIterator {
 public:
  explicit pagedIterator(std::function<Result<ListPage>(const Context&, const std::string&)> fetch)
      : fetch_(std::move(fetch)) {}

  Result<ListObject> Next(const Context& ctx) override {
    // A loop, not an if, since a page may be empty and still name a next one. At first page_ is
    // empty as well, so the first fetch gets an empty token.
    while (next_ == page_.objects.size()) {
      if (last_) return std::unexpected(ErrEOF);
      if (Error err = ctx.Err()) return std::unexpected(err);
      Result<ListPage> page = fetch_(ctx, page_.next);
      // The state is unchanged after a failed fetch, so another call to Next asks for the same
      // page again.
      if (!page) return std::unexpected(page.error());
      page_ = std::move(*page);
      next_ = 0;
      last_ = page_.next.empty();
    }
    return std::move(page_.objects[next_++]);
  }

 private:
  std::function<Result<ListPage>(const Context&, const std::string&)> fetch_;
  ListPage page_;
  size_t next_ = 0;
  bool last_ = false;
};

}  // namespace

std::unique_ptr<ObjectWriter> NewSpoolWriter(const Context& ctx, int fd, std::string path,
                                             std::function<Error(const std::string& path, int64_t size)> commit) {
  return std::make_unique<spoolWriter>(ctx, fd, std::move(path), std::move(commit));
}

Result<httpclient::Response> Download(const Context& ctx, const DownloadFunc& get, std::unique_ptr<ReadCloser>& reader) {
  auto r = std::make_unique<downloadReader>(ctx);
  Result<httpclient::Response> head = r->Start(get);
  if (head && head->status_code == 200) {
    // The reader is handed out only with a 200; otherwise it is closed here and the caller's
    // pointer stays as it was.
    reader = std::move(r);
  } else {
    (void)r->Close();
  }
  return head;
}

Result<std::unique_ptr<ReadCloser>> ReadObject(const Context& ctx, const DownloadFunc& get,
                                               const ObjectAnswers& answers) {
  std::unique_ptr<ReadCloser> r;
  Result<httpclient::Response> head = Download(ctx, get, r);
  if (!head) return std::unexpected(head.error());
  if (head->status_code == 200) return r;
  if (head->status_code == 404) return std::unexpected(answers.missing(*head));
  return std::unexpected(answers.failure(*head));
}

Result<bool> ObjectExists(const Result<httpclient::Response>& resp, const ObjectAnswers& answers) {
  if (!resp) return std::unexpected(resp.error());
  if (resp->status_code == 200) return true;
  if (resp->status_code != 404) return std::unexpected(answers.failure(*resp));
  // A 404 means false only if the driver calls it ErrNotFound; another reason, such as a missing
  // container, is returned as an error.
  if (Error err = answers.missing(*resp); err != ErrNotFound) return std::unexpected(err);
  return false;
}

std::unique_ptr<ListIterator> NewPagedIterator(
    std::function<Result<ListPage>(const Context& ctx, const std::string& token)> fetch) {
  return std::make_unique<pagedIterator>(std::move(fetch));
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  const std::string s(text);
  // %n stores how many characters were read and does not count towards the six.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::unexpected(Errorf("invalid time %q", s));
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::chrono::nanoseconds fraction{0};
  size_t i = static_cast<size_t>(consumed);
  if (i < s.size() && s[i] == '.') {
    // The first digit is worth 100 million nanoseconds and each further one a tenth of that: ".25"
    // gives 200000000 + 50000000. After nine digits the scale is 0, so further digits add nothing.
    int64_t scale = 100000000;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, scale /= 10) {
      fraction += std::chrono::nanoseconds((s[i] - '0') * scale);
    }
  }
  // Exactly one character may remain, the Z. The length is compared first, which keeps s[i] within
  // the text; offsets such as "+02:00" are refused.
  if (i + 1 != s.size() || (s[i] != 'Z' && s[i] != 'z')) return std::unexpected(Errorf("invalid time %q", s));
  const time_t seconds = timegm(&tm);
  // The limit lies a second below what the clock can hold, which leaves room for the fraction
  // added next.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::unexpected(Errorf("invalid time %q", s));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) + fraction));
}

Result<std::chrono::system_clock::time_point> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where the format ends, so text left over has to be refused separately.
  if (end == nullptr || *end != '\0') return std::unexpected(Errorf("invalid time %q", text));
  const time_t seconds = timegm(&tm);
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::unexpected(Errorf("invalid time %q", text));
  return std::chrono::system_clock::from_time_t(seconds);
}

Result<std::shared_ptr<Bucket>> OpenBucket(const Context& ctx, const std::string& raw) {
  Result<url::URL> u = url::Parse(raw);
  if (!u) return std::unexpected(Errorf("parse bucket URL %q: %w", Redacted(raw), u.error()));
  // "blob+s3" is an s3 URL.
  std::string scheme = u->scheme;
  // The part after the last "+" counts: "blob+s3" becomes "s3". A leading "+" is not cut, so "+s3"
  // ends in the error below.
  if (const size_t plus = scheme.rfind('+'); plus != std::string::npos && plus != 0) scheme.erase(0, plus + 1);
  if (scheme == "mem") return NewMemBucket();
  if (scheme == "file") return OpenFileBucket(*u);
  if (scheme == "s3") return OpenS3Bucket(*u);
  if (scheme == "azblob") return OpenAzureBucket(*u);
  if (scheme == "gs") return OpenGCSBucket(*u);
  return std::unexpected(Errorf("no driver registered for %q for URL %q; available schemes: azblob, file, gs, mem, s3", scheme,
                                Redacted(raw)));
}

std::string Redacted(const std::string& raw) {
  const size_t scheme_end = raw.find("://");
  if (scheme_end == std::string::npos) return raw;
  const size_t authority = scheme_end + 3;
  // The search for "@" ends at the first "/", "?" or "#", so one inside a key is not taken for
  // credentials.
  const size_t end = raw.find_first_of("/?#", authority);
  const size_t at = raw.rfind('@', end == std::string::npos ? raw.size() : end);
  if (at == std::string::npos || at < authority) return raw;
  return raw.substr(0, authority) + "[FILTERED]" + raw.substr(at);
}

}  // namespace ostrel::bucket
