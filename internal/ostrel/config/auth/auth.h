// The `auth` section of the server configuration: the shared secret that RPC
// clients authenticate with, given inline or in a file.
//
// Like every section record, `Fields` declares the section's keys once (TOML
// key, JSON name, member); the configuration loader's decoders walk it. This
// record has no JSON names of its own: the JSON form uses the field names,
// matched regardless of letter case.
//
// Thread safety: a plain value; built by one thread, then read-only.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_AUTH_AUTH_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_AUTH_AUTH_H_

#include <string>

#include "internal/base/error.h"

namespace ostrel::auth {

struct Config {
  bool transitioning = false;
  std::string token;
  std::string token_file;
  // The token read by SetTokenFromFile; not a key.
  std::string token_from_file;

  static constexpr bool kJSONFieldNames = true;
  template <typename V>
  static void Fields(V& v) {
    v.Field("transitioning", "Transitioning", &Config::transitioning);
    v.Field("token", "Token", &Config::token);
    v.Field("token_file", "TokenFile", &Config::token_file);
  }

  // Reads token_file (when set) and keeps its content without surrounding
  // white space as the effective token; "reading token file: %w" on failure.
  [[nodiscard]] Error SetTokenFromFile();

  // The token read from token_file when there is one, else token.
  const std::string& GetToken() const;

  // The section's problems, with paths relative to the section.
  Error Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace ostrel::auth

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_AUTH_AUTH_H_
