// An Azure Blob Storage emulator for tests: npm's azurite, which
// scripts/setup.sh installs under ~/.cache/ostrel (or where
// $OSTREL_AZURITE points), serving its well-known development account from
// a temporary directory on a free loopback port. It checks Shared Key and
// SAS signatures.
#ifndef OSTREL_INTERNAL_TESTHELPER_AZURITE_H_
#define OSTREL_INTERNAL_TESTHELPER_AZURITE_H_

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostrel::testhelper {

class Azurite {
 public:
  ~Azurite();
  // "http://127.0.0.1:<port>/devstoreaccount1": the account's service URL.
  const std::string& Endpoint() const { return endpoint_; }
  // "azblob://<container>?endpoint=<Endpoint()>" for a container of it
  // (which the test creates).
  std::string URL(const std::string& container) const;
  std::string Log() const;

 private:
  friend Result<std::unique_ptr<Azurite>> StartAzurite();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string endpoint_;
};

// Starts the emulator, and sets AZURE_STORAGE_ACCOUNT and AZURE_STORAGE_KEY
// in this process to its development account.
Result<std::unique_ptr<Azurite>> StartAzurite();

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_AZURITE_H_
