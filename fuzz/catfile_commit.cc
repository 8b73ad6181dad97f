// Commit objects as the commit parser reads them, with their true size or a
// wrong one: any bytes give a commit or an error. A commit's message fields
// agree with each other, and its payload and signatures come from the
// object's own bytes; parsed into a message that held another commit, it
// gives the same message.
#include "fuzz/catfile_object.h"
#include "fuzz/fuzz.h"
#include "internal/git/catfile/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t lie = in.Byte();
  const std::string content(in.Rest());
  ostrel::fuzz::StringObject object(content, ostrel::fuzz::ClaimedSize(content, lie), "commit");
  auto commit = ostrel::catfile::NewParser().ParseCommit(object);
  if (!commit) return 0;

  const ostrel::GitCommit& c = commit->GitCommit;
  FUZZ_CHECK(c.body().size() == std::min<size_t>(c.body_size(), 10240), content);
  FUZZ_CHECK(c.body_size() == 0 || std::string_view(content).ends_with(c.body()) || c.body_size() > 10240, content);
  FUZZ_CHECK(c.subject().find('\n') == std::string::npos, content);
  FUZZ_CHECK(c.body_size() > 0 || c.subject().empty(), content);
  size_t signed_bytes = 0;
  for (const std::string& signature : commit->SignatureData.Signatures) signed_bytes += signature.size();
  // Signature headers lose their key and each continuation line its space.
  FUZZ_CHECK(commit->SignatureData.Payload.size() + signed_bytes <= content.size(), content);
  if (commit->SignatureData.Signatures.empty()) {
    FUZZ_CHECK(c.signature_type() == ostrel::NONE, content);
  }

  ostrel::catfile::parser reusing;
  ostrel::GitCommit reused;
  const std::string earlier =
      "tree 1111111111111111111111111111111111111111\nparent 2222222222222222222222222222222222222222\n"
      "author A <a@x> 1 +0100\ncommitter C <c@x> 2 -0100\nencoding X\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n x\n -----END PGP SIGNATURE-----\n\nsubject\n\nbody\n";
  ostrel::fuzz::StringObject before(earlier, static_cast<int64_t>(earlier.size()), "commit");
  FUZZ_CHECK(!reusing.ParseCommitInto(before, reused), content);
  reused.add_trailers()->set_key("k");
  reused.add_referenced_by("refs/heads/main");
  ostrel::fuzz::StringObject again(content, ostrel::fuzz::ClaimedSize(content, lie), "commit");
  FUZZ_CHECK(!reusing.ParseCommitInto(again, reused), content);
  FUZZ_CHECK(reused.SerializeAsString() == c.SerializeAsString(), content);
  return 0;
}
