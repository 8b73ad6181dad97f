/*
 * Renders trace trees as text and JSON and walks them. Walk, inspect and ToJSON each handle a node
 * first and then recurse into Children in stored order. Both renderings take their timestamps from
 * FormatTime, which, like Elapsed, treats kZeroTime as a marker and not as a real instant.
 */
#include "internal/git/trace2/trace.h"

#include <limits>

#include "internal/base/format.h"

namespace ostrel::trace2 {

std::string FormatTime(Time t) {
  // kZeroTime is the lowest nanosecond count, a moment in 1677 whose midnight no longer fits the
  // type, so it must not reach the arithmetic below.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the time of day from going negative for times
  // before 1970.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = floor<seconds>(since_midnight);
  const int64_t nanos = (since_midnight - secs).count();
  const hh_mm_ss hms{secs};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 2500000 gives "002500000" and then "0025".
    // The loop stops in time because nanos is not 0.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Duration Elapsed(Time start, Time finish) {
  if (finish == kZeroTime && start != kZeroTime) return Duration(std::numeric_limits<int64_t>::min());
  if (start == kZeroTime && finish != kZeroTime) return Duration(std::numeric_limits<int64_t>::max());
  // Two zero times also end up here and give 0.
  return Duration((finish - start).count());
}

void Trace::Walk(const Context& ctx, const WalkHandler& handler) {
  // The handler runs before this node's Children are iterated. A child's handler must not add or
  // remove siblings, as that would invalidate the loop below.
  const Context child_ctx = handler(ctx, *this);
  for (const auto& child : Children) child->Walk(child_ctx, handler);
}

void Trace::SetMetadata(const std::string& key, std::string value) {
  if (!Metadata) Metadata.emplace();
  (*Metadata)[key] = std::move(value);
}

namespace {

void inspect(const Trace& node, bool detailed, std::string& out) {
  // Writing the newline before each line but the first leaves none at the end.
  if (!out.empty()) out += '\n';
  if (detailed) out += Sprintf("%s | %s ", FormatTime(node.StartTime), FormatTime(node.FinishTime));
  out += Sprintf("| %-1s | %s | %s%s", node.ChildID, node.Thread, std::string(static_cast<size_t>(node.Depth), '.'),
                 node.Name);
  if (detailed && node.Metadata) {
    std::string entries;
    for (const auto& [key, value] : *node.Metadata) {
      if (!entries.empty()) entries += ' ';
      entries += Sprintf("%s=%q", key, value);
    }
    out += " (" + entries + ")";
  }
  for (const auto& child : node.Children) inspect(*child, detailed, out);
}

}  // namespace

std::string Trace::Inspect(bool detailed) const {
  std::string out;
  inspect(*this, detailed, out);
  return out;
}

Value Trace::ToJSON() const {
  Value::Record r;
  r.emplace_back("thread", Thread);
  r.emplace_back("name", Name);
  r.emplace_back("start_time", FormatTime(StartTime));
  r.emplace_back("finish_time", FormatTime(FinishTime));
  // A map that is set but empty becomes an empty record, not null.
  if (Metadata) {
    Value::Record entries;
    for (const auto& [key, value] : *Metadata) entries.emplace_back(key, value);
    r.emplace_back("metadata", std::move(entries));
  } else {
    r.emplace_back("metadata", nullptr);
  }
  if (!ChildID.empty()) r.emplace_back("child_id", ChildID);
  if (!Children.empty()) {
    Value::List children;
    children.reserve(Children.size());
    for (const auto& child : Children) children.push_back(child->ToJSON());
    r.emplace_back("children", std::move(children));
  }
  r.emplace_back("depth", Depth);
  return r;
}

}  // namespace ostrel::trace2
