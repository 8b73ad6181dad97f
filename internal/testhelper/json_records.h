// The records of a log written as JSON, one object a line, for tests that
// read what a program logged.
#ifndef OSTREL_INTERNAL_TESTHELPER_JSON_RECORDS_H_
#define OSTREL_INTERNAL_TESTHELPER_JSON_RECORDS_H_

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ostrel::testhelper {

// The JSON objects among the lines of text, in order; lines that are no
// JSON object (a record cut off while it is written, say) are left out.
std::vector<nlohmann::json> JSONRecords(const std::string& text);

}  // namespace ostrel::testhelper

#endif  // OSTREL_INTERNAL_TESTHELPER_JSON_RECORDS_H_
