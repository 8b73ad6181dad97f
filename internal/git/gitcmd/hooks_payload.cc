/*
 * Carries a request's hook settings to a hook process in one environment variable, as
 * Base64-encoded JSON. NewHooksPayload gathers the values from the context, the configuration and
 * the repository, and Env writes them out. HooksPayloadFromEnv goes the other way: it finds the
 * variable, decodes and parses it, and fills the typed fields member by member. The member names
 * in Env and in the decode functions have to match, as a member under another name is ignored. The
 * repository travels as JSON text inside a string, because the protocol-buffer helpers write and
 * read it.
 */
#include "internal/git/gitcmd/hooks_payload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/log/logger.h"
#include "internal/protoutil/protoutil.h"

namespace ostrel::gitcmd {

const Error ErrPayloadNotFound = NewError("no hooks payload found in environment");

namespace {

using Json = nlohmann::json;

// In gRPC the suffix "-bin" marks metadata whose value may be arbitrary bytes, which is why Env
// encodes this value separately before it goes into JSON.
constexpr char kClientContextKey[] = "ostrel-client-context-bin";

// How deeply the payload's JSON may nest; its own members take three levels.
constexpr int kMaxPayloadDepth = 1000;

Value transactionValue(const txinfo::Transaction& tx) {
  Value::Record record;
  // A zero ID is left out. The reader accepts that, since an absent member leaves its field alone.
  if (tx.BackchannelID != 0) record.emplace_back("backchannel_id", tx.BackchannelID);
  record.emplace_back("id", tx.ID);
  record.emplace_back("node", tx.Node);
  record.emplace_back("primary", tx.Primary);
  return Value(std::move(record));
}

// A decoded JSON value as a plain value: integers stay integers, objects
// become records in the decoder's key order.
Value plainValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      // The parser stores non-negative integers as unsigned, so even 5 arrives here. Values up to
      // 9223372036854775807 become int64_t; from 9223372036854775808 on they stay uint64_t, as the
      // cast would change them.
      return u <= static_cast<uint64_t>(INT64_MAX) ? Value(static_cast<int64_t>(u)) : Value(u);
    }
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::array: {
      Value::List list;
      // Recurses once per nesting level, as the object case does; the depth limit in
      // HooksPayloadFromEnv bounds both.
      for (const Json& item : j) list.push_back(plainValue(item));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      Value::Record record;
      for (const auto& [key, item] : j.items()) record.emplace_back(key, plainValue(item));
      return Value(std::move(record));
    }
    default:
      // JSON null ends up here as an empty Value.
      return Value();
  }
}

// Reads the members of one JSON object into typed fields. An absent or null
// member leaves its field as it is; a member of the wrong type is an error
// naming the member (never its value: the payload carries a token).
class objectReader {
 public:
  // Keeps a reference to object and a view of where, so both must outlive the reader. Callers
  // check that object is a JSON object first: on another kind find returns end(), and each member
  // would seem absent instead of wrong.
  objectReader(const Json& object, std::string_view where) : object_(object), where_(where) {}

  const Json* member(const char* key) const {
    // Null counts as absent because Env writes null for a missing transaction, user or set of log
    // fields.
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  Error read(const char* key, std::string& out) const {
    const Json* j = member(key);
    if (j == nullptr) return Error();
    if (!j->is_string()) return mismatch(key, *j, "string");
    out = j->get<std::string>();
    return Error();
  }

  Error read(const char* key, bool& out) const {
    const Json* j = member(key);
    if (j == nullptr) return Error();
    if (!j->is_boolean()) return mismatch(key, *j, "bool");
    out = j->get<bool>();
    return Error();
  }

  Error read(const char* key, uint64_t& out) const {
    const Json* j = member(key);
    if (j == nullptr) return Error();
    // True only for integers the parser read without a minus sign, so -1 and 1.0 are both refused
    // rather than converted.
    if (!j->is_number_unsigned()) return mismatch(key, *j, "uint64");
    out = j->get<uint64_t>();
    return Error();
  }

  Error mismatch(const char* key, const Json& j, std::string_view type) const {
    // For a requested_hooks of -1 this reads "json: cannot unmarshal number into field
    // payload.requested_hooks of type uint64".
    return Errorf("json: cannot unmarshal %s into field %s.%s of type %s", kindName(j), where_, key, type);
  }

  static std::string_view kindName(const Json& j) {
    switch (j.type()) {
      case Json::value_t::boolean:
        return "bool";
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return "number";
      case Json::value_t::string:
        return "string";
      case Json::value_t::array:
        return "array";
      case Json::value_t::object:
        return "object";
      default:
        return "value";
    }
  }

 private:
  const Json& object_;
  std::string_view where_;
};

// The first mismatch ends the decoding and may leave tx partly filled. That does no harm, since
// HooksPayloadFromEnv then returns the error and drops the payload.
Error decodeTransaction(const Json& j, txinfo::Transaction& tx) {
  objectReader r(j, "transaction");
  if (Error err = r.read("backchannel_id", tx.BackchannelID)) return err;
  if (Error err = r.read("id", tx.ID)) return err;
  if (Error err = r.read("node", tx.Node)) return err;
  return r.read("primary", tx.Primary);
}

Error decodeUserDetails(const Json& j, UserDetails& user) {
  objectReader r(j, "user_details");
  if (Error err = r.read("username", user.Username)) return err;
  if (Error err = r.read("userid", user.UserID)) return err;
  if (Error err = r.read("protocol", user.Protocol)) return err;
  return r.read("remote_ip", user.RemoteIP);
}

Error decodeFeatureFlag(const Json& j, FeatureFlagWithValue& flag) {
  objectReader r(j, "feature_flags_with_value");
  // The name and default sit one level down, in the shape Env writes: {"flag": {"name",
  // "on_by_default"}, "enabled"}. Without "flag" the entry keeps its initial name and default.
  if (const Json* f = r.member("flag")) {
    if (!f->is_object()) return r.mismatch("flag", *f, "object");
    objectReader fr(*f, "flag");
    if (Error err = fr.read("name", flag.Flag.Name)) return err;
    if (Error err = fr.read("on_by_default", flag.Flag.OnByDefault)) return err;
  }
  return r.read("enabled", flag.Enabled);
}

// The payload's own members; the repository text is returned for the
// protocol-buffer decoder.
Error decodePayload(const Json& doc, HooksPayload& payload, std::string& repository) {
  // Texts such as "null" or "[]" are valid JSON and get past the parser, so the kind of the top
  // value has to be checked here.
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into a hooks payload", objectReader::kindName(doc));
  objectReader r(doc, "payload");
  if (Error err = r.read("requested_hooks", payload.RequestedHooks)) return err;
  if (const Json* flags = r.member("feature_flags_with_value")) {
    if (!flags->is_array()) return r.mismatch("feature_flags_with_value", *flags, "list");
    for (const Json& item : *flags) {
      FeatureFlagWithValue flag;
      // A null entry still adds a flag, with its initial values, so the list keeps its length.
      if (!item.is_null()) {
        if (!item.is_object()) return r.mismatch("feature_flags_with_value", item, "object");
        if (Error err = decodeFeatureFlag(item, flag)) return err;
      }
      payload.FeatureFlagsWithValue.push_back(std::move(flag));
    }
  }
  if (Error err = r.read("object_format", payload.ObjectFormat)) return err;
  if (Error err = r.read("runtime_dir", payload.RuntimeDir)) return err;
  if (Error err = r.read("internal_socket", payload.InternalSocket)) return err;
  if (Error err = r.read("internal_socket_token", payload.InternalSocketToken)) return err;
  if (const Json* tx = r.member("transaction")) {
    if (!tx->is_object()) return r.mismatch("transaction", *tx, "object");
    // Created before its members are read, so an empty object gives a transaction that is present,
    // while null or an absent member gives none.
    payload.Transaction.emplace();
    if (Error err = decodeTransaction(*tx, *payload.Transaction)) return err;
  }
  if (Error err = r.read("mvcc_cache_id", payload.MVCCCacheID)) return err;
  if (const Json* user = r.member("user_details")) {
    if (!user->is_object()) return r.mismatch("user_details", *user, "object");
    payload.UserDetails.emplace();
    if (Error err = decodeUserDetails(*user, *payload.UserDetails)) return err;
  }
  std::string client_context;
  if (Error err = r.read("ostrel_client_context", client_context)) return err;
  // Env omits an empty context, so the decoder is called only when there is text to decode.
  if (!client_context.empty()) {
    Result<std::string> raw = base64::Decode(client_context);
    if (!raw) return raw.error();
    payload.OstrelClientContext = std::move(*raw);
  }
  if (const Json* fields = r.member("LogFields")) {
    if (!fields->is_object()) return r.mismatch("LogFields", *fields, "map");
    // An empty object yields a map that is present but empty, which Env in turn writes as an
    // object and not as null.
    payload.LogFields.emplace();
    for (const auto& [key, value] : fields->items()) (*payload.LogFields)[key] = plainValue(value);
  }
  return r.read("repository", repository);
}

}  // namespace

Result<std::string> HooksPayload::Env() const {
  // Done first because it is the one step whose failure Env reports.
  Result<std::string> repository = protoutil::MarshalJSON(Repo);
  if (!repository) return std::unexpected(repository.error());

  Value::Record record;
  record.emplace_back("requested_hooks", RequestedHooks);
  if (!FeatureFlagsWithValue.empty()) {
    Value::List flags;
    for (const FeatureFlagWithValue& f : FeatureFlagsWithValue) {
      flags.push_back(Value::Record{
          {"flag", Value::Record{{"name", f.Flag.Name}, {"on_by_default", f.Flag.OnByDefault}}},
          {"enabled", f.Enabled},
      });
    }
    record.emplace_back("feature_flags_with_value", std::move(flags));
  }
  record.emplace_back("object_format", ObjectFormat);
  record.emplace_back("runtime_dir", RuntimeDir);
  record.emplace_back("internal_socket", InternalSocket);
  record.emplace_back("internal_socket_token", InternalSocketToken);
  record.emplace_back("transaction", Transaction ? transactionValue(*Transaction) : Value());
  // Left out when zero, whereas the transaction, user details and log fields are written as null
  // when missing. The reader treats both forms alike.
  if (MVCCCacheID != 0) record.emplace_back("mvcc_cache_id", MVCCCacheID);
  if (UserDetails) {
    record.emplace_back("user_details", Value::Record{{"username", UserDetails->Username},
                                                      {"userid", UserDetails->UserID},
                                                      {"protocol", UserDetails->Protocol},
                                                      {"remote_ip", UserDetails->RemoteIP}});
  } else {
    record.emplace_back("user_details", Value());
  }
  if (!OstrelClientContext.empty()) record.emplace_back("ostrel_client_context", base64::Encode(OstrelClientContext));
  if (LogFields) {
    Value::Record fields(LogFields->begin(), LogFields->end());
    record.emplace_back("LogFields", std::move(fields));
  } else {
    record.emplace_back("LogFields", Value());
  }
  record.emplace_back("repository", std::move(*repository));

  // Base64 keeps quotes and line breaks out of the environment entry. Any '=' padding at its end
  // survives, because lookupEnv splits at the first '=' only.
  return std::string(kHooksPayloadEnvName) + "=" + base64::Encode(json::Marshal(Value(std::move(record))));
}

HooksPayload NewHooksPayload(const Context& ctx, const config::Cfg& cfg, const storages::Repository& repo,
                             const git::ObjectHash& hash, std::optional<txinfo::Transaction> tx,
                             std::optional<UserDetails> user, Hook requested_hooks,
                             const std::map<featureflag::FeatureFlag, bool>& feature_flags) {
  HooksPayload payload;
  for (const auto& [flag, enabled] : feature_flags) payload.FeatureFlagsWithValue.push_back({flag, enabled});
  payload.OstrelClientContext = metadata::GetValue(ctx, kClientContextKey);

  payload.Repo.set_storage_name(repo.GetStorageName());
  payload.Repo.set_relative_path(repo.GetRelativePath());
  payload.Repo.set_git_object_directory(repo.GetGitObjectDirectory());
  for (std::string& dir : repo.GetGitAlternateObjectDirectories()) {
    // The getter returns its vector by value, so the strings can be moved out without touching
    // repo.
    payload.Repo.add_git_alternate_object_directories(std::move(dir));
  }
  payload.Repo.set_wx_repository(repo.GetWxRepository());
  payload.Repo.set_wx_project_path(repo.GetWxProjectPath());

  payload.ObjectFormat = hash.Format;
  payload.RuntimeDir = cfg.runtime_dir;
  payload.InternalSocket = cfg.InternalSocketPath();
  payload.InternalSocketToken = cfg.auth.GetToken();
  payload.Transaction = std::move(tx);
  payload.UserDetails = std::move(user);
  payload.RequestedHooks = requested_hooks;
  payload.MVCCCacheID = mvcc::CacheIDFromContext(ctx);

  // The request's context logger (with its tags), then the request-logging
  // fields, which win.
  std::map<std::string, Value> fields = log::FromContext(ctx).Data();
  if (std::shared_ptr<log::Tags> tags = log::TagsFromContext(ctx)) {
    // try_emplace keeps an existing key, so a logger field beats a tag of the same name; the
    // assignment in the next loop overwrites either one.
    for (auto& [key, value] : tags->Values()) fields.try_emplace(key, std::move(value));
  }
  for (auto& [key, value] : log::ConvertLoggingFields(log::ExtractLoggingFields(ctx))) fields[key] = std::move(value);
  payload.LogFields = std::move(fields);
  return payload;
}

// Returns the value of the first entry with this name, as a view into env, which must therefore
// outlive it. "A=b=c" looked up as "A" gives "b=c", "A=" gives an empty value rather than none,
// and an entry without '=' is skipped.
std::optional<std::string_view> lookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (std::string_view entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.substr(0, eq) == name) return entry.substr(eq + 1);
  }
  return std::nullopt;
}

Result<HooksPayload> HooksPayloadFromEnv(const std::vector<std::string>& env) {
  std::optional<std::string_view> encoded = lookupEnv(env, kHooksPayloadEnvName);
  // A missing variable has an error of its own, so a caller can tell it from a payload that is
  // present but unreadable.
  if (!encoded) return std::unexpected(ErrPayloadNotFound);

  Result<std::string> text = base64::Decode(*encoded);
  if (!text) return std::unexpected(text.error());

  // The decoded values are walked recursively: refuse nesting deeper than
  // any payload the server writes before it can exhaust the stack.
  struct tooDeep {};
  const Json::parser_callback_t depthLimit = [](int depth, Json::parse_event_t, Json&) {
    // Throwing is what stops the parser: returning false would only discard the value and let
    // parsing go on. The type is unrelated to the library's exceptions, so the handlers below do
    // not confuse the two.
    if (depth > kMaxPayloadDepth) throw tooDeep{};
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(*text, depthLimit);
  } catch (const tooDeep&) {
    return std::unexpected(NewError("invalid JSON in hooks payload: nested too deeply"));
  } catch (const Json::parse_error& e) {
    // The parser's own messages quote the input, which holds a token.
    return std::unexpected(Errorf("invalid JSON in hooks payload at byte %d", e.byte));
  } catch (const Json::exception&) {
    // parse_error derives from Json::exception too, so its handler has to stand before this one. A
    // number such as 1e999 ends up here, as the parser throws out_of_range for it.
    return std::unexpected(NewError("invalid JSON in hooks payload: number out of range"));
  }

  HooksPayload payload;
  std::string repository;
  if (Error err = decodePayload(doc, payload, repository)) return std::unexpected(err);
  // The second decoding step: the member read above is itself JSON text, in the form MarshalJSON
  // gave it in Env.
  if (Error err = protoutil::UnmarshalJSON(repository, payload.Repo)) return std::unexpected(err);
  // A zero mask selects all hooks, not none. An absent or null requested_hooks counts the same if
  // it leaves the field at zero.
  if (payload.RequestedHooks == 0) payload.RequestedHooks = AllHooks;
  return payload;
}

}  // namespace ostrel::gitcmd
