// GetFileAttributes, GetInfoAttributes and FindMergeBase: small questions
// answered by one Git command each.
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/git/gitattributes/gitattributes.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

namespace {

// Reads r to its end: the bytes, or the first error other than the end.
Result<std::string> readAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    // A Result holds either a count or an error, so no bytes can arrive together with the end.
    // Whatever was read before another error is dropped.
    Result<size_t> n = r.Read(std::span<char>(buf, sizeof(buf)));
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

}  // namespace

// Opens one checker for the request's revision and attribute names, then asks it about the paths
// one at a time. The checks at the top each run only while none has failed, so the first problem
// is the one reported.
Result<GetFileAttributesResponse> server::GetFileAttributes(const Context& ctx,
                                                            const GetFileAttributesRequest& request) {
  Error invalid = validateRepository(ctx, request.has_repository() ? &request.repository() : nullptr);
  if (!invalid && request.revision().empty()) invalid = NewError("revision is required");
  if (!invalid && request.paths().empty()) invalid = NewError("file paths are required");
  if (!invalid && request.attributes().empty()) invalid = NewError("attributes are required");
  if (invalid) return std::unexpected(structerr::NewInvalidArgument("%w", invalid));

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  const std::vector<std::string> names(request.attributes().begin(), request.attributes().end());
  auto checker = gitattributes::CheckAttr(ctx, *repo, git::Revision(request.revision()), names);
  if (!checker) return std::unexpected(structerr::New("check attr: %w", checker.error()));
  // cmd and finish are references into checker, which therefore has to stay alive until the last
  // use of either.
  auto& [cmd, finish] = *checker;
  // The checker's exit status says nothing the answers did not.
  struct Finish {
    std::function<void()>& f;
    // Runs finish on each way out from here on, an early return after a failed Check included. The
    // guard is declared after checker and so is destroyed before it, while finish still exists.
    ~Finish() { f(); }
  } finishOnReturn{finish};

  GetFileAttributesResponse response;
  for (const std::string& path : request.paths()) {
    Result<gitattributes::Attributes> attrs = cmd.Check(path);
    // One failing path fails the whole call, and the answers gathered so far are not returned.
    if (!attrs) return std::unexpected(structerr::New("check attr: %w", attrs.error()));
    // The answer is a flat list, in the order of the paths and then of the attributes: two paths
    // with three attributes each give six entries.
    for (const gitattributes::Attribute& attr : *attrs) {
      auto* info = response.add_attribute_infos();
      info->set_path(path);
      info->set_attribute(attr.Name);
      info->set_value(attr.State);
    }
  }
  return response;
}

// Streams the output of cat-file in pieces as it is read, so the file is not held in memory as a
// whole.
Error server::GetInfoAttributes(const GetInfoAttributesRequest& request,
                                rpc::ServerWriter<GetInfoAttributesResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // Declared before the command so that it outlives it, as the command writes its error output
  // here.
  StringWriter stderrBuf;
  auto cat = repo->Exec(ctx,
                        gitcmd::Command{.Name = "cat-file", .Flags = {gitcmd::Flag{"-p"}}, .Args = {"HEAD:.gitattributes"}},
                        {gitcmd::WithSetupStdout(), gitcmd::WithStderr(stderrBuf)});
  if (!cat) return structerr::NewInternal("read HEAD:.gitattributes: %w", cat.error());

  // A lambda, so that each way out of the loop still leads to the Wait below.
  auto send = [&]() -> Error {
    BufferedReader out(**cat, 4096);
    char buf[4096];
    bool any = false;
    for (;;) {
      Result<size_t> n = out.Read(std::span<char>(buf, sizeof(buf)));
      if (!n) {
        if (!Is(n.error(), ErrEOF)) return n.error();
        break;
      }
      any = true;
      GetInfoAttributesResponse response;
      // Only the n bytes just read are sent, at most 4096; a file of 5000 bytes takes at least two
      // messages.
      response.set_attributes(std::string(buf, *n));
      if (Error err = stream.Send(response)) return err;
    }
    // A HEAD without the file (or an unborn one) answers one empty message.
    if (!any) return stream.Send(GetInfoAttributesResponse());
    return Error();
  };
  Error err = send();
  Error waitErr = (*cat)->Wait();
  // A failed exit alone is no error: cat-file also exits that way when HEAD has no such file,
  // which the empty message has answered by then. When sending failed too, the exit error is
  // reported along with Git's stderr; a send error after a clean exit is returned as it is.
  if (err && waitErr) {
    return structerr::NewInternal("read HEAD:.gitattributes: %w", waitErr).WithMetadata("stderr", stderrBuf.str());
  }
  return err;
}

Result<FindMergeBaseResponse> server::FindMergeBase(const Context& ctx, const FindMergeBaseRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  if (request.revisions_size() < 2) {
    return std::unexpected(structerr::NewInvalidArgument("at least 2 revisions are required"));
  }
  // The order of the request is kept, because merge-base treats its first revision differently
  // from the others.
  const std::vector<std::string> revisions(request.revisions().begin(), request.revisions().end());
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  auto cmd = repo->Exec(ctx, gitcmd::Command{.Name = "merge-base", .Args = revisions}, {gitcmd::WithSetupStdout()});
  if (!cmd) return std::unexpected(structerr::NewInternal("cmd: %w", cmd.error()));
  Result<std::string> out = readAll(**cmd);
  if (!out) {
    // The command is waited for even though its output is lost; the read error is the one
    // reported.
    static_cast<void>((*cmd)->Wait());
    return std::unexpected(out.error());
  }
  // Git ends the ID with a newline, which is not part of the base.
  if (!out->empty() && out->back() == '\n') out->pop_back();
  FindMergeBaseResponse response;
  // No common ancestor, or a revision Git does not know: no base.
  if (Error err = (*cmd)->Wait()) return response;
  response.set_base(*out);
  return response;
}

}  // namespace ostrel::service::repository
