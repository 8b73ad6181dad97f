/*
 * Builds text and joined errors and inspects them, with an empty handle standing for no error
 * throughout. Matching hands a predicate to the header's depth-first tree walk.
 */
#include "internal/base/error.h"

namespace ostrel {

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error ErrorNode::Unwrap() const { return Error(); }

std::string ErrorNode::TypeName() const { return DemangledTypeName(typeid(*this)); }

std::string Error::Message() const { return node_ ? node_->Message() : "<nil>"; }

Error NewError(std::string text) { return TextError(std::move(text)); }

Error Unwrap(const Error& err) { return err ? err.node()->Unwrap() : Error(); }

bool Is(const Error& err, const Error& target) {
  // The walk visits nothing for an empty err, so nil matching nil must be settled here.
  if (!target) return !err;
  return WalkErrorTree(err, [&](const ErrorNode& node) {
    return &node == target.node() || node.Is(target);
  });
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& err : errs) {
    if (!err) continue;
    // Tests kept rather than text, so an empty first message still gets its separator: "" and "b"
    // give "\nb".
    if (!kept.empty()) text.push_back('\n');
    text += err.Message();
    kept.push_back(err);
  }
  if (kept.empty()) return Error();
  return MultiError(std::move(text), std::move(kept));
}

}  // namespace ostrel
