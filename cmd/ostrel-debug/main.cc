// ostrel-debug looks into what the server serves, by hand on a server host:
// it replays or performs a smart-HTTP clone and measures it, inspects a
// pack's index and bitmap, and prints MVCC manifests. It reads no
// configuration and talks to no server of the system.
//
//   ostrel-debug SUBCOMMAND ARGS
//
// Every failure prints its error on standard error and exits 1 at once,
// without flushing what was buffered.
#include <unistd.h>

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/base/scanner.h"
#include "cmd/ostrel-debug/human_bytes.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/packfile/bitmap.h"
#include "internal/git/packfile/index.h"
#include "internal/git/pktline/pktline.h"
#include "internal/git/stats/http_clone.h"
#include "internal/log/logger.h"

// Main picks a handler by subcommand name and argument count, and the handler runs straight
// through, ending the process at the first error. The four pack commands load their index through
// labelledIndex and then walk its pack order or its bitmap commits. They and the manifest dump
// write through a buffer that must be flushed before the handler returns. The two clone commands
// write to standard output directly.
extern char** environ;

namespace ostrel::debugtool {
namespace {

constexpr char kUsage[] =
    "Usage: ostrel-debug SUBCOMMAND ARGS\n"
    "\n"
    "Subcommands:\n"
    "\n"
    "simulate-http-clone GIT_DIR\n"
    "\tSimulates the server side workload of serving a full git clone over\n"
    "\tHTTP. The clone data is written to /dev/null. Note that in real life\n"
    "\tthe workload also depends on the transport capabilities requested by\n"
    "\tthe client; this tool uses a fixed set of capabilities.\n"
    "\n"
    "analyze-http-clone HTTP_URL\n"
    "\tClones a Git repository from a public HTTP URL into /dev/null.\n"
    "\n"
    "list-bitmap-pack IDX_FILE\n"
    "\tList contents of packfile corresponding to IDX_FILE in offset\n"
    "\torder. Only works if there also is a .bitmap file for this\n"
    "\tpack.\n"
    "\n"
    "map-bitmap-pack IDX_FILE\n"
    "\tPrint map visualization of contents of packfile corresponding\n"
    "\tto IDX_FILE in offset order. Only works if there also is a\n"
    "\t.bitmap file for this pack.\n"
    "\n"
    "list-bitmap-commits IDX_FILE\n"
    "\tList bitmap commits for .idx / .bitmap pair.\n"
    "\n"
    "list-bitmap-reachable IDX_FILE BITMAP_COMMIT_ID\n"
    "\tList commits reachable from a bitmapped commit in a packfile.\n"
    "\n"
    "dump-mvcc-manifest MANIFEST_FILE\n"
    "\tParse a binary MVCC manifest and print its contents.\n";

// As this never returns, callers test a result, call it and then use the value without an else
// branch. It writes straight to descriptor 2 and leaves by _exit, so no destructor or exit handler
// runs.
[[noreturn]] void fatal(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(1);
}
[[noreturn]] void fatal(const Error& err) { fatal(err.Message()); }

// An Error that tests false means success, so any step that can fail may be wrapped in this.
void noError(const Error& err) {
  if (err) fatal(err);
}

// Progress and timings go to standard error, apart from the output proper. A failed write here is
// ignored, unlike one in fprintf below.
template <typename... Args>
void msg(std::string_view format, const Args&... args) {
  const std::string line = Sprintf(format, args...) + "\n";
  (void)!::write(2, line.data(), line.size());
}

FdWriter& Stdout() {
  static FdWriter out(1);
  return out;
}

// Formats the whole text first and hands it over in one write; a failed write, such as to a closed
// pipe, ends the program with status 1.
template <typename... Args>
void fprintf(Writer& w, std::string_view format, const Args&... args) {
  noError(w.Write(Sprintf(format, args...)));
}

// Must be the last step of each buffered listing: it pushes out the remaining bytes and turns a
// failure of that last write into exit status 1.
void flush(BufferedWriter& w) { noError(w.Flush()); }

// The value becomes text on construction, so durations and counts can share one vector.
struct metric {
  std::string key;
  std::string value;  // the value's default text form
  template <typename T>
  metric(std::string k, const T& v) : key(std::move(k)), value(Sprintf("%v", v)) {}
  // Keys are padded to 40 columns: "refs advertised" has 15 characters and gets 25 blanks, then
  // the separating space.
  void print() const { fprintf(Stdout(), "%-40s %s\n", key, value); }
};

// Runs upload-pack twice, as a stateless HTTP fetch does: the first run lists the refs, and the
// second gets a request built from them and returns the pack. Only the second run's output is
// measured in bytes; the first is counted in lines.
void simulateHTTPClone(const std::string& gitDir) {
  msg("Generating server response for HTTP clone. Data goes to /dev/null.");
  static FdWriter err(2);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  std::vector<std::string> lines;
  {
    exec::Cmd cmd(Context(), {"git", "upload-pack", "--stateless-rpc", "--advertise-refs", gitDir});
    cmd.Env = env;
    cmd.Stderr = &err;
    auto out = cmd.StdoutPipe();
    if (!out) fatal(out.error());
    const TimePoint start = Clock::now();
    noError(cmd.Start());
    // Each advertised ref is one packet ending in a newline, so reading by lines yields one ref
    // per line with its four-digit length still in front. The output is read to its end before
    // Wait, because a child facing a full pipe would not exit.
    Scanner scanner(**out, ScanLines, 4096, 64 * 1024);
    while (scanner.Scan()) lines.emplace_back(scanner.Bytes());
    noError(scanner.Err());
    noError(cmd.Wait());
    msg("simulated GET \"/info/refs?service=git-upload-pack\" returned %d lines, took %v", lines.size(),
        Duration(Clock::now() - start));
  }
  if (lines.empty()) fatal("no refs were advertised");

  // Git's client asks for the advertised branches and tags; an ID of 64
  // digits is a SHA-256 repository, which the first want line says.
  static const RE2 kRef(R"(^[a-f0-9]{4}([a-f0-9]{40}|[a-f0-9]{64}) refs/(heads|tags)/)");
  StringWriter request;
  bool first = true;
  for (const std::string& line : lines) {
    std::string oid;
    if (!RE2::PartialMatch(line, kRef, &oid)) continue;
    std::string want = "want " + oid;
    // The protocol allows capabilities on the first want line only. Asking for side-band-64k is
    // what puts a band number in front of the pack data read below.
    if (first) {
      want += " multi_ack_detailed no-done side-band-64k thin-pack ofs-delta deepen-since deepen-not agent=git/2.19.1";
      if (oid.size() == 64) want += " object-format=sha256";
      first = false;
    }
    noError(pktline::WriteString(request, want + "\n").second);
  }
  // The flush ends the wants. "done" with no "have" line before it says that the client owns
  // nothing, so the server sends everything reachable.
  noError(pktline::WriteFlush(request));
  noError(pktline::WriteString(request, "done\n").second);

  exec::Cmd cmd(Context(), {"git", "upload-pack", "--stateless-rpc", gitDir});
  // The command reads its input from this object, so it has to outlive the run.
  StringReader in(request.str());
  cmd.Env = env;
  cmd.Stdin = &in;
  cmd.Stderr = &err;
  auto out = cmd.StdoutPipe();
  if (!out) fatal(out.error());
  const TimePoint start = Clock::now();
  noError(cmd.Start());
  int64_t total = 0;
  Scanner scanner = pktline::NewScanner(**out);
  while (scanner.Scan()) {
    const std::string_view pkt = scanner.Bytes();
    // Counts the packet as scanned, before Data takes the payload out of it.
    total += static_cast<int64_t>(pkt.size());
    const std::string_view data = pktline::Data(pkt);
    // The first payload byte is the band: 1 for pack data, 2 for progress, 3 for errors. Progress
    // is shown without that byte, and pack data is counted and dropped. The plain NAK reply starts
    // with a letter and is not mistaken for a band.
    if (!data.empty() && data[0] == 2) noError(Stdout().Write(data.substr(1)));
  }
  noError(scanner.Err());
  msg("simulated POST \"/git-upload-pack\" returned %s, took %v", humanBytes(total), Duration(Clock::now() - start));
  // The exit status of this Git is not examined; it is reaped on the way out.
  (void)cmd.Wait();
}

void analyzeHTTPClone(const std::string& url) {
  // The clone gets standard output too, so what it reports while running comes ahead of the
  // tables.
  auto clone = stats::PerformHTTPClone(Context(), url, "", "", &Stdout());
  if (!clone) fatal(clone.error());
  const stats::HTTPReferenceDiscovery& d = clone->ReferenceDiscovery;
  fprintf(Stdout(), "\n--- Reference discovery metrics:\n");
  for (const metric& m : std::vector<metric>{
           {"response header time", d.ResponseHeader()},
           {"first Git packet", d.FirstGitPacket()},
           {"response body time", d.ResponseBody()},
           {"payload size", d.PayloadSize()},
           {"Git packets received", d.Packets()},
           {"refs advertised", static_cast<int64_t>(d.Refs().size())},
       }) {
    m.print();
  }
  const stats::HTTPFetchPack& f = clone->FetchPack;
  fprintf(Stdout(), "\n--- Fetch pack metrics:\n");
  for (const metric& m : std::vector<metric>{
           {"response header time", f.ResponseHeader()},
           {"time to server NAK", f.NAK()},
           {"response body time", f.ResponseBody()},
           {"largest single Git packet", f.LargestPacketSize()},
           {"Git packets received", f.Packets()},
           {"wanted refs", f.RefsWanted()},
       }) {
    m.print();
  }
  for (const char* band : {"pack", "progress", "error"}) {
    // A band without packets gets no section, so a clone without errors prints no error heading.
    if (f.BandPackets(band) == 0) continue;
    fprintf(Stdout(), "\n--- FetchPack %s band\n", band);
    for (const metric& m : std::vector<metric>{
             {"time to first packet", f.BandFirstPacket(band)},
             {"packets", f.BandPackets(band)},
             {"total payload size", f.BandPayloadSize(band)},
         }) {
      m.print();
    }
  }
}

// The index at path with every object labelled.
packfile::Index labelledIndex(const log::Logger& logger, const std::string& path) {
  auto idx = packfile::ReadIndex(logger, path);
  if (!idx) fatal(idx.error());
  // An .idx file holds IDs and offsets but no object types, so this has to come before anything
  // that prints a type. A pack that cannot be labelled ends the program here, before the caller
  // has written a line.
  noError(idx->LabelObjectTypes());
  return std::move(*idx);
}

void listBitmapPack(const log::Logger& logger, const std::string& path) {
  packfile::Index idx = labelledIndex(logger, path);
  BufferedWriter w(Stdout(), 4096);
  fprintf(w, "# pack-%s\n", idx.ID);
  for (const auto& o : idx.PackfileOrder) {
    noError(w.Write(o->String()));
    noError(w.Write("\n"));
  }
  flush(w);
}

// Prints two characters per object and no line break: a commit, a tree and a blob give "C e b ".
void mapBitmapPack(const log::Logger& logger, const std::string& path) {
  packfile::Index idx = labelledIndex(logger, path);
  BufferedWriter w(Stdout(), 4096);
  fprintf(w, "# pack-%s\n", idx.ID);
  fprintf(w, "# b: blob, C: commit, e: tree, T: tag\n");
  for (const auto& o : idx.PackfileOrder) {
    switch (o->Type) {
      case packfile::TBlob:
        fprintf(w, "b ");
        break;
      case packfile::TCommit:
        fprintf(w, "C ");
        break;
      case packfile::TTree:
        fprintf(w, "e ");
        break;
      case packfile::TTag:
        fprintf(w, "T ");
        break;
      default:
        // An object with none of the four types leaves a single blank in place of a letter.
        fprintf(w, " ");
    }
  }
  flush(w);
}

void listBitmapCommits(const log::Logger& logger, const std::string& path) {
  packfile::Index idx = labelledIndex(logger, path);
  BufferedWriter w(Stdout(), 4096);
  fprintf(w, "# pack-%s\n", idx.ID);
  for (size_t i = 0; i < idx.Bitmap->NumBitmapCommits(); ++i) {
    auto c = idx.Bitmap->BitmapCommit(i);
    if (!c) fatal(c.error());
    fprintf(w, "%s\n", (*c)->OID);
  }
  flush(w);
}

void listBitmapReachable(const log::Logger& logger, const std::string& path, const std::string& commit) {
  packfile::Index idx = labelledIndex(logger, path);
  const packfile::BitmapCommit* found = nullptr;
  // Stops at the first match. The ID must be complete and in the same case as stored, as no prefix
  // is resolved.
  for (size_t i = 0; i < idx.Bitmap->NumBitmapCommits() && found == nullptr; ++i) {
    auto c = idx.Bitmap->BitmapCommit(i);
    if (!c) fatal(c.error());
    if ((*c)->OID == commit) found = *c;
  }
  // Checked before the writer exists, so an unknown commit leaves standard output empty.
  if (found == nullptr) fatal(Sprintf("bitmap commit not found: %s", commit));
  BufferedWriter w(Stdout(), 4096);
  fprintf(w, "# pack-%s\n", idx.ID);
  fprintf(w, "# bitmap commit %s\n", found->OID);
  // A set bit n stands for the nth object in pack order, counted from 0: bits 0 and 2 print the
  // first and third objects. The range check has to precede the lookup because operator[] does not
  // check; with 30 objects, position 30 is already refused.
  noError(found->bitmap.Scan([&](uint32_t pos) -> Error {
    if (pos >= idx.PackfileOrder.size()) {
      return Errorf("bitmap position %d beyond the %d objects of the pack", pos, idx.PackfileOrder.size());
    }
    if (Error err = w.Write(idx.PackfileOrder[pos]->String())) return err;
    return w.Write("\n");
  }));
  flush(w);
}

// The file is read and parsed completely before the first line is written, so a broken manifest
// prints only an error.
void dumpMVCCManifest(const std::string& path) {
  auto data = os::ReadFile(path);
  if (!data) fatal(data.error());
  auto manifest = mvcc::ParseManifest(*data);
  if (!manifest) fatal(manifest.error());
  BufferedWriter w(Stdout(), 4096);
  fprintf(w, "# size: %d bytes\n", data->size());
  // A number other than 1 or 2 is shown as "unknown" and the dump goes on.
  const char* algo = manifest->HashAlgo == 1 ? "sha1" : manifest->HashAlgo == 2 ? "sha256" : "unknown";
  fprintf(w, "# hash algorithm: %s\n", algo);
  fprintf(w, "# paths: %d\n", manifest->Paths.size());
  // The range selects a run of the path list: start 0 and count 2 mean paths 0 and 1, which the
  // OBJS section then repeats by name.
  const auto [start, count] = manifest->ObjRange();
  fprintf(w, "# objs: start %d, count %d\n", start, count);
  fprintf(w, "# refs: %d\n", manifest->RefPaths().size());
  fprintf(w, "## PATH\n");
  for (size_t i = 0; i < manifest->Paths.size(); ++i) fprintf(w, "%d %s\n", i, manifest->Paths[i]);
  fprintf(w, "## OBJS\n");
  for (const std::string& p : manifest->ObjPaths()) fprintf(w, "%s\n", p);
  fprintf(w, "## REFS (stack order, oldest first)\n");
  for (const std::string& p : manifest->RefPaths()) fprintf(w, "%s\n", p);
  flush(w);
}

int Main(int argc, char** argv) {
  const log::Logger logger = log::ConfigureCommand();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] { fatal(std::string(kUsage)); };
  // usage ends the process, so args[0] exists from here on.
  if (args.empty()) usage();
  const std::string& cmd = args[0];
  // Arguments after the subcommand. A known name with the wrong count matches no branch and falls
  // through to the usage text, like an unknown name.
  const size_t n = args.size() - 1;
  if (cmd == "simulate-http-clone" && n == 1) {
    simulateHTTPClone(args[1]);
  } else if (cmd == "analyze-http-clone" && n == 1) {
    analyzeHTTPClone(args[1]);
  } else if (cmd == "list-bitmap-pack" && n == 1) {
    listBitmapPack(logger, args[1]);
  } else if (cmd == "map-bitmap-pack" && n == 1) {
    mapBitmapPack(logger, args[1]);
  } else if (cmd == "list-bitmap-commits" && n == 1) {
    listBitmapCommits(logger, args[1]);
  } else if (cmd == "list-bitmap-reachable" && n == 2) {
    listBitmapReachable(logger, args[1], args[2]);
  } else if (cmd == "dump-mvcc-manifest" && n == 1) {
    dumpMVCCManifest(args[1]);
  } else {
    usage();
  }
  // Done: the process ends without taking apart what it read.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace ostrel::debugtool

// Main does not come back: a finished subcommand leaves through _exit(0), a failed one through
// fatal.
int main(int argc, char** argv) { return ostrel::debugtool::Main(argc, argv); }
