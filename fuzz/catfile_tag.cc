// Tag objects as the tag parser reads them, with their true size or a wrong
// one: any bytes give a tag or an error. A tag's message size is its
// message's, a signature split cuts the message without losing bytes at the
// last line that opens a signature block, and trimming a message keeps its
// bounds.
#include "fuzz/catfile_object.h"
#include "fuzz/fuzz.h"
#include "internal/git/catfile/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const uint8_t lie = in.Byte();
  const std::string content(in.Rest());

  auto [signature, message] = ostrel::catfile::ExtractTagSignature(content);
  const bool trimmed = signature.size() + message.size() + 1 == content.size();
  FUZZ_CHECK(std::string(message) + std::string(signature) + (trimmed ? "\n" : "") == content, content);
  FUZZ_CHECK(signature.empty() || signature.starts_with("-----BEGIN"), content);
  // A signature block opens a line, and no later line opens another.
  FUZZ_CHECK(signature.empty() || message.ends_with('\n'), content);
  FUZZ_CHECK(signature.find("\n-----BEGIN PGP SIGNATURE-----") == std::string_view::npos &&
                 signature.find("\n-----BEGIN SSH SIGNATURE-----") == std::string_view::npos,
             content);

  ostrel::fuzz::StringObject object(content, ostrel::fuzz::ClaimedSize(content, lie), "tag");
  auto parsed = ostrel::catfile::NewParser().parseTag(object, "");
  if (!parsed) return 0;
  ostrel::Tag& tag = std::get<0>(*parsed);
  FUZZ_CHECK(tag.message_size() == static_cast<int64_t>(tag.message().size()), content);
  FUZZ_CHECK(std::string_view(content).ends_with(tag.message()), content);
  FUZZ_CHECK(tag.signature_type() == ostrel::NONE || !ostrel::catfile::ExtractTagSignature(tag.message()).first.empty(),
             content);

  ostrel::catfile::TrimTagMessage(tag);
  FUZZ_CHECK(tag.message().size() <= 10240, content);
  FUZZ_CHECK(!tag.message().ends_with('\n'), content);
  FUZZ_CHECK(tag.message_size() >= static_cast<int64_t>(tag.message().size()), content);
  return 0;
}
