#include "internal/loadmonitor/loadmonitortest/loadmonitortest.h"

namespace ostrel::loadmonitortest {

Result<std::shared_ptr<loadmonitor::EventChan>> FakeMonitor::NotifyOn(std::vector<loadmonitor::Condition> conditions) {
  if (refuse) return std::unexpected(loadmonitor::ErrNotRunning);
  for (auto& c : conditions) {
    names.push_back(c.Name);
    this->conditions.push_back(std::move(c));
  }
  return events;
}

}  // namespace ostrel::loadmonitortest
