// A small HTTP front end for tests: it speaks Git's smart HTTP protocol to a
// real `git` and forwards each of its four requests to the smart-HTTP
// service of a running server, as the platform's front end does:
//
//   GET  /<repo>/info/refs?service=git-upload-pack   InfoRefsUploadPack
//   GET  /<repo>/info/refs?service=git-receive-pack  InfoRefsReceivePack
//   POST /<repo>/git-upload-pack                     PostUploadPackWithSidechannel
//   POST /<repo>/git-receive-pack                    PostReceivePack
//
// <repo> is the relative path in the storage "default"; the platform's
// names of the repository are "project-1" and "group/project". The "Git-Protocol"
// header becomes git_protocol; bodies that Git sends gzipped arrive inflated
// (the HTTP library inflates them). A fetch's body and answer travel over a
// sidechannel on the bridge's backchannel session with the server; a push's
// are streamed through the RPC. Bodies are held whole: the bridge is for
// small test repositories.
//
// Thread safety: the setters may be called between requests; requests are
// served on the HTTP library's threads.
#ifndef OSTREL_INTERNAL_TESTHELPER_OSTREL_SMARTHTTP_BRIDGE_H_
#define OSTREL_INTERNAL_TESTHELPER_OSTREL_SMARTHTTP_BRIDGE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "packfile.pb.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace ostrel::testhelper {

class SmartHTTPBridge {
 public:
  // Dials address ("unix:/path") over a backchannel session whose callback
  // server takes sidechannels and, when given, serves callback's services
  // too (a router's transaction service, say).
  explicit SmartHTTPBridge(const std::string& address, std::shared_ptr<rpc::Server> callback = nullptr);
  ~SmartHTTPBridge();
  SmartHTTPBridge(const SmartHTTPBridge&) = delete;
  SmartHTTPBridge& operator=(const SmartHTTPBridge&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Metadata pairs (key, value, ...) sent with every call from now on.
  void SetMetadata(std::vector<std::string> kv);
  // Extra git_config_options of every call from now on.
  void SetGitConfigOptions(std::vector<std::string> options);
  // The pusher's wx_id and wx_username ("user-1", "jane" at first).
  void SetUser(std::string id, std::string username);
  // A server that stops in the middle of a pack: after `after` whole
  // answers, the next `times` answers to an upload-pack POST send their
  // header and first `bytes` bytes, then nothing more until the bridge is
  // destroyed, when the connection is cut.
  void StallUploadPacks(size_t bytes, int times = 1, int after = 0);

  // One fetch request as the bridge sends it: body over the sidechannel to
  // PostUploadPackWithSidechannel (or AdvertiseBundleURI) of the repository
  // at relativePath. onAnswer, when given, sees the answer so far after
  // each read, until it returns true; the rest is read after it.
  struct UploadPackCall {
    Error err;  // the RPC's, else the sidechannel's
    std::string answer;
    PackfileNegotiationStatistics stats;
  };
  UploadPackCall UploadPack(const std::string& relativePath, const std::string& body, const std::string& gitProtocol,
                            bool advertiseBundleURI = false,
                            const std::function<bool(const std::string& answer)>& onAnswer = nullptr);

 private:
  Context callContext() const;

  std::shared_ptr<sidechannel::Registry> registry_ = sidechannel::NewRegistry();
  std::unique_ptr<backchannel::ClientConnection> conn_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::thread serving_;
  mutable std::mutex mu_;
  std::vector<std::string> metadata_;      // guarded by mu_
  std::vector<std::string> configOptions_;  // guarded by mu_
  std::string wxID_ = "user-1", wxUsername_ = "jane";  // guarded by mu_
  size_t stallBytes_ = 0;                              // guarded by mu_
  int stallTimes_ = 0;                                 // guarded by mu_
  int stallAfter_ = 0;                                 // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::condition_variable stopped_;                    // signalled once stopping_
};

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_OSTREL_SMARTHTTP_BRIDGE_H_
