#include "internal/ostrel/service/analysis/server.h"

#include <atomic>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/defer.h"
#include "internal/base/io.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/reference.h"
#include "internal/helper/chunk/chunk.h"
#include "internal/ostrel/linguist/detect.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::analysis {

namespace {

using Request = CheckBlobsGeneratedRequest;
using Response = CheckBlobsGeneratedResponse;
using Stream = rpc::ServerReaderWriter<Request, Response>;

// The chunker's sender: gathers result blobs into one response.
class responseSender final : public chunk::Sender {
 public:
  explicit responseSender(Stream& stream) : stream_(stream) {}
  void Append(const google::protobuf::Message& item) override {
    const auto* blob = dynamic_cast<const Response::Blob*>(&item);
    if (blob == nullptr) throw std::logic_error("responseSender: unexpected " + item.GetTypeName());
    *response_.add_blobs() = *blob;
  }
  void Reset() override { response_.clear_blobs(); }
  Error Send() override { return stream_.Send(response_); }

 private:
  Stream& stream_;
  Response response_;
};

Error validateRequest(const Request& req) {
  if (req.blobs().empty()) return NewError("empty blobs");
  for (const Request::Blob& blob : req.blobs()) {
    if (Error err = git::ValidateRevision(blob.revision(), {git::AllowPathScopedRevision()})) return err;
    if (blob.path().empty()) return NewError("empty path");
  }
  return Error();
}

// The answering task: takes each request from the channel, reads its
// objects from the queue in order, decides and sends.
//
// Its first failure is passed to `failed` at once, which ends the call's
// receiving side, and it then keeps reading and discarding the objects of
// the requests already asked for, as long as the queue's replies can be
// told apart. Git answers a flush only as fast as its output is read: a
// receiving task still writing a large request's revisions would
// otherwise wait for Git, and Git for a reader, forever.
class answerer {
 public:
  answerer(catfile::Queue& queue, Stream& stream, CancelCauseFunc failed)
      : queue_(queue), sender_(stream), chunker_(sender_), failed_(std::move(failed)) {}

  // Runs until the channel is closed; the first failure.
  Error run(const Context& ctx, Chan<Request>& requests) {
    while (std::optional<Request> req = requests.Recv()) {
      for (const Request::Blob& blob : req->blobs()) {
        if (err_) {
          if (inStep_) inStep_ = discardObject(ctx);
          continue;
        }
        fail(answerBlob(ctx, blob));
      }
      // A request's results are never held back for the next one.
      if (!err_) {
        if (Error err = chunker_.Flush()) fail(Errorf("flushing response: %w", err));
      }
    }
    return err_;
  }

 private:
  void fail(Error err) {
    if (!err || err_) return;
    err_ = std::move(err);
    failed_(err_);
  }

  Error answerBlob(const Context& ctx, const Request::Blob& blob) {
    Result<catfile::Object> object = queue_.ReadObject(ctx);
    if (!object) {
      // A missing object leaves the queue in step; any other failure does
      // not.
      inStep_ = As<catfile::NotFoundError>(object.error()) != nullptr;
      return Errorf("reading object: %w", object.error());
    }
    if (object->Type != "blob") {
      inStep_ = discardContent(*object);
      return structerr::NewInvalidArgument("object is not a blob");
    }

    std::string prefix(kContentPrefix, '\0');
    size_t filled = 0;
    while (filled < prefix.size()) {
      Result<size_t> n = object->Read(std::span<char>(prefix).subspan(filled));
      if (!n) {
        if (Is(n.error(), ErrEOF)) break;
        inStep_ = false;
        return Errorf("reading blob content: %w", n.error());
      }
      filled += *n;
    }
    prefix.resize(filled);
    DiscardWriter discard;
    if (Error err = object->WriteTo(discard).second) {
      inStep_ = false;
      return Errorf("discarding remaining blob content: %w", err);
    }

    Response::Blob result;
    result.set_revision(blob.revision());
    result.set_generated(linguist::IsGenerated(blob.path(), prefix));
    if (Error err = chunker_.Send(result)) return Errorf("sending response: %w", err);
    return Error();
  }

  // Reads the next reply to its end; whether the queue is still in step.
  bool discardObject(const Context& ctx) {
    Result<catfile::Object> object = queue_.ReadObject(ctx);
    if (!object) return As<catfile::NotFoundError>(object.error()) != nullptr;
    return discardContent(*object);
  }
  static bool discardContent(catfile::Object& object) {
    DiscardWriter discard;
    return !object.WriteTo(discard).second;
  }

  catfile::Queue& queue_;
  responseSender sender_;
  chunk::Chunker chunker_;
  CancelCauseFunc failed_;
  Error err_;
  bool inStep_ = true;
};

}  // namespace

Server::Server(const service::Dependencies& deps)
    : logger_(deps.Logger),
      locator_(deps.StorageLocator),
      catfileCache_(deps.CatfileCache),
      localRepoFactory_(deps.LocalRepositoryFactory) {}

std::shared_ptr<Server> NewServer(const service::Dependencies& deps) { return std::make_shared<Server>(deps); }

Error Server::CheckBlobsGenerated(Stream& stream) {
  const Context& ctx = stream.context();
  Result<Request> first = stream.Recv();
  if (!first) return Errorf("receiving first request: %w", first.error());

  const storages::RepositoryMessage message(first->repository());
  if (Error err = locator_->ValidateRepository(ctx, first->has_repository() ? &message : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first->repository());

  auto reader = catfileCache_->ObjectReader(ctx, *repo);
  if (!reader) return Errorf("retrieving object reader: %w", reader.error());
  DeferStack release;
  release.Push(reader->second);
  auto lent = reader->first->Queue(ctx);
  if (!lent) return Errorf("retrieving object queue: %w", lent.error());
  release.Push(lent->second);
  catfile::Queue& queue = *lent->first;

  // Ends when the answering task fails (or the call does): from then on
  // the receiving task neither hands over requests nor waits for the
  // client's next one.
  auto [answering, cancelAnswering] = WithCancelCause(ctx);
  std::atomic<bool> answerFailed = false;
  stream.stream().AbortReceivesWith(answering);

  Chan<Request> requests;
  Error answerErr;
  answerer a(queue, stream, [&, cancel = cancelAnswering](Error err) {
    answerFailed = true;
    cancel(std::move(err));
  });
  std::thread answeringTask([&] { answerErr = a.run(ctx, requests); });
  // On every way out the answering task has ended before the queue goes
  // back.
  const auto joinAnswering = [&] {
    requests.Close();
    if (answeringTask.joinable()) answeringTask.join();
  };
  DeferStack atEnd;
  atEnd.Push(joinAnswering);

  const auto receive = [&]() -> Error {
    Request req = std::move(*first);
    for (;;) {
      if (answerFailed) return Error();
      if (Error err = validateRequest(req)) return structerr::NewInvalidArgument("validating request: %w", err);
      for (const Request::Blob& blob : req.blobs()) {
        if (Error err = queue.RequestObject(ctx, git::Revision(blob.revision()))) {
          return Errorf("requesting object: %w", err);
        }
      }
      if (Error err = queue.Flush(ctx)) return Errorf("flushing queue: %w", err);
      if (Error err = requests.Send(answering, std::move(req))) return answerFailed ? Error() : err;

      Result<Request> next = stream.Recv();
      if (!next) {
        if (Is(next.error(), ErrEOF)) return Error();
        // The receive gave up because the answering task failed: that
        // failure is the call's.
        if (answerFailed) return Error();
        return Errorf("receiving next request: %w", next.error());
      }
      req = std::move(*next);
    }
  };
  Error receiveErr = receive();

  joinAnswering();
  cancelAnswering(Error());
  if (receiveErr) return receiveErr;
  return answerErr;
}

}  // namespace ostrel::service::analysis
