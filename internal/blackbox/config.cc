/*
 * Turns TOML text into a checked Config in two passes. The first decodes all values and refuses
 * wrong types: the Get helpers read one key each, and DecodeProbe and DecodePush apply them to
 * nested tables with a dotted path for error messages. The second, in ParseConfig, checks the
 * decoded values and fills in defaults. The first error ends the work, so a type error in the last
 * probe is reported ahead of a missing listen address.
 */
#include "internal/blackbox/config.h"

#include <cstdint>
#include <string>
#include <toml++/toml.h>

#include "corvik/url/url.h"
#include "internal/base/format.h"
#include "internal/log/hooks.h"

namespace ostrel::blackbox {
namespace {

std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    // Dates, times and date-times have separate node types in the library; all of them are
    // reported under this one name.
    default:
      return "datetime";
  }
}

// key is the full dotted path, such as "probe.push.packfile". It carries no array index, so the
// message does not tell which probe is meant.
Error Incompatible(const std::string& key, const toml::node& node, std::string_view want) {
  return Errorf("toml: incompatible types: TOML key %q has type %s; destination has type %s", key, TypeName(node),
                want);
}

// The value at key of table into out, when the key is there.
Error Get(const toml::table& table, std::string_view key, const std::string& path, std::string& out) {
  const toml::node* node = table.get(key);
  // A missing key is no error and leaves out untouched, so the caller's initial value (empty or 0)
  // stands for "not given".
  if (node == nullptr) return Error();
  if (!node->is_string()) return Incompatible(path + std::string(key), *node, "string");
  out = node->as_string()->get();
  return Error();
}

Error Get(const toml::table& table, std::string_view key, const std::string& path, int64_t& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return Error();
  // Nothing is converted: timeout = 30.0 is refused as a float and timeout = "30" as a string.
  if (!node->is_integer()) return Incompatible(path + std::string(key), *node, "integer");
  out = node->as_integer()->get();
  return Error();
}

// The tables of an array of tables at key.
Error GetTables(const toml::table& table, std::string_view key, const std::string& path,
                std::vector<const toml::table*>& out) {
  // The collected pointers point into table, so the parsed document must outlive them. A missing
  // key adds nothing.
  const toml::node* node = table.get(key);
  if (node == nullptr) return Error();
  const toml::array* array = node->as_array();
  // A key written as a single table lands here: [probe] instead of [[probe]] is reported as having
  // type table where array is wanted.
  if (array == nullptr) return Incompatible(path + std::string(key), *node, "array");
  for (const toml::node& element : *array) {
    if (!element.is_table()) return Incompatible(path + std::string(key), element, "table");
    out.push_back(element.as_table());
  }
  return Error();
}

Error DecodePush(const toml::table& t, const std::string& path, PushConfig& push) {
  if (Error err = Get(t, "object_format", path, push.ObjectFormat)) return err;
  if (Error err = Get(t, "packfile", path, push.Packfile)) return err;
  std::vector<const toml::table*> commands;
  if (Error err = GetTables(t, "commands", path, commands)) return err;
  for (const toml::table* c : commands) {
    // The reference is used within this turn of the loop only, since the next emplace_back may
    // move the elements.
    PushCommand& cmd = push.Commands.emplace_back();
    const std::string p = path + "commands.";
    if (Error err = Get(*c, "old_oid", p, cmd.OldOID)) return err;
    if (Error err = Get(*c, "new_oid", p, cmd.NewOID)) return err;
    if (Error err = Get(*c, "reference", p, cmd.Reference)) return err;
  }
  return Error();
}

// The timeout goes out as raw seconds instead of into probe.Timeout, because its sign is checked
// and its default chosen in the second pass.
Error DecodeProbe(const toml::table& t, Probe& probe, int64_t& timeoutSeconds) {
  const std::string path = "probe.";
  // The first pair is spelled out because it gives the list its element type; the bare braces
  // after it are converted to that type.
  for (auto [key, field] : {std::pair{"name", &probe.Name}, {"type", &probe.Type}, {"url", &probe.URL},
                            {"user", &probe.User}, {"password", &probe.Password}}) {
    if (Error err = Get(t, key, path, *field)) return err;
  }
  if (Error err = Get(t, "timeout", path, timeoutSeconds)) return err;
  if (const toml::node* node = t.get("push")) {
    if (!node->is_table()) return Incompatible("probe.push", *node, "table");
    // Push is set as soon as the table exists, even an empty one. That lets ParseConfig tell a
    // push probe without the table from one without commands.
    probe.Push.emplace();
    if (Error err = DecodePush(*node->as_table(), "probe.push.", *probe.Push)) return err;
  }
  return Error();
}

}  // namespace

Result<Config> ParseConfig(std::string_view text) {
  toml::table table;
  // The TOML library reports syntax errors only by exception; none leaves
  // this function.
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(Errorf("toml: line %d (column %d): %s", e.source().begin.line, e.source().begin.column,
                                  std::string(e.description())));
  }

  Config cfg;
  int64_t sleep = 0;
  std::vector<const toml::table*> probes;
  // Runs parallel to cfg.Probes: timeouts[i] holds the seconds of Probes[i], as both grow by one
  // element per table in the loop below.
  std::vector<int64_t> timeouts;
  if (Error err = Get(table, "prometheus_listen_addr", "", cfg.PrometheusListenAddr)) return std::unexpected(err);
  if (Error err = Get(table, "sleep", "", sleep)) return std::unexpected(err);
  if (const toml::node* node = table.get("logging")) {
    if (!node->is_table()) return std::unexpected(Incompatible("logging", *node, "table"));
    if (Error err = Get(*node->as_table(), "format", "logging.", cfg.Logging.Format)) return std::unexpected(err);
    if (Error err = Get(*node->as_table(), "level", "logging.", cfg.Logging.Level)) return std::unexpected(err);
  }
  if (Error err = GetTables(table, "probe", "", probes)) return std::unexpected(err);
  for (const toml::table* p : probes) {
    Probe& probe = cfg.Probes.emplace_back();
    // emplace_back() adds a 0, which stays when the probe gives no timeout and later selects the
    // default.
    if (Error err = DecodeProbe(*p, probe, timeouts.emplace_back())) return std::unexpected(err);
  }

  if (cfg.PrometheusListenAddr.empty()) return std::unexpected(NewError("missing prometheus_listen_addr"));
  if (sleep < 0) return std::unexpected(NewError("sleep time is less than 0"));
  // A sleep of 0 and a missing one look the same here and both give 900 s; sleep = 5 gives 5 s.
  cfg.Sleep = sleep == 0 ? kDefaultSleep : sleep * kSecond;
  if (cfg.Probes.empty()) return std::unexpected(NewError("must define at least one probe"));

  for (size_t i = 0; i < cfg.Probes.size(); ++i) {
    Probe& probe = cfg.Probes[i];
    // The name is checked first because several of the later messages quote it to identify the
    // probe.
    if (probe.Name.empty()) return std::unexpected(NewError("all probes must have a 'name' attribute"));
    if (probe.Type == kPush) {
      if (!probe.Push) return std::unexpected(Errorf("push probe %q must have push configuration", probe.Name));
      if (probe.Push->Commands.empty()) {
        return std::unexpected(Errorf("push probe %q must have at least one command", probe.Name));
      }
    } else if (probe.Type.empty() || probe.Type == kFetch) {
      // Written back so that later readers, such as the dispatch in runProbes, find "fetch" and
      // need not handle an empty type.
      probe.Type = kFetch;
      if (probe.Push) return std::unexpected(Errorf("fetch probe %q cannot have push configuration", probe.Name));
    } else {
      return std::unexpected(Errorf("unsupported probe type: %q", probe.Type));
    }
    if (timeouts[i] < 0) return std::unexpected(Errorf("timeout of probe %q is less than 0", probe.Name));
    probe.Timeout = timeouts[i] == 0 ? kDefaultProbeTimeout : timeouts[i] * kSecond;

    // The URL as errors show it: without its user information.
    const std::string shown = log::SanitizeURLs(probe.URL);
    auto parsed = url::Parse(probe.URL);
    // The parse error names the URL: it loses the user information too.
    if (!parsed) return std::unexpected(NewError(log::SanitizeURLs(parsed.error().Message())));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return std::unexpected(Errorf("unsupported probe URL scheme: %v", shown));
    }
  }
  return cfg;
}

}  // namespace ostrel::blackbox
