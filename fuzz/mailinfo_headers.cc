// The metadata lines `mailinfo` prints for a mailed patch, whose values come
// from whoever wrote the mail: a record that parses has its three required
// fields, single-line and trimmed, and they print back to the same record.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/ostrel/service/operations/mailinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ostrel::operations::parseMailInfoHeaders(text);
  if (!parsed) return 0;
  for (const std::string* field : {&parsed->authorName, &parsed->authorEmail, &parsed->subject}) {
    FUZZ_CHECK(!field->empty(), text);
    FUZZ_CHECK(field->find('\n') == std::string::npos, *field);
    FUZZ_CHECK(field->front() != ' ' && field->back() != ' ', *field);
  }
  const std::string printed =
      "Author: " + parsed->authorName + "\nEmail: " + parsed->authorEmail + "\nSubject: " + parsed->subject + "\n";
  auto again = ostrel::operations::parseMailInfoHeaders(printed);
  FUZZ_CHECK(again.has_value(), printed);
  FUZZ_CHECK(again->authorName == parsed->authorName && again->authorEmail == parsed->authorEmail &&
                 again->subject == parsed->subject,
             printed);
  return 0;
}
