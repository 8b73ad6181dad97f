// Replication jobs as the queue reads them from its JSON column, written by
// any router or by hand: never a fault, and what decodes re-encodes to the
// same job.
#include "fuzz/fuzz.h"
#include "internal/kestrane/datastore/replication_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::kestrane::datastore::ReplicationJob;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReplicationJob job;
  if (ostrel::Error err = job.Scan(std::string_view(text))) {
    FUZZ_CHECK(!err.Message().empty(), text);
    return 0;
  }
  ReplicationJob again;
  FUZZ_CHECK(!again.Scan(std::string_view(job.Value())), text);
  FUZZ_CHECK(again == job, text);
  return 0;
}
