// Answers of an S3 store, read for one element's text (an error's Code, a
// multipart upload's UploadId): the text found stands between the first
// opening tag and the closing tag after it, and nothing is found without
// both.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/bucket/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const std::string tag : {"Code", "UploadId"}) {
    const std::string value = ostrel::bucket::XMLValue(body, tag);
    const size_t open = body.find("<" + tag + ">");
    if (open == std::string::npos) {
      FUZZ_CHECK(value.empty(), body);
      continue;
    }
    const size_t from = open + tag.size() + 2;
    FUZZ_CHECK(body.compare(from, value.size(), value) == 0, body);
    const size_t close = body.find("</" + tag + ">", from);
    FUZZ_CHECK(close == std::string::npos ? value.empty() : close == from + value.size(), body);
  }
  return 0;
}
