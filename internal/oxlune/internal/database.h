// The licence database: the SPDX licence corpus compiled into the server,
// normalised, with a vocabulary, TF-IDF weighted MinHash signatures in a
// locality-sensitive index (14 bands of 11 values), the heading and URL
// patterns and the name-part tables; and the queries that turn a text into
// licence identifiers with a confidence between 0 and 1.
//
// The process has one database, built on the first call of
// globalLicenseDatabase (callers arriving meanwhile wait) and read-only
// afterwards. A corpus that cannot be loaded ends the process: it is part
// of the server.
//
// Thread safety: every const method may run in any number of threads at
// once.
#ifndef OSTREL_INTERNAL_OXLUNE_INTERNAL_DATABASE_H_
#define OSTREL_INTERNAL_OXLUNE_INTERNAL_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/oxlune/wmh/wmh.h"

namespace re2 {
class RE2;
}

namespace ostrel::oxlune {

inline const Error ErrUnknownLicenseID = NewError("license id is not known");

// A name part and how often it occurs (or, in a table, a licence and how
// often the part occurs in its name).
struct substring {
  std::string value;
  int count = 0;
  bool operator==(const substring&) const = default;
};

// Runs of letters and of digits of the lower-cased name, version marks and
// filler words ("clause", "or", "only", "deprecated", "later") dropped,
// "simplified" read as "2", counted, in descending byte order.
std::vector<substring> splitLicenseName(std::string_view name);

// Adds the parts of name to substrs under key and counts them in sizes
// (parts holding the word licence not counted).
void registerNameSubstrings(std::string_view name, const std::string& key, std::map<std::string, int>& sizes,
                            std::map<std::string, std::vector<substring>>& substrs);

// One TF-IDF weight; never negative.
float tfidf(int freq, int docfreq, int ndocs);

using Candidates = std::map<std::string, float>;

class database {
 public:
  // Builds from the assets; aborts the process (status 1) on a broken one.
  database();
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Licence identifier to confidence for a licence file's plain text.
  Candidates QueryLicenseText(std::string_view text) const;
  // Adds licences whose URLs the raw text cites (1.0 for a new one, 0.75
  // for one matched weakly by content).
  void addURLMatches(Candidates& candidates, std::string_view text) const;
  // The identifiers of the URLs the raw text cites, in order.
  std::vector<std::string> scanForURLs(std::string_view text) const;

  Result<std::vector<std::string>> LookupURLs(const std::string& id) const;
  Result<std::string> LookupName(const std::string& id) const;

  bool debug() const { return debug_; }
  const std::map<std::string, std::string>& licenseTexts() const { return licenseTexts_; }
  size_t minLicenseLength() const { return minLicenseLength_; }
  const std::map<std::string, std::vector<substring>>& nameSubstrings() const { return nameSubstrings_; }
  const std::map<std::string, int>& nameSubstringSizes() const { return nameSubstringSizes_; }
  const std::map<std::string, std::vector<substring>>& nameShortSubstrings() const { return nameShortSubstrings_; }
  const std::map<std::string, int>& nameShortSubstringSizes() const { return nameShortSubstringSizes_; }

  Candidates queryLicenseAbstract(std::string_view text) const;
  Candidates queryLicenseAbstractNormalized(std::string_view normalized) const;

 private:
  class lshIndex;

  void loadUrls();
  void loadNames();
  void loadTexts(std::map<std::string, std::map<std::string, int>>& tokenCounts, std::string& headings);

  bool debug_ = false;
  std::map<std::string, std::string> licenseTexts_;
  size_t minLicenseLength_ = 0;
  std::unordered_map<std::string, std::string> idByURL_;
  std::map<std::string, std::vector<std::string>> urlsByID_;
  std::map<std::string, std::string> nameByID_;
  std::unique_ptr<re2::RE2> urlRe_;
  std::unique_ptr<re2::RE2> firstLineRe_;
  std::unordered_map<std::string, int> tokens_;
  std::vector<int> docfreqs_;
  std::unique_ptr<lshIndex> lsh_;
  std::unique_ptr<wmh::WeightedMinHasher> hasher_;
  std::map<std::string, std::vector<substring>> nameShortSubstrings_;
  std::map<std::string, int> nameShortSubstringSizes_;
  std::map<std::string, std::vector<substring>> nameSubstrings_;
  std::map<std::string, int> nameSubstringSizes_;
};

// The process's database, built on the first call.
const database& globalLicenseDatabase();

}  // namespace ostrel::oxlune

#endif  // OSTREL_INTERNAL_OXLUNE_INTERNAL_DATABASE_H_
