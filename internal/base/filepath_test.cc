/*
 * Checks the path functions against tables whose rows hold an input and the result expected for
 * it. The rows go from plain paths to doubled slashes, dots and climbs above the start, and a
 * failing check prints the row's input so that it can be found. Rows of the second test serve
 * several functions at once, and Rel has a table of its own for failures. The paths need not
 * exist, as only text is compared.
 */
#include "internal/base/filepath.h"

#include <gtest/gtest.h>

#include <string_view>

namespace ostrel::filepath {
namespace {

TEST(FilepathTest, Clean) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      // Trailing and doubled slashes.
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      // Names that only start with dots are names.
      {"a/.b/..c/...", "a/.b/..c/..."},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(Clean(in), want) << in;
    // A cleaned path must be a fixed point, so cleaning it again changes nothing.
    EXPECT_EQ(Clean(want), want) << "cleaning " << want << " again";
  }
}

TEST(FilepathTest, BaseDirExtSplit) {
  struct Case {
    // The path is the input for all the functions under test; split_dir and split_file put
    // together give it back unchanged.
    std::string_view path, base, dir, ext, split_dir, split_file;
  };
  // The functions differ on a trailing slash: for "a/" Base looks past it and gives "a", while Dir
  // and Split cut at it, so the directory is "a" and the file part is empty. Ext stays within the
  // last element, so the dot in "a/b.c/d" does not count.
  const Case cases[] = {
      {"", ".", ".", "", "", ""},
      {".", ".", ".", ".", "", "."},
      {"/", "/", "/", "", "/", ""},
      {"//", "/", "/", "", "//", ""},
      {"a", "a", ".", "", "", "a"},
      {"a/", "a", "a", "", "a/", ""},
      {"/a", "a", "/", "", "/", "a"},
      {"/a/b/", "b", "/a/b", "", "/a/b/", ""},
      {"/a//b//", "b", "/a/b", "", "/a//b//", ""},
      {"a/b.c/d", "d", "a/b.c", "", "a/b.c/", "d"},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz", "a/", "b.tar.gz"},
      {".bashrc", ".bashrc", ".", ".bashrc", "", ".bashrc"},
      {"a.", "a.", ".", ".", "", "a."},
      {"a/..", "..", "a", ".", "a/", ".."},
      {"../x", "x", "..", "", "../", "x"},
      {"x.y/", "x.y", "x.y", "", "x.y/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Ext(c.path), c.ext) << c.path;
    auto [dir, file] = Split(c.path);
    EXPECT_EQ(dir, c.split_dir) << c.path;
    EXPECT_EQ(file, c.split_file) << c.path;
    // IsAbs needs no column, as its answer follows from the first character of the input.
    EXPECT_EQ(IsAbs(c.path), c.path.starts_with('/')) << c.path;
  }
}

TEST(FilepathTest, Join) {
  // Joining no elements or only empty ones gives an empty text, while "." is an element and stays.
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "."), ".");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  // A skipped element leaves no slash behind; the result is rooted only because "/a" is.
  EXPECT_EQ(Join("", "/a", "b/"), "/a/b");
  EXPECT_EQ(Join("a/", "/b"), "a/b");
  // Cleaning runs over the joined text "a/../../b", so an element can climb out of those before
  // it.
  EXPECT_EQ(Join("a", "../../b"), "../b");
  EXPECT_EQ(Join("/", ".."), "/");
  const std::string dir = "/srv/repos";
  // Arguments of different string types go through the template, which turns each into a
  // string_view.
  EXPECT_EQ(Join(dir, std::string_view("x.git"), "objects"), "/srv/repos/x.git/objects");
}

TEST(FilepathTest, Rel) {
  struct Case {
    // In this table want is the relative path; the table of failures below uses it for the full
    // error text.
    std::string_view base, target, want;
  };
  // Elements are compared whole, so "ab/cd" and "ab/cde" share only "ab". The last row ends in
  // "/." because an empty target is cleaned to "." and then appended like a name.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {".", "..", ".."},
      {"a", "../b", "../../b"},
      {"a/b", "", "../../."},
  };
  for (const Case& c : cases) {
    auto rel = Rel(c.base, c.target);
    // ASSERT leaves the test here on a failure, since *rel below may be read only when there is a
    // value.
    ASSERT_TRUE(rel.has_value()) << c.base << " -> " << c.target << ": " << rel.error().Message();
    EXPECT_EQ(*rel, c.want) << c.base << " -> " << c.target;
  }

  // What cannot be done lexically; the texts quote the arguments as given.
  const Case errors[] = {
      {"..", ".", "Rel: can't make . relative to .."},
      {"..", "a", "Rel: can't make a relative to .."},
      {"../..", "..", "Rel: can't make .. relative to ../.."},
      {"a", "/a", "Rel: can't make /a relative to a"},
      {"/a", "a", "Rel: can't make a relative to /a"},
      {"a/./b", "/x//y", "Rel: can't make /x//y relative to a/./b"},
  };
  for (const Case& c : errors) {
    auto rel = Rel(c.base, c.target);
    // Here a value is the failure, and error() below may be read only when there is none.
    ASSERT_FALSE(rel.has_value()) << c.base << " -> " << c.target << " gave " << *rel;
    EXPECT_EQ(rel.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::filepath
