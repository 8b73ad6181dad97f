// One Git clone or one Git push over smart HTTP, measured phase by phase
// and written nowhere: the prober exports the measurements as gauges and
// the debug tool prints them.
//
// The clone is protocol version 0: GET <url>/info/refs?service=git-upload-pack,
// then one POST <url>/git-upload-pack that wants every advertised branch and
// tag and has nothing; its first want names the object format the
// advertisement gives when that is not SHA-1, as a push always names its
// format. The push is one POST <url>/git-receive-pack with the given
// reference updates and pack. Every request carries "User-Agent:
// ostrel-debug", basic authentication when a user is given, and the
// caller's context, which bounds it; redirects are followed only to the
// URL's own scheme, host and port, so credentials go nowhere else. Answers
// are parsed as they arrive (http_parsers.h); request bodies are gzipped
// whole in memory, the push's pack included.
//
// Durations are measured from just before each request is sent; one whose
// moment never came (a band that never occurred) is the most negative
// duration, -2^63 ns.
//
// Thread safety: the functions keep no state and may run on any number of
// threads; results are plain values.
#ifndef OSTREL_INTERNAL_GIT_STATS_HTTP_CLONE_H_
#define OSTREL_INTERNAL_GIT_STATS_HTTP_CLONE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"
#include "internal/git/stats/http_parsers.h"

namespace ostrel::stats {

class HTTPClone;
class HTTPPush;
struct PushCommand;

// Where a clone or push tells its progress: nothing when null, else the
// requests as they go, each answer's status and header, and the progress
// band's text as it arrives.
using InteractiveOutput = Writer*;

Result<HTTPClone> PerformHTTPClone(const Context& ctx, const std::string& url, const std::string& user,
                                   const std::string& password, InteractiveOutput interactive);

// packfile, when not null, is read to its end and sent after the commands.
Result<HTTPPush> PerformHTTPPush(const Context& ctx, const std::string& url, const std::string& user,
                                 const std::string& password, const git::ObjectHash& objectHash,
                                 const std::vector<PushCommand>& commands, Reader* packfile,
                                 InteractiveOutput interactive);

// The reference discovery GET.
class HTTPReferenceDiscovery {
 public:
  Duration ResponseHeader() const { return responseHeader_; }
  int HTTPStatus() const { return httpStatus_; }
  Duration FirstGitPacket() const { return Since(stats_.FirstPacket, start_); }
  Duration ResponseBody() const { return Since(stats_.LastPacket, start_); }
  int Packets() const { return stats_.Packets; }
  int64_t PayloadSize() const { return stats_.PayloadSize; }
  const std::vector<std::string>& Caps() const { return stats_.Caps; }
  const std::vector<Reference>& Refs() const { return stats_.Refs; }

 private:
  friend Result<HTTPClone> PerformHTTPClone(const Context&, const std::string&, const std::string&,
                                            const std::string&, InteractiveOutput);
  Error perform(const Context& ctx, const std::string& url, const std::string& user, const std::string& password,
                InteractiveOutput interactive);

  TimePoint start_;
  Duration responseHeader_;
  int httpStatus_ = 0;
  ReferenceDiscovery stats_;
};

// The upload-pack POST.
class HTTPFetchPack {
 public:
  Duration ResponseHeader() const { return responseHeader_; }
  int HTTPStatus() const { return httpStatus_; }
  Duration NAK() const { return Since(stats_.NAK(), start_); }
  Duration ResponseBody() const { return Since(stats_.ResponseBody(), start_); }
  int Packets() const { return stats_.Packets(); }
  int LargestPacketSize() const { return stats_.LargestPacketSize(); }
  int RefsWanted() const { return static_cast<int>(wantedRefs_.size()); }
  // Per band name: "pack", "progress" or "error".
  int BandPackets(std::string_view band) const { return stats_.Band(band).packets; }
  int64_t BandPayloadSize(std::string_view band) const { return stats_.Band(band).size; }
  Duration BandFirstPacket(std::string_view band) const { return Since(stats_.Band(band).firstPacket, start_); }

 private:
  friend Result<HTTPClone> PerformHTTPClone(const Context&, const std::string&, const std::string&,
                                            const std::string&, InteractiveOutput);
  Error perform(const Context& ctx, const std::string& url, const std::string& user, const std::string& password,
                const std::vector<Reference>& refs, const std::vector<std::string>& caps,
                InteractiveOutput interactive);

  TimePoint start_;
  Duration responseHeader_;
  int httpStatus_ = 0;
  FetchPack stats_;
  std::vector<std::string> wantedRefs_;
};

// The receive-pack POST.
class HTTPSendPack {
 public:
  Duration ResponseBody() const { return Since(stats_.ResponseBody(), start_); }
  // Per band name; the payload size counts the band bytes.
  int64_t BandPayloadSize(std::string_view band) const { return stats_.Band(band).size; }
  Duration BandFirstPacket(std::string_view band) const { return Since(stats_.Band(band).firstPacket, start_); }

 private:
  friend Result<HTTPPush> PerformHTTPPush(const Context&, const std::string&, const std::string&, const std::string&,
                                          const git::ObjectHash&, const std::vector<PushCommand>&, Reader*,
                                          InteractiveOutput);
  Error perform(const Context& ctx, const std::string& url, const std::string& user, const std::string& password,
                const git::ObjectHash& objectHash, const std::vector<PushCommand>& commands, Reader* packfile,
                InteractiveOutput interactive);

  TimePoint start_;
  SendPack stats_;
};

class HTTPClone {
 public:
  HTTPReferenceDiscovery ReferenceDiscovery;
  HTTPFetchPack FetchPack;
};

class HTTPPush {
 public:
  HTTPSendPack SendPack;
};

// One reference update of a push.
struct PushCommand {
  git::ReferenceName Reference;
  git::ObjectID OldOID;
  git::ObjectID NewOID;
};

}  // namespace ostrel::stats

#endif  // OSTREL_INTERNAL_GIT_STATS_HTTP_CLONE_H_
