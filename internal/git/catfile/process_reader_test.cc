/*
 * Runs the reader against a real `cat-file` process and repositories built per test, once for each
 * hash format where the format matters. Most tests send a revision through Object, Info or a lent
 * queue, drain the content and then check through the dirty state that no reply or terminator byte
 * is left behind. That check matters because all requests of a reader share one pipe: a single
 * reply left over would be taken for the answer to the next request. The last tests cover starting
 * options, behaviour after a close, and what a lending adds to metrics, spans and log fields.
 */
#include "internal/git/catfile/process_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "corvik/trace/sdk.h"
#include "corvik/trace/trace_testutil.h"
#include "internal/git/catfile/testrepo_test.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/log/custom_fields.h"
#include "internal/structerr/structerr.h"

namespace ostrel::catfile {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Drains the object through WriteTo, which also takes the terminator, so the reader can serve the
// next reply afterwards. It continues from wherever earlier reads stopped and returns only the
// remainder. The reported count must equal the bytes that arrived.
std::string readAll(git::Object& object) {
  StringWriter out;
  auto [n, err] = object.WriteTo(out);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, static_cast<int64_t>(out.str().size()));
  return out.str();
}

// objectReader overrides isDirty as a private member, so the tests reach it through the access
// struct, as they do close and isClosed.
bool isDirty(const cacheable& c) { return cacheableAccess::isDirty(c); }

class ObjectReaderTest : public testrepo::RepoTest {
 protected:
  void init(const std::string& format) { CreateRepo(format); }

  // Without a context of its own the reader runs under ctx_, which ends with the test and takes
  // the process with it. A failed start is recorded and gives null, so callers assert the pointer
  // before they use it.
  std::shared_ptr<objectReader> newReader(std::vector<ObjectReaderOption> opts = {}, const Context* ctx = nullptr) {
    auto reader = newObjectReader(ctx ? *ctx : ctx_, *executor_, counter_, std::move(opts));
    EXPECT_TRUE(reader.has_value()) << reader.error().Message();
    return reader.value_or(nullptr);
  }

  // Why reading revision (its object, or else its header) fails; none when
  // it does not.
  Error failure(objectReader& reader, const std::string& revision, bool contents) {
    // A found object would be dropped here with its content unread, so this helper suits revisions
    // that are expected to fail.
    if (contents) {
      Result<Object> object = reader.Object(ctx_, git::Revision(revision));
      return object ? Error() : object.error();
    }
    Result<ObjectInfo> info = reader.Info(ctx_, git::Revision(revision));
    return info ? Error() : info.error();
  }

  // Shared by the readers of one test and attached to no registry; the test of the counts collects
  // from it directly.
  std::shared_ptr<CounterVec> counter_ =
      std::make_shared<CounterVec>("ostrel_catfile_lookups_total", "Git catfile lookups by object type",
                                   ::prometheus::Labels{});
};

class ObjectReaderFormatTest : public ObjectReaderTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base comes first because it creates ctx_. Tests without the parameter call init themselves
  // with a fixed format.
  void SetUp() override {
    ObjectReaderTest::SetUp();
    init(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Formats, ObjectReaderFormatTest, ::testing::Values("sha1", "sha256"));

TEST_P(ObjectReaderFormatTest, ReadsObjectsAndHeaders) {
  // The commit's author is listed in the repository's mailmap. With mapping on, the commit would
  // differ from what a plain `cat-file` prints, and the comparison of contents below would fail.
  auto reader = newReader({WithoutMailmap()});
  ASSERT_TRUE(reader);
  const struct {
    std::string revision;
    std::string oid;
    std::string type;
  } objects[] = {
      {"HEAD:dir/file", repo_.blob, "blob"},
      {"HEAD", repo_.commit, "commit"},
      {"HEAD^{tree}", repo_.tree, "tree"},
      {"v1", repo_.tag, "tag"},
      {"signed", repo_.signedTag, "tag"},
  };
  // The revisions resolve in different ways: by path, by reference, by peeling and by tag name. A
  // tag name gives the tag object itself, not the commit it points to.
  for (const auto& o : objects) {
    Result<Object> object = reader->Object(ctx_, git::Revision(o.revision));
    ASSERT_TRUE(object.has_value()) << o.revision << ": " << object.error().Message();
    EXPECT_EQ(object->Oid.String(), o.oid);
    EXPECT_EQ(object->Type, o.type);
    EXPECT_EQ(object->Format, GetParam());
    // The content has to be drained before the Info call further down, since a reply header cannot
    // be taken while an object is still being read.
    const std::string content = readAll(*object);
    EXPECT_EQ(content, testrepo::Content(repo_, o.type, o.oid)) << o.revision;
    EXPECT_EQ(object->Size, static_cast<int64_t>(content.size()));
    EXPECT_FALSE(isDirty(*reader)) << o.revision;

    Result<ObjectInfo> info = reader->Info(ctx_, git::Revision(o.revision));
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    // Compares only the header part of the object, so a contents request and an info request must
    // report the same ID, type, format and size.
    EXPECT_EQ(*info, static_cast<const ObjectInfo&>(*object));
  }

  // An empty object ends at once; its terminator is still taken.
  Result<Object> empty = reader->Object(ctx_, git::Revision(repo_.emptyBlob));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Size, 0);
  char byte;
  EXPECT_EQ(empty->Read(std::span<char>(&byte, 1)).error(), ErrEOF);
  EXPECT_FALSE(isDirty(*reader));
}

TEST_P(ObjectReaderFormatTest, RevisionsThatNameNoObject) {
  // The master build, whose cat-file reports a submodule entry whose commit
  // is not in the repository as such (older ones report it missing).
  const Context master = metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-git-master", "true"}));
  auto reader = newReader({}, &master);
  ASSERT_TRUE(reader);

  // Two blobs whose IDs share their first four digits make that prefix
  // ambiguous.
  const git::ObjectHash& hash = GetParam() == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256;
  std::map<std::string, std::string> byPrefix;
  std::string prefix;
  for (int i = 0; prefix.empty(); ++i) {
    // Git names a blob by the hash of "blob", a space, the decimal size, a NUL and the content;
    // for i = 12 that is "blob 2", NUL, "12". Hashing in memory means that only the colliding pair
    // has to be written. Four hex digits give 65536 prefixes, so two contents are expected to
    // share one after roughly 320 attempts.
    const std::string content = std::to_string(i);
    const std::string oid = hash.HashData("blob " + std::to_string(content.size()) + '\0' + content).String();
    // When the prefix is already taken, emplace inserts nothing and `it` points to the earlier
    // content. Both blobs are then written, and setting prefix ends the loop.
    if (auto [it, fresh] = byPrefix.emplace(oid.substr(0, 4), content); !fresh) {
      for (const std::string& c : {it->second, content}) {
        testrepo::git({"-C", repo_.path, "hash-object", "-w", dir_.Write("ambiguous-" + c, c)});
      }
      prefix = oid.substr(0, 4);
    }
  }

  // The reported name is normally the revision as requested. For the submodule entry it is the ID
  // of the commit that the entry names, so a caller cannot rely on getting its own string back.
  const struct {
    std::string revision;
    std::string reported;
  } cases[] = {
      {"refs/heads/does-not-exist", "refs/heads/does-not-exist"},
      {"HEAD:a path with spaces", "HEAD:a path with spaces"},
      {"HEAD:sub", repo_.submodule},  // a submodule entry
      {prefix, prefix},
  };
  for (const auto& c : cases) {
    for (bool contents : {true, false}) {
      Error err = failure(*reader, c.revision, contents);
      const auto* notFound = As<NotFoundError>(err);
      ASSERT_NE(notFound, nullptr) << c.revision << ": " << err.Message();
      EXPECT_EQ(notFound->Revision, c.reported);
      EXPECT_EQ(err.Message(), "object not found");
      // A missing object leaves the reader clean and in step.
      EXPECT_FALSE(isDirty(*reader));
    }
  }
  // A reply left over from the failures above would be taken here instead and show up as a wrong
  // ID.
  EXPECT_EQ(reader->Info(ctx_, git::Revision("HEAD:dir/file"))->Oid.String(), repo_.blob);
}

TEST_F(ObjectReaderTest, RevisionsWithNulOrNewlineNeverReachTheProcess) {
  init("sha1");
  auto reader = newReader();
  ASSERT_TRUE(reader);
  // The explicit length keeps the NUL inside the string: 4 bytes of "HEAD", 1 NUL and 9 bytes of
  // ":dir/file" make 14. A NUL ends a request in this protocol, so sending that revision would
  // split it into a request for HEAD and a second, stray command.
  const struct {
    std::string revision;
    std::string error;
  } cases[] = {
      {std::string("HEAD\0:dir/file", 14), "revision must not contain NUL bytes"},
      {"HEAD\ninfo HEAD", "revision must not contain newlines"},
  };
  for (const auto& c : cases) {
    for (bool contents : {true, false}) {
      Error err = failure(*reader, c.revision, contents);
      EXPECT_EQ(err.Message(), c.error);
      ASSERT_NE(As<structerr::Error>(err), nullptr);
      EXPECT_EQ(As<structerr::Error>(err)->Code(), codes::InvalidArgument);
      EXPECT_FALSE(isDirty(*reader));
    }
  }
  // Nothing was sent: the next reply is the next request's.
  Result<ObjectInfo> info = reader->Info(ctx_, git::Revision("HEAD:dir/file"));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Oid.String(), repo_.blob);
}

TEST_F(ObjectReaderTest, ContentLeftUnreadMakesTheReaderDirty) {
  init("sha1");
  auto reader = newReader();
  ASSERT_TRUE(reader);
  Result<Object> object = reader->Object(ctx_, git::Revision(repo_.blob));
  ASSERT_TRUE(object.has_value());
  char buf[5];
  ASSERT_EQ(ReadFull(*object, buf), Error());  // one byte short of "hello\n"
  EXPECT_TRUE(isDirty(*reader));

  // Object gives its lending back when it returns, not when its content has been read, so a queue
  // can be lent although the reader is dirty. Requests and a flush go through as well; only taking
  // the next reply is refused, because the rest of the first object comes before it in the pipe.
  // The refused call does not use up the queued request.
  auto [queue, release] = *reader->Queue(ctx_);
  ASSERT_FALSE(queue->RequestObject(ctx_, git::Revision(repo_.blob)));
  ASSERT_FALSE(queue->Flush(ctx_));
  EXPECT_EQ(queue->ReadObject(ctx_).error().Message(), "current object has not been fully read");

  // Reading the first object to its end lets the queued reply through.
  EXPECT_EQ(readAll(*object), "\n");
  Result<Object> next = queue->ReadObject(ctx_);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(readAll(*next), "hello\n");
  release();
  EXPECT_FALSE(isDirty(*reader));
}

TEST_F(ObjectReaderTest, QueueTakesRepliesInRequestOrder) {
  init("sha1");
  auto reader = newReader({WithoutMailmap()});
  ASSERT_TRUE(reader);
  auto [queue, release] = *reader->Queue(ctx_);
  // One lending at a time: Object borrows the same queue internally and so fails like a second
  // Queue call. Neither failure disturbs the lending in progress.
  EXPECT_EQ(reader->Queue(ctx_).error().Message(), "object queue already in use");
  EXPECT_EQ(reader->Object(ctx_, git::Revision("HEAD")).error().Message(), "object queue already in use");
  // With nothing requested the call fails instead of waiting for a reply that would not come.
  EXPECT_EQ(queue->ReadInfo(ctx_).error().Message(), "no outstanding request");

  // Contents and header requests are mixed on purpose. Each reply has to be taken with the call
  // that matches its request, and the missing object in third place has a header but no content,
  // so the reply for HEAD follows it directly.
  ASSERT_FALSE(queue->RequestObject(ctx_, git::Revision("HEAD:dir/file")));
  ASSERT_FALSE(queue->RequestInfo(ctx_, git::Revision("v1")));
  ASSERT_FALSE(queue->RequestObject(ctx_, git::Revision("missing")));
  ASSERT_FALSE(queue->RequestObject(ctx_, git::Revision("HEAD")));
  ASSERT_FALSE(queue->Flush(ctx_));

  Result<Object> blob = queue->ReadObject(ctx_);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(readAll(*blob), "hello\n");
  EXPECT_EQ(queue->ReadInfo(ctx_)->Oid.String(), repo_.tag);
  EXPECT_NE(As<NotFoundError>(queue->ReadObject(ctx_).error()), nullptr);
  Result<Object> commit = queue->ReadObject(ctx_);
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(readAll(*commit), testrepo::Content(repo_, "commit", repo_.commit));
  release();
  EXPECT_FALSE(isDirty(*reader));

  // A reply requested but not taken leaves the reader dirty.
  auto [again, releaseAgain] = *reader->Queue(ctx_);
  ASSERT_FALSE(again->RequestInfo(ctx_, git::Revision("HEAD")));
  ASSERT_FALSE(again->Flush(ctx_));
  releaseAgain();
  // The queue has been given back and no object is being read, so the one outstanding request
  // alone makes the reader dirty.
  EXPECT_TRUE(isDirty(*reader));
}

TEST_F(ObjectReaderTest, MailmapFollowsTheFlagUnlessSwitchedOff) {
  init("sha1");
  // The flag travels in the context and takes effect when the process starts. The reads below use
  // ctx_ in every case and still show the choice made at the start.
  const Context flagOff =
      metadata::NewIncomingContext(ctx_, metadata::MD::Pairs({"ostrel-feature-mailmap-options", "false"}));
  const struct {
    const char* name;
    const Context& ctx;
    std::vector<ObjectReaderOption> opts;
    bool mailmap;
  } cases[] = {
      {"flag on by default", ctx_, {}, true},
      {"flag off", flagOff, {}, false},
      {"without mailmap", ctx_, {WithoutMailmap()}, false},
  };
  for (const auto& c : cases) {
    auto reader = newReader(c.opts, &c.ctx);
    ASSERT_TRUE(reader);
    if (c.mailmap) {
      EXPECT_THAT(reader->process().Args(), Contains("--use-mailmap")) << c.name;
    } else {
      EXPECT_THAT(reader->process().Args(), Not(Contains("--use-mailmap"))) << c.name;
    }
    Result<Object> commit = reader->Object(ctx_, git::Revision("HEAD"));
    ASSERT_TRUE(commit.has_value());
    const std::string content = readAll(*commit);
    // The stored commit carries the unmapped author. Finding the mapped name proves that the
    // option took effect, and equality with the plain `cat-file` output proves that it did not;
    // exactly one of the two must hold.
    EXPECT_EQ(content.find("author Mapped Name <mapped@example.com>") != std::string::npos, c.mailmap) << c.name;
    EXPECT_EQ(content == testrepo::Content(repo_, "commit", repo_.commit), !c.mailmap) << c.name;
  }
}

TEST_F(ObjectReaderTest, EverythingFailsOnceClosed) {
  init("sha1");
  auto reader = newReader();
  ASSERT_TRUE(reader);
  Result<Object> object = reader->Object(ctx_, git::Revision(repo_.blob));
  ASSERT_TRUE(object.has_value());
  auto [queue, release] = *reader->Queue(ctx_);
  // Leaves a reply outstanding, so the ReadInfo failure after the close cannot be blamed on an
  // empty queue.
  ASSERT_FALSE(queue->RequestInfo(ctx_, git::Revision("HEAD")));

  cacheableAccess::close(*reader);
  cacheableAccess::close(*reader);  // returns at once
  EXPECT_TRUE(cacheableAccess::isClosed(*reader));
  char byte;
  // Reading an object gives the bare ErrClosed, which callers can compare directly, while the
  // queue's calls put the failed operation in front of it.
  EXPECT_EQ(object->Read(std::span<char>(&byte, 1)).error(), ErrClosed);
  EXPECT_EQ(queue->RequestObject(ctx_, git::Revision("HEAD")).Message(), "cannot request revision: file already closed");
  EXPECT_EQ(queue->Flush(ctx_).Message(), "cannot flush: file already closed");
  EXPECT_EQ(queue->ReadInfo(ctx_).error().Message(), "cannot read object info: file already closed");
  // A lending is still given back after the reader was closed.
  release();
}

TEST_F(ObjectReaderTest, LendingsCountTheirRepliesAndRecordCallsInTheRequestLog) {
  init("sha1");
  // The provider is replaced globally so that spans started inside the reader reach the collecting
  // processor; the previous one is put back at the end. The context `traced` carries both the
  // log's custom fields and the request span, and has to be passed to each call whose effect is
  // checked.
  auto processor = std::make_shared<::ostrel::trace::tracetest::CollectingProcessor>();
  auto provider = ::ostrel::trace::NewTracerProvider({::ostrel::trace::WithSpanProcessor(processor)});
  auto [request, traced] = provider->GetTracer("test")->Start(log::InitContextCustomFields(ctx_), "request");
  auto previous = ::ostrel::trace::SetTracerProvider(provider);

  auto reader = newReader();
  ASSERT_TRUE(reader);
  auto [queue, release] = *reader->Queue(traced);
  for (const char* revision : {"HEAD", "HEAD~", "HEAD:dir/file"}) ASSERT_FALSE(queue->RequestObject(traced, git::Revision(revision)));
  ASSERT_FALSE(queue->RequestInfo(traced, git::Revision("HEAD")));
  ASSERT_FALSE(queue->Flush(traced));
  // Each object is drained before the next is taken. HEAD and HEAD~ are commits and the third is a
  // blob, which gives the counts 2 and 1 expected below.
  for (int i = 0; i < 3; ++i) {
    Result<Object> object = queue->ReadObject(traced);
    ASSERT_TRUE(object.has_value());
    readAll(*object);
  }
  ASSERT_TRUE(queue->ReadInfo(traced).has_value());
  // Ending the lending is what adds its counts to the span and the counter, so it has to come
  // before both are inspected.
  release();
  request->End();
  ::ostrel::trace::SetTracerProvider(previous);

  const auto families = counter_->Collect();
  EXPECT_EQ(testrepo::MetricValue(families, "ostrel_catfile_lookups_total", {{"type", "commit"}}), 2);
  EXPECT_EQ(testrepo::MetricValue(families, "ostrel_catfile_lookups_total", {{"type", "blob"}}), 1);
  // A header reply counts as "info" whatever the object's type, so HEAD's header does not raise
  // the commit count to 3.
  EXPECT_EQ(testrepo::MetricValue(families, "ostrel_catfile_lookups_total", {{"type", "info"}}), 1);
  EXPECT_EQ(testrepo::MetricValue(families, "ostrel_catfile_lookups_total", {{"type", "tree"}}), 0);

  // The request span is collected too, so the lending's span is looked up by name.
  auto span = std::find_if(processor->spans.begin(), processor->spans.end(),
                           [](const auto& s) { return s.name == "catfile.Queue"; });
  ASSERT_NE(span, processor->spans.end());
  // The match is exact: a type that was not read must not appear as an attribute with the value 0.
  EXPECT_THAT(span->attributes, ::testing::UnorderedElementsAre(std::pair<std::string, Value>("commit", Value(2)),
                                                                std::pair<std::string, Value>("blob", Value(1)),
                                                                std::pair<std::string, Value>("info", Value(1))));

  // The log fields count calls, not object types: three object requests, one header request and
  // one flush for all four of them.
  const log::Fields fields = log::CustomFieldsFromContext(traced)->Fields();
  const std::map<std::string, int64_t> counts = {{"catfile.request_object_count", 3}, {"catfile.request_info_count", 1},
                                                 {"catfile.flush_count", 1},          {"catfile.read_object_count", 3},
                                                 {"catfile.read_info_count", 1}};
  for (const auto& [key, want] : counts) {
    ASSERT_TRUE(fields.contains(key)) << key;
    EXPECT_EQ(fields.at(key), Value(want)) << key;
  }
  // Durations vary from run to run, so only their presence is checked.
  EXPECT_TRUE(fields.contains("catfile.duration_ms"));
  EXPECT_TRUE(fields.contains("catfile.read_object_ms"));
}

}  // namespace
}  // namespace ostrel::catfile
