// FindLicense: which licence the commit HEAD points to carries, as the
// licence detector finds it through a view of the commit's root tree, kept
// per repository and commit in the licence cache.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <vector>

#include "internal/base/format.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/parser.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/tracing/tracing.h"

namespace ostrel::service::repository {
namespace {

constexpr int kLicenseCacheSize = 100;
// 131072 bytes, passed as the limit on each object read for the detector.
constexpr int64_t kMaxLicenseFileSize = 128 * 1024;

// Anchored at the end only: "contributing_guidelines.md" is one too.
const RE2& readmeRegexp() {
  // Built once on first use and never deleted, so it stays usable during program exit. The pattern
  // has lower-case letters only, so callers must lower the path first.
  static const RE2* re = new RE2(R"((readme|guidelines)(\.md|\.rst|\.html|\.txt)?$)");
  return *re;
}

// A bare licence file name at the root, in any letter case.
const RE2& canonicalLicenseFileRe() {
  // Meant for a full match: "COPYING", "UNLICENSE.md" and "Licence.txt" fit, "LICENSE-MIT" and
  // "docs/LICENSE" do not.
  static const RE2* re = new RE2(R"((?i)^((un)?licen[sc]e|copying)(\.md|\.txt|\.html|\.rst)?$)");
  return *re;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isReadme(const std::string& path) { return RE2::PartialMatch(lower(path), readmeRegexp()); }

// Keys are in lower case, because findLicense looks up the lowered identifier. A licence without
// an entry gets no nickname.
const std::map<std::string, std::string>& nicknameByLicenseIdentifier() {
  static const auto* table = new std::map<std::string, std::string>{
      {"agpl-3.0", "GNU AGPLv3"}, {"lgpl-3.0", "GNU LGPLv3"}, {"bsd-3-clause-clear", "Clear BSD"},
      {"odbl-1.0", "ODbL"},       {"ncsa", "UIUC/NCSA"},      {"lgpl-2.1", "GNU LGPLv2.1"},
      {"gpl-3.0", "GNU GPLv3"},   {"gpl-2.0", "GNU GPLv2"},
  };
  return *table;
}

// "deprecated_GPL-3.0" becomes "GPL-3.0"; an identifier without the prefix comes back unchanged.
std::string withoutDeprecatedPrefix(const std::string& id) {
  constexpr std::string_view kPrefix = "deprecated_";
  return id.starts_with(kPrefix) ? id.substr(kPrefix.size()) : id;
}

// The detector's view of one commit: the files of its root tree (READMEs
// hidden), read up to 128 KiB each. It remembers the first file other than
// a README that it read, for the answer when no text is recognised.
class gitFiler final : public tarvex::Filer {
 public:
  // Keeps references to the context and the repository, so both must outlive the filer.
  gitFiler(const Context& ctx, localrepo::Repo& repo, std::string treeishID)
      : ctx_(ctx), repo_(repo), treeishID_(std::move(treeishID)) {}

  Result<std::string> ReadFile(const std::string& path) override {
    // Git's "commit:path" form names the file's blob, so "LICENSE" is looked up from the commit's
    // root.
    auto data = repo_.ReadObjectWithLimit(ctx_, git::ObjectID(Sprintf("%s:%s", treeishID_, path)), kMaxLicenseFileSize);
    if (!data) return std::unexpected(Errorf("read file: %w", data.error()));
    // Set after a successful read, and once only, so later files do not replace the first. READMEs
    // are tested again here because the detector may ask for a path that ReadDir did not list.
    if (!foundLicense && !isReadme(path)) {
      foundLicense = true;
      this->path = path;
    }
    return data;
  }

  // The root tree's files, whatever directory is asked for.
  Result<std::vector<tarvex::File>> ReadDir(const std::string&) override {
    StringWriter stderrBuf;
    auto [ctx, cancel] = WithCancel(ctx_);
    // With -z names come unquoted and end in NUL, so unusual characters survive. Without -r the
    // listing stays at the root level.
    auto cmd = repo_.Exec(ctx, gitcmd::Command{.Name = "ls-tree", .Flags = {gitcmd::Flag{"-z"}}, .Args = {treeishID_}},
                          {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
    if (!cmd) return std::unexpected(cmd.error());
    // Every way out below stops and reaps Git.
    auto stop = [&, cmd = *cmd] {
      // Cancelling comes before waiting: Git could be blocked writing output that nobody reads any
      // more, and Wait would then hang.
      cancel();
      (void)cmd->Wait();
    };
    Result<git::ObjectHash> hash = repo_.ObjectHash(ctx_);
    if (!hash) {
      stop();
      return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
    }
    localrepo::Parser parser(**cmd, *hash);
    std::vector<tarvex::File> files;
    for (;;) {
      Result<localrepo::TreeEntry> entry = parser.NextEntry();
      if (!entry) {
        // The end of output only ends the loop; whether Git succeeded is settled by Wait below.
        if (Is(entry.error(), ErrEOF)) break;
        stop();
        return std::unexpected(entry.error());
      }
      // Directories and submodules are dropped here, along with READMEs.
      if (!entry->IsBlob() || isReadme(entry->Path)) continue;
      files.push_back(tarvex::File{.Name = entry->Path, .IsDir = false});
    }
    if (Error err = (*cmd)->Wait()) {
      return std::unexpected(Errorf("ls-tree failed: %w, stderr: %q", err, stderrBuf.str()));
    }
    return files;
  }

  // Public because findLicense reads both fields after detection; path means something only when
  // this is true.
  bool foundLicense = false;
  std::string path;

 private:
  const Context& ctx_;
  localrepo::Repo& repo_;
  const std::string treeishID_;
};

struct bestMatch {
  // The identifier as the detector gave it, possibly still with "deprecated_" in front.
  std::string shortName;
  tarvex::Match match;
};

// Whether a ranks before b: a canonical licence file name first, then the
// higher confidence, then the identifier without its "deprecated_" prefix.
bool ranksBefore(const bestMatch& a, const bestMatch& b) {
  const bool aCanonical = RE2::FullMatch(a.match.File, canonicalLicenseFileRe());
  const bool bCanonical = RE2::FullMatch(b.match.File, canonicalLicenseFileRe());
  // The file name outweighs confidence: a match in "LICENSE" at 0.90 ranks before one in
  // "LICENSE-MIT" at 0.99.
  if (aCanonical != bCanonical) return aCanonical;
  // With a NaN on either side the comparison below is false in both directions, so the two rank as
  // equal and the identifier is not consulted.
  if (a.match.Confidence != b.match.Confidence || std::isnan(a.match.Confidence) ||
      std::isnan(b.match.Confidence)) {
    return a.match.Confidence > b.match.Confidence;
  }
  // "deprecated_GPL-3.0" and "GPL-3.0" tie here, and the stable sort then keeps the order in which
  // they were collected. "GPL-3.0" precedes "GPL-3.0-only", being its prefix.
  return withoutDeprecatedPrefix(a.shortName) < withoutDeprecatedPrefix(b.shortName);
}

}  // namespace

// The detector can be set after construction because findLicense reads licenseDetector_ each time
// it computes an answer.
std::shared_ptr<server> server::withLicenseDetector(const service::Dependencies& deps,
                                                    std::shared_ptr<const tarvex::Detector> detector) {
  auto s = std::make_shared<server>(deps);
  s->licenseDetector_ = std::move(detector);
  return s;
}

std::shared_ptr<unarycache::Cache<std::string, FindLicenseResponse>> server::newLicenseCache() {
  auto cache = unarycache::New<std::string, FindLicenseResponse>(
      kLicenseCacheSize, [this](const Context& ctx, localrepo::Repo& repo, const std::string& commitID) {
        return findLicense(ctx, repo, commitID);
      });
  if (!cache) throw std::logic_error("licence cache: " + cache.error().Message());
  return *cache;
}

Result<FindLicenseResponse> server::FindLicense(const Context& ctx, const FindLicenseRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<git::ObjectID> head = repo->ResolveRevision(ctx, git::Revision("HEAD"));
  if (!head) {
    // HEAD of a repository without commits resolves to nothing, which gives an empty answer rather
    // than an error.
    if (Is(head.error(), git::ErrReferenceNotFound)) return FindLicenseResponse();
    return std::unexpected(structerr::NewInternal("cannot find HEAD revision: %w", head.error()));
  }
  // The key uses the commit ID, not "HEAD". A commit's tree cannot change, so a cached answer
  // stays right, and a moved HEAD leads to another entry.
  auto response = licenseCache_->GetOrCompute(ctx, *repo, head->String());
  if (!response) return std::unexpected(response.error());
  return **response;
}

// Runs the detector over the filer, drops identifiers it has no name for, ranks the rest and
// describes the best one. It does the work behind the cache, so FindLicense reaches it when an
// answer has to be computed.
Result<FindLicenseResponse> server::findLicense(const Context& ctx, localrepo::Repo& repo,
                                                const std::string& commitID) const {
  auto [span, spanCtx] = tracing::StartSpanIfHasParent(ctx, "repository.findLicense");
  struct endSpan {
    std::shared_ptr<trace::Span> span;
    ~endSpan() { span->End(); }
  } ender{span};

  gitFiler filer(spanCtx, repo, commitID);
  auto licenses = licenseDetector_->Detect(filer);
  if (!licenses) {
    // No recognised text is still an answer: "other" with the first non-README file read, or an
    // empty response if there was none.
    if (Is(licenses.error(), tarvex::ErrNoLicenseFound)) {
      FindLicenseResponse response;
      if (filer.foundLicense) {
        response.set_license_short_name("other");
        response.set_license_name("Other");
        response.set_license_nickname("LICENSE");
        response.set_license_path(filer.path);
      }
      return response;
    }
    return std::unexpected(structerr::NewInternal("detect licenses: %w", licenses.error()));
  }

  std::vector<bestMatch> candidates;
  for (const auto& [id, match] : *licenses) {
    auto name = licenseDetector_->LicenseName(withoutDeprecatedPrefix(id));
    if (!name) {
      // One unknown identifier does not spoil the others; any other lookup error fails the call.
      if (Is(name.error(), tarvex::ErrUnknownLicenseID)) continue;
      return std::unexpected(structerr::NewInternal("license name by id %q: %w", id, name.error()));
    }
    candidates.push_back(bestMatch{id, match});
  }
  if (candidates.empty()) return FindLicenseResponse();
  // A merge sort: confidences that compare unordered (NaN) cannot lead it
  // astray.
  std::stable_sort(candidates.begin(), candidates.end(), ranksBefore);

  const bestMatch& best = candidates.front();
  const std::string id = withoutDeprecatedPrefix(best.shortName);
  auto name = licenseDetector_->LicenseName(id);
  if (!name) return std::unexpected(structerr::NewInternal("license name by id %q: %w", id, name.error()));
  auto urls = licenseDetector_->LicenseURLs(id);
  if (!urls) return std::unexpected(structerr::NewInternal("license URLs by id %q: %w", id, urls.error()));

  FindLicenseResponse response;
  // For "deprecated_GPL-3.0" the id is "GPL-3.0", the short name "gpl-3.0" and the nickname "GNU
  // GPLv3". The name and URLs are looked up with the original letter case.
  const std::string shortName = lower(id);
  response.set_license_short_name(shortName);
  response.set_license_name(*name);
  // Only the first URL is reported; without one the field stays unset.
  if (!urls->empty()) response.set_license_url(urls->front());
  response.set_license_path(best.match.File);
  if (auto it = nicknameByLicenseIdentifier().find(shortName); it != nicknameByLicenseIdentifier().end()) {
    response.set_license_nickname(it->second);
  }
  return response;
}

}  // namespace ostrel::service::repository
