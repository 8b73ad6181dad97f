/*
 * Walks a trace tree and writes the times of child processes and of the connectivity check into
 * the request's log fields. Both kinds of node only choose a field name; the elapsed microseconds
 * are recorded in one place after the branches.
 */
#include "internal/base/format.h"
#include "internal/git/trace2hooks/trace2hooks.h"
#include "internal/log/custom_fields.h"

namespace ostrel::trace2hooks {

Error ReceivePack::Handle(const Context& ctx, trace2::Trace& root) {
  // Counts across the whole walk, so a child nested in another region takes the next number as
  // well.
  int child = 0;
  root.Walk(ctx, [&](const Context& ctx, trace2::Trace& node) {
    log::CustomFields* fields = log::CustomFieldsFromContext(ctx);
    if (fields == nullptr) return ctx;
    std::string field;
    if (node.Name == "child_start") {
      std::string command;
      if (node.Metadata) {
        if (auto it = node.Metadata->find("argv"); it != node.Metadata->end()) command = it->second;
      }
      if (command.starts_with("/")) command = command.substr(command.rfind('/') + 1);
      fields->RecordMetadata(Sprintf("receive-pack.child-process.%d.command", child), command);
      field = Sprintf("receive-pack.child-process.%d.time-us", child);
      // Advanced only after both field names are built, so the command and the time of one child
      // share a number.
      ++child;
    } else if (node.Name == "progress:Checking connectivity") {
      field = "receive-pack.connectivity-check-us";
    } else {
      return ctx;
    }
    fields->RecordSum(field, trace2::Elapsed(node.StartTime, node.FinishTime).Microseconds());
    return ctx;
  });
  return Error();
}

}  // namespace ostrel::trace2hooks
