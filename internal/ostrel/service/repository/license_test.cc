// FindLicense through a client over a Unix socket, on real repositories and
// each packed Git build, with a detector that answers from a table (and
// records what the file view showed it) or with the process's detector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/oxlune/assets/assets.h"
#include "internal/ostrel/service/repository/rpcfixture_test.h"

namespace ostrel::service::repository {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Answers from its table (ErrNoLicenseFound when empty) after listing the
// root and reading every listed file, as the real detector reads licence
// files; records the listing and the size of each read.
class tableDetector final : public tarvex::Detector {
 public:
  // An empty table stands for a project in which nothing matched. The tables lie outside the lock,
  // so a test fills them while no request is running.
  std::map<std::string, tarvex::Match> matches;
  std::map<std::string, std::string> names;  // identifier -> full name
  std::map<std::string, std::vector<std::string>> urls;

  // Serve takes a pointer to a const detector, so this method is const and its records are
  // mutable. The listing and the sizes describe the latest run only, while runs_ adds up over the
  // detector's life.
  Result<std::map<std::string, tarvex::Match>> Detect(tarvex::Filer& filer) const override {
    auto files = filer.ReadDir("");
    // A failed listing returns before the counter moves, so runs() counts just the runs that got a
    // listing.
    if (!files) return std::unexpected(files.error());
    // Held until the method returns, so the accessors see the records of a whole run and not of
    // one half done.
    std::lock_guard lock(mu_);
    ++runs_;
    listed_.clear();
    read_.clear();
    for (const tarvex::File& f : *files) {
      listed_.push_back(f.Name);
      auto data = filer.ReadFile(f.Name);
      // A file whose read fails stays in listed_ but gets no entry in read_, so read().at(name)
      // throws for it instead of giving a size of 0.
      if (data) read_[f.Name] = data->size();
    }
    if (matches.empty()) return std::unexpected(tarvex::ErrNoLicenseFound);
    return matches;
  }
  Result<std::string> LicenseName(const std::string& id) const override {
    auto it = names.find(id);
    // An identifier without a name is an error, which is how the Made-Up-1.0 cases below imitate a
    // licence the database lacks.
    if (it == names.end()) return std::unexpected(tarvex::ErrUnknownLicenseID);
    return it->second;
  }
  Result<std::vector<std::string>> LicenseURLs(const std::string& id) const override {
    auto it = urls.find(id);
    // Missing URLs are no error: the list is empty and the response's URL field stays empty, as
    // the GPL-2.0 case expects.
    if (it == urls.end()) return std::vector<std::string>{};
    return it->second;
  }

  int runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Hands out a copy made under the lock, so a later run cannot change what the caller is
  // comparing.
  std::vector<std::string> listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }
  std::map<std::string, size_t> read() const {
    std::lock_guard lock(mu_);
    return read_;
  }

 private:
  mutable std::mutex mu_;
  mutable int runs_ = 0;
  mutable std::vector<std::string> listed_;
  mutable std::map<std::string, size_t> read_;
};

// A test picks its detector with Serve before its first Find. With detector_ the test and the
// server share one object, so the test can change the answers between requests and read the
// records afterwards without serving again.
class LicenseTest : public RPCFixture {
 protected:
  // Serves the repository service with detector.
  void Serve(std::shared_ptr<const tarvex::Detector> detector) {
    // The base class must be named: this Serve hides the inherited one, and an unqualified call
    // would find only the overload taking a detector.
    RPCFixture::Serve(server::withLicenseDetector(deps_, std::move(detector)));
  }

  // Gives back the error as the client received it, so the tests check the status code after its
  // trip through the socket.
  Result<FindLicenseResponse> Find(const ::ostrel::Repository& repo) {
    FindLicenseRequest request;
    *request.mutable_repository() = repo;
    return client_->FindLicense(ctx_, request);
  }

  // GoogleTest builds a new fixture object for each test and parameter, so the run count starts
  // from zero every time.
  std::shared_ptr<tableDetector> detector_ = std::make_shared<tableDetector>();
};

// Each TEST_P runs once per value, and the lambda puts the value in the test's name, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Builds, LicenseTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

// Joins the answer as short name, name, URL, path and nickname, so that one comparison also
// catches a field that should have stayed empty. A response with nothing set gives "||||".
std::string fields(const FindLicenseResponse& r) {
  return r.license_short_name() + "|" + r.license_name() + "|" + r.license_url() + "|" + r.license_path() + "|" +
         r.license_nickname();
}

TEST_P(LicenseTest, EmptyRepositoriesAndRefusals) {
  Serve(detector_);
  // The script ":" does nothing, so the repository has no commit and HEAD leads nowhere.
  auto empty = Find(built("empty.git", ":"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(fields(*empty), "||||");
  // The empty answer has to come from the service itself, without asking the detector.
  EXPECT_EQ(detector_->runs(), 0);

  ::ostrel::Repository missing;
  missing.set_storage_name("default");
  missing.set_relative_path("missing.git");
  auto refused = Find(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Convert(refused.error()).code(), codes::NotFound) << "the locator's own code";
  // A message with neither storage nor path is a malformed request, and must not be mistaken for a
  // repository that does not exist.
  auto unnamed = Find(::ostrel::Repository());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(status::Convert(unnamed.error()).code(), codes::InvalidArgument);
}

// The process's detector recognises no text: a root licence file answers
// "other", a project without one the empty response.
TEST_P(LicenseTest, UnrecognisedLicenceFileIsOther) {
  Serve(tarvex::NewDetector());
  auto other = Find(built("other.git",
                          "printf 'see the docs\\n' > README.md; printf 'All mine.\\n' > LICENSE; "
                          "printf 'x\\n' > main.c; git add .; git commit -qm one; git push -q origin HEAD:main"));
  ASSERT_TRUE(other) << other.error().Message();
  // The file name appears twice, as path and as nickname, and the URL is empty because no licence
  // was identified.
  EXPECT_EQ(fields(*other), "other|Other||LICENSE|LICENSE");

  auto none = Find(
      built("none.git", "printf 'x\\n' > main.c; git add .; git commit -qm one; git push -q origin HEAD:main"));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(fields(*none), "||||");
}

// The view shows the detector the root's files only: no directory, no
// submodule, no README of any extension; links and executables are files.
// Reads stop at 128 KiB.
TEST_P(LicenseTest, TheFileViewShowsRootFilesUpTo128KiB) {
  Serve(detector_);
  // The LICENSE of 200000 bytes is longer than the limit. The second commit adds a submodule entry
  // straight to the index, with mode 160000 and the first commit's ID, so no other repository is
  // needed.
  auto got = Find(built(
      "view.git",
      "head -c 200000 /dev/zero | tr '\\0' 'a' > LICENSE; printf 'r\\n' > README; printf 'r\\n' > readme.rst; "
      "printf 'r\\n' > CONTRIBUTING_GUIDELINES.md; printf 'x\\n' > run.sh; chmod +x run.sh; ln -s LICENSE link; "
      "mkdir docs; printf 'l\\n' > docs/LICENSE; git add .; git commit -qm one; "
      "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),sub; git commit -qm two; "
      "git push -q origin HEAD:main"));
  ASSERT_TRUE(got) << got.error().Message();
  // CONTRIBUTING_GUIDELINES.md is kept from the detector too, and readme.rst shows that the README
  // rule ignores case. The order of the listing is not part of the check.
  EXPECT_THAT(detector_->listed(), UnorderedElementsAre("LICENSE", "link", "run.sh"));
  // The limit is 128 * 1024 = 131072, so the last 68928 bytes of the file never reach the
  // detector.
  EXPECT_EQ(detector_->read().at("LICENSE"), 131072u);
  EXPECT_EQ(detector_->read().at("link"), 7u) << "a link reads as its target's name";
  // Nothing matched, but a licence file was read: "other" with the first
  // path read.
  EXPECT_EQ(got->license_short_name(), "other");
  EXPECT_EQ(got->license_path(), "LICENSE");
}

TEST_P(LicenseTest, RanksAndMapsTheDetectorsMatches) {
  using M = std::map<std::string, tarvex::Match>;
  // Builds a match resting on a single file, whose confidence is also that of the whole match.
  auto match = [](const std::string& file, float confidence) {
    return tarvex::Match{.Files = {{file, confidence}}, .Confidence = confidence, .File = file};
  };
  // Each want is in the order of fields(). In the first case COPYING at 0.8 beats LICENSE-MIT at
  // 0.99. In the third both matches have LICENSE at 0.9, and "Apache-2.0" sorts before "MIT". The
  // last expects the empty response and not "other", although a LICENSE was read: the detector did
  // report a match.
  const struct {
    std::string name;
    M matches;
    std::string want;
  } cases[] = {
      {"a canonical file name before a higher confidence",
       M{{"MIT", match("LICENSE-MIT", 0.99f)}, {"GPL-3.0", match("COPYING", 0.8f)}},
       "gpl-3.0|GNU General Public License v3.0|https://gpl/3|COPYING|GNU GPLv3"},
      {"then the higher confidence", M{{"MIT", match("LICENSE", 0.7f)}, {"Apache-2.0", match("license.md", 0.9f)}},
       "apache-2.0|Apache License 2.0|https://apache/2|license.md|"},
      {"then the identifier", M{{"MIT", match("LICENSE", 0.9f)}, {"Apache-2.0", match("LICENSE", 0.9f)}},
       "apache-2.0|Apache License 2.0|https://apache/2|LICENSE|"},
      {"a deprecated identifier is looked up without its prefix",
       M{{"deprecated_GPL-2.0", match("COPYING", 0.9f)}},
       "gpl-2.0|GNU General Public License v2.0||COPYING|GNU GPLv2"},
      {"identifiers the database lacks are passed over",
       M{{"Made-Up-1.0", match("LICENSE", 1.0f)}, {"MIT", match("LICENSE.txt", 0.5f)}},
       "mit|MIT License|https://mit/1|LICENSE.txt|"},
      {"only unknown identifiers", M{{"Made-Up-1.0", match("LICENSE", 1.0f)}}, "||||"},
  };
  // Made-Up-1.0 is left out on purpose, so LicenseName fails for it. GPL-2.0 has no prefix here,
  // which the deprecated case relies on.
  detector_->names = {{"MIT", "MIT License"},
                      {"GPL-3.0", "GNU General Public License v3.0"},
                      {"GPL-2.0", "GNU General Public License v2.0"},
                      {"Apache-2.0", "Apache License 2.0"}};
  // MIT has two URLs and the case expects the first. GPL-2.0 has none, hence the empty field in
  // its result.
  detector_->urls = {{"MIT", {"https://mit/1", "https://mit/2"}},
                     {"GPL-3.0", {"https://gpl/3"}},
                     {"Apache-2.0", {"https://apache/2"}}};
  Serve(detector_);
  int n = 0;
  for (const auto& c : cases) {
    // The committed tree holds just LICENSE, while the tables also name COPYING and license.md:
    // the path in the answer comes from the match and not from the tree.
    detector_->matches = c.matches;
    // A repository of its own each: answers are kept per repository and
    // commit.
    auto got = Find(built("rank-" + std::to_string(++n) + ".git",
                          "printf 'l\\n' > LICENSE; git add .; git commit -qm one; git push -q origin HEAD:main"));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(fields(*got), c.want) << c.name;
  }
}

TEST_P(LicenseTest, ASecondRequestForTheSameCommitComesFromTheCache) {
  detector_->names = {{"MIT", "MIT License"}};
  detector_->matches = {{"MIT", tarvex::Match{.Confidence = 1, .File = "LICENSE"}}};
  Serve(detector_);
  const ::ostrel::Repository repo =
      built("cached.git", "printf 'l\\n' > LICENSE; git add .; git commit -qm one; git push -q origin HEAD:main");
  for (int i = 0; i < 2; ++i) {
    auto got = Find(repo);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->license_short_name(), "mit");
  }
  // Two equal answers alone would not show a cache; the single run does.
  EXPECT_EQ(detector_->runs(), 1);

  // A new HEAD is another key.
  shAtFixedTime(path("cached.git"),
     "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; git commit -q --allow-empty -m two; "
     "git push -q origin main; cd /; rm -rf \"$w\"");
  // The new commit is empty, so its tree and its LICENSE are unchanged. The second run therefore
  // shows that the commit, and not the content, decides whether an answer is reused.
  ASSERT_TRUE(Find(repo));
  EXPECT_EQ(detector_->runs(), 2);
}

// The corpus texts of the licences named, each written to dir/<id>.txt, as
// a project would carry them.
void writeCorpusTexts(const std::string& dir, const std::vector<std::string>& ids) {
  auto tar = assets::Asset("licenses.tar");
  ASSERT_TRUE(tar);
  std::string_view t = *tar;
  for (size_t pos = 0; pos + 512 <= t.size();) {
    std::string_view h = t.substr(pos, 512);
    std::string name(h.substr(0, h.substr(0, 100).find('\0')));
    // A tar archive ends in blocks of zeros, whose name is empty.
    if (name.empty()) break;
    // The size field holds octal digits as text from byte 124 of the header.
    const size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    pos += 512;
    for (const std::string& id : ids) {
      if (name == "./" + id + ".txt") std::ofstream(filepath::Join(dir, id + ".txt")) << t.substr(pos, size);
    }
    // Rounds the data up to whole blocks, or the next header would be read from the wrong place:
    // 1000 bytes advance by 1024, 1024 by 1024, and 0 by nothing.
    pos += (size + 511) / 512 * 512;
  }
}

// The process's detector with its licence database, on repositories of
// both object formats.
TEST_P(LicenseTest, TheProcessDetectorRecognisesLicenceTexts) {
  Serve(tarvex::NewDetector());
  const std::string texts = filepath::Join(dir_.path(), "texts");
  std::filesystem::create_directories(texts);
  writeCorpusTexts(texts, {"MIT", "Apache-2.0", "GPL-3.0-only", "BSD-3-Clause", "MPL-2.0", "LGPL-2.1-only"});
  // Put before each script so that it can name the texts as $T, whatever directory it runs in.
  const std::string t = "T=" + texts + "; ";
  const struct {
    std::string name;
    std::string script;
    std::string want;
  } cases[] = {
      {"mit", "cp $T/MIT.txt LICENSE", "mit|MIT License|https://opensource.org/licenses/MIT|LICENSE|"},
      {"apache", "cp $T/Apache-2.0.txt LICENSE.txt",
       "apache-2.0|Apache License 2.0|https://www.apache.org/licenses/LICENSE-2.0|LICENSE.txt|"},
      {"gpl", "cp $T/GPL-3.0-only.txt COPYING",
       "gpl-3.0|GNU General Public License v3.0 only|https://www.gnu.org/licenses/gpl-3.0-standalone.html|COPYING|"
       "GNU GPLv3"},
      // Both canonical and certain: the identifier decides, and the
      // deprecated LGPL-2.1 (the same text) comes first.
      {"copying beside license", "cp $T/MIT.txt LICENSE; cp $T/LGPL-2.1-only.txt COPYING",
       "lgpl-2.1|GNU Lesser General Public License v2.1 only|"
       "https://www.gnu.org/licenses/old-licenses/lgpl-2.1-standalone.html|COPYING|GNU LGPLv2.1"},
      {"unknown text", "printf 'You may look at this code but not touch it.\\n' > LICENSE", "other|Other||LICENSE|LICENSE"},
      {"readme only", "printf 'released under the MIT License\\n' > README.md", "||||"},
  };
  // The list holds C strings, so format is bound to a temporary std::string that lives for one
  // round of the loop.
  for (const std::string& format : {"sha1", "sha256"}) {
    for (const auto& c : cases) {
      const std::string relative = format + "-" + c.name + ".git";
      std::filesystem::create_directories(path(relative));
      // The object format is fixed when a repository is initialised, so this has to happen before
      // the script pushes anything.
      shAtFixedTime(path(relative), "git init -q --bare --initial-branch=main --object-format=" + format + " .");
      const ::ostrel::Repository repo = built(relative, t + c.script + "; git add .; git commit -qm one; git push -q origin HEAD:main");
      auto got = Find(repo);
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(fields(*got), c.want) << format << " " << c.name;
    }
  }
}

// One file of several licences, cut at 128 KiB by the view, still gives one
// of them.
TEST_P(LicenseTest, A128KiBFileOfSeveralLicences) {
  Serve(tarvex::NewDetector());
  const std::string texts = filepath::Join(dir_.path(), "texts");
  std::filesystem::create_directories(texts);
  writeCorpusTexts(texts, {"MIT", "Apache-2.0", "GPL-3.0-only", "BSD-3-Clause", "MPL-2.0"});
  // The script asks for 140000 bytes, 8928 more than the view passes on, so the cut falls inside
  // the file and may leave a licence text incomplete.
  auto got = Find(built("mixed.git", "T=" + texts +
                                         "; for i in 1 2 3; do for l in GPL-3.0-only Apache-2.0 MPL-2.0 MIT BSD-3-Clause; "
                                         "do cat $T/$l.txt; printf '\\n\\n'; done; done | head -c 140000 > LICENSE; "
                                         "git add .; git commit -qm one; git push -q origin HEAD:main"));
  ASSERT_TRUE(got) << got.error().Message();
  // Which of the five wins is left open; the test only rules out "other", an empty answer and an
  // error.
  EXPECT_THAT(got->license_short_name(), ::testing::AnyOf("gpl-3.0", "apache-2.0", "mpl-2.0", "mit", "bsd-3-clause"));
  EXPECT_EQ(got->license_path(), "LICENSE");
}

}  // namespace
}  // namespace ostrel::service::repository
