/*
 * Splits text at newlines and keeps the lines that parse as JSON objects.
 */
#include "internal/testhelper/json_records.h"

namespace ostrel::testhelper {

std::vector<nlohmann::json> JSONRecords(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The false makes bad input a discarded value instead of an exception; is_object then rejects
    // it.
    nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace ostrel::testhelper
