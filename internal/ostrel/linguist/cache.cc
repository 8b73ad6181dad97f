/*
 * Keeps a repository's language byte counts in memory and moves them to and from a compressed
 * cache file. Loading reads the file, inflates it with a size limit, checks the JSON field by
 * field and then its version and commit ID; a file that fails a check yields an error and no
 * half-filled record. Changes to the record first take a path's old counts out of the totals and
 * then put new ones in. Saving stamps the version and commit, encodes the record and replaces the
 * cache file by a rename, so a reader finds either the old file or the complete new one.
 */
#include "internal/ostrel/linguist/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/git/object_id.h"

namespace ostrel::linguist {

namespace {

// Takes a path's counts out of the totals but leaves its ByFile entry, which the caller then
// overwrites or erases. The caller must hold the lock.
void subtract(languageStats& s, const std::string& path) {
  auto old = s.ByFile.find(path);
  if (old == s.ByFile.end()) return;
  for (const auto& [language, count] : old->second) {
    auto total = s.Totals.find(language);
    // A file of size 0 never got a total, so a missing one is normal.
    if (total == s.Totals.end()) continue;
    // The counts are unsigned, and totals read from a file are not compared with its per-file
    // counts. Stopping at 0 keeps a total of 30 minus a count of 50 from wrapping round to a huge
    // number.
    total->second = total->second > count ? total->second - count : 0;
    if (total->second == 0) s.Totals.erase(total);
  }
}

Error syscallError(std::string_view op, int err) { return Errorf("%s: %s", std::string(op), std::string(strerror(err))); }

// Inflates a whole zlib stream, 64 KiB at a time. Bytes after the end of the stream are ignored.
Result<std::string> inflateAll(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(NewError("zlib: cannot initialise"));
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // zlib reports Z_BUF_ERROR when it can make no progress. The output buffer is emptied before
      // each round, so that means the input ran out before the stream ended; empty input ends here
      // too.
      const std::string msg = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg != nullptr ? zs.msg : "invalid data");
      inflateEnd(&zs);
      return std::unexpected(Errorf("zlib: %s", msg));
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Checked after each block, so a small file that inflates without end is stopped at most one
    // block past the limit.
    if (out.size() > kLanguageStatsMaxSize) {
      inflateEnd(&zs);
      return std::unexpected(NewError("zlib: content too large"));
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<ByteCountPerLanguage> counts(const nlohmann::json& j, std::string_view what) {
  ByteCountPerLanguage out;
  if (j.is_null()) return out;
  if (!j.is_object()) return std::unexpected(Errorf("%s is no object", std::string(what)));
  for (const auto& [language, count] : j.items()) {
    if (!count.is_number_unsigned()) return std::unexpected(Errorf("%s: invalid count for %q", std::string(what), language));
    out[language] = count.get<uint64_t>();
  }
  return out;
}

}  // namespace

void languageStats::add(const std::string& path, const std::string& language, uint64_t size) {
  std::lock_guard lock(m);
  // Must come before the entry is replaced, as it reads the old one. If a path counted as 100
  // bytes of Go is added again as 40 bytes of Ruby, Go loses 100 and Ruby gains 40; without this
  // step the path would count twice.
  subtract(*this, path);
  ByFile[path] = ByteCountPerLanguage{{language, size}};
  // An empty file is kept in ByFile but gets no total, since a total of zero must not exist.
  if (size > 0) Totals[language] += size;
}

void languageStats::drop(const std::vector<std::string>& paths) {
  std::lock_guard lock(m);
  for (const std::string& path : paths) {
    // A path listed twice is harmless: its entry is gone the second time, and nothing is
    // subtracted.
    subtract(*this, path);
    ByFile.erase(path);
  }
}

std::unique_ptr<languageStats> newLanguageStats() { return std::make_unique<languageStats>(); }

Result<std::unique_ptr<languageStats>> decodeLanguageStats(std::string_view compressed) {
  Result<std::string> text = inflateAll(compressed);
  if (!text) return std::unexpected(Errorf("new language stats zlib reader: %w", text.error()));
  nlohmann::json doc;
  {
    // One JSON value; whatever follows it is not read.
    std::istringstream in(*text);
    try {
      in >> doc;
    } catch (const nlohmann::json::exception& e) {
      // The parser reports errors by exception; they are turned into an Error here so that none
      // leaves this function.
      return std::unexpected(Errorf("new language stats json decode: %s", std::string(e.what())));
    }
  }
  const auto fail = [](std::string why) {
    return std::unexpected(Errorf("new language stats json decode: %s", why));
  };
  if (!doc.is_object()) return fail("not an object");
  auto stats = newLanguageStats();
  // A missing or null field keeps its empty default. For the version that leads to the mismatch
  // error further down.
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null()) {
    if (!v->is_string()) return fail("version is no string");
    stats->Version = v->get<std::string>();
  }
  if (auto c = doc.find("commit_id"); c != doc.end() && !c->is_null()) {
    if (!c->is_string()) return fail("commit_id is no string");
    stats->CommitID = c->get<std::string>();
  }
  if (auto t = doc.find("totals"); t != doc.end()) {
    Result<ByteCountPerLanguage> totals = counts(*t, "totals");
    if (!totals) return fail(totals.error().Message());
    stats->Totals = std::move(*totals);
  }
  if (auto b = doc.find("by_file"); b != doc.end() && !b->is_null()) {
    if (!b->is_object()) return fail("by_file is no object");
    for (const auto& [path, entry] : b->items()) {
      Result<ByteCountPerLanguage> file = counts(entry, "by_file");
      if (!file) return fail(file.error().Message());
      stats->ByFile.emplace(path, std::move(*file));
    }
  }
  // Compared only after all fields are read, so a file of another version with a different
  // structure may fail with a decode error first.
  if (stats->Version != kLanguageStatsVersion) {
    return std::unexpected(
        Errorf("new language stats version mismatch %s vs %s", std::string(kLanguageStatsVersion), stats->Version));
  }
  // The ID goes into Git command lines: only an object ID is taken.
  if (!stats->CommitID.empty() && git::ObjectHashSHA1.ValidateHex(stats->CommitID) &&
      git::ObjectHashSHA256.ValidateHex(stats->CommitID)) {
    return std::unexpected(Errorf("new language stats invalid commit id %q", stats->CommitID));
  }
  return stats;
}

std::pair<std::unique_ptr<languageStats>, Error> initLanguageStats(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> repoPath = repo.Path(ctx);
  if (!repoPath) return {newLanguageStats(), Errorf("new language stats get repo path: %w", repoPath.error())};
  Result<std::string> data = os::ReadFile(filepath::Join(*repoPath, std::string(kLanguageStatsFilename)));
  if (!data) {
    // A repository without a cache file is the normal first run and so no error. The caller gets a
    // usable record in every case.
    if (os::IsNotExist(data.error())) return {newLanguageStats(), Error()};
    return {newLanguageStats(), Errorf("new language stats open: %w", data.error())};
  }
  Result<std::unique_ptr<languageStats>> stats = decodeLanguageStats(*data);
  if (!stats) return {newLanguageStats(), stats.error()};
  return {std::move(*stats), Error()};
}

// Takes no lock, so add and drop must have finished. The maps are sorted, so equal records give
// the same JSON text.
Result<std::string> encodeLanguageStats(const languageStats& stats) {
  std::string text = "{\"version\":";
  json::AppendString(text, stats.Version);
  text += ",\"commit_id\":";
  json::AppendString(text, stats.CommitID);
  const auto appendCounts = [&](const ByteCountPerLanguage& c) {
    text += '{';
    bool first = true;
    for (const auto& [language, count] : c) {
      if (!first) text += ',';
      first = false;
      json::AppendString(text, language);
      text += ':';
      text += std::to_string(count);
    }
    text += '}';
  };
  text += ",\"totals\":";
  appendCounts(stats.Totals);
  text += ",\"by_file\":{";
  bool first = true;
  for (const auto& [path, c] : stats.ByFile) {
    if (!first) text += ',';
    first = false;
    json::AppendString(text, path);
    text += ':';
    appendCounts(c);
  }
  text += "}}\n";

  // compressBound gives the largest size the output can have, so one call is enough. compress2
  // then overwrites bound with the real size, to which the string is cut below.
  uLongf bound = compressBound(text.size());
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(text.data()), text.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return std::unexpected(NewError("zlib: compression failed"));
  }
  out.resize(bound);
  return out;
}

// Version and CommitID are changed before anything can fail, so after an error the record in
// memory already carries the new commit while the file may not.
Error languageStats::save(const Context& ctx, localrepo::Repo& repo, const std::string& commitID) {
  Version = std::string(kLanguageStatsVersion);
  CommitID = commitID;
  Result<std::string> repoPath = repo.Path(ctx);
  if (!repoPath) return Errorf("languageStats save get repo path: %w", repoPath.error());
  Result<std::string> tmpDir = repo.StorageTempDir();
  if (!tmpDir) return Errorf("locating temp dir: %w", tmpDir.error());
  return writeToFile(*tmpDir, filepath::Join(*repoPath, std::string(kLanguageStatsFilename)));
}

// tmpDir must be on the same file system as target, because rename cannot move a file across file
// systems.
Error languageStats::writeToFile(const std::string& tmpDir, const std::string& target) {
  Result<std::pair<int, std::string>> tmp = os::CreateTemp(tmpDir, std::string(kLanguageStatsFilename) + ".*");
  if (!tmp) return Errorf("languageStats create temp file: %w", tmp.error());
  int fd = tmp->first;
  const std::string tmpPath = tmp->second;
  bool renamed = false;
  Error result;
  {
    const auto finish = [&](Error err) {
      // Clean-up on every way out: close what is open, remove what was
      // not moved into place.
      if (fd >= 0 && ::close(fd) != 0) err = Join(err, Errorf("closing temp linguist cache file: %w", syscallError("close", errno)));
      // Marks the descriptor as closed: the number may be given to another file, and closing it
      // again would hit that one.
      fd = -1;
      if (!renamed && ::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) {
        err = Join(err, Errorf("removing temp linguist cache file: %w", syscallError("remove", errno)));
      }
      return err;
    };
    Result<std::string> bytes = encodeLanguageStats(*this);
    if (!bytes) return finish(Errorf("languageStats encode json: %w", bytes.error()));
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return finish(Errorf("languageStats close zlib writer: %w", syscallError("write " + tmpPath, errno)));
      }
      // write may take only part of the data, so the loop goes on with what is left.
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The data is forced to disk before the rename, so that a crash does not leave the final name
    // on a file whose contents never arrived.
    if (::fsync(fd) != 0) return finish(Errorf("languageStats syncing temp file: %w", syscallError("sync " + tmpPath, errno)));
    const int closing = fd;
    // Cleared before the close, so that finish does not close it a second time if this close
    // fails.
    fd = -1;
    if (::close(closing) != 0) return finish(Errorf("languageStats close: %w", syscallError("close " + tmpPath, errno)));
    if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
      return finish(Errorf("languageStats rename: %w", syscallError("rename " + tmpPath + " " + target, errno)));
    }
    renamed = true;
    // With the file closed and renamed, finish has nothing left to do and passes the success
    // through.
    result = finish(Error());
  }
  return result;
}

}  // namespace ostrel::linguist
