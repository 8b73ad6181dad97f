// Repository records as the router's metadata query returns them, decoded
// by the repository store: never a fault, whatever the text.
#include "fuzz/fuzz.h"
#include "internal/kestrane/datastore/repository_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  auto md = ostrel::kestrane::datastore::DecodeRepositoryMetadata(in.Rest());
  if (!md) FUZZ_CHECK(!md.error().Message().empty(), std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
