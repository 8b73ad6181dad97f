// The tag lookups, the containment queries and the tag contents through the
// ref service's client over a running server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ostrel/service/ref/testserver_test.h"

namespace ostrel::ref {
namespace {

using reftest::codeOf;
using reftest::collect;
using reftest::sh;
using ::testing::ElementsAre;

// Objects written in a bare repository by script lines; each sets shell
// variables that later lines use.
constexpr char kTagsScript[] = R"(
t=$(git hash-object -t tree -w /dev/null)
c1=$(echo one | GIT_COMMITTER_DATE='1700000000 +0000' git commit-tree $t)
c2=$(echo two | GIT_COMMITTER_DATE='1700000100 +0000' git commit-tree -p $c1 $t)
git update-ref refs/heads/main $c2
git update-ref refs/heads/feature/x $c1
git update-ref refs/heads/other $c2
git tag light $c1
GIT_COMMITTER_DATE='1700000200 +0000' git tag -a -m annotated annotated $c2
GIT_COMMITTER_DATE='1700000300 +0000' git tag -a -m nested nested annotated 2>/dev/null
GIT_COMMITTER_DATE='1700000400 +0000' git tag -a -m 'on a tree' treetag $t
{ printf '%20000s' '' | tr ' ' m; printf '\n\n\n'; } >big.msg
GIT_COMMITTER_DATE='1700000500 +0000' git tag -a --cleanup=verbatim -F big.msg big $c1
GIT_COMMITTER_DATE='1700000600 +0000' git tag -a -m release release/v2 $c2
)";

// Fixture behind the tests here: set-up creates one bare repository through the server and fills
// it with the script above, and the tests then ask the client about it, taking the expected IDs
// from Git itself. The script gives a chain of two commits, three branches and six tags whose
// committer dates are fixed, so that an order by date is the same in each run. Tests that need
// more objects add them with further scripts, which affects no other test because the repository
// is made anew for each.
class TagsTest : public reftest::ServerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since createRepo goes through the service the base
    // fixture holds.
    ServerTest::SetUp();
    path_ = createRepo("tags.git", repo_);
    sh(path_, kTagsScript);
  }

  // Resolves a revision with Git itself, so that expectations do not rest on the code under test.
  // An annotated tag gives the ID of its tag object, a lightweight one that of its commit.
  std::string rev(const std::string& revision) { return sh(path_, "git rev-parse '" + revision + "'"); }

  // Sends a copy of base with the repository filled in, and joins the tags of all responses in the
  // order they arrived. How the server splits them into responses is thus not visible to the
  // callers.
  Result<std::vector<Tag>> findAll(const FindAllTagsRequest& base) {
    FindAllTagsRequest request = base;
    *request.mutable_repository() = repo_;
    Result<std::vector<FindAllTagsResponse>> responses = collect(client_->FindAllTags(ctx_, request));
    // Errors are handed back rather than asserted here, because some callers expect a refusal and
    // look at its code.
    if (!responses) return std::unexpected(responses.error());
    std::vector<Tag> tags;
    for (const auto& r : *responses) tags.insert(tags.end(), r.tags().begin(), r.tags().end());
    return tags;
  }

  // Keeps the order of the tags, so that a comparison with ElementsAre checks the sorting as well
  // as the set.
  static std::vector<std::string> names(const std::vector<Tag>& tags) {
    std::vector<std::string> out;
    for (const Tag& t : tags) out.push_back(t.name());
    return out;
  }

  ::ostrel::Repository repo_;
  std::string path_;
};

// Two object formats times two Git builds make four runs of each test, named like "sha1_prev". IDs
// therefore have 40 or 64 digits, and no test may write one with a fixed length.
INSTANTIATE_TEST_SUITE_P(Builds, TagsTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         reftest::paramName);

// Every kind of tag, the same through both lookups.
TEST_P(TagsTest, FindAllTagsAndFindTagAgree) {
  Result<std::vector<Tag>> all = findAll({});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // With no sorting asked for, the order is that of the reference names. The slash of "release/v2"
  // stays in the name, as just "refs/tags/" is cut off.
  ASSERT_THAT(names(*all), ElementsAre("annotated", "big", "light", "nested", "release/v2", "treetag"));

  const std::string c1 = rev("HEAD~1"), c2 = rev("HEAD");
  for (const Tag& tag : *all) {
    SCOPED_TRACE(tag.name());
    // The ID is what the reference itself points to, not the peeled commit: for "nested" it is the
    // outer tag object.
    EXPECT_EQ(tag.id(), rev("refs/tags/" + tag.name()));
    if (tag.name() == "light") {
      EXPECT_EQ(tag.target_commit().id(), c1);
      // A lightweight tag has no object of its own, and the commit's message "one" must not be
      // passed off as the tag's.
      EXPECT_EQ(tag.message(), "");
      EXPECT_FALSE(tag.has_tagger());
    } else if (tag.name() == "annotated" || tag.name() == "nested" || tag.name() == "release/v2") {
      // A tag of a tag ends at the commit of the chain.
      EXPECT_EQ(tag.target_commit().id(), c2);
      EXPECT_EQ(tag.tagger().name(), "Jane Doe");
    } else if (tag.name() == "treetag") {
      EXPECT_FALSE(tag.has_target_commit());
      EXPECT_EQ(tag.message(), "on a tree");
    } else if (tag.name() == "big") {
      // The message is cut to 10240 bytes while message_size still tells the full length. The
      // script wrote 20000 letters and three newlines, and the expected 20000 shows that the
      // trailing newlines are not counted.
      EXPECT_EQ(tag.message(), std::string(10240, 'm'));
      EXPECT_EQ(tag.message_size(), 20000);
      EXPECT_EQ(tag.target_commit().id(), c1);
    }
    // Just the target is followed through the chain; the message is that of the outer tag object.
    if (tag.name() == "nested") {
      EXPECT_EQ(tag.message(), "nested");
    }

    FindTagRequest request;
    *request.mutable_repository() = repo_;
    request.set_tag_name(tag.name());
    Result<FindTagResponse> found = client_->FindTag(ctx_, request);
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    // Comparing the serialized bytes covers all fields at once, including those not checked above,
    // so the two lookups cannot drift apart in one of them.
    EXPECT_EQ(found->tag().SerializeAsString(), tag.SerializeAsString());
  }
}

TEST_P(TagsTest, FindAllTagsSortsAndPages) {
  FindAllTagsRequest byDate;
  // The script's dates rise by 100 seconds from the annotated tag at 1700000200 to release/v2 at
  // 1700000600, and the light tag's commit is older still at 1700000000.
  byDate.mutable_sort_by()->set_key(FindAllTagsRequest_SortBy::CREATORDATE);
  byDate.mutable_sort_by()->set_direction(DESCENDING);
  Result<std::vector<Tag>> newest = findAll(byDate);
  ASSERT_TRUE(newest.has_value()) << newest.error().Message();
  // The lightweight tag's creator date is its commit's.
  EXPECT_THAT(names(*newest), ElementsAre("release/v2", "big", "treetag", "nested", "annotated", "light"));

  // A token is the full name of the last tag already seen, and the page starts after it: after
  // "refs/tags/big" a limit of 2 gives light and nested. A token on the last tag gives an empty
  // page, not an error. A limit of 0 gives no tags, unlike a request without pagination
  // parameters, which gives all.
  struct {
    std::string token;
    int32_t limit;
    std::vector<std::string> want;
  } pages[] = {
      {"refs/tags/big", 2, {"light", "nested"}},
      {"", 1, {"annotated"}},
      {"refs/tags/treetag", 5, {}},
      {"", 0, {}},
  };
  for (const auto& page : pages) {
    FindAllTagsRequest request;
    request.mutable_pagination_params()->set_page_token(page.token);
    request.mutable_pagination_params()->set_limit(page.limit);
    Result<std::vector<Tag>> tags = findAll(request);
    ASSERT_TRUE(tags.has_value()) << page.token << ": " << tags.error().Message();
    EXPECT_EQ(names(*tags), page.want) << page.token;
  }

  // A short name is not a valid token even though the tag exists. With a limit of 0 a valid token
  // is refused too, with the same message.
  for (const auto& [token, limit] : std::vector<std::pair<std::string, int32_t>>{{"big", 10}, {"refs/tags/big", 0}}) {
    FindAllTagsRequest request;
    request.mutable_pagination_params()->set_page_token(token);
    request.mutable_pagination_params()->set_limit(limit);
    Result<std::vector<Tag>> tags = findAll(request);
    ASSERT_FALSE(tags.has_value()) << token;
    EXPECT_EQ(codeOf(tags.error()), codes::InvalidArgument);
    EXPECT_THAT(tags.error().Message(), ::testing::HasSubstr("could not find page token"));
  }

  FindAllTagsRequest badKey;
  // The cast sends a bare number as the key, and the refusal must repeat it to the client.
  badKey.mutable_sort_by()->set_key(static_cast<FindAllTagsRequest_SortBy_Key>(9));
  Result<std::vector<Tag>> refused = findAll(badKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("unsupported sorting key: 9"));
}

TEST_P(TagsTest, FindTagNotFoundAndPatterns) {
  FindTagRequest request;
  *request.mutable_repository() = repo_;
  request.set_tag_name("missing");
  Result<FindTagResponse> missing = client_->FindTag(ctx_, request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), codes::NotFound);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("tag does not exist"));
  // The detail carries the full reference name although the request held the short one. It is
  // checked for null with an assertion, since the next line dereferences it.
  auto detail = reftest::detailOf<FindTagError>(missing.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->tag_not_found().reference_name(), "refs/tags/missing");

  // The name is a pattern: the first match in Git's order.
  request.set_tag_name("[an]*");
  Result<FindTagResponse> first = client_->FindTag(ctx_, request);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Both annotated and nested begin with a letter of the bracket, and annotated sorts first.
  EXPECT_EQ(first->tag().name(), "annotated");

  request.set_tag_name("");
  Result<FindTagResponse> empty = client_->FindTag(ctx_, request);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(codeOf(empty.error()), codes::InvalidArgument);

  // A name Git would take for an option is refused before Git runs.
  request.set_tag_name("-l");
  Result<FindTagResponse> option = client_->FindTag(ctx_, request);
  ASSERT_FALSE(option.has_value());
  EXPECT_EQ(codeOf(option.error()), codes::InvalidArgument) << option.error().Message();
}

// A pattern matching more tags than Git's output pipe holds: the first is
// the answer, though Git dies of SIGPIPE once nobody reads the rest.
TEST_P(TagsTest, FindTagWithManyMatches) {
  // This makes 4000 tags in a single update-ref process. The numbers all have four digits, so that
  // order by name equals order by number and tag-1000 is the first match.
  sh(path_, "c=$(git rev-parse HEAD); for i in $(seq 1000 4999); do echo \"create refs/tags/tag-$i $c\"; done | "
            "git update-ref --stdin");
  FindTagRequest request;
  *request.mutable_repository() = repo_;
  request.set_tag_name("tag-*");
  Result<FindTagResponse> found = client_->FindTag(ctx_, request);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->tag().name(), "tag-1000");
}

TEST_P(TagsTest, ContainingCommit) {
  const std::string c1 = rev("HEAD~1");
  // Returns the names or the error, so that the same helper serves the accepted and the refused
  // queries. In the comparisons below a failure turns into the list "failed", which equals no
  // expected list.
  auto branches = [&](const std::string& commit, uint32_t limit) -> Result<std::vector<std::string>> {
    ListBranchNamesContainingCommitRequest request;
    *request.mutable_repository() = repo_;
    request.set_commit_id(commit);
    request.set_limit(limit);
    auto responses = collect(client_->ListBranchNamesContainingCommit(ctx_, request));
    if (!responses) return std::unexpected(responses.error());
    std::vector<std::string> out;
    for (const auto& r : *responses) out.insert(out.end(), r.branch_names().begin(), r.branch_names().end());
    return out;
  };
  // The first commit is the parent of the second, so the branches at either one contain it.
  EXPECT_EQ(branches(c1, 0).value_or(std::vector<std::string>{"failed"}),
            (std::vector<std::string>{"feature/x", "main", "other"}));
  // The limit cuts the sorted list: "other" is dropped.
  EXPECT_EQ(branches(c1, 2).value_or(std::vector<std::string>{"failed"}),
            (std::vector<std::string>{"feature/x", "main"}));
  // feature/x stays at the first commit and so does not contain the second.
  EXPECT_EQ(branches(rev("HEAD"), 0).value_or(std::vector<std::string>{"failed"}),
            (std::vector<std::string>{"main", "other"}));

  std::string upper = c1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Git itself would resolve both an upper-case ID and a prefix of 12 digits; the service wants
  // the full lower-case form.
  for (const std::string& bad : {upper, c1.substr(0, 12)}) {
    Result<std::vector<std::string>> refused = branches(bad, 0);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument) << refused.error().Message();
  }
  // As many ones as the ID has digits make a well-formed ID in either object format. It passes the
  // validation, and the failure comes from looking the commit up, hence Internal and not
  // InvalidArgument.
  Result<std::vector<std::string>> unknown = branches(std::string(c1.size(), '1'), 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(codeOf(unknown.error()), codes::Internal);

  ListTagNamesContainingCommitRequest request;
  *request.mutable_repository() = repo_;
  request.set_commit_id(rev("HEAD"));
  auto responses = collect(client_->ListTagNamesContainingCommit(ctx_, request));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  std::vector<std::string> tags;
  for (const auto& r : *responses) tags.insert(tags.end(), r.tag_names().begin(), r.tag_names().end());
  // light and big sit on the first commit and treetag on a tree, so these three are left; nested
  // counts through the tag it points to.
  EXPECT_THAT(tags, ElementsAre("annotated", "nested", "release/v2"));
  request.set_limit(1);
  responses = collect(client_->ListTagNamesContainingCommit(ctx_, request));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  ASSERT_EQ(responses->size(), 1u);
  EXPECT_THAT(responses->front().tag_names(), ElementsAre("annotated"));
}

TEST_P(TagsTest, GetTagMessagesInPieces) {
  // Verbatim clean-up keeps Git from adding a final newline, so the message is exactly 300000
  // bytes.
  sh(path_,
     "{ printf '%300000s' '' | tr ' ' x; } >huge.msg; "
     "git tag -a --cleanup=verbatim -F huge.msg huge HEAD");
  const std::string huge = rev("refs/tags/huge"), light = rev("refs/tags/light");

  GetTagMessagesRequest request;
  *request.mutable_repository() = repo_;
  request.add_tag_ids(huge);
  request.add_tag_ids(rev("refs/tags/annotated"));
  auto responses = collect(client_->GetTagMessages(ctx_, request));
  ASSERT_TRUE(responses.has_value()) << responses.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *responses) {
    // Each response becomes one string, an ID or the length of a piece, so that a single
    // comparison checks order and sizes together.
    got.push_back(r.tag_id().empty() ? Sprintf("%d", r.message().size()) : "id " + r.tag_id());
  }
  // A response with the tag's ID comes before its pieces, which carry no ID. The 300000 bytes go
  // out as 131072 + 131072 + 37856, and "annotated" with its newline makes 10.
  EXPECT_THAT(got, ElementsAre("id " + huge, "131072", "131072", "37856", "id " + rev("refs/tags/annotated"), "10"));

  // A commit is no tag: the first tag's answer stays with the client.
  request.clear_tag_ids();
  request.add_tag_ids(rev("refs/tags/annotated"));
  request.add_tag_ids(light);
  // The stream is read by hand, since collect gives either all responses or the error, and here
  // both the responses before the failure and the failure matter.
  Result<rpc::ClientReader<GetTagMessagesResponse>> stream = client_->GetTagMessages(ctx_, request);
  ASSERT_TRUE(stream.has_value());
  Result<GetTagMessagesResponse> firstID = stream->Recv();
  ASSERT_TRUE(firstID.has_value()) << firstID.error().Message();
  EXPECT_EQ(firstID->tag_id(), rev("refs/tags/annotated"));
  Result<GetTagMessagesResponse> message = stream->Recv();
  ASSERT_TRUE(message.has_value()) << message.error().Message();
  EXPECT_EQ(message->message(), "annotated\n");
  Result<GetTagMessagesResponse> failure = stream->Recv();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(codeOf(failure.error()), codes::Internal);
  EXPECT_THAT(failure.error().Message(), ::testing::HasSubstr("getting tag: expected tag, got commit"));

  // An ID holding a newline never reaches cat-file.
  request.clear_tag_ids();
  // Both halves are valid IDs of an existing object, so the refusal must come from checking the
  // string as a whole.
  request.add_tag_ids(light + "\n" + light);
  Result<std::vector<GetTagMessagesResponse>> refused = collect(client_->GetTagMessages(ctx_, request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument) << refused.error().Message();
}

TEST_P(TagsTest, GetTagSignatures) {
  // Tag objects written as they are: Git does not check signatures when it
  // stores them. One message quotes a signature block before its own.
  const std::string pgp =
      "-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEE\n=abcd\n-----END PGP SIGNATURE-----\n";
  const std::string quoted =
      "quoting:\n-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n"
      "and -----BEGIN inline\n";
  const std::string head = rev("HEAD");
  // Builds the raw tag object: headers, an empty line, the message. The same function gives the
  // text to store and the content expected back once the signature is cut off.
  auto tagObject = [&](const std::string& name, const std::string& message) {
    return "object " + head + "\ntype commit\ntag " + name +
           "\ntagger Jane Doe <jane@example.com> 1700000000 +0000\n\n" + message;
  };
  const std::string signedText = tagObject("signed", "signed\n" + pgp);
  const std::string quotingText = tagObject("quoting", quoted + pgp);
  // The quoted EOF keeps the shell from expanding anything in the text. The text must end in a
  // newline, or the closing EOF would not stand on its own line. The script prints the new
  // object's ID last, and that is what sh returns.
  const std::string signedID = sh(path_, "cat >obj <<'EOF'\n" + signedText +
                                             "EOF\ngit hash-object -t tag -w obj >id; git update-ref refs/tags/signed "
                                             "$(cat id); cat id");
  const std::string quotingID = sh(path_, "cat >obj <<'EOF'\n" + quotingText +
                                              "EOF\ngit hash-object -t tag -w obj >id; git update-ref "
                                              "refs/tags/quoting $(cat id); cat id");

  auto signatures = [&](std::vector<std::string> revisions) -> Result<std::vector<GetTagSignaturesResponse_TagSignature>> {
    GetTagSignaturesRequest request;
    *request.mutable_repository() = repo_;
    for (const std::string& r : revisions) request.add_tag_revisions(r);
    auto responses = collect(client_->GetTagSignatures(ctx_, request));
    if (!responses) return std::unexpected(responses.error());
    std::vector<GetTagSignaturesResponse_TagSignature> out;
    for (const auto& r : *responses) out.insert(out.end(), r.signatures().begin(), r.signatures().end());
    return out;
  };

  // The revisions mix an object ID with reference names; the answers are matched by tag ID below,
  // so their order is left open.
  auto got = signatures({signedID, "refs/tags/quoting", "refs/tags/annotated"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  for (const auto& sig : *got) {
    SCOPED_TRACE(sig.tag_id());
    if (sig.tag_id() == signedID) {
      EXPECT_EQ(sig.content(), tagObject("signed", "signed\n"));
      // The signature comes back without its last newline.
      EXPECT_EQ(sig.signature(), pgp.substr(0, pgp.size() - 1));
    } else if (sig.tag_id() == quotingID) {
      // The quoted SSH block and the inline "-----BEGIN" stay in the content: the signature is
      // taken from the last block, not from the first marker found.
      EXPECT_EQ(sig.content(), tagObject("quoting", quoted));
      EXPECT_EQ(sig.signature(), pgp.substr(0, pgp.size() - 1));
    } else {
      EXPECT_EQ(sig.tag_id(), rev("refs/tags/annotated"));
      EXPECT_EQ(sig.signature(), "");
      // For an unsigned tag the content is the whole object. sh strips the final newline, which is
      // put back for the comparison.
      EXPECT_EQ(sig.content(), sh(path_, "git cat-file tag refs/tags/annotated") + "\n");
    }
  }

  // The listing's signature type comes from the same block.
  Result<std::vector<Tag>> all = findAll({});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  for (const Tag& tag : *all) {
    if (tag.name() == "quoting" || tag.name() == "signed") {
      EXPECT_EQ(tag.signature_type(), PGP) << tag.name();
    }
  }

  // "--tags" reaches every annotated tag; a commit reaches none.
  auto everyTag = signatures({"--tags"});
  ASSERT_TRUE(everyTag.has_value()) << everyTag.error().Message();
  // Five annotated tags from the set-up script plus signed and quoting; light has no tag object
  // and is left out.
  EXPECT_EQ(everyTag->size(), 7u);
  // A commit is a valid revision without tags, so the call succeeds with an empty answer.
  auto none = signatures({head});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // "--tags" was accepted above, while another word with a leading dash is refused before it can
  // act as an option.
  for (const auto& [revisions, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "missing revisions"}, {{"-x"}, "invalid revision: revision can't start with '-'"}}) {
    auto refused = signatures(revisions);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(codeOf(refused.error()), codes::InvalidArgument);
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr(text));
  }
}

}  // namespace
}  // namespace ostrel::ref
