// A licence query over arbitrary text: it never fails, names only licences
// the database knows, and no confidence exceeds 1.
#include "fuzz/fuzz.h"
#include "internal/oxlune/internal/database.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ostrel::oxlune::globalLicenseDatabase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ostrel::oxlune::database& db = ostrel::oxlune::globalLicenseDatabase();
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const auto& [id, confidence] : db.QueryLicenseText(s)) {
    FUZZ_CHECK(db.licenseTexts().contains(id) || db.LookupURLs(id).has_value(), id);
    FUZZ_CHECK(confidence <= 1.0f, id);
  }
  return 0;
}
