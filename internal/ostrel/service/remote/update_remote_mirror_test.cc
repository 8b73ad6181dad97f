// UpdateRemoteMirror through the service's client, into mirrors served by
// `git daemon` (and, for SSH, by a stand-in for ssh that runs the remote
// command here).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/ostrel/service/remote/server.h"
#include "internal/ostrel/service/remote/service_test.h"
#include "internal/testhelper/env.h"

namespace ostrel::remote {
namespace {

class UpdateRemoteMirrorTest : public RemoteServiceTest {
 protected:
  // Sends first, then one message per further pattern list.
  Result<UpdateRemoteMirrorResponse> update(const UpdateRemoteMirrorRequest& first,
                                            const std::vector<std::vector<std::string>>& more = {}) {
    auto stream = client_->UpdateRemoteMirror(ctx_);
    if (!stream) return std::unexpected(stream.error());
    if (Error err = stream->Send(first)) return std::unexpected(err);
    for (const auto& patterns : more) {
      UpdateRemoteMirrorRequest next;
      for (const std::string& pattern : patterns) next.add_only_branches_matching(pattern);
      if (Error err = stream->Send(next)) return std::unexpected(err);
    }
    return stream->CloseAndRecv();
  }

  // Branches and tags of the repository at path, name to object ID.
  std::map<std::string, std::string> refsOf(const std::string& path) {
    std::map<std::string, std::string> refs;
    const std::string out =
        git({"-C", path, "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads/", "refs/tags/"});
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) refs[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    return refs;
  }

  // The push commands the server ran since `since` records were logged.
  std::vector<std::string> pushesSince(size_t since) {
    std::vector<std::string> out;
    const std::vector<std::string> records = loggedCommands();
    for (size_t i = since; i < records.size(); ++i) {
      if (records[i].find("\"push\"") != std::string::npos) out.push_back(records[i]);
    }
    return out;
  }
};

TEST_P(UpdateRemoteMirrorTest, Mirror) {
  struct Case {
    std::string name;
    // Fills the local repository and the mirror; names the commits in oids.
    std::function<void(const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids)>
        setup;
    std::vector<std::string> patterns;
    std::vector<std::string> laterPatterns;
    bool keepDivergentRefs = false;
    // The mirror's branches and tags afterwards, name to commit name.
    std::map<std::string, std::string> want;
    std::vector<std::string> divergent;
  };

  // A and its child B in the local repository.
  auto base = [this](const std::string& local, std::map<std::string, std::string>& oids) {
    oids["A"] = commit(local, "a");
    oids["B"] = commit(local, "b", {oids["A"]});
  };
  auto setRef = [](const std::string& repo, const std::string& name, const std::string& oid) {
    git({"-C", repo, "update-ref", name, oid});
  };
  // Copies the local commit oid into the mirror as reference name.
  auto seed = [](const std::string& local, const std::string& mirror, const std::string& oid, const std::string& name) {
    git({"-C", local, "push", "-q", mirror, oid + ":" + name});
  };

  // Branches only on the mirror: "merged" is in main's history, "mine" was
  // made on the mirror, "ahead" is a local commit that main does not hold.
  auto remoteOnly = [&](const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids) {
    base(local, oids);
    oids["D"] = commit(local, "d", {oids["B"]});
    setRef(local, "refs/heads/main", oids["B"]);
    seed(local, mirror, oids["B"], "refs/heads/main");
    seed(local, mirror, oids["A"], "refs/heads/merged");
    seed(local, mirror, oids["D"], "refs/heads/ahead");
    oids["C"] = commit(mirror, "c");
    setRef(mirror, "refs/heads/mine", oids["C"]);
  };

  const std::vector<Case> cases = {
      {"no patterns",
       [&](const std::string& local, const std::string&, std::map<std::string, std::string>& oids) {
         base(local, oids);
         setRef(local, "refs/heads/main", oids["B"]);
         setRef(local, "refs/heads/feature", oids["A"]);
         setRef(local, "refs/tags/v1", oids["A"]);
       },
       {}, {}, false,
       {{"refs/heads/main", "B"}, {"refs/heads/feature", "A"}, {"refs/tags/v1", "A"}}},
      {"a prefix pattern, and one in a later message",
       [&](const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids) {
         base(local, oids);
         for (const char* name : {"main", "release/1", "release/a/b", "releasex", "other", "extra"}) {
           setRef(local, std::string("refs/heads/") + name, oids["A"]);
         }
         setRef(local, "refs/tags/v1", oids["B"]);
         // Not matched: stays although it is in main's history.
         seed(local, mirror, oids["A"], "refs/heads/gone");
         // Matched and in main's history: deleted.
         seed(local, mirror, oids["A"], "refs/heads/release/old");
       },
       {"release/*"}, {"extra"}, false,
       {{"refs/heads/release/1", "A"}, {"refs/heads/release/a/b", "A"}, {"refs/heads/extra", "A"},
        {"refs/heads/gone", "A"}, {"refs/tags/v1", "B"}}},
      {"patterns with regular-expression characters",
       [&](const std::string& local, const std::string&, std::map<std::string, std::string>& oids) {
         base(local, oids);
         for (const char* name : {"main", "fix.(x)+", "fixa(x)+", "fix.(x)", "a+b", "aab", "a+"}) {
           setRef(local, std::string("refs/heads/") + name, oids["A"]);
         }
       },
       {"fix.(x)+", "a+*"}, {}, false,
       {{"refs/heads/fix.(x)+", "A"}, {"refs/heads/a+b", "A"}, {"refs/heads/a+", "A"}}},
      {"remote-only branches", remoteOnly, {}, {}, false,
       {{"refs/heads/main", "B"}, {"refs/heads/mine", "C"}, {"refs/heads/ahead", "D"}}},
      {"unborn local HEAD deletes nothing",
       [&](const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids) {
         remoteOnly(local, mirror, oids);
         git({"-C", local, "symbolic-ref", "HEAD", "refs/heads/unborn"});
       },
       {}, {}, false,
       {{"refs/heads/main", "B"}, {"refs/heads/merged", "A"}, {"refs/heads/mine", "C"}, {"refs/heads/ahead", "D"}}},
      {"keep divergent references",
       [&](const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids) {
         base(local, oids);
         setRef(local, "refs/heads/main", oids["B"]);
         setRef(local, "refs/heads/div", oids["B"]);
         setRef(local, "refs/heads/div2", oids["A"]);
         setRef(local, "refs/heads/other-div", oids["B"]);
         seed(local, mirror, oids["A"], "refs/heads/main");
         seed(local, mirror, oids["B"], "refs/heads/div2");
         seed(local, mirror, oids["A"], "refs/heads/merged");
         oids["C"] = commit(mirror, "c");
         setRef(mirror, "refs/heads/div", oids["C"]);
         setRef(mirror, "refs/heads/other-div", oids["C"]);
       },
       {"div*", "main"}, {}, true,
       {{"refs/heads/main", "B"}, {"refs/heads/div", "C"}, {"refs/heads/div2", "B"}, {"refs/heads/other-div", "C"},
        {"refs/heads/merged", "A"}},
       {"refs/heads/div", "refs/heads/div2"}},
      {"symbolic references",
       [&](const std::string& local, const std::string& mirror, std::map<std::string, std::string>& oids) {
         base(local, oids);
         setRef(local, "refs/heads/main", oids["B"]);
         git({"-C", local, "symbolic-ref", "refs/heads/sym", "refs/heads/main"});
         seed(local, mirror, oids["B"], "refs/heads/main");
         git({"-C", mirror, "symbolic-ref", "refs/heads/rsym", "refs/heads/main"});
       },
       {}, {}, false,
       {{"refs/heads/main", "B"}, {"refs/heads/rsym", "B"}}},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ::ostrel::Repository message;
    const std::string local = createRepo(Sprintf("local%d.git", i), message);
    const std::string mirror = initRepo(filepath::Join(remotes_, Sprintf("mirror%d.git", i)));
    std::map<std::string, std::string> oids;
    c.setup(local, mirror, oids);

    UpdateRemoteMirrorRequest request;
    *request.mutable_repository() = message;
    request.mutable_remote()->set_url(daemon_->URL(Sprintf("mirror%d.git", i)));
    request.mutable_remote()->set_http_authorization_header("Bearer mirror-s3cr3t");
    for (const std::string& pattern : c.patterns) request.add_only_branches_matching(pattern);
    request.set_keep_divergent_refs(c.keepDivergentRefs);
    const size_t logged = loggedCommands().size();
    Result<UpdateRemoteMirrorResponse> response =
        update(request, c.laterPatterns.empty() ? std::vector<std::vector<std::string>>{}
                                                : std::vector<std::vector<std::string>>{c.laterPatterns});
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().Message();

    std::map<std::string, std::string> want;
    for (const auto& [name, label] : c.want) want[name] = oids.at(label);
    EXPECT_EQ(refsOf(mirror), want) << c.name;
    EXPECT_EQ(std::vector<std::string>(response->divergent_refs().begin(), response->divergent_refs().end()),
              c.divergent)
        << c.name;
    for (const std::string& push : pushesSince(logged)) {
      EXPECT_EQ(push.find("\"--force\"") != std::string::npos, !c.keepDivergentRefs) << c.name << ": " << push;
    }
    // The local repository's configuration never names the mirror.
    Result<std::string> conf = os::ReadFile(filepath::Join(local, "config"));
    ASSERT_TRUE(conf.has_value());
    EXPECT_EQ(conf->find("inmemory"), std::string::npos) << c.name;
  }
  EXPECT_EQ(logs_->Text().find("mirror-s3cr3t"), std::string::npos);
}

// 25 references to push go as pushes of 10, 10 and 5, the default branch
// in the first; a hook of the mirror counts what each push brings.
TEST_P(UpdateRemoteMirrorTest, PushesInBatches) {
  ::ostrel::Repository message;
  const std::string local = createRepo("local.git", message);
  const std::string mirror = initRepo(filepath::Join(remotes_, "mirror.git"));
  const std::string oid = commit(local, "a");
  // "main" sorts after the first ten names, so only its swap puts it first.
  git({"-C", local, "update-ref", "refs/heads/main", oid});
  for (int i = 0; i < 24; ++i) git({"-C", local, "update-ref", Sprintf("refs/heads/b%02d", i), oid});
  dir_.Write("remotes/mirror.git/hooks/pre-receive",
             "#!/bin/sh\nrefs=$(cat)\necho \"$(printf '%s\\n' \"$refs\" | wc -l) "
            "$(printf '%s\\n' \"$refs\" | grep -c ' refs/heads/main$')\" >>pushes\n",
             0755);

  UpdateRemoteMirrorRequest request;
  *request.mutable_repository() = message;
  request.mutable_remote()->set_url(daemon_->URL("mirror.git"));
  Result<UpdateRemoteMirrorResponse> response = update(request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();

  Result<std::string> pushes = os::ReadFile(filepath::Join(mirror, "pushes"));
  ASSERT_TRUE(pushes.has_value()) << pushes.error().Message();
  EXPECT_EQ(*pushes, "10 1\n10 0\n5 0\n");
  EXPECT_EQ(refsOf(mirror).size(), 25u);
}

// Every diverged reference stays, but only the first 100 found are named.
TEST_P(UpdateRemoteMirrorTest, DivergentRefsLimit) {
  ::ostrel::Repository message;
  const std::string local = createRepo("local.git", message);
  const std::string mirror = initRepo(filepath::Join(remotes_, "mirror.git"));
  const std::string mine = commit(local, "local");
  const std::string theirs = commit(mirror, "theirs");
  std::string localRefs;
  std::string mirrorRefs;
  std::vector<std::string> want;
  for (int i = 0; i < 105; ++i) {
    const std::string name = Sprintf("refs/heads/d%03d", i);
    localRefs += "update " + name + " " + mine + "\n";
    mirrorRefs += "update " + name + " " + theirs + "\n";
    if (i < 100) want.push_back(name);
  }
  ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "\"$0\" -C \"$1\" update-ref --stdin <\"$2\"", testhelper::GitPath(),
                               local, dir_.Write("local-refs", localRefs)})
                  .has_value());
  ASSERT_TRUE(testhelper::Run({"/bin/sh", "-c", "\"$0\" -C \"$1\" update-ref --stdin <\"$2\"", testhelper::GitPath(),
                               mirror, dir_.Write("mirror-refs", mirrorRefs)})
                  .has_value());

  UpdateRemoteMirrorRequest request;
  *request.mutable_repository() = message;
  request.mutable_remote()->set_url(daemon_->URL("mirror.git"));
  request.set_keep_divergent_refs(true);
  Result<UpdateRemoteMirrorResponse> response = update(request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(std::vector<std::string>(response->divergent_refs().begin(), response->divergent_refs().end()), want);
  for (const auto& [name, oid] : refsOf(mirror)) EXPECT_EQ(oid, theirs) << name;
}

// Over SSH, Git runs the ssh command of the request's key and known
// hosts; a stand-in for ssh on the search path notes its arguments and the
// key it was given, then runs the remote command here.
TEST_P(UpdateRemoteMirrorTest, SSHMirror) {
  ::ostrel::Repository message;
  const std::string local = createRepo("local.git", message);
  const std::string mirror = initRepo(dir_.Join("ssh-remotes/mirror.git"));
  git({"-C", local, "update-ref", "refs/heads/main", commit(local, "a")});

  const std::string bin = dir_.Mkdir("ssh-bin");
  const std::string seen = dir_.Mkdir("seen");
  dir_.Write(
      "ssh-bin/ssh",
      "#!/bin/sh\n"
      "for a in \"$@\"; do\n"
      "  printf '%s\\n' \"$a\" >>'" + seen + "/args'\n"
      "  case \"$a\" in\n"
      "    -oIdentityFile=*) cat \"${a#-oIdentityFile=}\" >'" + seen + "/key'; printf '%s' \"${a#-oIdentityFile=}\" >'" +
          seen + "/key-path' ;;\n"
      "    -oUserKnownHostsFile=*) cat \"${a#-oUserKnownHostsFile=}\" >'" + seen + "/known-hosts' ;;\n"
      "  esac\n"
      "done\n"
      "eval \"last=\\${$#}\"\n"
      "PATH='" + testhelper::GitBuildDir(build()) + "/bin':$PATH exec /bin/sh -c \"$last\"\n",
      0755);
  testhelper::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nkey-s3cr3t\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string knownHosts = "mirror.example.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKey\n";
  UpdateRemoteMirrorRequest request;
  *request.mutable_repository() = message;
  request.mutable_remote()->set_url("ssh://git@mirror.example.test" + mirror);
  request.set_ssh_key(key);
  request.set_known_hosts(knownHosts);
  Result<UpdateRemoteMirrorResponse> response = update(request);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(refsOf(mirror), refsOf(local));

  Result<std::string> args = os::ReadFile(filepath::Join(seen, "args"));
  ASSERT_TRUE(args.has_value());
  for (const char* option : {"-oIdentitiesOnly=yes\n", "-oStrictHostKeyChecking=yes\n", "-oCheckHostIP=no\n",
                             "git@mirror.example.test\n"}) {
    EXPECT_NE(args->find(option), std::string::npos) << option << " in\n" << *args;
  }
  EXPECT_EQ(os::ReadFile(filepath::Join(seen, "key")).value_or(""), key);
  EXPECT_EQ(os::ReadFile(filepath::Join(seen, "known-hosts")).value_or(""), knownHosts);
  const std::string keyPath = os::ReadFile(filepath::Join(seen, "key-path")).value_or("");
  ASSERT_FALSE(keyPath.empty());
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(keyPath).parent_path()));
  EXPECT_EQ(logs_->Text().find("key-s3cr3t"), std::string::npos);
}

TEST_P(UpdateRemoteMirrorTest, Validation) {
  ::ostrel::Repository message;
  const std::string local = createRepo("local.git", message);
  git({"-C", local, "update-ref", "refs/heads/main", commit(local, "a")});
  const std::string mirror = initRepo(dir_.Join("local-mirror.git"));

  struct Case {
    std::string name;
    std::function<void(UpdateRemoteMirrorRequest&)> change;
    codes::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no repository", [](UpdateRemoteMirrorRequest& r) { r.clear_repository(); }, codes::InvalidArgument, ""},
      {"no remote", [](UpdateRemoteMirrorRequest& r) { r.clear_remote(); }, codes::InvalidArgument, "missing Remote"},
      {"no URL", [](UpdateRemoteMirrorRequest& r) { r.mutable_remote()->clear_url(); }, codes::InvalidArgument,
       "remote is missing URL"},
      {"local path", [&](UpdateRemoteMirrorRequest& r) { r.mutable_remote()->set_url(mirror); },
       codes::InvalidArgument, ""},
      {"file URL", [&](UpdateRemoteMirrorRequest& r) { r.mutable_remote()->set_url("file://" + mirror); },
       codes::InvalidArgument, ""},
      {"ext transport",
       [&](UpdateRemoteMirrorRequest& r) { r.mutable_remote()->set_url("ext::sh -c touch% " + dir_.Join("ran")); },
       codes::InvalidArgument, ""},
      {"unreachable mirror",
       [&](UpdateRemoteMirrorRequest& r) { r.mutable_remote()->set_url(daemon_->URL("missing.git")); },
       codes::Internal, ""},
  };
  for (const Case& c : cases) {
    UpdateRemoteMirrorRequest request;
    *request.mutable_repository() = message;
    request.mutable_remote()->set_url(daemon_->URL("mirror.git"));
    c.change(request);
    Result<UpdateRemoteMirrorResponse> response = update(request);
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(codeOf(response.error()), c.code) << c.name << ": " << response.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(response.error()), c.message) << c.name;
    }
  }
  EXPECT_TRUE(refsOf(mirror).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ran")));
}

INSTANTIATE_TEST_SUITE_P(Builds, UpdateRemoteMirrorTest,
                         ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master")),
                         paramName);

}  // namespace
}  // namespace ostrel::remote
