// A Google Cloud Storage service for tests, since no emulator of its JSON
// API can be installed here: it serves buckets the test creates on a free
// loopback port, with objects as files in a temporary directory, and is
// strict where the real service is: requests need an access token it
// issued, tokens are granted only for JWT assertions signed with the
// service account's key, resumable uploads complete only with their last
// chunk (and take other chunks only in multiples of 256 KiB), and signed
// URLs are served only with a valid, unexpired V4 signature.
//
// Thread safety: the fake serves requests on threads of its own; its
// methods may be called from any thread.
#ifndef OSTREL_INTERNAL_TESTHELPER_GCS_H_
#define OSTREL_INTERNAL_TESTHELPER_GCS_H_

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostrel::testhelper {

class GCSFake {
 public:
  ~GCSFake();
  // "http://127.0.0.1:<port>"
  std::string Endpoint() const;
  // "gs://<bucket>?endpoint=<Endpoint()>"
  std::string URL(const std::string& bucket) const;
  void CreateBucket(const std::string& name);
  // The service account's key file (JSON), and another one whose key the
  // fake does not know.
  std::string CredentialsFile() const;
  std::string ForeignCredentialsFile() const;
  // Access tokens granted so far.
  int TokensIssued() const;
  // Upload sessions begun and not yet completed or cancelled.
  int OpenUploads() const;
  // Downloads served through signed URLs.
  int SignedDownloads() const;

  // Misbehaviours the service may show: keeping only part of a chunk (all
  // but its last 256 KiB; the client must send the rest again), and upload
  // sessions on another origin ("" for the fake's own).
  void KeepChunksShort(bool on);
  void PlaceUploadsOn(const std::string& origin);

  struct Impl;

 private:
  friend Result<std::unique_ptr<GCSFake>> StartGCSFake();
  std::unique_ptr<Impl> impl_;
};

// Starts the fake with a new service account, and sets
// GOOGLE_APPLICATION_CREDENTIALS in this process to its key file.
Result<std::unique_ptr<GCSFake>> StartGCSFake();

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_GCS_H_
