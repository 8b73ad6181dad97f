/*
 * Loads, selects and checks the shared secret. SetTokenFromFile keeps the trimmed file text apart
 * from the inline token, and GetToken prefers it from then on, so the file has to be loaded before
 * the token is asked for. Validate looks only at the two configured keys and the file's mode, not
 * at the loaded text.
 */
#include "internal/ostrel/config/auth/auth.h"

#include <sys/stat.h>

#include "internal/base/os.h"
#include "internal/errors/cfgerror/cfgerror.h"

namespace ostrel::auth {
namespace {

std::string TrimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

Error Config::SetTokenFromFile() {
  if (token_file.empty()) return nullptr;
  auto content = os::ReadFile(token_file);
  if (!content) return Errorf("reading token file: %w", content.error());
  token_from_file = TrimSpace(*content);
  return nullptr;
}

const std::string& Config::GetToken() const { return token_from_file.empty() ? token : token_from_file; }

Error Config::Validate() const {
  cfgerror::ValidationErrors errs;
  if (!token.empty() && !token_file.empty()) {
    return errs.Append(NewError("token and token_file are mutually exclusive"), "token", "token_file").AsError();
  }
  if (token_file.empty()) return nullptr;
  errs = errs.Append(cfgerror::FileExists(token_file), "token_file");
  struct stat st;
  // A missing file has already been reported by FileExists, so a failed stat adds nothing.
  if (::stat(token_file.c_str(), &st) == 0) {
    // Exactly owner-read (owner-write tolerated): group or world access
    // exposes the secret, and a mode the owner cannot read fails here
    // rather than on first use.
    const unsigned perm = st.st_mode & 0777;
    // Clearing owner-write maps 0600 and 0400 both to 0400, whereas 0640 becomes 0440 and is
    // refused.
    if ((perm & ~0200u) != 0400u) {
      errs = errs.Append(Errorf("file permission %#o is too permissive, should be 0600 or 0400", perm), "token_file");
    }
  }
  return errs.AsError();
}

}  // namespace ostrel::auth
