// Detect over a directory view held in memory, with the process's licence
// database.
#include "internal/oxlune/tarvex/tarvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/oxlune/assets/assets.h"

namespace ostrel::tarvex {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::UnorderedElementsAre;

using Files = std::map<std::string, std::string>;

// Files by path ("dir/name"); directories are the prefixes. Records what was
// read.
class mapFiler final : public Filer {
 public:
  // Stands in for a project tree; a directory exists only through the paths below it, so listing
  // an unknown one gives an empty list and no error.
  explicit mapFiler(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  Result<std::string> ReadFile(const std::string& path) override {
    // Recorded before the look-up, so the expectations on reads also catch attempts at files that
    // do not exist.
    reads.push_back(path);
    auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(NewError("no such file: " + path));
    return it->second;
  }
  Result<std::vector<File>> ReadDir(const std::string& path) override {
    // Fails the root listing alone; listings of other directories still work.
    if (failRoot && path.empty()) return std::unexpected(NewError("cannot list"));
    std::vector<File> out;
    std::set<std::string> dirs;
    // The slash keeps "LICENSES" from also matching files of a directory such as "LICENSES-old".
    const std::string prefix = path.empty() ? "" : path + "/";
    for (const auto& [p, content] : files_) {
      if (!p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      if (size_t slash = rest.find('/'); slash != std::string::npos) {
        // Many files may share a directory, and the set lets it be listed once. Listing the root
        // turns "LICENSES/more/BSD.txt" into "LICENSES", and listing "LICENSES" turns it into
        // "more".
        if (dirs.insert(rest.substr(0, slash)).second) out.push_back(File{rest.substr(0, slash), true});
      } else {
        out.push_back(File{rest, false});
      }
    }
    return out;
  }

  std::vector<std::string> reads;
  bool failRoot = false;

 private:
  std::map<std::string, std::string> files_;
};

// Walks the embedded tar archive by hand: a 512-byte header, then the data, padded to whole
// blocks. A missing text fails the test without stopping it and returns an empty string.
std::string corpusText(const std::string& id) {
  auto tar = assets::Asset("licenses.tar");
  std::string_view t = *tar;
  for (size_t pos = 0; pos + 512 <= t.size();) {
    std::string_view h = t.substr(pos, 512);
    std::string name(h.substr(0, h.substr(0, 100).find('\0')));
    // The archive ends in zero-filled blocks, whose name field reads as empty.
    if (name.empty()) break;
    // The size is written as eleven octal digits at offset 124.
    const size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    pos += 512;
    if (name == "./" + id + ".txt") return std::string(t.substr(pos, size));
    // Rounds up to the next header: 1071 bytes take 3 blocks, so the position moves by 1536.
    pos += (size + 511) / 512 * 512;
  }
  ADD_FAILURE() << "no corpus text " << id;
  return "";
}

Result<std::map<std::string, Match>> detect(mapFiler& f) { return NewDetector()->Detect(f); }

TEST(TarvexTest, LicenceFileNames) {
  // The names are in lower case because IsLicenseFileName leaves lowering to its caller;
  // IsLicenseDirectory does its own.
  for (const char* name : {"license", "licenses.txt", "licence-mit", "mit-license.md", "copying.lesser", "legal",
                           "unlicense", "gpl-3.0.txt", "lgplv2.1", "apache-2.0.txt", "bsd"}) {
    EXPECT_TRUE(IsLicenseFileName(name)) << name;
  }
  // "licensing" lacks the "e" the pattern needs after "licens", and "mitigation.md" has no
  // separator after "mit".
  for (const char* name : {"mitigation.md", "licensing", "readme"}) EXPECT_FALSE(IsLicenseFileName(name)) << name;
  EXPECT_TRUE(IsLicenseDirectory("LICENSES"));
  EXPECT_FALSE(IsLicenseDirectory("docs"));
}

TEST(TarvexTest, LicenceFilesAndDirectories) {
  mapFiler f(Files{{"LICENSE", corpusText("MIT")}, {"COPYING", corpusText("MIT")}, {"main.c", "int main;"}});
  auto got = detect(f);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->contains("MIT"));
  // The same text in two files gives one licence listing both.
  EXPECT_THAT(got->at("MIT").Files, UnorderedElementsAre(Key("LICENSE"), Key("COPYING")));
  EXPECT_EQ(got->at("MIT").Confidence, 1.0f);
  // An exact list, so reading main.c would fail here.
  EXPECT_THAT(f.reads, UnorderedElementsAre("LICENSE", "COPYING"));

  mapFiler dir(Files{{"LICENSES/MIT.txt", corpusText("MIT")},
                {"LICENSES/Apache-2.0.txt", corpusText("Apache-2.0")},
                {"LICENSES/NOTICE", corpusText("ISC")},
                {"LICENSES/more/BSD.txt", corpusText("BSD-3-Clause")}});
  got = detect(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->contains("MIT"));
  EXPECT_TRUE(got->contains("Apache-2.0"));
  EXPECT_FALSE(got->contains("ISC")) << "NOTICE is no licence file name";
  EXPECT_FALSE(got->contains("BSD-3-Clause")) << "sub-directories are not looked at";
}

TEST(TarvexTest, AShortLicenceFileNamesTheRealOne) {
  // At 16 bytes LICENSE is short enough to be tried as a path. The heading replaces the first 13
  // characters, the length of "MIT License" with its line end and a blank line, so the match must
  // survive Markdown conversion.
  mapFiler f(Files{{"LICENSE", "docs/LICENSE.md\n"}, {"docs/LICENSE.md", "# MIT License\n\n" + corpusText("MIT").substr(13)}});
  auto got = detect(f);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->contains("MIT"));
  // The match names the file that held the text, not the one pointing to it.
  EXPECT_EQ(got->at("MIT").File, "docs/LICENSE.md");

  // Paths out of the root, absolute ones and empty ones are never read.
  for (const std::string target : {"../secret", "/etc/passwd", "docs/../../x", "  \n", "./LICENSE"}) {
    // "./LICENSE" stays inside the root but cleans to the file already being read, so it is
    // refused as a repeat.
    mapFiler g(Files{{"LICENSE", target}});
    (void)detect(g);
    EXPECT_THAT(g.reads, ElementsAre("LICENSE")) << target;
  }
}

TEST(TarvexTest, READMEs) {
  // A mention with a directory is read; its full stop goes first.
  mapFiler named(Files{{"README.md", "# Thing\n\nSee docs/COPYING.md. Thanks\n"}, {"docs/COPYING.md", corpusText("ISC")}});
  // docs is no licence directory, so only the mention leads to its file.
  auto got = detect(named);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->contains("ISC"));

  // LICENSE does not exist here, yet a try at reading it would still show up in the recorded
  // reads.
  mapFiler noDir(Files{{"README", "See LICENSE for details\n"}});
  got = detect(noDir);
  EXPECT_FALSE(got);
  EXPECT_THAT(noDir.reads, ElementsAre("README")) << "a bare name is no mention";

  mapFiler released(Files{{"README.md", "# Thing\n\nThis project is released under the MIT License.\n"}});
  // With no path to follow, the answer comes from the wording. Weaker candidates may come along,
  // but none below 0.3.
  got = detect(released);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->contains("MIT"));
  EXPECT_EQ(got->at("MIT").Confidence, 1.0f);
  for (const auto& [id, m] : *got) EXPECT_GE(m.Confidence, 0.3f) << id;

  mapFiler url(Files{{"README.txt", "Terms: https://opensource.org/licenses/MIT\n"}});
  // The address also fits the mention pattern and is tried as a relative path; that read fails,
  // and the URL match supplies the licence.
  got = detect(url);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("MIT").Confidence, 1.0f);

  // README mentions out of the root are never read.
  mapFiler out(Files{{"README", "See ../../etc/passwd and /etc/licenses/x\n"}});
  (void)detect(out);
  // "/etc/licenses/x" fits the mention pattern but is absolute, so Admit refuses it before the
  // Filer is asked.
  EXPECT_THAT(out.reads, ElementsAre("README"));
}

TEST(TarvexTest, AReStructuredTextIncludeReadsNothingOfTheServer) {
  // The process id keeps test runs going on at the same time apart. The name holds no licence
  // word, so only the include directive could bring the content in.
  const std::string secret = "/tmp/oxlune-include-test-" + std::to_string(getpid());
  {
    std::FILE* f = std::fopen(secret.c_str(), "w");
    // A complete licence text makes a leak visible: were it included, MIT would be detected.
    std::fputs(corpusText("MIT").c_str(), f);
    std::fclose(f);
  }
  mapFiler f(Files{{"README.rst", "Thing\n=====\n\n.. include:: " + secret + "\n"}});
  auto got = detect(f);
  // Removed before the expectation, so the file goes whatever the outcome.
  std::remove(secret.c_str());
  // Either an error or a result without MIT will do.
  EXPECT_FALSE(got && got->contains("MIT"));
}

TEST(TarvexTest, NothingFoundAndErrors) {
  // The root lists without error but is empty, which must end in ErrNoLicenseFound; the next case
  // checks that a failed listing keeps its own error.
  mapFiler empty(Files{});
  auto got = detect(empty);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoLicenseFound));
  mapFiler broken(Files{});
  broken.failRoot = true;
  got = detect(broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cannot list");

  EXPECT_EQ(NewDetector()->LicenseName("MIT").value_or(""), "MIT License");
  auto deprecated = NewDetector()->LicenseName("deprecated_GPL-2.0+");
  ASSERT_FALSE(deprecated);
  // Compares with this interface's error, which shows that the database's own was exchanged.
  EXPECT_TRUE(Is(deprecated.error(), ErrUnknownLicenseID));
  auto urls = NewDetector()->LicenseURLs("MIT");
  ASSERT_TRUE(urls);
  EXPECT_THAT(*urls, ElementsAre("https://opensource.org/licenses/MIT"));
}

}  // namespace
}  // namespace ostrel::tarvex
