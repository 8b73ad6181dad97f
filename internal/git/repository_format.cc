#include "internal/git/repository_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/git/byte_pattern.h"

namespace ostrel::git {
namespace {

// The longest line, line end included, that the scanner accepts.
constexpr size_t kMaxLineLength = 64 * 1024;

// Reads the lines of a file: a line ends at "\n" (a "\r" before it is
// dropped), and a last line without "\n" counts too.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}

  // The next line, nullopt at the end of the file or on an error (see err()).
  std::optional<std::string_view> Next() {
    buf_.erase(0, consumed_);
    consumed_ = 0;
    for (size_t searched = 0;;) {
      size_t newline = buf_.find('\n', searched);
      if (newline != std::string::npos) {
        if (newline + 1 > kMaxLineLength) return Fail(NewError("line too long"));
        consumed_ = newline + 1;
        return DropCR(std::string_view(buf_).substr(0, newline));
      }
      if (buf_.size() > kMaxLineLength) return Fail(NewError("line too long"));
      searched = buf_.size();
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        consumed_ = buf_.size();
        return DropCR(buf_);
      }
      char chunk[16 * 1024];
      ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SyscallError("read", errno));
      }
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  const Error& err() const { return err_; }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
  std::nullopt_t Fail(Error err) {
    err_ = std::move(err);
    return std::nullopt;
  }

  int fd_;
  std::string buf_;
  size_t consumed_ = 0;
  bool eof_ = false;
  Error err_;
};

// Opens the configuration file, runs scan over it and closes it; a failure
// to close is joined to scan's error.
template <typename T, typename Scan>
Result<T> WithConfig(const std::string& repo_path, Scan&& scan) {
  const std::string path = filepath::Join(repo_path, "config");
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Errorf("open: %w", SyscallError("open " + path, errno)));

  LineScanner scanner(fd);
  Result<T> result = scan(scanner);
  if (close(fd) != 0 && errno != EINTR) {
    Error close_err = Errorf("close: %w", SyscallError("close " + path, errno));
    return std::unexpected(result ? close_err : Join(result.error(), close_err));
  }
  return result;
}

// Whether name is "extensions" in any case of its ASCII letters.
bool IsExtensionsSection(std::string_view name) {
  constexpr std::string_view kExtensions = "extensions";
  if (name.size() != kExtensions.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtensions[i]) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

Result<ObjectHash> DetectObjectHash(const Context&, const std::string& repo_path) {
  static const auto object_format = CompileBytePattern(R"(^[ \t]*(?i:objectformat)[ \t]*=[ \t]*(.*)[ \t;#]?)");
  return WithConfig<ObjectHash>(repo_path, [&](LineScanner& scanner) -> Result<ObjectHash> {
    std::string format = ObjectHashSHA1.Format;
    while (std::optional<std::string_view> line = scanner.Next()) {
      if (RE2::PartialMatch(*line, *object_format, &format)) break;
    }
    if (scanner.err()) return std::unexpected(Errorf("scan: %w", scanner.err()));
    return ObjectHashByFormat(format);
  });
}

Result<ReferenceBackend> DetectReferenceBackend(const Context&, const std::string& repo_path) {
  static const auto section_header = CompileBytePattern(R"(^[ \t]*\[[ \t]*([^\] \t]+))");
  static const auto ref_storage = CompileBytePattern(R"((?im)^\s*refstorage\s*=\s*([^\s#;]+))");
  return WithConfig<ReferenceBackend>(repo_path, [&](LineScanner& scanner) -> Result<ReferenceBackend> {
    std::string name = ReferenceBackendFiles.Name;
    bool in_extensions = false;
    while (std::optional<std::string_view> line = scanner.Next()) {
      std::string section, value;
      if (RE2::PartialMatch(*line, *section_header, &section)) {
        in_extensions = IsExtensionsSection(section);
      } else if (in_extensions && RE2::PartialMatch(*line, *ref_storage, &value)) {
        name = TrimSpace(value);
      }
    }
    // A file that cannot be read to its end may set the backend further
    // down: guessing "files" then would let Git write references into the
    // wrong store.
    if (scanner.err()) return std::unexpected(Errorf("scan: %w", scanner.err()));
    return ReferenceBackendByName(name);
  });
}

}  // namespace ostrel::git
