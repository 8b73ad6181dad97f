/*
 * Builds structured errors, reads what the chain under them carries, and turns them into an RPC
 * status or log fields. The constructors lead to NewErrorArgs, which formats the text and settles
 * the code; the With... functions then change a copy. Reading walks down the wrapped errors: Chain
 * feeds Details and through it GRPCStatus and Is, while GatherMetadata feeds Metadata and
 * ExtractMetadata. Both go from the outermost error inwards, and Merge relies on that order to let
 * outer values win.
 */
#include "internal/structerr/structerr.h"

#include <algorithm>

namespace ostrel::structerr {

namespace {

// The first value of each key wins.
std::map<std::string, ostrel::Value> Merge(std::vector<MetadataItem> items) {
  std::map<std::string, ostrel::Value> merged;
  for (MetadataItem& item : items) merged.try_emplace(std::move(item.Key), std::move(item.Value));
  return merged;
}

}  // namespace

// At each step As looks for the first structured error at or below the link, so one found through
// a plain wrapper is added again when the walk reaches it: outer, wrapper, inner gives outer,
// inner, inner. The walk stops at a multi-wrap, after adding the first structured error As finds
// there.
std::vector<const Error*> Error::Chain() const {
  std::vector<const Error*> chain{this};
  ostrel::Error link = Unwrap();
  while (link) {
    if (const Error* found = As<Error>(link)) chain.push_back(found);
    if (link.node()->UnwrapMulti() != nullptr) break;
    link = link.node()->Unwrap();
  }
  return chain;
}

std::vector<Detail> Error::Details() const {
  std::vector<Detail> out;
  for (const Error* e : Chain()) out.insert(out.end(), e->details_.begin(), e->details_.end());
  return out;
}

status::Status Error::GRPCStatus() const {
  status::Status st(code_, Message());
  for (const Detail& detail : Details()) {
    auto with = st.WithDetails(*detail);
    // A detail that cannot be packed replaces the whole status, code and text included, with an
    // Internal one.
    if (!with) {
      return status::Status(codes::Internal, Sprintf("marshaling error details: %v", with.error()));
    }
    st = std::move(*with);
  }
  return st;
}

bool Error::Is(const ostrel::Error& target) const {
  const auto* other = dynamic_cast<const Error*>(target.node());
  if (other == nullptr) return false;
  const status::Status a = GRPCStatus();
  const status::Status b = other->GRPCStatus();
  if (a.ok() && b.ok()) return true;
  return !a.ok() && !b.ok() && a == b;
}

Error Error::WithDetail(const google::protobuf::Message& detail) const {
  Error copy = *this;
  // The message is cloned, so later changes by the caller do not reach the error; copies of the
  // error share the clone.
  std::shared_ptr<google::protobuf::Message> owned(detail.New());
  owned->CopyFrom(detail);
  copy.details_.push_back(std::move(owned));
  return copy;
}

Error Error::WithGRPCCode(codes::Code code) const {
  Error copy = *this;
  copy.code_ = code;
  return copy;
}

Error Error::WithMetadata(std::string key, ostrel::Value value) const {
  Error copy = *this;
  for (MetadataItem& item : copy.metadata_) {
    if (item.Key == key) {
      item.Value = std::move(value);
      return copy;
    }
  }
  copy.metadata_.push_back(MetadataItem{std::move(key), std::move(value)});
  return copy;
}

Error Error::WithMetadataItems(const std::vector<MetadataItem>& items) const {
  Error copy = *this;
  // Setting items one by one means the last of equal keys wins here, unlike in Merge: {a, 1}, {a,
  // 2} leaves a at 2.
  for (const MetadataItem& item : items) copy = copy.WithMetadata(item.Key, item.Value);
  return copy;
}

std::map<std::string, ostrel::Value> Error::Metadata() const {
  std::vector<MetadataItem> items;
  GatherMetadata(this, items);
  return Merge(std::move(items));
}

std::vector<MetadataItem> Error::MetadataItems() const {
  std::vector<MetadataItem> items;
  for (auto& [key, value] : Metadata()) items.push_back(MetadataItem{key, std::move(value)});
  return items;
}

Error Error::WithNewMessageArgs(std::string_view format, std::span<const FormatArg> args) const {
  Error result = NewErrorArgs(code_, format, args);
  // The old error is not wrapped by the new one, so the details and metadata of its chain are set
  // on the new error itself.
  result.details_ = Details();
  return result.WithMetadataItems(MetadataItems());
}

Error NewErrorArgs(codes::Code code, std::string_view format, std::span<const FormatArg> args) {
  // A status error among the arguments becomes a structured error with its
  // code and details, so that both survive the wrapping.
  std::vector<FormatArg> converted;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].kind() != FormatArg::Kind::kError) continue;
    const ostrel::Error err = args[i].error();
    if (As<Error>(err) != nullptr) continue;
    const auto* carrier = As<status::StatusCarrier>(err);
    if (carrier == nullptr) continue;
    const status::Status st = carrier->GRPCStatus();
    // A status error passed directly contributes its bare message. One found deeper in a plain
    // wrapper contributes the wrapper's whole text, or the words around it would be lost.
    const bool direct = dynamic_cast<const status::StatusCarrier*>(err.node()) != nullptr;
    Error replacement(ostrel::NewError(direct ? st.message() : err.Message()), st.code());
    replacement.details_ = st.Details();
    if (converted.empty()) converted.assign(args.begin(), args.end());
    converted[i] = FormatArg(replacement);
  }
  if (!converted.empty()) args = converted;

  ostrel::Error formatted = ErrorfArgs(format, args);
  if (const Error* inner = As<Error>(formatted); inner != nullptr && inner->code_ != codes::Unknown) {
    code = inner->code_;
  }
  return Error(std::move(formatted), code);
}

codes::Code GRPCCode(const ostrel::Error& err) {
  if (!err) return codes::OK;
  // The code comes from the finished status, so a structured error whose details cannot be packed
  // reports Internal.
  if (const auto* carrier = As<status::StatusCarrier>(err)) return carrier->GRPCStatus().code();
  return codes::Unknown;
}

void GatherMetadata(const ErrorNode* node, std::vector<MetadataItem>& out) {
  if (node == nullptr) return;
  if (const auto* s = dynamic_cast<const Error*>(node)) {
    out.insert(out.end(), s->metadata_.begin(), s->metadata_.end());
  } else if (const auto* m = dynamic_cast<const ErrorMetadater*>(node)) {
    auto items = m->ErrorMetadata();
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  if (const auto* members = node->UnwrapMulti()) {
    for (const ostrel::Error& member : *members) GatherMetadata(member.node(), out);
    return;
  }
  // The temporary from Unwrap lives until the end of this statement and so holds the node during
  // the recursion.
  GatherMetadata(node->Unwrap().node(), out);
}

std::map<std::string, ostrel::Value> ExtractMetadata(const ostrel::Error& err) {
  std::vector<MetadataItem> items;
  GatherMetadata(err.node(), items);
  return Merge(std::move(items));
}

std::map<std::string, ostrel::Value> FieldsProducer(const Context& /*ctx*/, const ostrel::Error& err) {
  auto metadata = ExtractMetadata(err);
  if (metadata.empty()) return {};
  ostrel::Value::Record record;
  for (auto& [key, value] : metadata) record.emplace_back(key, std::move(value));
  return {{"error_metadata", ostrel::Value(std::move(record))}};
}

}  // namespace ostrel::structerr
