// What the post-receive hook reads from outside: the reference updates Git
// writes on its standard input, counted, and the platform's messages for
// the pusher, rendered. Counting never fails and every counted line is of
// one kind; a basic message comes out as it came, and an alert box keeps
// every word of its text.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/io.h"
#include "internal/ostrel/hook/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string_view changes = in.Piece();
  const ostrel::hook::RefUpdateCounts counts = ostrel::hook::countRefUpdates(changes);
  FUZZ_CHECK(counts.total == counts.created + counts.updated + counts.deleted, std::string(changes));

  std::vector<ostrel::wendex::PostReceiveMessage> messages;
  std::string basics;
  bool onlyBasic = true;
  while (!in.empty()) {
    const uint8_t kind = in.Byte() % 3;
    ostrel::wendex::PostReceiveMessage m{std::string(in.Piece()), kind == 0 ? "basic" : kind == 1 ? "alert" : "x"};
    if (kind != 0) onlyBasic = false;
    basics += "\n" + m.Message + "\n\n";
    messages.push_back(std::move(m));
  }
  ostrel::StringWriter out;
  ostrel::Error err = ostrel::hook::printMessages(messages, out);
  if (onlyBasic) FUZZ_CHECK(!err && out.str() == basics, out.str());
  if (!messages.empty() && messages.front().Type == "alert") {
    const std::string& text = messages.front().Message;
    size_t from = 0;
    while ((from = text.find_first_not_of(" \t\n\v\f\r", from)) != std::string::npos) {
      const size_t end = std::min(text.find_first_of(" \t\n\v\f\r", from), text.size());
      FUZZ_CHECK(out.str().find(text.substr(from, end - from)) != std::string::npos, text);
      from = end;
    }
  }
  return 0;
}
