// The page token of GetTreeEntries: standard base64 of the JSON object
// {"file_name":"<path of the page's last entry>","tree_oid":"<listed tree>"}.
// A path that is not valid UTF-8 cannot pass through the JSON text
// unchanged, so it also travels as "file_name_base64" (standard base64 of
// its bytes), which the decoder prefers. Any other token is raw: its whole
// text names the entry by object ID, and it pins no tree.
//
// Thread safety: pure functions.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TREE_PAGE_TOKEN_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TREE_PAGE_TOKEN_H_

#include <string>
#include <string_view>

namespace ostrel::service::commit {

struct treePageToken {
  // The path of the last entry of the previous page; for a raw token the
  // token itself.
  std::string FileName;
  // The tree the first page listed; empty for a raw token.
  std::string TreeOID;
  // Whether the token was base64 of a JSON object (false: a raw token).
  bool Decoded = false;
};

std::string encodeTreePageToken(std::string_view fileName, std::string_view treeOID);
treePageToken decodeTreePageToken(std::string_view token);

}  // namespace ostrel::service::commit

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TREE_PAGE_TOKEN_H_
