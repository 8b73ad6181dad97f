/*
 * Collects what a logger writes in one string and parses it afresh on each query. Write appends
 * under the mutex, counts the write and wakes waiters; the readers work on a copy taken by Text,
 * so parsing never holds up logging.
 */
#include "internal/testhelper/log.h"

#include <algorithm>
#include <sstream>

namespace ostrel::testhelper {

using nlohmann::json;

std::string LogCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<json> LogCapture::Records() const {
  std::vector<json> records;
  std::istringstream lines(Text());
  for (std::string line; std::getline(lines, line);) {
    json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    records.push_back(record.is_discarded() ? json(line) : record);
  }
  return records;
}

std::vector<json> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<json> out;
  for (json& r : Records()) {
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

std::vector<json> LogCapture::WaitFor(std::string_view msg, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // The count is taken before the search, so a write that lands during it differs from seen
      // and the wait returns at once. The lock is released in between because WithMessage takes it
      // again through Text.
      seen = writes_;
    }
    if (!WithMessage(msg).empty()) break;
    std::unique_lock lock(mu_);
    // A timeout also leaves the loop, so callers must check that the record is among those
    // returned.
    if (!cv_.wait_until(lock, deadline, [&] { return writes_ != seen; })) break;
  }
  return Records();
}

Error LogCapture::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    text_.append(data);
    ++writes_;
  }
  cv_.notify_all();
  return Error();
}

}  // namespace ostrel::testhelper
