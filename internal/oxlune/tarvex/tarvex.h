// The licence detector's interface: what a caller hands it (a read-only
// view of a project's files), what it answers (the licences it recognised,
// each with its confidence and the file it was found in), and the look-up
// of a licence's full name and URLs.
//
// NewDetector's detector reads the licence files of the project's root and
// of licence directories right below it (LICENSES/, COPYING/, ...) and
// matches their texts against the licence database compiled into the
// server; when none yields a licence, it reads the root's READMEs: the
// licence files they mention by path, then the wording of their licence
// paragraph. Markup (.md, .rst, .html) is turned into plain text first.
// Paths taken from file content (a short licence file naming another, a
// README's mentions) are read only when relative and inside the root, each
// once, at most 100 of each kind per Detect.
//
// The licence database is built once per process, on first use (or by
// Preload), and is read-only afterwards.
//
// Thread safety: a Detector may be used by any number of threads at once; a
// Filer belongs to the one call it is handed to.
#ifndef OSTREL_INTERNAL_OXLUNE_TARVEX_TARVEX_H_
#define OSTREL_INTERNAL_OXLUNE_TARVEX_TARVEX_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::tarvex {

inline const Error ErrNoLicenseFound = NewError("no license file was found");
inline const Error ErrUnknownLicenseID = NewError("license id is not known");

// One entry of a directory listing.
struct File {
  std::string Name;
  bool IsDir = false;
};

// A read-only view of a project's files.
class Filer {
 public:
  virtual ~Filer() = default;
  // The content of the file at path.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The entries of the directory at path ("" for the root).
  virtual Result<std::vector<File>> ReadDir(const std::string& path) = 0;
  virtual void Close() {}
  // Whether paths always use "/" as their separator.
  virtual bool PathsAreAlwaysSlash() const { return true; }
};

// A licence found in a project.
struct Match {
  // Path to the confidence (0 to 1) that file gave the licence.
  std::map<std::string, float> Files;
  // The highest of them.
  float Confidence = 0;
  // The file that gave it.
  std::string File;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // The licences the project's files state, by identifier (deprecated
  // licences carry the prefix "deprecated_"); ErrNoLicenseFound when none
  // matched; the root listing's error unchanged.
  virtual Result<std::map<std::string, Match>> Detect(Filer& filer) const = 0;
  // The full name of a licence; ErrUnknownLicenseID for an identifier the
  // database lacks.
  virtual Result<std::string> LicenseName(const std::string& id) const = 0;
  // The licence's URLs, in the database's order; ErrUnknownLicenseID as
  // above.
  virtual Result<std::vector<std::string>> LicenseURLs(const std::string& id) const = 0;
};

// The detector of this process (see the file comment).
std::shared_ptr<const Detector> NewDetector();

// Builds the licence database now, if it is not built yet.
void Preload();

// Whether a directory name (any case) is a licence directory's.
bool IsLicenseDirectory(const std::string& name);

// Whether a lower-cased base name looks like a licence file's ("license",
// "COPYING.md", "LICENSE-MIT", "gpl-3.0.txt", ...).
bool IsLicenseFileName(const std::string& lowerBaseName);

}  // namespace ostrel::tarvex

#endif  // OSTREL_INTERNAL_OXLUNE_TARVEX_TARVEX_H_
