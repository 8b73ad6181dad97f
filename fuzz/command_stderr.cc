// A child's standard error, as the spawner keeps it: whatever the bytes and
// however the child splits its writes, the buffer holds at most its limit,
// no kept line is longer than the line limit, and the result does not
// depend on how the writes were split.
#include "fuzz/fuzz.h"
#include "internal/command/stderr_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const int buf_limit = static_cast<int>(in.Integer(2) % 12000);
  const int line_limit = static_cast<int>(in.Integer(2) % 5000);
  const size_t chunk = 1 + in.Byte();
  const std::string_view text = in.Rest();

  auto whole = ostrel::command::stderrBuffer::New(buf_limit, line_limit, "\n");
  auto split = ostrel::command::stderrBuffer::New(buf_limit, line_limit, "\n");
  FUZZ_CHECK(whole.has_value() && split.has_value(), "limits are not negative");
  FUZZ_CHECK(!(*whole)->Write(text), "a write never fails");
  for (size_t at = 0; at < text.size(); at += chunk) FUZZ_CHECK(!(*split)->Write(text.substr(at, chunk)), "");

  const std::string& kept = (*whole)->String();
  FUZZ_CHECK(kept == (*split)->String(), kept);
  FUZZ_CHECK(kept.size() <= static_cast<size_t>(buf_limit), kept);
  size_t line = 0;
  for (char c : kept) {
    line = c == '\n' ? 0 : line + 1;
    FUZZ_CHECK(line <= static_cast<size_t>(line_limit), kept);
  }
  return 0;
}
