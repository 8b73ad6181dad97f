// The metadata reads and the verification marks of PostgresRepositoryStore.
#include <charconv>
#include <limits>
#include <type_traits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/format.h"
#include "internal/kestrane/datastore/repository_store.h"

namespace ostrel::kestrane::datastore {
namespace {

using wxsql::Args;

// $1 and $2 are the configured (virtual storage, storage) pairs as two
// parallel arrays; the filters' arguments start at $3. The three filters
// are substituted for {repositories}, {primaries} and {groups}.
//
// A repository without an assignment to a configured storage counts as
// assigned to every configured storage of its virtual storage; assignments
// to storages no longer configured are ignored.
constexpr std::string_view kMetadataQuery = R"(
WITH configured_storages AS (
  SELECT unnest($1::text[]) AS virtual_storage, unnest($2::text[]) AS storage
),
filtered_repositories AS (
  SELECT repository_id, virtual_storage, relative_path, replica_path, "primary", generation
  FROM repositories
  {repositories}
),
replicas AS (
  SELECT repository_id, storage, generation, verified_at
  FROM storage_repositories
  WHERE repository_id IN (SELECT repository_id FROM filtered_repositories)
),
primaries AS (
  SELECT repository_id, storage
  FROM valid_primaries
  {primaries}
),
assignments AS (
  SELECT r.repository_id, cs.storage
  FROM filtered_repositories AS r
  JOIN configured_storages AS cs USING (virtual_storage)
  WHERE NOT EXISTS (
      SELECT FROM repository_assignments AS ra
      JOIN configured_storages AS configured USING (virtual_storage, storage)
      WHERE ra.repository_id = r.repository_id
    )
    OR EXISTS (
      SELECT FROM repository_assignments AS ra
      WHERE ra.repository_id = r.repository_id
        AND ra.storage = cs.storage
    )
),
replica_list AS (
  SELECT repository_id, storage, replicas.generation,
    assignments.storage IS NOT NULL AS assigned, replicas.verified_at
  FROM replicas
  FULL JOIN assignments USING (repository_id, storage)
)
SELECT json_build_object(
  'RepositoryID', r.repository_id,
  'VirtualStorage', r.virtual_storage,
  'RelativePath', r.relative_path,
  'ReplicaPath', r.replica_path,
  'Primary', r."primary",
  'Generation', r.generation,
  'Replicas', json_agg(json_build_object(
    'Storage', rl.storage,
    'Generation', COALESCE(rl.generation, -1),
    'Assigned', rl.assigned,
    'Healthy', hs.storage IS NOT NULL,
    'ValidPrimary', vp.storage IS NOT NULL,
    'VerifiedAt', rl.verified_at
  ) ORDER BY rl.storage)
)::text
FROM filtered_repositories AS r
JOIN replica_list AS rl USING (repository_id)
LEFT JOIN healthy_storages AS hs ON hs.virtual_storage = r.virtual_storage AND hs.storage = rl.storage
LEFT JOIN primaries AS vp ON vp.repository_id = r.repository_id AND vp.storage = rl.storage
GROUP BY r.repository_id, r.virtual_storage, r.relative_path, r.replica_path, r."primary", r.generation
{groups}
ORDER BY r.repository_id)";

// Each placeholder occurs once in kMetadataQuery, so replacing the first match is enough; a
// renamed placeholder would make find return npos and replace throw. The fragments enter the SQL
// as they are, so values belong in the arguments from $3 on. An empty fragment leaves just a blank
// line.
std::string MetadataQuery(std::string_view repositories, std::string_view primaries, std::string_view groups) {
  std::string query(kMetadataQuery);
  for (auto [name, text] : {std::pair<std::string_view, std::string_view>{"{repositories}", repositories},
                            {"{primaries}", primaries},
                            {"{groups}", groups}}) {
    query.replace(query.find(name), name.size(), text);
  }
  return query;
}

// Two-digit, four-digit ... decimal field at text[pos, pos + n).
bool ParseDigits(std::string_view text, size_t pos, size_t n, int& out) {
  // Comes before the indexing below, so callers may ask for a field past the end of a short text
  // and get false.
  if (pos + n > text.size()) return false;
  for (size_t i = pos; i < pos + n; i++) {
    // from_chars alone would take "-4" as minus four and stop early at "1:", so all n characters
    // are first checked to be digits.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + n, out).ec == std::errc();
}

// A time stamp with zone as PostgreSQL writes it into JSON:
// "2006-01-02T15:04:05[.fraction](Z|+hh[:mm[:ss]]|-hh[:mm[:ss]])".
Result<std::chrono::system_clock::time_point> ParseJSONTime(std::string_view text) {
  // The one refusal shared by the syntax and calendar checks; only a well-formed time beyond the
  // clock's range gets a different message.
  auto bad = [&] { return std::unexpected(Errorf("parsing time %q: not a time stamp with zone", text)); };
  int year, month, day, hour, minute, second;
  // The order matters: the size test stands before the first direct index, and short-circuiting
  // keeps text[4] to text[16] unread when the text has fewer than 19 characters.
  if (!ParseDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !ParseDigits(text, 5, 2, month) ||
      text[7] != '-' || !ParseDigits(text, 8, 2, day) || text[10] != 'T' || !ParseDigits(text, 11, 2, hour) ||
      text[13] != ':' || !ParseDigits(text, 14, 2, minute) || text[16] != ':' || !ParseDigits(text, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // date.ok() knows the month lengths and leap years, so 2026-02-30 is refused here although its
  // digits parse. Second 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  // The fraction is brought to nanoseconds: ".123456" gives 123456 after six digits, and the
  // padding loop multiplies by ten three times to 123456000. Digits after the ninth are consumed
  // but cut off, not rounded.
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++, digits++) {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    // A point must be followed by at least one digit.
    if (digits == 0) return bad();
    for (; digits < 9; digits++) nanos *= 10;
  }
  // Seconds east of UTC. "+05:30" gives 5 * 3600 + 30 * 60 = 19800, "-04" gives -14400, and "Z"
  // leaves 0.
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    pos++;
    int part = 0;
    if (!ParseDigits(text, pos, 2, part)) return bad();
    offset = part * 3600;
    pos += 2;
    // Minutes and then seconds of the offset, both optional. The loop stops at the first part that
    // does not start with a colon; whatever is left over is caught by the end-of-text check below.
    for (int scale : {60, 1}) {
      if (pos >= text.size() || text[pos] != ':') break;
      if (!ParseDigits(text, pos + 1, 2, part) || part > 59) return bad();
      offset += part * scale;
      pos += 3;
    }
    // The sign is applied to the finished sum so that it covers the minutes and seconds as well:
    // "-04:30" is -16200, not -14400 + 1800.
    offset *= sign;
  } else {
    // A time without a zone names no definite instant, so no default zone is assumed.
    return bad();
  }
  // Refuses trailing characters, such as the x in "+00:00x".
  if (pos != text.size()) return bad();
  // Local time minus offset is UTC. For 08:34:05+05:30 the seconds term is 5 - 19800, which takes
  // the sum back to 03:04:05; an offset may also move the result to another day.
  const std::chrono::sys_seconds utc = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                       std::chrono::minutes(minute) + std::chrono::seconds(second - offset);
  // The clock counts nanoseconds in 64 bits: about 292 years either side
  // of 1970.
  using Clock = std::chrono::system_clock;
  // One second is held back because the fraction, which is less than a second, is added after the
  // check and must not push the sum over the maximum.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) -
                          std::chrono::seconds(1);
  // Compared in whole seconds, before the conversion to the clock's finer unit, which would
  // overflow for a year such as 9999.
  if (utc.time_since_epoch() > kLimit || utc.time_since_epoch() < -kLimit) {
    return std::unexpected(Errorf("parsing time %q: out of range", text));
  }
  // The fraction counts forward from the whole second before 1970 as well: 1969-12-31T23:59:59.5Z
  // is -1 second plus 500000000 nanoseconds, half a second before the epoch.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(utc.time_since_epoch()) +
                           std::chrono::nanoseconds(nanos));
}

// The value of a member; a missing member or null leaves out unchanged. A
// value of another type throws, as nlohmann's own conversions do; integers
// must be integral and fit.
template <typename T>
void Member(const nlohmann::json& object, const char* name, T& out) {
  auto it = object.find(name);
  // The caller's initial value thus serves as the default for an absent or null member.
  if (it == object.end() || it->is_null()) return;
  // nlohmann's conversion to int64_t would cut a floating-point number down to an integer and wrap
  // an unsigned one above the maximum. is_number_integer is true for unsigned values too, so
  // 9223372036854775808, one above the maximum, needs the second test.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      // Thrown as one of nlohmann's own exceptions so that the single catch in
      // DecodeRepositoryMetadata turns it into an error.
      throw nlohmann::json::type_error::create(302, std::string(name) + " is no 64-bit integer", &*it);
    }
  }
  it->get_to(out);
}

}  // namespace

// Turns one JSON document of kMetadataQuery into a record. The member names must match the keys of
// json_build_object in the query exactly: a key that differs counts as absent and silently leaves
// the field at its default.
Result<RepositoryMetadata> DecodeRepositoryMetadata(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    // Needed because find on a non-object just returns end: "[]" would otherwise decode to a
    // record of defaults.
    if (!doc.is_object()) return std::unexpected(NewError("not an object"));
    RepositoryMetadata md;
    Member(doc, "RepositoryID", md.RepositoryID);
    Member(doc, "VirtualStorage", md.VirtualStorage);
    Member(doc, "RelativePath", md.RelativePath);
    Member(doc, "ReplicaPath", md.ReplicaPath);
    Member(doc, "Primary", md.Primary);
    Member(doc, "Generation", md.Generation);
    auto replicas = doc.find("Replicas");
    // Absent and null both mean no replicas; a value of another type is an error.
    if (replicas != doc.end() && !replicas->is_null()) {
      if (!replicas->is_array()) return std::unexpected(NewError("Replicas: not an array"));
      for (const nlohmann::json& entry : *replicas) {
        // The same guard as for the document, so that [1] is refused instead of yielding a replica
        // of defaults.
        if (!entry.is_object()) return std::unexpected(NewError("Replicas: an element is not an object"));
        Replica replica;
        Member(entry, "Storage", replica.Storage);
        Member(entry, "Generation", replica.Generation);
        Member(entry, "Assigned", replica.Assigned);
        Member(entry, "Healthy", replica.Healthy);
        Member(entry, "ValidPrimary", replica.ValidPrimary);
        std::string verified_at;
        Member(entry, "VerifiedAt", verified_at);
        // An absent, null or empty time leaves VerifiedAt at its default, which stands for a
        // replica that is not verified. One malformed time fails the whole record.
        if (!verified_at.empty()) {
          auto t = ParseJSONTime(verified_at);
          if (!t) return std::unexpected(t.error());
          replica.VerifiedAt = *t;
        }
        md.Replicas.push_back(std::move(replica));
      }
    }
    return md;
  } catch (const nlohmann::json::exception& e) {
    // Gathers syntax errors from parse and type errors from Member, so none of nlohmann's
    // exceptions reaches the callers.
    return std::unexpected(NewError(e.what()));
  }
}

// Runs the query with the given SQL fragments and decodes one record per row, in order of
// repository id. The fragments number their arguments from $3, in the order of filter_args. On
// failure no partial list is returned.
Result<std::vector<RepositoryMetadata>> PostgresRepositoryStore::getRepositoryMetadata(
    const Context& ctx, const char* repositories_filter, const char* primaries_filter, const char* group_filter,
    const Args& filter_args) const {
  std::vector<std::string> virtual_storages;
  std::vector<std::string> storages;
  // Flattens the configuration into two arrays of equal length, paired by index: {"vs": s1, s2}
  // becomes [vs, vs] and [s1, s2]. A virtual storage without storages adds no pair.
  for (const auto& [virtual_storage, names] : storages_) {
    for (const std::string& storage : names) {
      virtual_storages.push_back(virtual_storage);
      storages.push_back(storage);
    }
  }
  Args args{std::move(virtual_storages), std::move(storages)};
  // Appended after the two arrays, which must stay $1 and $2 for the query's first unnest.
  args.insert(args.end(), filter_args.begin(), filter_args.end());

  auto rows = db_->QueryContext(ctx, MetadataQuery(repositories_filter, primaries_filter, group_filter), args);
  if (!rows) return std::unexpected(Errorf("query: %w", rows.error()));
  std::vector<RepositoryMetadata> records;
  while (rows->Next()) {
    std::string text;
    if (Error err = rows->Scan(&text)) return std::unexpected(Errorf("scan: %w", err));
    auto md = DecodeRepositoryMetadata(text);
    if (!md) return std::unexpected(Errorf("decode json: %w", md.error()));
    records.push_back(std::move(*md));
  }
  // The loop also ends when reading fails, so without this check a cut-off result would pass for a
  // complete one.
  if (Error err = rows->Err()) return std::unexpected(err);
  return records;
}

// Takes the first record, so the filters must select at most one repository. A repository with
// neither a replica record nor a configured storage is dropped by the query's inner join with
// replica_list and is therefore reported as not found as well.
Result<RepositoryMetadata> PostgresRepositoryStore::getOneRepositoryMetadata(const Context& ctx,
                                                                            const char* repositories_filter,
                                                                            const char* primaries_filter,
                                                                            const Args& filter_args) const {
  auto records = getRepositoryMetadata(ctx, repositories_filter, primaries_filter, "", filter_args);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::unexpected(ErrRepositoryNotFound);
  return std::move(records->front());
}

Result<RepositoryMetadata> PostgresRepositoryStore::GetRepositoryMetadata(const Context& ctx,
                                                                         int64_t repository_id) const {
  // Both fragments refer to $3, so the id is passed once.
  return getOneRepositoryMetadata(ctx, "WHERE repository_id = $3", "WHERE repository_id = $3", {repository_id});
}

Result<RepositoryMetadata> PostgresRepositoryStore::GetRepositoryMetadataByPath(const Context& ctx,
                                                                               const std::string& virtual_storage,
                                                                               const std::string& relative_path) const {
  // The id is not known yet, so the primaries are narrowed through filtered_repositories. With no
  // match the subquery is NULL and selects nothing; with several rows PostgreSQL would raise an
  // error, so the path has to be unique within its virtual storage.
  return getOneRepositoryMetadata(ctx, "WHERE virtual_storage = $3 AND relative_path = $4",
                                  "WHERE repository_id = (SELECT repository_id FROM filtered_repositories)",
                                  {virtual_storage, relative_path});
}

// Returns the repositories with at least one assigned replica that is not a valid primary. HAVING
// drops whole groups, not rows, so a returned record still lists its other replicas too.
Result<std::vector<RepositoryMetadata>> PostgresRepositoryStore::GetPartiallyAvailableRepositories(
    const Context& ctx, const std::string& virtual_storage) const {
  // An unconfigured name has no assigned storages and would give an empty list, which reads as
  // everything being available; the error tells the two apart.
  if (!storages_.contains(virtual_storage)) {
    return std::unexpected(Errorf("unknown virtual storage: %q", virtual_storage));
  }
  // With s1 a valid primary and s3 not, bool_or sees false and true and keeps the repository.
  // Unassigned replicas are filtered out first; if none is assigned the aggregate is NULL and the
  // repository is dropped.
  return getRepositoryMetadata(ctx, "WHERE virtual_storage = $3", "WHERE virtual_storage = $3",
                               "HAVING bool_or(vp.storage IS NULL) FILTER (WHERE rl.assigned)", {virtual_storage});
}

namespace {

// Runs one update and returns the number of rows it changed, which the callers below pass on as
// the count of cleared marks.
Result<int64_t> Mark(wxsql::Querier& db, const Context& ctx, std::string_view query, const Args& args) {
  auto res = db.ExecContext(ctx, query, args);
  if (!res) return std::unexpected(Errorf("query: %w", res.error()));
  return res->RowsAffected();
}

}  // namespace

// The IS NOT NULL condition keeps replicas without a mark out of the count, so a repeated call
// returns 0. The same holds for the two wider variants below.
Result<int64_t> PostgresRepositoryStore::MarkUnverified(const Context& ctx, int64_t repository_id) const {
  return Mark(*db_, ctx,
              "UPDATE storage_repositories SET verified_at = NULL "
              "WHERE repository_id = $1 AND verified_at IS NOT NULL",
              {repository_id});
}

// The names are not checked against storages_ here or in MarkStorageUnverified: a name that
// matches no row gives 0, not an error.
Result<int64_t> PostgresRepositoryStore::MarkVirtualStorageUnverified(const Context& ctx,
                                                                      const std::string& virtual_storage) const {
  return Mark(*db_, ctx,
              "UPDATE storage_repositories SET verified_at = NULL FROM repositories "
              "WHERE repositories.repository_id = storage_repositories.repository_id "
              "AND repositories.virtual_storage = $1 AND storage_repositories.verified_at IS NOT NULL",
              {virtual_storage});
}

// Both names are needed, as different virtual storages may use the same storage name.
Result<int64_t> PostgresRepositoryStore::MarkStorageUnverified(const Context& ctx, const std::string& virtual_storage,
                                                               const std::string& storage) const {
  return Mark(*db_, ctx,
              "UPDATE storage_repositories SET verified_at = NULL FROM repositories "
              "WHERE repositories.repository_id = storage_repositories.repository_id "
              "AND repositories.virtual_storage = $1 AND storage_repositories.storage = $2 "
              "AND storage_repositories.verified_at IS NOT NULL",
              {virtual_storage, storage});
}

}  // namespace ostrel::kestrane::datastore
