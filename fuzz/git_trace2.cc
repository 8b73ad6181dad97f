// Git's trace2 event files, as the trace2 manager reads them back: any bytes
// give a tree or an error. A tree is well formed (links, depths, nesting
// bound) and its dumps are valid; a document that is valid JSON never fails
// for its syntax.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/git/trace2/parser.h"

namespace {

using ostrel::trace2::Trace;

void checkTree(const Trace& node) {
  FUZZ_CHECK(node.Depth <= ostrel::trace2::kMaxDepth, std::to_string(node.Depth));
  for (const auto& child : node.Children) {
    FUZZ_CHECK(child->Parent == &node, child->Name);
    FUZZ_CHECK(child->Depth == node.Depth + 1, child->Name);
    checkTree(*child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto root = ostrel::trace2::Parse(ostrel::Context(), input);
  if (!root) {
    const std::string msg = root.error().Message();
    // (The reference parser takes a NUL byte for the end of its input.)
    if (msg.starts_with("reading event: ") && input.find('\0') == std::string_view::npos &&
        nlohmann::json::accept(input.begin(), input.end())) {
      FUZZ_CHECK(msg.find("cannot unmarshal") != std::string::npos, msg);
    }
    return 0;
  }
  if (*root == nullptr) return 0;
  FUZZ_CHECK((*root)->IsRoot() && (*root)->Name == "root", (*root)->Name);
  checkTree(**root);
  (void)(*root)->Inspect(true);
  const std::string json = ostrel::json::Marshal((*root)->ToJSON());
  FUZZ_CHECK(nlohmann::json::accept(json), json);
  return 0;
}
