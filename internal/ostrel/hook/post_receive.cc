// The post-receive hook, the receive-report hook, and the wait for the
// router's signal that the post-receive hook may make first.

#include <algorithm>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/scanner.h"
#include "internal/featureflag/featureflag.h"
#include "internal/log/custom_fields.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/structerr/structerr.h"

namespace ostrel::hook {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr size_t kAlertWidth = 72;
// Counts the blank that printAlert puts after each word, so a line of several words shows at most
// 67 bytes of text. Centred in 72, such a line gets (72 - 67) / 2 = 2 blanks in front.
constexpr size_t kAlertLineLength = 68;

// Splits s at runs of white space and yields no empty parts. The parts are views into s, so its
// storage must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kWhiteSpace, i);
    if (i == std::string_view::npos) break;
    size_t end = s.find_first_of(kWhiteSpace, i);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Accepts any length, so the zero IDs of both SHA-1 and SHA-256 repositories match. An empty
// string would match too, but fields never yields one.
bool isZeroOID(std::string_view oid) { return oid.find_first_not_of('0') == std::string_view::npos; }

// line without surrounding white space, behind as many blanks as centre it
// in the alert's width.
std::string centerLine(std::string_view line) {
  const size_t begin = line.find_first_not_of(kWhiteSpace);
  std::string_view trimmed;
  if (begin != std::string_view::npos) {
    trimmed = line.substr(begin, line.find_last_not_of(kWhiteSpace) - begin + 1);
  }
  // The test for a shorter text keeps the unsigned subtraction from wrapping round. A text of 10
  // bytes gets (72 - 10) / 2 = 31 blanks; an odd remainder is rounded down, and nothing is added
  // on the right.
  const size_t pad = trimmed.size() < kAlertWidth ? (kAlertWidth - trimmed.size()) / 2 : 0;
  return std::string(pad, ' ') + std::string(trimmed);
}

// Fills lines greedily and writes each one when the next word would not fit. Line ends within the
// message count as plain white space, so its own layout is lost. Words are never split: one of 68
// bytes or more goes beyond the limit.
Error printAlert(const wendex::PostReceiveMessage& message, Writer& w) {
  const std::string border(kAlertWidth, '=');
  if (Error err = w.Write(border + "\n\n")) return err;
  std::string line;
  for (std::string_view word : fields(message.Message)) {
    if (line.size() + word.size() + 1 > kAlertLineLength) {
      if (Error err = w.Write(centerLine(line) + "\n")) return err;
      line.clear();
    }
    line.append(word);
    line.push_back(' ');
  }
  // The last line is still pending when the words run out. For an empty message this writes 36
  // blanks between the borders.
  if (Error err = w.Write(centerLine(line))) return err;
  return w.Write("\n\n" + border);
}

}  // namespace

RefUpdateCounts countRefUpdates(std::string_view changes) {
  RefUpdateCounts counts;
  StringReader reader{std::string(changes)};
  Scanner scanner(reader, ScanLines);
  while (scanner.Scan()) {
    const std::vector<std::string_view> parts = fields(scanner.Bytes());
    // Skips blank and malformed lines, which thus do not enter the total either.
    if (parts.size() != 3) continue;
    const bool oldZero = isZeroOID(parts[0]);
    const bool newZero = isZeroOID(parts[1]);
    if (oldZero && !newZero) {
      ++counts.created;
    } else if (!oldZero && newZero) {
      ++counts.deleted;
    } else {
      // Takes what is neither a creation nor a deletion, including a line whose two IDs are both
      // zero. That way total is always the sum of the other three counts.
      ++counts.updated;
    }
    ++counts.total;
  }
  return counts;
}

Error printMessages(const std::vector<wendex::PostReceiveMessage>& messages, Writer& w) {
  for (const wendex::PostReceiveMessage& message : messages) {
    if (Error err = w.Write("\n")) return err;
    if (message.Type == "alert") {
      if (Error err = printAlert(message, w)) return err;
    } else if (message.Type == "basic") {
      if (Error err = w.Write(message.Message)) return err;
    } else {
      // Messages before this one, and the line end written for it, have already gone to w by now.
      return Errorf("invalid message type: %v", message.Type);
    }
    if (Error err = w.Write("\n\n")) return err;
  }
  return Error();
}

Error WendexHookManager::PostReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                                         const std::vector<std::string>& pushOptions,
                                         const std::vector<std::string>& env, Reader& stdinReader, Writer& stdoutWriter,
                                         Writer& stderrWriter) {
  Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(env);
  if (!payload) return structerr::NewInternal("extracting hooks payload: %w", payload.error());

  // The input can be read just once, but the counting, the platform call and the custom hooks each
  // need all of it, so it is kept in memory.
  StringWriter changes;
  if (Result<int64_t> n = Copy(changes, stdinReader); !n) {
    return structerr::NewInternal("reading stdin from request: %w", n.error());
  }

  // Counted on every node, so that each node's metrics show the push.
  const RefUpdateCounts counts = countRefUpdates(changes.str());
  // Add returns the existing counter when the labels are already known, so these calls raise the
  // ones NewManager created.
  refUpdatesCounter->Add({{"update_type", "created"}}).Increment(static_cast<double>(counts.created));
  refUpdatesCounter->Add({{"update_type", "updated"}}).Increment(static_cast<double>(counts.updated));
  refUpdatesCounter->Add({{"update_type", "deleted"}}).Increment(static_cast<double>(counts.deleted));
  if (log::CustomFields* fields = log::CustomFieldsFromContext(ctx)) {
    fields->RecordMetadata("post_receive_pack.ref_updates.total", counts.total);
    fields->RecordMetadata("post_receive_pack.ref_updates.created", counts.created);
    fields->RecordMetadata("post_receive_pack.ref_updates.deleted", counts.deleted);
    fields->RecordMetadata("post_receive_pack.ref_updates.updated", counts.updated);
  }

  // Other nodes report success here, without contacting the platform or running custom hooks. A
  // payload without a transaction carries on as the primary does.
  if (payload->Transaction && !payload->Transaction->Primary) return Error();

  // Through the router, the platform may be told of the push only once the
  // router's own work after the transaction is done.
  if (payload->Transaction && payload->Transaction->BackchannelID != 0 &&
      featureflag::KestranePostReceiveSignal.IsEnabled(ctx)) {
    if (Error err = waitForKestraneSignal(ctx, payload->Transaction->ID)) {
      return Errorf("waiting for Kestrane signal: %w", err);
    }
  }

  if (Error err = postReceiveHook(ctx, *payload, repo, pushOptions, env, changes.str(), stdoutWriter, stderrWriter)) {
    stopTransaction(ctx, *payload, "post-receive", err);
    return err;
  }
  return Error();
}

Error WendexHookManager::waitForKestraneSignal(const Context& ctx, uint64_t transactionID) const {
  // Without a registry there is nothing to wait on, and the hook proceeds at once.
  if (!postReceiveRegistry) return Error();
  auto registered = postReceiveRegistry->RegisterWaiter(transactionID);
  if (!registered) return Errorf("registering waiter: %w", registered.error());
  auto& [queue, cleanup] = *registered;

  std::unique_ptr<helper::Ticker> ticker = kestraneSignalTicker(postReceiveWaitTimeout);
  ticker->Reset();

  // Room for one value lets the callback leave its signal even when nobody is receiving yet. The
  // callback holds a reference to done, so onDone is declared after it and is destroyed first.
  Chan<int> done(1);
  ContextCallback onDone = ctx.OnDone([&done] { done.TrySend(0); });
  Error result;
  // Select returns the position of the case that fired, so the numbers below follow the order of
  // this list. For the queue, the default branch keeps the error that was received; an empty one
  // means the hook may go on.
  switch (Select({
      RecvCase(done, [](int) {}),
      RecvCase(ticker->C(), [](TimePoint) {}),
      RecvCase(*queue, [&result](Error err) { result = std::move(err); }),
  })) {
    case 0:
      result = ctx.Err();
      break;
    case 1:
      result = Errorf("timeout after %s waiting for Kestrane signal for transaction %d",
                      postReceiveWaitTimeout.String(), transactionID);
      break;
    default:
      break;
  }
  // Each outcome of the switch comes through here, so that the ticker is stopped and the waiter's
  // registration cleaned up. A return from inside the switch would skip both.
  ticker->Stop();
  cleanup();
  return result;
}

Error WendexHookManager::postReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload,
                                         const ::ostrel::Repository& repo, const std::vector<std::string>& pushOptions,
                                         const std::vector<std::string>& env, const std::string& changes,
                                         Writer& stdoutWriter, Writer& stderrWriter) const {
  // These checks come before the platform call, so an incomplete request fails without the
  // platform having been told of the push.
  if (changes.empty()) return structerr::NewInternal("hook got no reference updates");
  if (!payload.UserDetails) return structerr::NewInternal("payload has no receive hooks info");
  if (payload.UserDetails->UserID.empty()) return structerr::NewInternal("user ID not set");
  if (repo.wx_repository().empty()) return structerr::NewInternal("repository not set");

  auto response = wendexClient->PostReceive(ctx, repo.wx_repository(), payload.UserDetails->UserID, changes,
                                            payload.OstrelClientContext, pushOptions);
  if (!response) return Errorf("Wendex: %w", response.error());
  auto& [decreased, messages] = *response;

  // Written before decreased is looked at, so that the pusher sees the messages of a refused push
  // as well.
  if (Error err = printMessages(messages, stdoutWriter)) {
    return Errorf("error writing messages to stream: %w", err);
  }
  // The push is refused without a text of its own: the platform's messages
  // have said what there is to say.
  if (!decreased) return NewError("");

  // Reached only once the platform has accepted the push; after a refusal no custom hook runs.
  Result<CustomHooksExecutor> executor = newCustomHooksExecutor(ctx, repo, "post-receive");
  if (!executor) return structerr::NewInternal("creating custom hooks executor: %w", executor.error());
  Result<std::vector<std::string>> hookEnv = customHooksEnv(ctx, pushOptions, env, payload);
  if (!hookEnv) return structerr::NewInternal("constructing custom hook environment: %w", hookEnv.error());
  // A new reader over the kept bytes, as the request's own input was used up by PostReceiveHook.
  StringReader input(changes);
  if (Error err = (*executor)(ctx, {}, *hookEnv, &input, stdoutWriter, stderrWriter)) {
    return Errorf("executing custom hooks: %w", err);
  }
  return Error();
}

Error WendexHookManager::ReceiveReportHook(const Context&, const ::ostrel::Repository&, const std::vector<std::string>&,
                                           const std::vector<std::string>&, Reader&, Writer&, Writer&) {
  // The hooks payload is not even extracted, so an environment without one is no error for this
  // hook.
  return Error();
}

}  // namespace ostrel::hook
