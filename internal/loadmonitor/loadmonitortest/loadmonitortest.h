// A load monitor for the tests of its consumers: it keeps the names of the
// conditions subscribed to it, and the test sends the events.
#ifndef OSTREL_INTERNAL_LOADMONITOR_LOADMONITORTEST_LOADMONITORTEST_H_
#define OSTREL_INTERNAL_LOADMONITOR_LOADMONITORTEST_LOADMONITORTEST_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/loadmonitor/loadmonitor.h"

namespace ostrel::loadmonitortest {

class FakeMonitor final : public loadmonitor::Monitor {
 public:
  // Keeps the conditions' names and answers `events`; with `refuse` set,
  // fails with ErrNotRunning as a monitor that is not running does.
  Result<std::shared_ptr<loadmonitor::EventChan>> NotifyOn(std::vector<loadmonitor::Condition> conditions) override;
  Error Start(const Context&) override { return nullptr; }
  void Stop() override {}

  bool refuse = false;
  std::vector<std::string> names;
  std::vector<loadmonitor::Condition> conditions;
  std::shared_ptr<loadmonitor::EventChan> events = std::make_shared<loadmonitor::EventChan>(2);
};

}  // namespace ostrel::loadmonitortest

#endif  // OSTREL_INTERNAL_LOADMONITOR_LOADMONITORTEST_LOADMONITORTEST_H_
