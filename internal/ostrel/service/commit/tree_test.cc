/*
 * Runs the tree calls of the commit service against a real repository built with Git, and tests
 * the page token functions directly. The fixture makes commits in a work tree and clones them to a
 * bare repository, which the requests name and which the tests may change. Expected values come
 * from Git commands on that clone where possible, and are otherwise written out from the known
 * files. The helpers gather a whole response stream before anything is compared.
 */
#include <algorithm>

#include "errors.pb.h"
#include "internal/base/base64.h"
#include "internal/ostrel/service/commit/testserver_test.h"
#include "internal/ostrel/service/commit/tree_page_token.h"

namespace ostrel::service::commit {
namespace {

// A repository "tree.git" whose main has two commits: c1 adds everything
// below, c2 changes a.txt and p/2. The tree of main:
//
//   a.txt, a/b                 a file and a directory of one file
//   x/y/z.txt                  x holds only y, which holds a file
//   d1/d2/.../d12/f            a chain of twelve lone directories
//   "nl\ndir"/inner/f          a directory whose name holds a line feed
//   p/1, p/2, p/3              three files for paging
//   n/z, n/"\xfe1", n/"\xff2"  names that are not valid UTF-8
//   s/a.txt, s/a/b, s/c/d, s/m the sorts; s/m is a submodule
//   hundred (100 bytes), empty, three (three lines), big (100,000 bytes)
//   sub                        a submodule at the root
class TreeTest : public CommitServiceTest {
 protected:
  // A fatal assertion in the base class only leaves the base's own SetUp, so it has to be checked
  // for before going on.
  void SetUp() override {
    CommitServiceTest::SetUp();
    if (HasFatalFailure()) return;
    work_ = dir_.Mkdir("tree-work");
    git(work_, {"init", "-q", "-b", "main"});
    auto write = [&](const std::string& rel, const std::string& content) { dir_.Write("tree-work/" + rel, content); };
    write("a.txt", "a\n");
    write("a/b", "b\n");
    write("x/y/z.txt", "z\n");
    std::string chain;
    for (int i = 1; i <= 12; ++i) chain += "d" + std::to_string(i) + "/";
    write(chain + "f", "f\n");
    write("nl\ndir/inner/f", "f\n");
    // Each file holds its own name, which gives the three different object IDs. An object ID used
    // as a page token therefore points to one entry only.
    for (const char* p : {"p/1", "p/2", "p/3"}) write(p, std::string(p) + "\n");
    // The literals are split because the digit after a hex escape would otherwise be read as part
    // of it.
    for (const char* p : {"n/z", "n/\xfe" "1", "n/\xff" "2"}) write(p, "n\n");
    write("s/a.txt", "s\n");
    write("s/a/b", "s\n");
    write("s/c/d", "s\n");
    hundred_ = std::string(100, 'h');
    write("hundred", hundred_);
    write("empty", "");
    write("three", "one\ntwo\nthree\n");
    // Numbered lines are added until the size is reached and then cut to exactly 100,000 bytes.
    // That is more than three chunks of 32,768 bytes, so a full read needs at least four messages.
    for (int i = 0; big_.size() < 100000; ++i) big_ += "line " + std::to_string(i) + "\n";
    big_.resize(100000);
    write("big", big_);
    git(work_, {"add", "-A"});
    git(work_, {"commit", "-q", "-m", "c1"});
    sub_ = "0123456789abcdef0123456789abcdef01234567";  // a commit the repository lacks
    // Writes the submodule entry straight into the index under Git's mode 160000, so no submodule
    // has to be checked out.
    git(work_, {"update-index", "--add", "--cacheinfo", "160000," + sub_ + ",sub"});
    git(work_, {"update-index", "--add", "--cacheinfo", "160000," + sub_ + ",s/m"});
    git(work_, {"commit", "-q", "-m", "c1 submodules"});
    // Only these two files change in the last commit. The directory a and the file a.txt thus have
    // different last commits.
    write("a.txt", "a2\n");
    write("p/2", "p2 changed\n");
    // The files are named because `add -A` would stage the removal of the submodules, which have
    // no directory in the work tree.
    git(work_, {"add", "a.txt", "p/2"});
    git(work_, {"commit", "-q", "-m", "c2"});
    path_ = storage_ + "/tree.git";
    // The service reads this bare clone, so a test can move its main without touching the work
    // tree.
    git(dir_.path(), {"clone", "-q", "--bare", work_, path_});
  }

  // A valid request for one directory of main, not recursive and without paging. Each test changes
  // only the fields it is about.
  GetTreeEntriesRequest request(const std::string& path) {
    GetTreeEntriesRequest req;
    *req.mutable_repository() = repo("tree.git");
    req.set_revision("main");
    req.set_path(path);
    return req;
  }
  // The entries of every response, and the cursor of each response that
  // carries one.
  struct listing {
    std::vector<::ostrel::TreeEntry> entries;
    std::vector<std::string> cursors;
    // Counts messages, so that a stream without any can be told from one whose messages hold no
    // entries.
    size_t responses = 0;
  };
  // Reads the stream to its end and joins all responses in order. An error from the stream
  // replaces everything received before it.
  Result<listing> list(const GetTreeEntriesRequest& req) {
    auto got = drain(client_->GetTreeEntries(ctx(), req));
    if (!got) return std::unexpected(got.error());
    listing out;
    out.responses = got->size();
    for (const GetTreeEntriesResponse& r : *got) {
      // Presence is what counts: a cursor that is set but empty is recorded as "", while a
      // response without one adds nothing.
      if (r.has_pagination_cursor()) out.cursors.push_back(r.pagination_cursor().next_cursor());
      out.entries.insert(out.entries.end(), r.entries().begin(), r.entries().end());
    }
    return out;
  }
  static std::vector<std::string> paths(const listing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.path());
    return out;
  }
  // NUL-separated output split into its records.
  static std::vector<std::string> records(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The NUL after the last record adds no empty record, a last record without NUL is still kept,
    // and empty text gives an empty list.
    while (pos < text.size()) {
      size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  std::string work_, path_, sub_, hundred_, big_;
};

// Compares five listings, order included, with what `ls-tree` prints for the same tree, then
// checks the fields of single root entries.
TEST_P(TreeTest, GetTreeEntriesListsRootAndNestedTrees) {
  struct Case {
    std::string path;
    bool recursive;
  };
  const std::vector<Case> cases = {{".", false}, {".", true}, {"s", false}, {"s", true}, {"nl\ndir", true}};
  for (const Case& tc : cases) {
    GetTreeEntriesRequest req = request(tc.path);
    req.set_recursive(tc.recursive);
    auto got = list(req);
    ASSERT_TRUE(got) << tc.path << ": " << got.error().Message();
    // The same listing asked of Git, its names made full paths.
    std::vector<std::string> args = {"ls-tree", "-z", "--name-only"};
    // With -r alone Git leaves out the directories it enters; -t keeps them, as the service lists
    // them too.
    if (tc.recursive) args.insert(args.end(), {"-r", "-t"});
    // "main:s" names the subtree itself, so Git prints names relative to it. The loop below puts
    // the directory back in front.
    args.push_back(tc.path == "." ? "main" : "main:" + tc.path);
    std::vector<std::string> want = records(git(path_, args));
    if (tc.path != ".") {
      for (std::string& p : want) p = tc.path + "/" + p;
    }
    EXPECT_EQ(paths(*got), want) << tc.path << " recursive=" << tc.recursive;
    EXPECT_EQ(got->cursors, std::vector<std::string>{""}) << "the first response carries an empty cursor";
  }

  auto root = list(request("."));
  ASSERT_TRUE(root);
  std::map<std::string, ::ostrel::TreeEntry> byPath;
  // Looking up a name that is not there yields an empty entry, so a missing path shows up as
  // failed expectations.
  for (const auto& e : root->entries) byPath[e.path()] = e;
  const ::ostrel::TreeEntry& file = byPath["a.txt"];
  EXPECT_EQ(file.oid(), git(path_, {"rev-parse", "main:a.txt"}));
  EXPECT_EQ(file.type(), ::ostrel::TreeEntry::BLOB);
  // 33188 is octal 100644, Git's mode for a regular file.
  EXPECT_EQ(file.mode(), 33188);
  // The field carries the revision as it was requested, not the commit it resolves to.
  EXPECT_EQ(file.commit_oid(), "main");
  EXPECT_EQ(byPath["a"].type(), ::ostrel::TreeEntry::TREE);
  // 16384 is octal 40000, the mode of a tree.
  EXPECT_EQ(byPath["a"].mode(), 16384);
  EXPECT_EQ(byPath["sub"].type(), ::ostrel::TreeEntry::COMMIT);
  // 57344 is octal 160000, the mode given to the submodule in SetUp.
  EXPECT_EQ(byPath["sub"].mode(), 57344);
  EXPECT_EQ(byPath["sub"].oid(), sub_);
}

TEST_P(TreeTest, GetTreeEntriesRefusesAndMapsErrors) {
  struct Case {
    std::string name;
    std::string revision, path;
    bool recursive;
    int32_t offset;
    codes::Code code;
    std::string message;
    bool resolveDetail;
  };
  // A missing path or revision is InvalidArgument in a plain listing but NotFound in a recursive
  // one, with the same message. The case with both an empty path and a negative offset settles
  // which check comes first.
  const std::vector<Case> cases = {
      {"blob", "main", "a.txt", false, 0, codes::InvalidArgument, "path not treeish", true},
      {"missing path", "main", "nosuch", false, 0, codes::InvalidArgument, "invalid revision or path", true},
      {"missing path recursive", "main", "nosuch", true, 0, codes::NotFound, "invalid revision or path", true},
      {"missing revision", "nosuch", ".", false, 0, codes::InvalidArgument, "invalid revision or path", true},
      {"missing revision recursive", "nosuch", ".", true, 0, codes::NotFound, "invalid revision or path", true},
      {"submodule", "main", "sub", false, 0, codes::NotFound, "revision doesn't exist", true},
      {"empty path before offset", "main", "", false, -1, codes::InvalidArgument, "empty path", false},
      {"negative offset", "main", ".", false, -1, codes::InvalidArgument, "offset negative", false},
      {"offset without paging", "main", ".", false, 1, codes::InvalidArgument, "offset requires pagination_params",
       false},
  };
  for (const Case& tc : cases) {
    GetTreeEntriesRequest req = request(tc.path);
    req.set_revision(tc.revision);
    req.set_recursive(tc.recursive);
    req.set_offset(tc.offset);
    auto got = list(req);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(status::Code(got.error()), tc.code) << tc.name;
    EXPECT_EQ(Desc(got.error()), tc.message) << tc.name;
    const auto details = status::Convert(got.error()).Details();
    if (tc.message == "empty path") {
      ASSERT_EQ(details.size(), 1u);
      const auto* detail = dynamic_cast<const GetTreeEntriesError*>(details[0].get());
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->path().error_type(), PathError::ERROR_TYPE_EMPTY_PATH);
      EXPECT_EQ(detail->path().path(), "");
    }
    // Errors from resolving the tree carry one detail that repeats the requested revision.
    if (tc.resolveDetail) {
      ASSERT_EQ(details.size(), 1u) << tc.name;
      const auto* detail = dynamic_cast<const GetTreeEntriesError*>(details[0].get());
      ASSERT_NE(detail, nullptr) << tc.name;
      EXPECT_EQ(detail->resolve_tree().revision(), tc.revision) << tc.name;
    }
  }

  // Both fields say where to begin, so a request that sets the two together is refused.
  GetTreeEntriesRequest both = request(".");
  both.set_offset(1);
  both.mutable_pagination_params()->set_page_token("x");
  auto refused = list(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Desc(refused.error()), "offset and page_token are mutually exclusive");
}

// Takes the first page, moves main to an unrelated tree, and then asks for the second page with
// the cursor of the first.
TEST_P(TreeTest, GetTreeEntriesPages) {
  auto page = [&](int32_t limit, const std::string& token, int32_t offset = 0) {
    GetTreeEntriesRequest req = request("p");
    req.mutable_pagination_params()->set_limit(limit);
    req.mutable_pagination_params()->set_page_token(token);
    req.set_offset(offset);
    return list(req);
  };
  auto first = page(2, "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(paths(*first), (std::vector<std::string>{"p/1", "p/2"}));
  ASSERT_EQ(first->cursors.size(), 1u);
  ASSERT_FALSE(first->cursors[0].empty());
  // The exact text is compared, so the order of the members and the absence of file_name_base64
  // for a plain name are checked as well.
  EXPECT_EQ(*base64::Decode(first->cursors[0]),
            "{\"file_name\":\"p/2\",\"tree_oid\":\"" + git(path_, {"rev-parse", "main:p"}) + "\"}");

  // The token pins the tree the first page listed, wherever main went since.
  const std::string oldThird = git(path_, {"rev-parse", "main:p/3"});
  // After both updates main is a commit whose root is the former directory a. It has no p at all,
  // so p/3 can only come from the tree in the token.
  git(path_, {"update-ref", "refs/heads/main", "main~1"});
  git(path_, {"update-ref", "refs/heads/main", git(path_, {"commit-tree", "-m", "moved",
                                                           git(path_, {"rev-parse", "main:a"})})});
  auto second = page(2, first->cursors[0]);
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(paths(*second), std::vector<std::string>{"p/3"});
  EXPECT_EQ(second->entries[0].oid(), oldThird);
  EXPECT_EQ(second->entries[0].commit_oid(), "main");
  // The set but empty cursor marks the last page.
  EXPECT_EQ(second->cursors, std::vector<std::string>{""});
}

// Each window is taken over p/1, p/2, p/3. The cursor is non-empty only when entries remain after
// the window.
TEST_P(TreeTest, GetTreeEntriesPageWindows) {
  const std::string p1 = git(path_, {"rev-parse", "main:p/1"});
  struct Case {
    std::string name;
    int32_t limit;
    std::string token;
    int32_t offset;
    std::vector<std::string> want;
    bool cursor;
  };
  // With offset 1 and limit 1 the page is p/2 and p/3 remains, so a cursor is due. A limit of 3
  // takes all three and leaves none, and -1 sets no bound. The raw token is the object ID of p/1,
  // and the page starts after that entry.
  const std::vector<Case> cases = {
      {"limit at the end", 3, "", 0, {"p/1", "p/2", "p/3"}, false},
      {"limit -1", -1, "", 0, {"p/1", "p/2", "p/3"}, false},
      {"offset", 1, "", 1, {"p/2"}, true},
      {"offset to the end", 5, "", 2, {"p/3"}, false},
      {"raw object ID token", 1, p1, 0, {"p/2"}, true},
  };
  for (const Case& tc : cases) {
    GetTreeEntriesRequest req = request("p");
    req.mutable_pagination_params()->set_limit(tc.limit);
    req.mutable_pagination_params()->set_page_token(tc.token);
    req.set_offset(tc.offset);
    auto got = list(req);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(paths(*got), tc.want) << tc.name;
    ASSERT_EQ(got->cursors.size(), 1u) << tc.name;
    EXPECT_EQ(!got->cursors[0].empty(), tc.cursor) << tc.name;
  }

  // Empty pages send no message at all.
  for (auto [limit, offset] : {std::pair{0, 0}, std::pair{2, 3}, std::pair{2, 9}}) {
    GetTreeEntriesRequest req = request("p");
    req.mutable_pagination_params()->set_limit(limit);
    req.set_offset(offset);
    auto got = list(req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->responses, 0u) << limit << " " << offset;
  }

  GetTreeEntriesRequest unknown = request("p");
  unknown.mutable_pagination_params()->set_limit(1);
  // This text is also well-formed base64, but its bytes are no JSON object, so it is taken as a
  // raw object ID.
  unknown.mutable_pagination_params()->set_page_token("deadbeef");
  auto refused = list(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument);
  EXPECT_EQ(Desc(refused.error()), "could not find starting OID: deadbeef");
}

// Pages through n one entry at a time, so the cursor has to carry names that JSON text cannot
// hold. A name damaged on the way would break the sequence.
TEST_P(TreeTest, GetTreeEntriesPagesAcrossNamesThatAreNotUTF8) {
  // The slash after n makes Git list the content of the directory with full paths, ready to
  // compare.
  const std::vector<std::string> all = records(git(path_, {"ls-tree", "-z", "--name-only", "main", "n/"}));
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> seen;
  std::string token;
  // Three pages are enough for three entries. The bound of four ends the test even if the cursors
  // went round in circles.
  for (int i = 0; i < 4; ++i) {
    GetTreeEntriesRequest req = request("n");
    req.mutable_pagination_params()->set_limit(1);
    req.mutable_pagination_params()->set_page_token(token);
    auto got = list(req);
    ASSERT_TRUE(got) << "page " << i << ": " << got.error().Message();
    for (const std::string& p : paths(*got)) seen.push_back(p);
    ASSERT_EQ(got->cursors.size(), 1u);
    token = got->cursors[0];
    if (token.empty()) break;
  }
  EXPECT_EQ(seen, all);
}

TEST_P(TreeTest, GetTreeEntriesSorts) {
  // Git's order of s: a.txt, a, a/b, c, c/d, m (the submodule).
  const std::vector<std::pair<int, std::vector<std::string>>> cases = {
      {GetTreeEntriesRequest::DEFAULT, {"s/a.txt", "s/a", "s/a/b", "s/c", "s/c/d", "s/m"}},
      {GetTreeEntriesRequest::TREES_FIRST, {"s/a", "s/c", "s/a.txt", "s/a/b", "s/c/d", "s/m"}},
      {GetTreeEntriesRequest::FILESYSTEM, {"s/a", "s/a.txt", "s/a/b", "s/c", "s/c/d", "s/m"}},
      {GetTreeEntriesRequest::TREES_FIRST_FILESYSTEM, {"s/a", "s/c", "s/a.txt", "s/a/b", "s/c/d", "s/m"}},
      {4, {"s/a.txt", "s/a", "s/a/b", "s/c", "s/c/d", "s/m"}},
  };
  // Git compares a directory as if its name ended in a slash, and "." sorts before "/", so a.txt
  // precedes a by default. The filesystem order compares the bare names and puts a first. Sorting
  // trees first moves s/a and s/c to the front but leaves the submodule s/m among the files. The
  // value 4 is not a listed sort and gives the default order.
  for (const auto& [sort, want] : cases) {
    GetTreeEntriesRequest req = request("s");
    req.set_recursive(true);
    req.set_sort(static_cast<GetTreeEntriesRequest::SortBy>(sort));
    auto got = list(req);
    ASSERT_TRUE(got) << sort << ": " << got.error().Message();
    EXPECT_EQ(paths(*got), want) << "sort " << sort;
  }
}

// A flat path runs down through directories whose only entry is another directory.
TEST_P(TreeTest, GetTreeEntriesFlatPaths) {
  auto got = list(request("."));
  ASSERT_TRUE(got) << got.error().Message();
  std::map<std::string, std::string> flat;
  for (const auto& e : got->entries) flat[e.path()] = e.flat_path();
  EXPECT_EQ(flat["a"], "a");
  EXPECT_EQ(flat["a.txt"], "a.txt");
  // x holds only y, and y holds a file, so the path stops at y.
  EXPECT_EQ(flat["x"], "x/y");
  // The chain has twelve directories, but the flat path ends after ten components.
  EXPECT_EQ(flat["d1"], "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10");
  EXPECT_EQ(flat["nl\ndir"], "nl\ndir/inner");
  // A submodule is not entered, so its flat path is its own path.
  EXPECT_EQ(flat["sub"], "sub");

  GetTreeEntriesRequest skip = request(".");
  skip.set_skip_flat_paths(true);
  GetTreeEntriesRequest recursive = request("x");
  recursive.set_recursive(true);
  // Flat paths stay empty both when the client skips them and in a recursive listing.
  for (const GetTreeEntriesRequest& req : {skip, recursive}) {
    auto none = list(req);
    ASSERT_TRUE(none) << none.error().Message();
    // Without this the loop below would pass on an empty listing.
    ASSERT_FALSE(none->entries.empty());
    for (const auto& e : none->entries) EXPECT_EQ(e.flat_path(), "") << e.path();
  }
}

// The expected commit of each entry is the newest one that `git log` finds for its path. Paging
// keeps the comparison to six entries.
TEST_P(TreeTest, GetTreeEntriesLastCommits) {
  GetTreeEntriesRequest req = request(".");
  req.set_with_last_commit(true);
  req.set_sort(GetTreeEntriesRequest::FILESYSTEM);
  req.mutable_pagination_params()->set_limit(6);
  auto got = list(req);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->entries.size(), 6u);
  for (const auto& e : got->entries) {
    EXPECT_EQ(e.last_commit().id(), git(path_, {"log", "-1", "--format=%H", "main", "--", e.path()})) << e.path();
  }
  // In this order a comes before a.txt. Only a.txt changed in the last commit, so equal IDs would
  // mean that commits were given to the wrong entries.
  EXPECT_NE(got->entries[0].last_commit().id(), got->entries[1].last_commit().id()) << "a and a.txt";
}

TEST_P(TreeTest, TreeEntryOfFiles) {
  struct Case {
    std::string name;
    std::string path;
    int64_t limit;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole", "hundred", 0, std::nullopt, hundred_},
      {"limit", "hundred", 10, std::nullopt, hundred_.substr(0, 10)},
      {"limit beyond", "hundred", 200, std::nullopt, hundred_},
      {"empty", "empty", 0, std::nullopt, ""},
      {"line", "three", 0, std::pair<uint64_t, uint64_t>{2, 2}, "two\n"},
      {"lines past the end", "three", 0, std::pair<uint64_t, uint64_t>{2, 9}, "two\nthree\n"},
      {"range after the end", "three", 0, std::pair<uint64_t, uint64_t>{5, 9}, ""},
      {"range and limit", "three", 5, std::pair<uint64_t, uint64_t>{2, 3}, "two\nt"},
      {"big", "big", 0, std::nullopt, big_},
      {"big range", "big", 0, std::pair<uint64_t, uint64_t>{1, 100000}, big_},
  };
  for (const Case& tc : cases) {
    TreeEntryRequest req;
    *req.mutable_repository() = repo("tree.git");
    req.set_revision("main");
    req.set_path(tc.path);
    req.set_limit(tc.limit);
    // The range is set only when the case has one, since its mere presence changes how the request
    // is handled.
    if (tc.range) {
      req.mutable_line_range()->set_start(tc.range->first);
      req.mutable_line_range()->set_end(tc.range->second);
    }
    auto got = drain(client_->TreeEntry(ctx(), req));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    // At least one response is due even for an empty file or an empty range, because it carries
    // the metadata.
    ASSERT_FALSE(got->empty()) << tc.name;
    const TreeEntryResponse& head = (*got)[0];
    EXPECT_EQ(head.type(), TreeEntryResponse::BLOB) << tc.name;
    EXPECT_EQ(head.oid(), git(path_, {"rev-parse", "main:" + tc.path})) << tc.name;
    // The size is that of the whole file also where a limit or a range shortens the data.
    EXPECT_EQ(head.size(), std::stoll(git(path_, {"cat-file", "-s", "main:" + tc.path}))) << tc.name;
    EXPECT_EQ(head.mode(), 33188) << tc.name;
    std::string data;
    for (size_t i = 0; i < got->size(); ++i) {
      const TreeEntryResponse& r = (*got)[i];
      EXPECT_LE(r.data().size(), 32768u) << tc.name;
      // From the second message on only data is filled in.
      if (i > 0) EXPECT_TRUE(r.oid().empty() && r.size() == 0 && r.mode() == 0) << tc.name;
      data += r.data();
    }
    EXPECT_EQ(data, tc.want) << tc.name;
  }
}

TEST_P(TreeTest, TreeEntryOfTreesSubmodulesAndFailures) {
  auto entry = [&](const std::string& path, int64_t maxSize = 0) {
    TreeEntryRequest req;
    *req.mutable_repository() = repo("tree.git");
    req.set_revision("main");
    req.set_path(path);
    req.set_max_size(maxSize);
    return drain(client_->TreeEntry(ctx(), req));
  };
  // The maximum size of 1 is below the size of the tree object, which shows that the bound is not
  // applied to trees. Both spellings of the path must give the same answer.
  for (const std::string& path : {std::string("a"), std::string("a/")}) {
    auto dir = entry(path, 1);
    ASSERT_TRUE(dir) << path << ": " << dir.error().Message();
    ASSERT_EQ(dir->size(), 1u);
    EXPECT_EQ((*dir)[0].type(), TreeEntryResponse::TREE);
    EXPECT_EQ((*dir)[0].oid(), git(path_, {"rev-parse", "main:a"}));
    EXPECT_EQ((*dir)[0].size(), std::stoll(git(path_, {"cat-file", "-s", "main:a"})));
    EXPECT_EQ((*dir)[0].mode(), 16384);
    EXPECT_TRUE((*dir)[0].data().empty());
  }
  auto sub = entry("sub");
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].type(), TreeEntryResponse::COMMIT);
  EXPECT_EQ((*sub)[0].oid(), sub_);
  EXPECT_EQ((*sub)[0].mode(), 57344);
  // The commit is not in this repository, so no size is reported.
  EXPECT_EQ((*sub)[0].size(), 0);

  auto tooBig = entry("hundred", 10);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(status::Code(tooBig.error()), codes::FailedPrecondition);
  EXPECT_EQ(Desc(tooBig.error()), "object size (100) is bigger than the maximum allowed size (10)");

  auto missing = entry("nosuch/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(status::Code(missing.error()), codes::NotFound);
  EXPECT_EQ(Desc(missing.error()), "tree entry not found");

  struct Refused {
    std::function<void(TreeEntryRequest&)> edit;
    std::string message;
  };
  // Each edit breaks one rule of a request that is otherwise valid, so the message can be traced
  // to that rule. Setting only the end leaves the start at 0.
  const std::vector<Refused> refused = {
      {[](TreeEntryRequest& r) { r.set_path(""); }, "empty Path"},
      {[](TreeEntryRequest& r) { r.set_limit(-1); }, "negative Limit"},
      {[](TreeEntryRequest& r) { r.set_max_size(-1); }, "negative MaxSize"},
      {[](TreeEntryRequest& r) { r.mutable_line_range()->set_end(1); }, "line range start must be at least 1"},
      {[](TreeEntryRequest& r) {
         r.mutable_line_range()->set_start(3);
         r.mutable_line_range()->set_end(2);
       },
       "line range end must not be smaller than start"},
  };
  for (const Refused& tc : refused) {
    TreeEntryRequest req;
    *req.mutable_repository() = repo("tree.git");
    req.set_revision("main");
    req.set_path("three");
    tc.edit(req);
    auto got = drain(client_->TreeEntry(ctx(), req));
    ASSERT_FALSE(got) << tc.message;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument) << tc.message;
    EXPECT_EQ(Desc(got.error()), tc.message);
  }
}

// Checks the listing against Git's own, then the two special outcomes: an unknown revision, which
// succeeds, and a repository without commits, which does not.
TEST_P(TreeTest, ListFiles) {
  auto files = [&](const std::string& repoPath, const std::string& revision) -> Result<std::vector<std::string>> {
    ListFilesRequest req;
    *req.mutable_repository() = repo(repoPath);
    req.set_revision(revision);
    auto got = drain(client_->ListFiles(ctx(), req));
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> out;
    for (const ListFilesResponse& r : *got) out.insert(out.end(), r.paths().begin(), r.paths().end());
    // The marker separates a stream of one empty response from a stream without responses; both
    // would otherwise give an empty list.
    if (got->size() == 1 && (*got)[0].paths().empty()) out.push_back("<one empty response>");
    return out;
  };
  // Git's files of main, submodules left out.
  std::vector<std::string> want;
  // The full records are needed here, since the mode in front tells submodules from files. The
  // path is what follows the tab.
  for (const std::string& line : records(git(path_, {"ls-tree", "-z", "-r", "main"}))) {
    if (line.starts_with("160000 ")) continue;
    want.push_back(line.substr(line.find('\t') + 1));
  }
  // Guards the expected list itself: a file deep in the chain shows that Git did recurse.
  ASSERT_TRUE(std::find(want.begin(), want.end(), "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/f") != want.end());
  // The empty revision must list the same files, because main is the default branch of the clone.
  for (const std::string& revision : {std::string("main"), std::string("")}) {
    auto got = files("tree.git", revision);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << "revision \"" << revision << "\"";
  }
  auto unknown = files("tree.git", "nosuch");
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(*unknown, std::vector<std::string>{"<one empty response>"});

  git(dir_.path(), {"init", "-q", "--bare", storage_ + "/empty.git"});
  auto noBranch = files("empty.git", "");
  ASSERT_FALSE(noBranch);
  EXPECT_EQ(status::Code(noBranch.error()), codes::FailedPrecondition);
  EXPECT_EQ(Desc(noBranch.error()), "repository does not have a default branch");
}

TEST(TreePageToken, RoundTripsAndAcceptsOlderForms) {
  const std::string tree(40, 'a');
  // Covers a plain path, a path with a byte that cannot occur in UTF-8, and a name that is just
  // the first byte of an unfinished sequence. All must come back byte for byte.
  for (const std::string& name : {std::string("dir/file"), std::string("n/\xff" "2"), std::string("\xc3")}) {
    const treePageToken got = decodeTreePageToken(encodeTreePageToken(name, tree));
    EXPECT_TRUE(got.Decoded);
    EXPECT_EQ(got.FileName, name);
    EXPECT_EQ(got.TreeOID, tree);
  }
  const std::string plain = base64::Encode("{\"file_name\":\"x\",\"tree_oid\":\"t\"}");
  EXPECT_EQ(encodeTreePageToken("x", "t"), plain);
  struct Case {
    std::string token;
    std::string name, tree;
    bool decoded;
  };
  // These tokens are written by hand to reach the branches of the decoder: a name in upper case
  // with an unknown member beside it, a number where a string belongs, JSON that is not an object,
  // a base64 name that does not decode, and text that is no JSON. For a raw result the name is the
  // token itself.
  const std::vector<Case> cases = {
      {plain, "x", "t", true},
      {base64::Encode("{\"FILE_NAME\":\"x\",\"other\":1}"), "x", "", true},
      {base64::Encode("{\"file_name\":5}"), base64::Encode("{\"file_name\":5}"), "", false},
      {base64::Encode("[1]"), base64::Encode("[1]"), "", false},
      {base64::Encode("{\"file_name\":\"a\",\"file_name_base64\":\"!!\"}"), "a", "", true},
      {"0123abcd", "0123abcd", "", false},
  };
  for (const Case& tc : cases) {
    const treePageToken got = decodeTreePageToken(tc.token);
    EXPECT_EQ(got.FileName, tc.name) << tc.token;
    EXPECT_EQ(got.TreeOID, tc.tree) << tc.token;
    EXPECT_EQ(got.Decoded, tc.decoded) << tc.token;
  }
}

// Every TEST_P above runs once for each of the two values. The token test is a plain TEST and runs
// once.
INSTANTIATE_TEST_SUITE_P(Builds, TreeTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
