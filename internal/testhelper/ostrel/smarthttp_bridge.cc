/*
 * Serves Git's smart HTTP on loopback and turns each request into gRPC calls over one multiplexed
 * connection to the server. The constructor dials, registers the three routes and starts the
 * listening thread; the handlers then run on the HTTP server's threads. Settings made through the
 * setters are shared with the handlers under mu_ and read per request, so a change takes effect
 * from the next one. Fetches go through the public UploadPack, which tests may also call directly,
 * while pushes and ref advertisements are streamed by their handlers.
 */
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "internal/grpc/metadata/metadata.h"
#include "internal/log/logger.h"
#include "smarthttp.ostrel.h"

namespace ostrel::testhelper {
namespace {

// "/a/b.git/info/refs" less suffix: "a/b.git".
std::string RepoPath(const std::string& path, std::string_view suffix) {
  // The path has to end in suffix, as the routes see to; only its length is used.
  std::string p = path.substr(0, path.size() - suffix.size());
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// Fills the fields the info/refs and receive-pack requests share. Without a Git-Protocol header
// the protocol is set to the empty string.
template <typename Req>
void FillRequest(Req& req, const std::string& relativePath, const httplib::Request& http,
                 const std::vector<std::string>& options) {
  req.mutable_repository()->set_storage_name("default");
  req.mutable_repository()->set_relative_path(relativePath);
  // As the platform names the repository: its hooks ask about it so.
  req.mutable_repository()->set_wx_repository("project-1");
  req.mutable_repository()->set_wx_project_path("group/project");
  req.set_git_protocol(http.get_header_value("Git-Protocol"));
  for (const std::string& o : options) req.add_git_config_options(o);
}

void Fail(httplib::Response& res, const Error& err) {
  res.status = 500;
  res.set_content(err.Message() + "\n", "text/plain");
}

}  // namespace

SmartHTTPBridge::SmartHTTPBridge(const std::string& address, std::shared_ptr<rpc::Server> callback) {
  backchannel::ClientHandshaker handshaker(
      log::Logger(),
      [registry = registry_, callback]() -> Result<backchannel::CallbackServer> {
        // Runs when the handshaker calls this function. A callback server that fails to start is
        // reported as the handshake's error.
        if (callback != nullptr) {
          if (Error err = callback->Start()) return std::unexpected(err);
        }
        return backchannel::CallbackServer{callback,
                                           {{sidechannel::kMagic, sidechannel::NewServerHandshaker(registry)}}};
      },
      backchannel::DefaultConfiguration());
  auto conn = handshaker.Dial(Context::Background(), address);
  if (!conn) {
    ADD_FAILURE() << "dialling " << address << ": " << conn.error().Message();
    // http_ stays null and no thread is started, which the destructor allows for.
    return;
  }
  conn_ = std::move(*conn);

  http_ = std::make_unique<httplib::Server>();
  http_->Get(R"(/(.+)/info/refs)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string service = req.get_param_value("service");
    InfoRefsRequest rpcReq;
    std::vector<std::string> options;
    {
      std::lock_guard lock(mu_);
      options = configOptions_;
    }
    FillRequest(rpcReq, RepoPath(req.path, "/info/refs"), req, options);
    SmartHTTPServiceClient client(conn_->conn());
    // A service other than "git-receive-pack", a missing one included, is treated as an
    // upload-pack.
    auto reader = service == "git-receive-pack" ? client.InfoRefsReceivePack(callContext(), rpcReq)
                                                : client.InfoRefsUploadPack(callContext(), rpcReq);
    if (!reader) return Fail(res, reader.error());
    std::string body;
    for (;;) {
      auto msg = reader->Recv();
      if (!msg) {
        // The end of the stream is the success case; another error discards the part of the body
        // gathered so far and answers 500.
        if (Is(msg.error(), ErrEOF)) break;
        return Fail(res, msg.error());
      }
      body += msg->data();
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(body, "application/x-" + service + "-advertisement");
  });

  http_->Post(R"(/(.+)/git-upload-pack)", [this](const httplib::Request& req, httplib::Response& res) {
    UploadPackCall call =
        UploadPack(RepoPath(req.path, "/git-upload-pack"), req.body, req.get_header_value("Git-Protocol"));
    // A front end streams the answer as it comes, so Git reads what came
    // (a refusal in its error band, say) even when the call fails after.
    if (call.err && call.answer.empty()) return Fail(res, call.err);
    std::optional<size_t> stall;
    {
      std::lock_guard lock(mu_);
      // Counts down the answers to let through first, then those to stall: after
      // StallUploadPacks(1000, 2, 1) the first answer goes out whole, the next two stop at 1000
      // bytes and the fourth is whole again. A call that failed without an answer has returned
      // above and is not counted.
      if (stallAfter_ > 0) {
        --stallAfter_;
      } else if (stallTimes_ > 0) {
        --stallTimes_;
        stall = std::min(stallBytes_, call.answer.size());
      }
    }
    if (!stall) return res.set_content(call.answer, "application/x-git-upload-pack-result");
    // The provider runs after this handler has returned, so it shares ownership of the answer.
    auto answer = std::make_shared<std::string>(std::move(call.answer));
    // The full size is announced, so the client goes on waiting for the bytes held back.
    res.set_content_provider(
        answer->size(), "application/x-git-upload-pack-result",
        [this, answer, stall = *stall](size_t offset, size_t length, httplib::DataSink& sink) {
          // For an answer of 5000 bytes and a stall at 1000, the call at offset 0 writes 1000
          // bytes and the call at offset 1000 waits below.
          if (offset < stall) return sink.write(answer->data() + offset, std::min(length, stall - offset));
          std::unique_lock lock(mu_);
          // The wait releases mu_, so other requests and the setters go on meanwhile; the
          // destructor ends it.
          stopped_.wait(lock, [this] { return stopping_; });
          return false;  // cuts the connection
        });
  });

  http_->Post(R"(/(.+)/git-receive-pack)", [this](const httplib::Request& req, httplib::Response& res) {
    PostReceivePackRequest first;
    {
      // The lock ends with this block because callContext() below takes mu_ itself.
      std::lock_guard lock(mu_);
      FillRequest(first, RepoPath(req.path, "/git-receive-pack"), req, configOptions_);
      first.set_wx_id(wxID_);
      first.set_wx_username(wxUsername_);
      first.set_wx_repository("project-1");
    }
    auto stream = SmartHTTPServiceClient(conn_->conn()).PostReceivePack(callContext());
    if (!stream) return Fail(res, stream.error());
    // The first message names the repository and the user and carries no data; the pack follows in
    // messages of its own.
    if (Error err = stream->Send(first)) return Fail(res, err);
    constexpr size_t kChunk = 32 * 1024;
    // A body of 70000 bytes goes out as 32768, 32768 and 4464; an empty one sends no data message.
    for (size_t off = 0; off < req.body.size(); off += kChunk) {
      PostReceivePackRequest more;
      more.set_data(req.body.substr(off, kChunk));
      if (Error err = stream->Send(more)) break;  // the status tells why
    }
    (void)stream->CloseSend();
    std::string answer;
    for (;;) {
      auto msg = stream->Recv();
      if (!msg) {
        if (Is(msg.error(), ErrEOF)) break;
        return Fail(res, msg.error());
      }
      answer += msg->data();
    }
    res.set_content(answer, "application/x-git-receive-pack-result");
  });

  // Binding on this thread makes the port known before the constructor returns, so URL() can be
  // used at once.
  port_ = http_->bind_to_any_port("127.0.0.1");
  serving_ = std::thread([this] { http_->listen_after_bind(); });
}

// The order matters: stalled answers are woken first, since joining the thread would otherwise
// wait for them, and the connection is closed last, when no handler can still use it.
SmartHTTPBridge::~SmartHTTPBridge() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (http_ != nullptr) http_->stop();
  if (serving_.joinable()) serving_.join();
  if (conn_ != nullptr) (void)conn_->Close();
}

// Sends body over a sidechannel and gathers the answer from it, while the RPC itself brings the
// statistics and the status. The caller gets what was read even when err is set.
SmartHTTPBridge::UploadPackCall SmartHTTPBridge::UploadPack(const std::string& relativePath, const std::string& body,
                                                            const std::string& gitProtocol, bool advertiseBundleURI,
                                                            const std::function<bool(const std::string&)>& onAnswer) {
  std::vector<std::string> options;
  {
    std::lock_guard lock(mu_);
    options = configOptions_;
  }
  PostUploadPackWithSidechannelRequest rpcReq;
  rpcReq.mutable_repository()->set_storage_name("default");
  rpcReq.mutable_repository()->set_relative_path(relativePath);
  rpcReq.mutable_repository()->set_wx_repository("project-1");
  rpcReq.mutable_repository()->set_wx_project_path("group/project");
  rpcReq.set_git_protocol(gitProtocol);
  for (const std::string& o : options) rpcReq.add_git_config_options(o);

  UploadPackCall call;
  // The callback writes into call and reads body and onAnswer by reference, so the waiter has to
  // be closed before this function returns.
  auto [ctx, waiter] =
      sidechannel::RegisterSidechannel(callContext(), *registry_, [&](sidechannel::ClientConn& sc) -> Error {
        if (Error err = sc.Write(body).second) return err;
        // Closing the write side tells the server that the request is complete; the answer is then
        // read to its end.
        if (Error err = sc.CloseWrite()) return err;
        std::array<char, 65536> buf;
        bool watching = onAnswer != nullptr;
        for (;;) {
          auto n = sc.Read(buf);
          if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
          call.answer.append(buf.data(), *n);
          // onAnswer sees the whole answer so far, not just the new bytes, and is not called again
          // once it has returned true. Reading goes on regardless.
          if (watching && onAnswer(call.answer)) watching = false;
        }
      });
  SmartHTTPServiceClient client(conn_->conn());
  // Both RPCs use the same sidechannel and the same repository and options; only the method
  // differs.
  if (advertiseBundleURI) {
    AdvertiseBundleURIRequest bundleReq;
    *bundleReq.mutable_repository() = rpcReq.repository();
    *bundleReq.mutable_git_config_options() = rpcReq.git_config_options();
    bundleReq.set_git_protocol(gitProtocol);
    auto resp = client.AdvertiseBundleURI(ctx, bundleReq);
    if (resp) call.stats = resp->packfile_negotiation_statistics();
    call.err = resp ? Error() : resp.error();
  } else {
    auto resp = client.PostUploadPackWithSidechannel(ctx, rpcReq);
    if (resp) call.stats = resp->packfile_negotiation_statistics();
    call.err = resp ? Error() : resp.error();
  }
  Error sideErr = waiter->Close();
  // The RPC's own error takes precedence; the sidechannel's is reported only when the RPC
  // succeeded.
  if (!call.err) call.err = sideErr;
  return call;
}

std::string SmartHTTPBridge::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes keys and values in turn, and replaces the earlier list as a whole.
void SmartHTTPBridge::SetMetadata(std::vector<std::string> kv) {
  std::lock_guard lock(mu_);
  metadata_ = std::move(kv);
}

void SmartHTTPBridge::SetGitConfigOptions(std::vector<std::string> options) {
  std::lock_guard lock(mu_);
  configOptions_ = std::move(options);
}

// Replaces the counts of an earlier call, even when they have not run out.
void SmartHTTPBridge::StallUploadPacks(size_t bytes, int times, int after) {
  std::lock_guard lock(mu_);
  stallBytes_ = bytes;
  stallTimes_ = times;
  stallAfter_ = after;
}

// The user is sent with pushes only; fetches and ref advertisements do not carry it.
void SmartHTTPBridge::SetUser(std::string id, std::string username) {
  std::lock_guard lock(mu_);
  wxID_ = std::move(id);
  wxUsername_ = std::move(username);
}

// Locks mu_, so it has to be called with mu_ released.
Context SmartHTTPBridge::callContext() const {
  std::lock_guard lock(mu_);
  metadata::MD md;
  // Stepping by pairs leaves out a last key that has no value, and an empty list adds nothing.
  for (size_t i = 0; i + 1 < metadata_.size(); i += 2) md.Append(metadata_[i], metadata_[i + 1]);
  return metadata::NewOutgoingContext(Context::Background(), std::move(md));
}

}  // namespace ostrel::testhelper
