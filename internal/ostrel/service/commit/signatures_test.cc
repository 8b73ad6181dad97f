/*
 * Exercises the commit service's two signature calls, GetCommitSignatures and
 * FilterShasWithSignatures, against a real bare repository. The fixture commits in a work tree,
 * clones it bare, then writes hand-made commit objects straight into the clone; each one embeds
 * IDs made before it, so the order of the setup is fixed. Expected payloads are either the very
 * strings that were signed or are cut out of the raw commit, then compared with what the stream
 * delivers. Signer attribution depends on configuration, so those cases start a second server that
 * shares the base fixture's storage and cache.
 */
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/commit/testserver_test.h"

namespace ostrel::service::commit {
namespace {

// An OpenPGP key made with librnp, which signs texts the way a client's
// OpenPGP tool would.
class pgpSigner {
 public:
  // The checks are EXPECT because a constructor cannot hold a gtest ASSERT. The key is looked up
  // by its user ID rather than read from the generation result; "signer" is unambiguous since the
  // key ring starts out empty.
  pgpSigner() {
    EXPECT_EQ(rnp_ffi_create(&ffi_, "GPG", "GPG"), RNP_SUCCESS);
    char* results = nullptr;
    // The JSON asks for no protection and no password provider is set, so signing and exporting
    // depend on a key that needs no passphrase.
    EXPECT_EQ(rnp_generate_key_json(ffi_, R"({"primary":{"type":"EDDSA","userid":"signer","usage":["sign"]}})",
                                    &results),
              RNP_SUCCESS);
    rnp_buffer_destroy(results);
    EXPECT_EQ(rnp_locate_key(ffi_, "userid", "signer", &key_), RNP_SUCCESS);
  }
  ~pgpSigner() {
    // The handle refers to a key inside ffi_, so it goes first.
    rnp_key_handle_destroy(key_);
    rnp_ffi_destroy(ffi_);
  }

  // The secret key as raw packets, as a key file holds it.
  std::string exportSecret() const {
    rnp_output_t out = nullptr;
    rnp_output_to_memory(&out, 0);
    EXPECT_EQ(rnp_key_export(key_, out, RNP_KEY_EXPORT_SECRET), RNP_SUCCESS);
    uint8_t* buf = nullptr;
    size_t len = 0;
    // The last argument asks for no copy: buf points into memory owned by out. The bytes must be
    // copied into the string before out is destroyed.
    rnp_output_memory_get_buf(out, &buf, &len, false);
    std::string bytes(reinterpret_cast<const char*>(buf), len);
    rnp_output_destroy(out);
    return bytes;
  }
  // A detached, armored signature of text.
  std::string sign(const std::string& text) const {
    rnp_input_t in = nullptr;
    // The input borrows the bytes of text without copying them. That holds because text outlives
    // rnp_op_sign_execute, the last call to read them.
    rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
    rnp_output_t out = nullptr;
    rnp_output_to_memory(&out, 0);
    rnp_op_sign_t op = nullptr;
    // The operation works on in and out until it has executed, so neither may be destroyed before
    // it.
    EXPECT_EQ(rnp_op_sign_detached_create(&op, ffi_, in, out), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_sign_add_signature(op, key_, nullptr), RNP_SUCCESS);
    rnp_op_sign_set_armor(op, true);
    EXPECT_EQ(rnp_op_sign_execute(op), RNP_SUCCESS);
    rnp_op_sign_destroy(op);
    rnp_input_destroy(in);
    // take() becomes the owner of out and destroys it, which is why only the operation and the
    // input are released here.
    return take(out);
  }

 private:
  static std::string take(rnp_output_t out) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    rnp_output_memory_get_buf(out, &buf, &len, false);
    std::string text;
    // Armor as Git stores it: lines end in LF alone.
    for (size_t i = 0; i < len; ++i) {
      // librnp may end armor lines in CR LF. Dropping each CR turns "A\r\nB\r\n" into "A\nB\n", so
      // the result can be embedded in a commit and later compared byte for byte.
      if (buf[i] != '\r') text.push_back(static_cast<char>(buf[i]));
    }
    rnp_output_destroy(out);
    return text;
  }
  rnp_ffi_t ffi_ = nullptr;
  rnp_key_handle_t key_ = nullptr;
};

// A header value as it sits in a commit: continuation lines begin with a
// space.
std::string headerValue(const std::string& value) {
  // "a\nb\n" first becomes "a\n b\n " and, after both pops, "a\n b". An empty line inside the
  // value turns into a line of one space. This matters for armor, whose blank line would otherwise
  // end the commit's headers early.
  std::string out;
  for (char ch : value) {
    out.push_back(ch);
    if (ch == '\n') out.push_back(' ');
  }
  // The space added after a final newline is removed first, which uncovers that newline for the
  // next check. At most one newline goes; the caller supplies the one that ends the header.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository "repo.git" with commits signed by SSH keys through Git
// (primary, rotated, user), one signed through librnp with an OpenPGP key
// (pgp), one with two signature headers (twoHeaders), an unsigned one and
// an annotated tag "v1" of the primary's commit.
class SignaturesTest : public CommitServiceTest {
 protected:
  void SetUp() override {
    CommitServiceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be looked
    // for here.
    if (HasFatalFailure()) return;
    const std::string keys = dir_.Mkdir("keys");
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"primary", "ed25519"}, {"rotated", "rsa"}, {"user", "ed25519"}}) {
      // The empty -N gives keys without a passphrase, so Git can sign with them unattended.
      Result<std::string> made = testhelper::Run(
          {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", keys + "/" + name});
      ASSERT_TRUE(made) << made.error().Message();
    }
    pgpKeyFile = dir_.Write("keys/pgp.key", pgp.exportSecret());

    const std::string work = dir_.Mkdir("work");
    git(work, {"init", "-q", "-b", "main"});
    // Makes one signed commit on top of the current HEAD and returns its ID. The file's name
    // doubles as its content and as the commit message. The key is named by its private key file,
    // and -S demands a signature whatever the configuration says.
    auto signedCommit = [&](const std::string& key, const std::string& file) {
      dir_.Write("work/" + file, file + "\n");
      git(work, {"add", file});
      git(work, {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + keys + "/" + key, "commit", "-q", "-S", "-m", file});
      return git(work, {"rev-parse", "HEAD"});
    };
    primary = signedCommit("primary", "a");
    rotated = signedCommit("rotated", "b");
    user = signedCommit("user", "c");
    dir_.Write("work/d", "d\n");
    git(work, {"add", "d"});
    git(work, {"commit", "-q", "-m", "unsigned"});
    unsigned_ = git(work, {"rev-parse", "HEAD"});
    // The commit is named explicitly because HEAD has already moved on to the unsigned one.
    git(work, {"tag", "-a", "-m", "version 1", "v1", primary});
    path_ = storage_ + "/repo.git";
    // Cloned only now, so that the commits and the tag come along. Whatever follows is written to
    // the clone alone.
    git(dir_.path(), {"clone", "-q", "--bare", work, path_});
    // For an annotated tag this is the ID of the tag object, not of the commit it points to.
    tag = git(path_, {"rev-parse", "v1"});

    // Hand-made commits: one signed through librnp, one with two headers.
    const std::string tree = git(path_, {"rev-parse", "main^{tree}"});
    // These are the exact bytes the signature covers, so removing the signature header from the
    // finished commit must give back this string.
    pgpPayload = "tree " + tree + "\nparent " + unsigned_ +
                 "\nauthor Jane Doe <jane@example.com> 1614834367 +0000\n"
                 "committer Jane Doe <jane@example.com> 1614834367 +0000\n\nsigned with OpenPGP\n";
    pgpSignature = pgp.sign(pgpPayload);
    // The first empty line ends the headers. The part before it lacks the newline of its last
    // header, which "\ngpgsig " supplies; the part from it on starts with both newlines, closing
    // the new header and then the header block.
    const size_t body = pgpPayload.find("\n\n");
    const std::string pgpObject =
        pgpPayload.substr(0, body) + "\ngpgsig " + headerValue(pgpSignature) + pgpPayload.substr(body);
    pgpCommit = git(path_, {"hash-object", "-t", "commit", "-w", dir_.Write("pgp-commit", pgpObject)});

    // Naming pgpCommit as parent chains the hand-made commits together, so moving one branch later
    // reaches both.
    twoPayload = "tree " + tree + "\nparent " + pgpCommit +
                 "\nauthor Jane Doe <jane@example.com> 1614834368 +0000\n"
                 "committer Jane Doe <jane@example.com> 1614834368 +0000\n\ntwo headers\n";
    const size_t twoBody = twoPayload.find("\n\n");
    twoFirst = pgp.sign(twoPayload);
    // Both signatures cover the payload without either header. A reader that strips only "gpgsig"
    // would therefore get a different text.
    const std::string twoObject = twoPayload.substr(0, twoBody) + "\ngpgsig " + headerValue(twoFirst) +
                                  "\ngpgsig-sha256 " + headerValue(pgp.sign(twoPayload)) + twoPayload.substr(twoBody);
    twoHeaders = git(path_, {"hash-object", "-t", "commit", "-w", dir_.Write("two-commit", twoObject)});
    // hash-object creates no reference, so main is moved by hand. The commit written after this
    // one stays outside any branch and is read by its ID.
    git(path_, {"update-ref", "refs/heads/main", twoHeaders});

    // A signature of another text under a commit of the same key's holder.
    const std::string forgedPayload = "tree " + tree + "\nparent " + twoHeaders +
                                      "\nauthor Jane Doe <jane@example.com> 1614834369 +0000\n"
                                      "committer Jane Doe <jane@example.com> 1614834369 +0000\n\nforged\n";
    const size_t forgedBody = forgedPayload.find("\n\n");
    // The signature is well formed and made by the right key, but over pgpPayload. Only checking
    // it against this commit's own text can tell that it does not belong here.
    const std::string forgedObject = forgedPayload.substr(0, forgedBody) + "\ngpgsig " +
                                     headerValue(pgp.sign(pgpPayload)) + forgedPayload.substr(forgedBody);
    forged = git(path_, {"hash-object", "-t", "commit", "-w", dir_.Write("forged-commit", forgedObject)});
  }
  void TearDown() override {
    // Reverse order of creation: the client uses the serving socket, which uses the RPC server.
    // The base fixture comes last, as this server shares its cache.
    keyedClient_.reset();
    keyedServing_.reset();
    keyedRpc_.reset();
    CommitServiceTest::TearDown();
  }

  // A client of a second server whose configuration names signing keys.
  CommitServiceClient& keyedClient(const std::string& primaryKey, const std::vector<std::string>& rotatedKeys) {
    // A copy, so the keys set here do not reach the base fixture's server.
    config::Cfg cfg = cfg_;
    cfg.git.signing_key = primaryKey;
    cfg.git.rotated_signing_keys = rotatedKeys;
    // The counter gives each server a directory of its own, "keyed-factory-0", then
    // "keyed-factory-1" and so on, since one test may call this several times.
    auto factory = gitcmdtest::NewCommandFactory(cfg, dir_.Mkdir("keyed-factory-" + std::to_string(keyedCount_++)));
    EXPECT_TRUE(factory);
    Dependencies deps;
    deps.Cfg = cfg;
    deps.GitCmdFactory = *factory;
    deps.StorageLocator = config::NewLocator(cfg);
    deps.CatfileCache = cache_;
    deps.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), deps.StorageLocator, *factory, cache_);
    // The previous server is taken down client first. Assigning keyedRpc_ straight away would
    // destroy an RPC server that keyedServing_ still refers to. For the same reason a returned
    // reference holds only until the next call.
    keyedClient_.reset();
    keyedServing_.reset();
    keyedRpc_ = std::make_unique<rpc::Server>();
    RegisterCommitServiceServer(*keyedRpc_, NewServer(deps));
    keyedServing_ = std::make_unique<testhelper::UnixServer>(*keyedRpc_);
    keyedClient_ = std::make_unique<CommitServiceClient>(keyedServing_->Dial());
    return *keyedClient_;
  }

  GetCommitSignaturesRequest request(const std::vector<std::string>& ids) const {
    GetCommitSignaturesRequest req;
    *req.mutable_repository() = repo("repo.git");
    for (const std::string& id : ids) req.add_commit_ids(id);
    return req;
  }

  struct signed_ {
    std::string id, signature, text;
    GetCommitSignaturesResponse::Signer signer;
    std::string author;
  };
  // The answer, one record per commit with its pieces of text joined.
  Result<std::vector<signed_>> signatures(CommitServiceClient& client, const GetCommitSignaturesRequest& req) {
    auto responses = drain(client.GetCommitSignatures(ctx(), req));
    if (!responses) return std::unexpected(responses.error());
    std::vector<signed_> out;
    for (const GetCommitSignaturesResponse& r : *responses) {
      // A response with a commit ID opens a new record whose text starts empty; the ones without
      // an ID carry pieces of the signed text for the record opened last.
      if (!r.commit_id().empty()) {
        out.push_back({r.commit_id(), r.signature(), "", r.signer(), r.author().email()});
        continue;
      }
      // Text ahead of any commit ID is a failure. EXPECT lets the loop go on, so back() needs its
      // own guard below.
      EXPECT_FALSE(out.empty());
      // Each piece of text is held to 128 KiB.
      EXPECT_LE(r.signed_text().size(), 131072u);
      if (!out.empty()) out.back().text += r.signed_text();
    }
    return out;
  }

  // The raw commit without its "gpgsig" header, the text an SSH signature
  // made by Git covers; and that header's value.
  std::pair<std::string, std::string> splitSigned(const std::string& id) {
    // git() strips all final newlines. Adding one restores the raw commit as long as its message
    // ends in exactly one, as with messages given by -m.
    const std::string raw = git(path_, {"cat-file", "commit", id}) + "\n";
    std::string payload, sig;
    size_t pos = 0;
    bool inSig = false;
    bool inHeader = true;
    while (pos < raw.size()) {
      const size_t end = raw.find('\n', pos);
      const std::string line = raw.substr(pos, end - pos + 1);
      pos = end + 1;
      // Only a truly empty line ends the headers; the blank line inside armor is stored as a space
      // and a newline. After this point a message line that starts with "gpgsig " counts as
      // payload.
      if (inHeader && line == "\n") inHeader = false;
      if (inHeader && line.starts_with("gpgsig ")) {
        inSig = true;
        // Seven is the length of "gpgsig ". Continuation lines lose just their leading space,
        // which undoes headerValue().
        sig += line.substr(7);
        continue;
      }
      if (inSig && line.starts_with(" ")) {
        sig += line.substr(1);
        continue;
      }
      inSig = false;
      payload += line;
    }
    // The newline that ended the header is not part of its value.
    if (!sig.empty()) sig.pop_back();
    return {payload, sig};
  }

  pgpSigner pgp;
  std::string pgpKeyFile, path_;
  std::string primary, rotated, user, unsigned_, tag, pgpCommit, twoHeaders, forged;
  std::string pgpPayload, pgpSignature, twoPayload, twoFirst;
  int keyedCount_ = 0;
  // Members are destroyed in reverse order, so the client still goes before the socket and the
  // socket before the server if TearDown has not reset them.
  std::unique_ptr<rpc::Server> keyedRpc_;
  std::unique_ptr<testhelper::UnixServer> keyedServing_;
  std::unique_ptr<CommitServiceClient> keyedClient_;
};

TEST_P(SignaturesTest, SignaturesAndSignedTexts) {
  // Well formed as a 40-digit ID, but naming no object in the repository.
  const std::string missing(40, '1');
  auto got = signatures(*client_, request({primary, unsigned_, missing, pgpCommit, twoHeaders, tag, user}));
  ASSERT_TRUE(got) << got.error().Message();
  // Seven IDs are asked for. The unsigned and the missing one are skipped without an error and the
  // rest keep the order of the request, so the tag's answer sits at index 3 and the user's at 4.
  ASSERT_EQ(got->size(), 5u);

  const auto [primaryPayload, primarySig] = splitSigned(primary);
  EXPECT_EQ((*got)[0].id, primary);
  EXPECT_TRUE((*got)[0].signature.starts_with("-----BEGIN SSH SIGNATURE-----")) << (*got)[0].signature;
  EXPECT_EQ((*got)[0].signature, primarySig);
  EXPECT_EQ((*got)[0].text, primaryPayload);
  EXPECT_EQ((*got)[0].author, "jane@example.com");

  EXPECT_EQ((*got)[1].id, pgpCommit);
  // The header value comes back without its final newline, while librnp's armor has one.
  EXPECT_EQ((*got)[1].signature + "\n", pgpSignature);
  EXPECT_EQ((*got)[1].text, pgpPayload);

  // The first of two headers; the text is the commit without both.
  EXPECT_EQ((*got)[2].id, twoHeaders);
  EXPECT_EQ((*got)[2].signature + "\n", twoFirst);
  EXPECT_EQ((*got)[2].text, twoPayload);

  // A tag's ID answers for its commit.
  EXPECT_EQ((*got)[3].id, primary);
  EXPECT_EQ((*got)[4].id, user);

  // Without signing_key every signature is the user's.
  for (const signed_& s : *got) EXPECT_EQ(s.signer, GetCommitSignaturesResponse::SIGNER_USER) << s.id;

  // Nothing signed, nothing sent.
  auto none = drain(client_->GetCommitSignatures(ctx(), request({unsigned_, missing})));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST_P(SignaturesTest, SystemSigner) {
  const std::string keys = dir_.path() + "/keys/";
  struct Case {
    std::string name;
    std::string primaryKey;
    std::vector<std::string> rotatedKeys;
    std::vector<std::string> system;  // the commits signed by the server
  };
  // The signer follows from the configured keys, not from the names: in the third case "user" is
  // the primary key, so its commit counts as the system's while that of "primary" does not. The
  // last case mixes an OpenPGP primary with an SSH rotated key. The forged commit is in none of
  // the lists, so it must stay the user's even where its key is configured.
  const std::vector<Case> cases = {
      {"ssh primary only", keys + "primary", {}, {primary}},
      {"ssh primary and rotated", keys + "primary", {keys + "rotated"}, {primary, rotated}},
      {"rotated only as rotated", keys + "user", {keys + "rotated"}, {rotated, user}},
      {"openpgp primary", pgpKeyFile, {keys + "primary"}, {primary, pgpCommit, twoHeaders}},
  };
  for (const Case& tc : cases) {
    CommitServiceClient& client = keyedClient(tc.primaryKey, tc.rotatedKeys);
    auto got = signatures(client, request({primary, rotated, user, pgpCommit, twoHeaders, forged}));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 6u) << tc.name;
    for (const signed_& s : *got) {
      const bool system = std::find(tc.system.begin(), tc.system.end(), s.id) != tc.system.end();
      EXPECT_EQ(s.signer, system ? GetCommitSignaturesResponse::SIGNER_SYSTEM : GetCommitSignaturesResponse::SIGNER_USER)
          << tc.name << ": " << s.id;
    }
  }

  // An unreadable key file fails the call.
  CommitServiceClient& broken = keyedClient(keys + "nosuch", {});
  auto failed = drain(broken.GetCommitSignatures(ctx(), request({primary})));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Desc(failed.error()).starts_with("failed to parse signing key: open file: ")) << Desc(failed.error());
}

TEST_P(SignaturesTest, Validation) {
  // The last case has 39 digits and a newline, so it passes the length check at 40 and must fail
  // on the character. It also shows that one valid ID in front does not save the request. The
  // message quotes the newline in escaped form.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "empty CommitIds"},
      {{primary.substr(0, 10)}, "invalid object ID: \"" + primary.substr(0, 10) + "\", expected length 40, got 10"},
      {{std::string(40, 'A')}, "invalid object ID: \"" + std::string(40, 'A') + "\", invalid character \"A\""},
      {{primary, std::string(39, '1') + "\n"},
       "invalid object ID: \"" + std::string(39, '1') + "\\n\", invalid character \"\\n\""},
  };
  for (const auto& [ids, message] : cases) {
    auto got = drain(client_->GetCommitSignatures(ctx(), request(ids)));
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(status::Code(got.error()), codes::InvalidArgument) << message;
    EXPECT_EQ(Desc(got.error()), message);
  }
  // The IDs are valid here, so the error can only come from the repository.
  GetCommitSignaturesRequest noRepo = request({primary});
  noRepo.mutable_repository()->set_relative_path("nosuch.git");
  auto got = drain(client_->GetCommitSignatures(ctx(), noRepo));
  ASSERT_FALSE(got);
  EXPECT_EQ(status::Code(got.error()), codes::NotFound);
}

TEST_P(SignaturesTest, FilterShasWithSignatures) {
  auto stream = client_->FilterShasWithSignatures(ctx());
  ASSERT_TRUE(stream) << stream.error().Message();
  // A request without entries still gets a response, an empty one. The third request shows that
  // entries come back as they were sent: the tag's ID and "main" are not replaced by the commits
  // they resolve to.
  const std::vector<std::vector<std::string>> requests = {
      {primary, unsigned_, std::string(40, '1')},
      {},
      {tag, pgpCommit, user, "main"},
  };
  const std::vector<std::vector<std::string>> want = {{primary}, {}, {tag, pgpCommit, user, "main"}};
  for (size_t i = 0; i < requests.size(); ++i) {
    FilterShasWithSignaturesRequest req;
    // Only the first request names the repository; the later ones on the stream rely on it.
    if (i == 0) *req.mutable_repository() = repo("repo.git");
    for (const std::string& sha : requests[i]) req.add_shas(sha);
    // An Error is true when it holds a failure, so ASSERT_FALSE means the send went through.
    // Sending and receiving alternate, one response for each request.
    ASSERT_FALSE(stream->Send(req));
    Result<FilterShasWithSignaturesResponse> resp = stream->Recv();
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(std::vector<std::string>(resp->shas().begin(), resp->shas().end()), want[i]) << i;
  }
  ASSERT_FALSE(stream->CloseSend());
  Result<FilterShasWithSignaturesResponse> end = stream->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF)) << end.error().Message();

  // An entry holding a newline is refused, never taken for a missing
  // commit.
  auto refused = client_->FilterShasWithSignatures(ctx());
  ASSERT_TRUE(refused);
  FilterShasWithSignaturesRequest bad;
  *bad.mutable_repository() = repo("repo.git");
  // Each half is the full ID of an existing commit, so the newline between them is the only reason
  // to refuse the entry.
  bad.add_shas(primary + "\n" + unsigned_);
  ASSERT_FALSE(refused->Send(bad));
  Result<FilterShasWithSignaturesResponse> failed = refused->Recv();
  ASSERT_FALSE(failed);
  EXPECT_EQ(status::Code(failed.error()), codes::InvalidArgument) << Desc(failed.error());

  // A stream closed before its first request.
  auto empty = client_->FilterShasWithSignatures(ctx());
  ASSERT_TRUE(empty);
  ASSERT_FALSE(empty->CloseSend());
  // Closing without a request is an error with code Unknown, unlike the plain end of stream seen
  // after answered requests.
  Result<FilterShasWithSignaturesResponse> none = empty->Recv();
  ASSERT_FALSE(none);
  EXPECT_EQ(status::Code(none.error()), codes::Unknown) << Desc(none.error());
}

INSTANTIATE_TEST_SUITE_P(Builds, SignaturesTest, ::testing::Values("prev", "master"), BuildName);

}  // namespace
}  // namespace ostrel::service::commit
