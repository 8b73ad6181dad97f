// UserCreateTag and UserDeleteTag through the operation service's client
// over a running server, with logging custom hooks and the platform
// stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/ostrel/service/operations/testserver_test.h"

namespace ostrel::operations {
namespace {

// Creates and deletes tags through the client and compares the answers with what Git finds in the
// repository. SetUp() makes one commit and three tags on it: an annotated one, a lightweight one
// and a symbolic reference to the latter. create() and remove() build and send the requests. Tests
// that expect a refusal take refs() beforehand and compare it afterwards, and logHooks() is called
// only where a test looks at which hooks ran.
class TagsTest : public optest::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    c1_ = seed("main", "M 100644 inline a\ndata 2\na\n");
    rgit({"tag", "-a", "-m", "first", "annotated", c1_});
    // For an annotated tag this is the name of the tag object, not c1_; the tests rely on the two
    // being different.
    annotated_ = rgit({"rev-parse", "refs/tags/annotated"});
    rgit({"tag", "light", c1_});
    // Gives the deletion test a name under refs/tags/ that leads to another tag instead of holding
    // a value.
    rgit({"symbolic-ref", "refs/tags/alias", "refs/tags/light"});
  }

  Result<UserCreateTagResponse> create(const std::string& name, const std::string& target, const std::string& message,
                                       const Context* ctx = nullptr) {
    UserCreateTagRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_tag_name(name);
    req.set_target_revision(target);
    req.set_message(message);
    // With the time fixed, the tagger line of a new tag object can be compared in full.
    req.mutable_timestamp()->set_seconds(1700000000);
    return client_->UserCreateTag(ctx ? *ctx : callContext(), req);
  }
  // By default the request carries no expected value; a test passes one to pin what the tag must
  // hold.
  Result<UserDeleteTagResponse> remove(const std::string& name, const std::string& expected = "") {
    UserDeleteTagRequest req;
    *req.mutable_repository() = repo_;
    *req.mutable_user() = user_;
    req.set_tag_name(name);
    req.set_expected_old_oid(expected);
    return client_->UserDeleteTag(callContext(), req);
  }

  std::string c1_, annotated_;
};

INSTANTIATE_TEST_SUITE_P(Builds, TagsTest, optest::Builds(), optest::paramName);

TEST_P(TagsTest, LightweightAndAnnotated) {
  // Only white space: lightweight, at the commit.
  Result<UserCreateTagResponse> light = create("v-light", "main", " \n\t");
  ASSERT_TRUE(light) << light.error().Message();
  EXPECT_EQ(light->tag().name(), "v-light");
  // No tag object is made, so the tag's id is that of the commit itself.
  EXPECT_EQ(light->tag().id(), c1_);
  EXPECT_EQ(light->tag().message(), "");
  EXPECT_EQ(light->tag().message_size(), 0);
  EXPECT_EQ(light->tag().target_commit().id(), c1_);
  EXPECT_EQ(rgit({"rev-parse", "refs/tags/v-light"}), c1_);

  // Annotated: the object holds the message byte for byte.
  const std::string message = "Release\n\n  notes  \n";
  Result<UserCreateTagResponse> annotated = create("v1", "main", message);
  ASSERT_TRUE(annotated) << annotated.error().Message();
  const std::string tagID = rgit({"rev-parse", "refs/tags/v1"});
  EXPECT_EQ(annotated->tag().id(), tagID);
  // The blank line, the spaces around "notes" and the final newline must all survive, so nothing
  // may trim the message on its way.
  EXPECT_EQ(annotated->tag().message(), message);
  EXPECT_EQ(annotated->tag().message_size(), static_cast<int64_t>(message.size()));
  EXPECT_EQ(annotated->tag().target_commit().id(), c1_);
  // rgit() drops trailing newlines; the message ends in exactly one, which is put back here.
  EXPECT_EQ(rgit({"cat-file", "tag", tagID}) + "\n",
            "object " + c1_ + "\ntype commit\ntag v1\ntagger Jane Doe <jane@example.com> 1700000000 +0100\n\n" +
                message);

  // A tag of a tag: annotated, it names the tag object; lightweight, it
  // points at the end of the chain.
  Result<UserCreateTagResponse> ofTag = create("v1-again", "annotated", "again");
  ASSERT_TRUE(ofTag) << ofTag.error().Message();
  const std::string ofTagID = rgit({"rev-parse", "refs/tags/v1-again"});
  EXPECT_THAT(rgit({"cat-file", "tag", ofTagID}), StartsWith("object " + annotated_ + "\ntype tag\ntag v1-again\n"));
  // The answer's commit is the end of the chain, although the object just checked names the first
  // tag.
  EXPECT_EQ(ofTag->tag().target_commit().id(), c1_);
  Result<UserCreateTagResponse> lightOfTag = create("v1-light", "annotated", "");
  ASSERT_TRUE(lightOfTag) << lightOfTag.error().Message();
  // The same target with an empty message gives the commit's id and not annotated_.
  EXPECT_EQ(lightOfTag->tag().id(), c1_);
  EXPECT_EQ(rgit({"rev-parse", "refs/tags/v1-light"}), c1_);

  // Trees and blobs carry no commit.
  for (const std::string target : {"main^{tree}", "main:a"}) {
    // The length of the target makes the names distinct: "main^{tree}" gives of-11 and "main:a"
    // gives of-6.
    Result<UserCreateTagResponse> got = create("of-" + std::to_string(target.size()), target, "object");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->tag().has_target_commit()) << target;
    // The message has text, so the id is that of a tag object, and its type line names what the
    // tag points at.
    EXPECT_THAT(rgit({"cat-file", "tag", got->tag().id()}),
                HasSubstr(target == "main:a" ? "\ntype blob\n" : "\ntype tree\n"));
  }
}

TEST_P(TagsTest, CreationRefusals) {
  // Installed before the snapshots and never triggered, so the log file need not even exist:
  // readFile() then gives "".
  const std::string log = logHooks();
  const std::string refsBefore = refs(), objectsBefore = objects();
  // The message with the NUL is built with its length, 3; from the bare literal the string would
  // end at the NUL and be sent as "a". The text is a prefix, and an empty one leaves only the code
  // to check.
  struct {
    std::string name, target, message;
    codes::Code code;
    std::string text;
  } cases[] = {
      {"annotated", "main", "new object", codes::AlreadyExists, "tag reference exists already"},
      {"missing-target", "nope", "m", codes::FailedPrecondition, "revspec 'nope' not found"},
      {"has space", "main", "m", codes::InvalidArgument, "invalid tag name: "},
      {"nul", "main", std::string("a\0b", 3), codes::InvalidArgument, "tag message contains NUL byte"},
      {"x/../y", "main", "", codes::InvalidArgument, ""},
  };
  for (const auto& c : cases) {
    Result<UserCreateTagResponse> got = create(c.name, c.target, c.message);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.name << ": " << messageOf(got.error());
    EXPECT_THAT(messageOf(got.error()), StartsWith(c.text)) << c.name;
  }
  // Repeats the first refusal to look at its detail, which must name the existing tag object and
  // not the commit behind it.
  Result<UserCreateTagResponse> exists = create("annotated", "main", "x");
  ASSERT_FALSE(exists);
  auto detail = detailOf<UserCreateTagError>(exists.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reference_exists().reference_name(), "refs/tags/annotated");
  EXPECT_EQ(detail->reference_exists().oid(), annotated_);

  // Nothing was written, no hook ran.
  EXPECT_EQ(refs(), refsBefore);
  // For the existing tag the server writes a new tag object before it finds the reference, so this
  // also shows that the quarantine was dropped.
  EXPECT_EQ(objects(), objectsBefore);
  EXPECT_EQ(readFile(log), "");
}

// Both creations pass the existence check; the reference update lets one
// of them through.
TEST_P(TagsTest, ConcurrentCreationsOfOneTag) {
  // Each hook leaves a file here named after its shell's process id, which keeps the two apart.
  // The wait ends after 6000 rounds of 0.01 seconds, about a minute, so that a call that never
  // arrives cannot hang the test.
  const std::string arrived = dir_.Mkdir("arrived");
  // Each call waits in its pre-receive hook until both are there.
  Script(filepath::Join(RepoHooks(), "pre-receive"),
         "touch " + arrived + "/$$\n"
         "i=0\n"
         "while [ $(ls " + arrived + " | wc -l) -lt 2 ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done");
  // The launch policy forces two threads. A deferred start would run the first call alone inside
  // get(), and its hook would wait in vain for the second.
  auto first = std::async(std::launch::async, [&] { return create("race", "main", "first"); });
  auto second = std::async(std::launch::async, [&] { return create("race", "main", "second"); });
  std::vector<Result<UserCreateTagResponse>> results = {first.get(), second.get()};
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
      // Either call may win. The messages differ, and so do the tag objects, so this ties the
      // reference to the winner's own answer.
      EXPECT_EQ(rgit({"rev-parse", "refs/tags/race"}), r->tag().id());
      continue;
    }
    // The loser gets FailedPrecondition and not AlreadyExists: its lookup found no tag, and only
    // the update from the zero value failed.
    EXPECT_EQ(codeOf(r.error()), codes::FailedPrecondition) << messageOf(r.error());
    EXPECT_THAT(messageOf(r.error()), StartsWith("reference update failed: "));
    auto detail = detailOf<UserCreateTagError>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->reference_update().reference_name(), "refs/tags/race");
  }
  EXPECT_EQ(won, 1);
}

TEST_P(TagsTest, Delete) {
  const std::string log = logHooks();
  const std::string refsBefore = refs();
  Result<UserDeleteTagResponse> missing = remove("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(missing.error()), "tag not found: nope");

  // Another value than the tag's fails in the update.
  Result<UserDeleteTagResponse> other = remove("annotated", c1_);
  // The value sent is the commit, while the reference holds the tag object, so the two do not
  // match.
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), codes::FailedPrecondition);
  EXPECT_EQ(refs(), refsBefore);

  // The tag named through a symbolic reference stays, and no hook runs.
  std::ofstream(log, std::ios::trunc).close();
  // c1_ is the value that the alias leads to, so the refusal is due to the reference being
  // symbolic and not to a wrong value. The log was emptied just before so that earlier calls
  // cannot show up in it.
  Result<UserDeleteTagResponse> alias = remove("alias", c1_);
  ASSERT_FALSE(alias);
  EXPECT_EQ(codeOf(alias.error()), codes::FailedPrecondition);
  EXPECT_EQ(messageOf(alias.error()), R"(cannot delete symbolic reference "refs/tags/alias")");
  EXPECT_EQ(refs(), refsBefore);
  EXPECT_EQ(readFile(log), "");

  // A custom hook's refusal is an answer; the tag stays.
  Script(filepath::Join(RepoHooks(), "pre-receive"), "echo 'tags are forever' >&2; exit 1");
  Result<UserDeleteTagResponse> hooked = remove("annotated");
  // The call itself succeeds, and the refusal is found only in pre_receive_error.
  ASSERT_TRUE(hooked) << hooked.error().Message();
  EXPECT_EQ(hooked->pre_receive_error(), "tags are forever\n");
  EXPECT_EQ(refs(), refsBefore);

  // With the refusing hook gone the deletion can pass; the logging update and post-receive hooks
  // stay in place.
  std::filesystem::remove(filepath::Join(RepoHooks(), "pre-receive"));
  // This time the expected value is the tag object's own name, which matches the reference.
  Result<UserDeleteTagResponse> deleted = remove("annotated", annotated_);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->pre_receive_error(), "");
  EXPECT_THAT(refs(), ::testing::Not(HasSubstr("refs/tags/annotated")));
}

}  // namespace
}  // namespace ostrel::operations
