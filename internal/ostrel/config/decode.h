// The decoders of the configuration's two text forms: the TOML file and the
// JSON object that config_command prints, for the server's record `Cfg`
// (fields.h has the decoders for any record).
//
// Thread safety: the decoders keep no state; each writes only the record it
// is given.
#ifndef OSTREL_INTERNAL_OSTREL_CONFIG_DECODE_H_
#define OSTREL_INTERNAL_OSTREL_CONFIG_DECODE_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::config {

// Decodes TOML text into cfg. A syntax error, a value of the wrong type or a
// negative number for an unsigned key fails the whole decode (cfg may then be
// half-written); keys the record lacks are ignored.
Error DecodeTOML(std::string_view text, Cfg& cfg);

// Lays one JSON object over cfg, key by key, with the records' JSON names. A
// JSON list replaces the list as a whole; null empties a list and leaves any
// other value alone; a null element of a list of records fails.
Error DecodeJSON(std::string_view text, Cfg& cfg);

}  // namespace ostrel::config

#endif  // OSTREL_INTERNAL_OSTREL_CONFIG_DECODE_H_
