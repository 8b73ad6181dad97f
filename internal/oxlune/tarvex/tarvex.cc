#include "internal/oxlune/tarvex/tarvex.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace ostrel::tarvex {
namespace {

// A licence-file name part, alone or separated from the rest of the name by
// "-", "_", "." or a space on either side.
const RE2& licenseFileRe() {
  static const RE2* re = new RE2(
      "^(|.*[-_. ])(li[cs]en[cs]e(s?)|legal|copy(left|right|ing)|unlicense|l?gpl([-_ v]?)(\\d\\.?\\d)?|bsd|mit|apache)"
      "(|[-_. ].*)$");
  return *re;
}

class emptyDatabaseDetector final : public Detector {
 public:
  Result<std::map<std::string, Match>> Detect(Filer& filer) const override {
    auto files = filer.ReadDir("");
    if (!files) return std::unexpected(files.error());
    for (const File& f : *files) {
      if (f.IsDir) continue;
      std::string lower = f.Name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!IsLicenseFileName(lower)) continue;
      // Read as the full detector reads it; a failed read is skipped, and
      // no text matches an empty database.
      (void)filer.ReadFile(f.Name);
    }
    return std::unexpected(ErrNoLicenseFound);
  }
  Result<std::string> LicenseName(const std::string&) const override { return std::unexpected(ErrUnknownLicenseID); }
  Result<std::vector<std::string>> LicenseURLs(const std::string&) const override {
    return std::unexpected(ErrUnknownLicenseID);
  }
};

}  // namespace

bool IsLicenseFileName(const std::string& lowerBaseName) { return RE2::FullMatch(lowerBaseName, licenseFileRe()); }

std::shared_ptr<const Detector> NewDetector() { return std::make_shared<emptyDatabaseDetector>(); }

}  // namespace ostrel::tarvex
