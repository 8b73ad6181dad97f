#include "cmd/ostrel-gpg/gpg.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/signature/signature.h"

namespace ostrel::gpg {

namespace {

constexpr std::string_view kDateLayout = "Mon Jan 02 2006 15:04:05 -0700";

// The command line: flags until the first argument that is none (or "--"),
// each "-name" or "--name", a value after "=" or, for the integer flag, as
// the next argument.
struct options {
  int64_t statusFD = 0;
  std::vector<std::string> args;
};

Result<options> parseFlags(int argc, char** argv) {
  options opts;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected(Errorf("bad flag syntax: %s", std::string(arg)));
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "verify" || name == "bsau") {
      // Switches that gpg's callers pass: accepted, and nothing changes.
      if (value && *value != "true" && *value != "false" && *value != "1" && *value != "0") {
        return std::unexpected(Errorf("invalid boolean value %q for -%s: parse error", std::string(*value), std::string(name)));
      }
      continue;
    }
    if (name != "status-fd") return std::unexpected(Errorf("flag provided but not defined: -%s", std::string(name)));
    if (!value) {
      if (i + 1 >= argc) return std::unexpected(Errorf("flag needs an argument: -%s", std::string(name)));
      value = argv[++i];
    }
    char* end = nullptr;
    errno = 0;
    const std::string text(*value);
    const long long fd = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) {
      return std::unexpected(Errorf("invalid value %q for flag -%s: parse error", text, std::string(name)));
    }
    opts.statusFD = fd;
  }
  for (; i < argc; ++i) opts.args.emplace_back(argv[i]);
  return opts;
}

// Reads all of standard input.
Result<std::string> readStdin() {
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(SyscallError("read", errno));
    }
  }
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return SyscallError("write", errno);
    }
  }
  return Error();
}

// The failure as one line on standard error, local date and time in
// front ("2024/03/05 14:03:07 ").
int fail(const Error& err) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + err.Message();
  if (!line.ends_with('\n')) line.push_back('\n');
  (void)writeAll(STDERR_FILENO, line);
  return 1;
}

Error run(int argc, char** argv) {
  Result<options> opts = parseFlags(argc, argv);
  if (!opts) return opts.error();
  if (opts->statusFD != 2) return NewError("expected --status-fd=2");
  const std::string path = opts->args.empty() ? "" : opts->args[0];

  Result<signature::SigningKeys> keys = signature::ParseSigningKeys(path, {});
  if (!keys) return Errorf("reading signed key file %s : %w", path, keys.error());
  Result<std::string> content = readStdin();
  if (!content) return Errorf("reading contents from stdin: %w", content.error());

  std::chrono::system_clock::time_point when = std::chrono::system_clock::now();
  // Set, even to nothing, the variable decides.
  if (const char* date = std::getenv("GIT_AUTHOR_DATE"); date != nullptr) {
    Result<std::chrono::system_clock::time_point> parsed = ParseAuthorDate(date);
    if (!parsed) return Errorf("error parsing GIT_AUTHOR_DATE: %w", parsed.error());
    when = *parsed;
  }

  Result<std::string> sig = keys->CreateSignature(*content, when);
  if (!sig) return Errorf("creating signature: %w", sig.error());
  if (Error err = writeAll(STDERR_FILENO, "[GNUPG:] SIG_CREATED ")) return Errorf("printing to stdout: %w", err);
  if (Error err = writeAll(STDOUT_FILENO, *sig)) return Errorf("printing to stdout: %w", err);
  if (Error err = writeAll(STDOUT_FILENO, "\n")) return Errorf("printing to stdout: %w", err);
  return Error();
}

// ---- GIT_AUTHOR_DATE.

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The index of the three-letter name at the front of text, or -1.
int lookup(std::string_view text, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFold(text.substr(0, 3), names[i])) return static_cast<int>(i);
  }
  return -1;
}

// The number of exactly (or, when !fixed, one or) n digits at the front.
std::optional<int> digits(std::string_view& text, size_t n, bool fixed = true) {
  size_t len = 0;
  while (len < n && len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
  if (len == 0 || (fixed && len != n)) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < len; ++i) v = v * 10 + (text[i] - '0');
  text.remove_prefix(len);
  return v;
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseAuthorDate(std::string_view text) {
  const std::string value(text);
  std::string_view rest = text;
  const auto cannot = [&](std::string_view element) {
    return std::unexpected(Errorf("parsing time %q as %q: cannot parse %q as %q", value, std::string(kDateLayout),
                                  std::string(rest), std::string(element)));
  };
  const auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };
  static const std::vector<std::string_view> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::vector<std::string_view> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (lookup(rest, kWeekdays) < 0) return cannot("Mon");
  rest.remove_prefix(3);
  if (!literal(' ')) return cannot(" ");
  const int month = lookup(rest, kMonths) + 1;
  if (month == 0) return cannot("Jan");
  rest.remove_prefix(3);
  if (!literal(' ')) return cannot(" ");
  const std::optional<int> day = digits(rest, 2);
  if (!day) return cannot("02");
  if (!literal(' ')) return cannot(" ");
  const std::optional<int> year = digits(rest, 4);
  if (!year) return cannot("2006");
  if (!literal(' ')) return cannot(" ");
  const std::optional<int> hour = digits(rest, 2, false);
  if (!hour) return cannot("15");
  if (!literal(':')) return cannot(":");
  const std::optional<int> minute = digits(rest, 2);
  if (!minute) return cannot("04");
  if (!literal(':')) return cannot(":");
  const std::optional<int> second = digits(rest, 2);
  if (!second) return cannot("05");
  if (!literal(' ')) return cannot(" ");
  const char sign = rest.empty() ? '\0' : rest[0];
  if (sign != '+' && sign != '-') return cannot("-0700");
  rest.remove_prefix(1);
  std::string_view zone = rest;
  const std::optional<int> zoneHours = digits(zone, 2);
  const std::optional<int> zoneMinutes = zoneHours ? digits(zone, 2) : std::nullopt;
  if (!zoneMinutes) {
    rest = text.substr(text.size() - rest.size() - 1);
    return cannot("-0700");
  }
  rest = zone;
  if (!rest.empty()) {
    return std::unexpected(Errorf("parsing time %q: extra text: %q", value, std::string(rest)));
  }

  const auto range = [&](std::string_view what) {
    return std::unexpected(Errorf("parsing time %q: %s out of range", value, std::string(what)));
  };
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return range("day");
  if (*hour > 23) return range("hour");
  if (*minute > 59) return range("minute");
  if (*second > 59) return range("second");
  if (*zoneHours > 24 || *zoneMinutes > 59) return range("time zone offset");
  const std::chrono::seconds offset = std::chrono::hours(*zoneHours) + std::chrono::minutes(*zoneMinutes);
  const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  return local - (sign == '-' ? -offset : offset);
}

int Main(int argc, char** argv) {
  // A reader that has gone makes a write fail, which is reported, rather
  // than ending the program by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (Error err = run(argc, argv)) return fail(err);
  return 0;
}

}  // namespace ostrel::gpg
