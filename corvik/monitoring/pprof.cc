/*
 * Answers profiling requests with plain text built afresh from /proc, the allocator and the
 * dynamic linker. ReadThreads supplies the thread data: Threads prints one snapshot, Profile
 * subtracts two, and Trace tallies many. The handlers share no mutable state of their own, so they
 * can run side by side, but Profile and Trace occupy their serving thread for as long as they
 * sleep.
 */
#include "corvik/monitoring/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "corvik/url/url.h"
#include "internal/base/format.h"

namespace ostrel::monitoring {

namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

// A file that cannot be opened gives an empty string. ReadThreads depends on this for a thread
// that ends between the directory listing and the read: its empty text has no parentheses and is
// skipped.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ThreadStat {
  std::string name;
  char state = '?';
  uint64_t cpu_ticks = 0;  // user and system time, in clock ticks
};

// The threads of this process, by thread ID, from /proc.
std::map<int, ThreadStat> ReadThreads() {
  std::map<int, ThreadStat> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    // The entries "." and ".." convert to 0 and are dropped by the next check.
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    // "tid (name) state ppid ..."; the name may hold blanks and parentheses.
    const std::string stat = ReadFile(Sprintf("/proc/self/task/%d/stat", tid));
    // Searching for the first '(' and the last ')' copes with odd names: "12 (a) b) S 1" gives the
    // name "a) b".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ThreadStat t;
    t.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // Counting starts after the name, so fields[0] is the state, column 3 of the stat line, and
    // fields[11] and fields[12] are columns 14 and 15, user and system time. Hence at least 13
    // fields are needed.
    if (fields.size() < 13) continue;
    t.state = fields[0][0];
    t.cpu_ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
    threads[tid] = t;
  }
  ::closedir(dir);
  return threads;
}

// At 100 ticks per second, for instance, 250 ticks are 2.5 seconds.
double TicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// "seconds" of the request when it is a positive number, else the default.
double Seconds(const httplib::Request& req, double fallback) {
  const std::string v = req.get_param_value("seconds");
  char* end = nullptr;
  const double s = std::strtod(v.c_str(), &end);
  // The whole value must be a number, so "5s" falls back to the default. Writing !(s > 0) instead
  // of s <= 0 also turns away NaN, for which every comparison is false.
  return v.empty() || *end != '\0' || !(s > 0) ? fallback : s;
}

void Index(const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "Profiles of this process (text; no sampling profiler is available here):\n"
      "cmdline  the command line, NUL-separated\n"
      "memory   allocator and memory statistics\n"
      "profile  CPU time per thread over ?seconds= (default 30)\n"
      "symbol   symbol names of program addresses: ?0x1234+0x5678 or a POST body\n"
      "threads  the threads with their state and CPU time\n"
      "trace    thread states sampled every 10ms over ?seconds= (default 1)\n",
      kText);
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  std::string cmdline = ReadFile("/proc/self/cmdline");
  // The kernel puts a NUL after every argument; without the last one the NULs only separate:
  // "a\0b\0" becomes "a\0b".
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  res.set_content(cmdline, kText);
}

// Reports the threads found in the second snapshot: one that started during the sleep counts from
// zero, and one that ended during it is left out.
void Profile(const httplib::Request& req, httplib::Response& res) {
  const double seconds = Seconds(req, 30);
  const auto before = ReadThreads();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = ReadThreads();
  std::string out = Sprintf("CPU time per thread over %vs\ntid\tname\tcpu_seconds\n", seconds);
  uint64_t total = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    // A thread ID can be reused by a newer thread with fewer ticks. Capping the earlier value
    // keeps the unsigned subtraction from wrapping: 500 before and 20 after gives 0.
    const uint64_t used = t.cpu_ticks - (it == before.end() ? 0 : std::min(it->second.cpu_ticks, t.cpu_ticks));
    total += used;
    out += Sprintf("%d\t%s\t%.2f\n", tid, t.name, TicksToSeconds(used));
  }
  out += Sprintf("total\t\t%.2f\n", TicksToSeconds(total));
  res.set_content(out, kText);
}

void Trace(const httplib::Request& req, httplib::Response& res) {
  const double seconds = Seconds(req, 1);
  constexpr auto kInterval = std::chrono::milliseconds(10);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // For each thread ID, the name seen last and the number of samples in each state.
  std::map<int, std::pair<std::string, std::map<char, int>>> samples;
  int rounds = 0;
  // Samples at least once, however short the time asked for. Each round sleeps 10ms or more, so
  // 0.05 seconds gives at most five rounds.
  do {
    for (const auto& [tid, t] : ReadThreads()) {
      auto& s = samples[tid];
      s.first = t.name;
      ++s.second[t.state];
    }
    ++rounds;
    std::this_thread::sleep_for(kInterval);
  } while (std::chrono::steady_clock::now() < end);
  std::string out = Sprintf("thread states over %vs, %d samples (R running, S sleeping, D waiting on I/O)\n"
                            "tid\tname\tstates\n",
                            seconds, rounds);
  for (const auto& [tid, s] : samples) {
    out += Sprintf("%d\t%s\t", tid, s.first);
    for (const auto& [state, n] : s.second) out += Sprintf("%c=%d ", state, n);
    // Replaces the blank after the last count, so "R=1 S=4 " ends its row with a newline. A listed
    // thread has at least one state, as both are recorded together.
    out.back() = '\n';
  }
  res.set_content(out, kText);
}

void Threads(httplib::Response& res) {
  std::string out = "tid\tname\tstate\tcpu_seconds\n";
  for (const auto& [tid, t] : ReadThreads()) {
    out += Sprintf("%d\t%s\t%c\t%.2f\n", tid, t.name, t.state, TicksToSeconds(t.cpu_ticks));
  }
  res.set_content(out, kText);
}

void Memory(httplib::Response& res) {
  // These figures are the allocator's own view; the lines picked from /proc below are the kernel's
  // view of the whole process, so the two need not agree.
  const struct mallinfo2 m = ::mallinfo2();
  std::string out = Sprintf(
      "heap_arena_bytes %d\nheap_in_use_bytes %d\nheap_free_bytes %d\nmmap_bytes %d\n", m.arena, m.uordblks,
      m.fordblks, m.hblkhd);
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) out += line + "\n";
  }
  res.set_content(out, kText);
}

std::string SymbolName(uint64_t pc) {
  Dl_info info{};
  // dladdr finds the symbol that covers an address, so an address inside a function works too. It
  // can know the containing object yet no symbol, which leaves the name null.
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // A C name such as "malloc" is not a mangled name, so demangling fails and the name is used as
  // it stands.
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// Addresses separated by '+', in the query or the body; "num_symbols: 1"
// tells clients that symbols are available.
void Symbol(const httplib::Request& req, httplib::Response& res) {
  std::string query;
  if (req.method != "POST") {
    // Clients that escape the separators ("%2B") mean them all the same.
    const size_t q = req.target.find('?');
    // Takes the raw target because in parsed query parameters '+' stands for a blank and would no
    // longer separate the addresses.
    const std::string_view raw = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
    auto decoded = url::PathUnescape(raw);
    query = decoded ? *decoded : std::string(raw);
  }
  std::string_view words = req.method == "POST" ? std::string_view(req.body) : std::string_view(query);
  std::string out = "num_symbols: 1\n";
  while (!words.empty()) {
    const std::string_view word = words.substr(0, words.find('+'));
    // Moves on before the word is checked, so the "continue" below cannot loop forever. Without a
    // further '+' the word is all that remains, and the rest becomes empty.
    words = word.size() < words.size() ? words.substr(word.size() + 1) : std::string_view();
    std::string_view digits = word;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t pc = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pc, base);
    // Skips a word unless all of it is a number that fits 64 bits and is not zero; "junk", "12ab"
    // and "0x0" are dropped without an error.
    if (ec != std::errc() || end != digits.data() + digits.size() || pc == 0) continue;
    if (std::string name = SymbolName(pc); !name.empty()) out += Sprintf("%#x %s\n", pc, name);
  }
  res.set_content(out, kText);
}

}  // namespace

void AddProfilingEndpoints(httplib::Server& mux) {
  mux.Get("/debug/pprof/", Index);
  mux.Get("/debug/pprof/cmdline", Cmdline);
  mux.Get("/debug/pprof/profile", Profile);
  mux.Get("/debug/pprof/symbol", Symbol);
  mux.Post("/debug/pprof/symbol", Symbol);
  mux.Get("/debug/pprof/trace", Trace);
  // Has to be registered last: httplib takes the first route that matches, and this pattern would
  // also match "cmdline" or "profile". It covers one non-empty path segment, so other names end in
  // the 404.
  mux.Get("/debug/pprof/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name == "threads") return Threads(res);
    if (name == "memory") return Memory(res);
    res.status = 404;
    res.set_content("Unknown profile\n", kText);
  });
}

}  // namespace ostrel::monitoring
