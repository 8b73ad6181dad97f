// ListRefs and RefExists.
#include <map>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/command/exit_error.h"
#include "internal/git/reference.h"
#include "internal/git/signature.h"
#include "internal/helper/lines/lines.h"
#include "internal/ostrel/service/ref/refs.h"
#include "internal/ostrel/service/ref/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ref {
namespace {

// Built on the first call and never freed, so the returned reference stays valid until the process
// ends. The keys also serve as the list of accepted sort keys: validation refuses a key that is
// absent here, which is what keeps the at() call in ListRefs from throwing.
const std::map<ListRefsRequest_SortBy_Key, std::string>& sortKeyByEnum() {
  static const auto* table = new std::map<ListRefsRequest_SortBy_Key, std::string>{
      {ListRefsRequest_SortBy::REFNAME, "refname"},
      {ListRefsRequest_SortBy::CREATORDATE, "creatordate"},
      {ListRefsRequest_SortBy::AUTHORDATE, "authordate"},
      {ListRefsRequest_SortBy::COMMITTERDATE, "committerdate"},
  };
  return *table;
}

// The value is a prefix for the sort key, as git sorts in reverse when the key starts with a
// minus: DESCENDING with COMMITTERDATE gives "-committerdate".
const std::map<SortDirection, std::string>& sortDirectionByEnum() {
  static const auto* table = new std::map<SortDirection, std::string>{{ASCENDING, ""}, {DESCENDING, "-"}};
  return *table;
}

Error validateListRefsRequest(const Context& ctx, const storages::Locator& locator, const ListRefsRequest& request) {
  const storages::RepositoryMessage repo(request.repository());
  // A request without a repository is passed on as a null pointer, so the locator can tell it from
  // a repository message with empty fields.
  if (Error err = locator.ValidateRepository(ctx, request.has_repository() ? &repo : nullptr)) return err;
  if (request.patterns().empty()) return NewError("patterns must have at least one entry");
  if (request.has_sort_by()) {
    const auto key = request.sort_by().key();
    if (!sortKeyByEnum().contains(key)) {
      // Protobuf enums can hold numbers that have no name, and for these the name is empty. The
      // number is printed instead, so key 42 is reported as "42".
      std::string name = ListRefsRequest_SortBy_Key_Name(key);
      if (name.empty()) name = std::to_string(static_cast<int>(key));
      return Errorf("sorting key %q is not supported", name);
    }
    if (!sortDirectionByEnum().contains(request.sort_by().direction())) {
      return NewError("sorting direction is not supported");
    }
  }
  // The empty check comes first, so that an empty pattern gets its own message and not the one
  // about the prefix. A null byte is refused because process arguments are C strings, which would
  // end there.
  for (const std::string& pattern : request.exclude_patterns()) {
    if (pattern.empty()) return NewError("empty exclude pattern");
    if (pattern.find('\0') != std::string::npos) return Errorf("exclude pattern contains null byte: %q", utf8::Abbreviate(pattern));
    if (!pattern.starts_with("refs/")) return Errorf("exclude pattern must start with %q: %q", "refs/", utf8::Abbreviate(pattern));
  }
  return nullptr;
}

// The returned writer keeps a reference to the stream, which must outlive it, and its own copy of
// headOID, which changes between calls. The fields it expects follow the order of the format
// string in ListRefs.
refsWriter newListRefsWriter(rpc::ServerWriter<ListRefsResponse>& stream, std::string headOID, bool peelTags,
                             bool includeTaggerDate) {
  // Name and object ID are present in every record; with both options on, a record has 4 fields,
  // and parseRef refuses any other number.
  const size_t fieldCount = 2 + (peelTags ? 1 : 0) + (includeTaggerDate ? 1 : 0);
  return [&stream, headOID = std::move(headOID), peelTags, includeTaggerDate, fieldCount](
             const std::vector<std::string>& records, bool hasNextPage) mutable -> Error {
    ListRefsResponse response;
    // HEAD goes out once, ahead of the first batch: the exchange empties the captured ID, so later
    // calls skip this block.
    if (!headOID.empty()) {
      ListRefsResponse_Reference* head = response.add_references();
      head->set_name("HEAD");
      head->set_target(std::exchange(headOID, std::string()));
    }
    for (const std::string& record : records) {
      Result<std::vector<std::string>> fields = parseRef(record, fieldCount);
      if (!fields) return fields.error();
      ListRefsResponse_Reference* ref = response.add_references();
      ref->set_name((*fields)[0]);
      ref->set_target((*fields)[1]);
      // Index 2 holds because ListRefs puts the peeled ID before the tagger date. Git leaves it
      // empty for a reference that is not an annotated tag.
      if (peelTags) ref->set_peeled_target((*fields)[2]);
      // The tagger date is last whether or not tags are peeled, hence back(). It is empty where
      // there is no tagger, and then the field stays unset, not a date of zero.
      if (includeTaggerDate && !fields->back().empty()) {
        ref->mutable_tagger_date()->set_seconds(git::ParseDateSeconds(fields->back()));
      }
    }
    // The cursor holds the name of the last reference sent; the next request skips up to and
    // including that name.
    if (hasNextPage && response.references_size() > 0) {
      const std::string& last = response.references(response.references_size() - 1).name();
      response.mutable_pagination_cursor()->set_next_cursor(encodeListRefsPageToken(last));
    }
    return stream.Send(response);
  };
}

// A reference whose object the repository does not hold.
class danglingReferenceError final : public ErrorNode {
 public:
  // RefExists looks for this type in the error chain and copies the name and the object ID into
  // its reply, so both are kept apart from the message text.
  danglingReferenceError(std::string reference, std::string oid)
      : reference_(std::move(reference)), oid_(std::move(oid)) {}
  std::string Message() const override {
    return Sprintf("reference %q points to missing object %s", reference_, oid_);
  }
  std::string TypeName() const override { return "ref.danglingReferenceError"; }
  const std::string& reference() const { return reference_; }
  const std::string& oid() const { return oid_; }

 private:
  std::string reference_;
  std::string oid_;
};

// The name and object of a reference that resolves to an object the
// repository lacks.
std::optional<std::pair<std::string, std::string>> danglingReference(const Context& ctx, localrepo::Repo& repo,
                                                                      const std::string& name) {
  // Two steps single out the missing object: the name must resolve to an ID, and reading that ID
  // must then fail with InvalidObjectError. Any other outcome gives nullopt, and refExists keeps
  // its first error.
  Result<git::ObjectID> oid = repo.ResolveRevision(ctx, git::Revision(name));
  if (!oid) return std::nullopt;
  Result<catfile::ObjectInfo> info = repo.ReadObjectInfo(ctx, git::Revision(oid->String()));
  if (info || As<localrepo::InvalidObjectError>(info.error()) == nullptr) return std::nullopt;
  return std::pair(name, oid->String());
}

Result<bool> refExists(const Context& ctx, localrepo::Repo& repo, const std::string& name) {
  // With --verify git takes the name as a full reference name and does no partial matching. Exit
  // status 0 means true and 1 means false; neither is an error for the caller.
  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "show-ref",
                                     .Flags = {gitcmd::Flag{"--verify"}, gitcmd::Flag{"--quiet"}},
                                     .Args = {name}});
  if (!cmd) return std::unexpected(cmd.error());
  Error err = (*cmd)->Wait();
  if (!err) return true;
  const auto [status, ok] = command::ExitStatus(err);
  if (ok && status == 1) return false;
  // Git uses 128 for fatal errors in general, so the status alone does not prove a dangling
  // reference. The extra lookups run only in this case.
  if (ok && status == 128) {
    if (auto dangling = danglingReference(ctx, repo, name)) {
      return std::unexpected(danglingReferenceError(dangling->first, dangling->second));
    }
  }
  return std::unexpected(err);
}

}  // namespace

Error server::ListRefs(const ListRefsRequest& request, rpc::ServerWriter<ListRefsResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateListRefsRequest(ctx, *locator_, request)) return structerr::NewInvalidArgument("%w", err);

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  std::string headOID;
  if (request.head()) {
    Result<git::ObjectID> head = repo->ResolveRevision(ctx, git::Revision("HEAD"));
    if (head) {
      // A HEAD that points to a branch without commits is not an error: headOID stays empty and
      // the writer leaves HEAD out.
      headOID = head->String();
    } else if (!Is(head.error(), git::ErrReferenceNotFound)) {
      return structerr::NewInternal("resolving HEAD: %w", head.error());
    }
  }

  // Reference names cannot contain a null byte, so %00 separates the fields without ambiguity. A
  // change of order here needs the same change in newListRefsWriter.
  std::string format = "%(refname)%00%(objectname)";
  if (request.peel_tags()) format += "%00%(*objectname)";
  if (request.include_tagger_date()) format += "%00%(taggerdate:unix)";

  const std::vector<std::string> patterns(request.patterns().begin(), request.patterns().end());
  std::string sortValue = "refname";
  if (request.has_sort_by()) {
    sortValue = sortDirectionByEnum().at(request.sort_by().direction()) + sortKeyByEnum().at(request.sort_by().key());
  }

  PaginationParameter pagination = request.pagination_params();
  // The pager compares the token with plain reference names, so it is decoded in a copy of the
  // parameters before buildFindRefsOpts captures it.
  if (!pagination.page_token().empty()) pagination.set_page_token(decodeListRefsPageToken(pagination.page_token()));
  findRefsOpts opts = buildFindRefsOpts(request.has_pagination_params() ? &pagination : nullptr);
  // Without these arguments findRefs would fall back to a format with the name alone, and the
  // writer would refuse each record for having one field.
  opts.cmdArgs = {argumentFlag{"--format", format}, argumentFlag{"--sort", sortValue}};
  for (const std::string& oid : request.pointing_at_oids()) opts.cmdArgs.emplace_back(argumentFlag{"--points-at", oid});
  if (request.ignore_case()) opts.cmdArgs.emplace_back(gitcmd::Flag{"--ignore-case"});
  opts.excludePatterns.assign(request.exclude_patterns().begin(), request.exclude_patterns().end());

  Error err = findRefs(ctx, newListRefsWriter(stream, headOID, request.peel_tags(), request.include_tagger_date()),
                       *repo, patterns, opts);
  if (!err) return nullptr;
  // The pager's error arrives wrapped by findRefs, and Is looks through the wrapping. A bad token
  // is the client's mistake, while other failures are reported as internal.
  if (Is(err, lines::ErrInvalidPageToken)) return structerr::NewInvalidArgument("invalid page token: %w", err);
  return structerr::NewInternal("%w", err);
}

Result<RefExistsResponse> server::RefExists(const Context& ctx, const RefExistsRequest& request) {
  if (Error err = validateRepository(ctx, request)) return std::unexpected(structerr::NewInvalidArgument("%w", err));
  // Short names such as "main", and also "HEAD", are refused before a git process is started.
  if (!request.ref().starts_with("refs/")) return std::unexpected(structerr::NewInvalidArgument("invalid refname"));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<bool> exists = refExists(ctx, *repo, request.ref());
  if (!exists) {
    // A dangling reference is a state of the repository that the client can act on, so it gets its
    // own code and a typed detail; other errors become internal.
    if (const auto* dangling = As<danglingReferenceError>(exists.error())) {
      RefExistsError detail;
      detail.mutable_unresolvable_reference()->set_reference_name(dangling->reference());
      detail.mutable_unresolvable_reference()->set_oid(dangling->oid());
      return std::unexpected(structerr::NewFailedPrecondition("%w", exists.error())
                                 .WithDetail(detail)
                                 .WithMetadata("reference", dangling->reference()));
    }
    return std::unexpected(structerr::NewInternal("%w", exists.error()));
  }
  RefExistsResponse response;
  response.set_value(*exists);
  return response;
}

}  // namespace ostrel::ref
