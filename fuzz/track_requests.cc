// The input file of track-repositories: every line stays within the line
// limit, every request decoded re-encodes to JSON that decodes to the same
// request, and a path the checks accept is relative, clean and free of
// "..", NUL and line feeds.
#include <nlohmann/json.hpp>

#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/cli/kestrane/repositories.h"

namespace kestrane = ostrel::cli::kestrane;

namespace {

void checkPath(const std::string& path) {
  if (kestrane::checkRepositoryPath("path", path)) return;
  FUZZ_CHECK(ostrel::filepath::Clean(path) == path, path);
  FUZZ_CHECK(path.empty() || path.front() != '/', path);
  FUZZ_CHECK(path.find('\0') == std::string::npos && path.find('\n') == std::string::npos, path);
  FUZZ_CHECK(path != ".." && path.rfind("../", 0) != 0, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  kestrane::inputLines lines(in);
  for (;;) {
    auto line = lines.Next();
    FUZZ_CHECK(line.has_value(), line.error().Message());
    if (!*line) break;
    FUZZ_CHECK((*line)->text.size() <= kestrane::maxInputLine, "line over the limit");
    if ((*line)->tooLong) continue;
    auto req = kestrane::decodeTrackRepositoryRequest((*line)->text);
    if (!req) continue;
    const std::string encoded = nlohmann::json{{"relative_path", req->RelativePath},
                                               {"replica_path", req->ReplicaPath},
                                               {"virtual_storage", req->VirtualStorage},
                                               {"authoritative_storage", req->AuthoritativeStorage}}
                                    .dump();
    auto again = kestrane::decodeTrackRepositoryRequest(encoded);
    FUZZ_CHECK(again.has_value(), encoded);
    FUZZ_CHECK(again->RelativePath == req->RelativePath && again->ReplicaPath == req->ReplicaPath &&
                   again->VirtualStorage == req->VirtualStorage &&
                   again->AuthoritativeStorage == req->AuthoritativeStorage,
               encoded);
    checkPath(req->RelativePath);
    checkPath(req->ReplicaPath);
  }
  return 0;
}
