/*
 * Serves the repository and internal RPCs from answers the test has set and keeps a record of the
 * requests. One Services object implements both interfaces and reaches the answers and records
 * through its reference to the stub. Each handler authorises first, then records its requests
 * under mu_ and replies. The answers are read without that lock, so changing them during a call
 * would be a data race.
 */
#include "internal/cli/common/commontest/stub.h"

#include <chrono>
#include <thread>

#include "auth/auth.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata/metadata.h"

namespace ostrel::commontest {

// Being nested in StubServer, it can use the private Authorize, mu_ and received_.
class StubServer::Services final : public RepositoryServiceServer, public InternalOstrelServer {
 public:
  using Received = StubServer::Received;

  explicit Services(StubServer& stub) : stub_(stub) {}

  Error SetCustomHooks(rpc::ServerReader<SetCustomHooksRequest, SetCustomHooksResponse>& stream) override {
    return RecordAll(stream, &Received::hooks, stub_.hooksError);
  }

  Result<GenerateBundleURIResponse> GenerateBundleURI(const Context& ctx,
                                                      const GenerateBundleURIRequest& request) override {
    if (Error err = stub_.Authorize(ctx)) return std::unexpected(err);
    {
      // The block releases the lock before the delay below, so received() does not have to wait
      // for a slow call.
      std::lock_guard lock(stub_.mu_);
      stub_.received_.bundles.push_back(request);
    }
    // The request is already recorded here, so a test whose client gives up during the delay still
    // finds it. The sleep does not watch ctx and lasts its full time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(stub_.bundleDelay.Nanoseconds()));
    if (stub_.bundleError) return std::unexpected(stub_.bundleError);
    return GenerateBundleURIResponse();
  }

  Error ScanPoolMetadata(const ScanPoolMetadataRequest& request,
                         rpc::ServerWriter<ScanPoolMetadataResponse>& stream) override {
    if (Error err = stub_.Authorize(stream.context())) return err;
    {
      std::lock_guard lock(stub_.mu_);
      stub_.received_.scans.push_back(request);
    }
    // A storage without an entry sends no members. find is used because operator[] would insert
    // into a map that is read without the lock.
    if (auto it = stub_.scan.find(request.storage_name()); it != stub_.scan.end()) {
      for (const ScanPoolMetadataResponse& resp : it->second) {
        if (Error err = stream.Send(resp)) return err;
      }
    }
    if (auto it = stub_.scanErrors.find(request.storage_name()); it != stub_.scanErrors.end()) return it->second;
    return Error();
  }

  Error ListPoolUpstreams(
      rpc::ServerReaderWriter<ListPoolUpstreamsRequest, ListPoolUpstreamsResponse>& stream) override {
    if (Error err = stub_.Authorize(stream.context())) return err;
    for (;;) {
      auto req = stream.Recv();
      // EOF means the client has finished asking, and the call ends with upstreamsError, which is
      // success unless the test set it. Other receive errors are passed on.
      if (!req) return Is(req.error(), ErrEOF) ? stub_.upstreamsError : req.error();
      ListPoolUpstreamsResponse resp;
      for (const std::string& pool : req->pool_disk_paths()) {
        if (auto it = stub_.upstreams.find(pool); it != stub_.upstreams.end()) (*resp.mutable_upstreams())[pool] = it->second;
      }
      {
        std::lock_guard lock(stub_.mu_);
        // Moves the request away, so it must follow the loop over its paths. Recording before Send
        // lets a client that holds the response find its request in received().
        stub_.received_.upstreamRequests.push_back(std::move(*req));
      }
      if (Error err = stream.Send(resp)) return err;
    }
  }

  Error StorePoolMetadata(rpc::ServerReader<StorePoolMetadataRequest, StorePoolMetadataResponse>& stream) override {
    return RecordAll(stream, &Received::stored, stub_.storeError);
  }

 private:
  // A client stream: authorised, every request recorded into the list of
  // received, then failed with failure or answered with an empty response.
  template <typename Req, typename Resp>
  Error RecordAll(rpc::ServerReader<Req, Resp>& stream, std::vector<Req> Received::*received, const Error& failure) {
    if (Error err = stub_.Authorize(stream.context())) return err;
    for (;;) {
      auto req = stream.Recv();
      if (!req) {
        if (!Is(req.error(), ErrEOF)) return req.error();
        break;
      }
      // Taken after Recv returns, so the lock is not held while waiting for the client.
      std::lock_guard lock(stub_.mu_);
      (stub_.received_.*received).push_back(std::move(*req));
    }
    // Checked only after the stream has been read to its end, so the records are complete even for
    // a call that is set to fail.
    if (failure) return failure;
    return stream.SendAndClose(Resp());
  }

  StubServer& stub_;
};

StubServer::StubServer(std::string secret)
    : secret_(std::move(secret)), services_(std::make_shared<Services>(*this)) {
  // Both pointers share ownership of the one Services object, while each points to the base class
  // its registration needs.
  RegisterRepositoryServiceServer(server_, std::shared_ptr<RepositoryServiceServer>(services_, services_.get()));
  RegisterInternalOstrelServer(server_, std::shared_ptr<InternalOstrelServer>(services_, services_.get()));
  // Starts only after both services are registered, so no call can arrive before them.
  serving_ = std::make_unique<testhelper::UnixServer>(server_);
}

// Goes before the other members, since it was built on server_ and the handlers reach back into
// the stub.
StubServer::~StubServer() { serving_.reset(); }

const std::string& StubServer::address() const { return serving_->address(); }

// Drops the five characters of the scheme: "unix:/tmp/d/sock" gives "/tmp/d/sock".
std::string StubServer::socketPath() const { return address().substr(std::string_view("unix:").size()); }

// Returns a copy made under the lock, so the caller can read it while calls go on.
StubServer::Received StubServer::received() {
  std::lock_guard lock(mu_);
  return received_;
}

Error StubServer::Authorize(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Recorded before the check, so a refused call leaves its token here too.
    received_.authorization.push_back(metadata::GetValue(ctx, "authorization"));
  }
  if (secret_.empty()) return Error();
  return auth::CheckToken(ctx, secret_, std::chrono::system_clock::now());
}

}  // namespace ostrel::commontest
