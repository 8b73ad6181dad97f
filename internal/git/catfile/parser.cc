/*
 * Turns raw commit and tag objects into protobuf messages and fetches those objects through an
 * object reader. A commit is read whole into a buffer and walked as views, while a tag is streamed
 * through a buffered reader with its bytes counted against the announced size. The content of one
 * object has to be read to its end before the next is requested from the same reader, so an
 * annotated tag is parsed first and its target commit fetched afterwards. Trailers come from a
 * separate `show` process.
 */
#include "internal/git/catfile/parser.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/signature.h"
#include "internal/git/trailerparser/trailerparser.h"
#include "internal/helper/limits.h"
#include "internal/tracing/tracing.h"

namespace ostrel::catfile {
namespace {

// The kind of signature whose first line is firstLine.
SignatureType signatureTypeOf(std::string_view firstLine) {
  // The whole line must match, so extra characters after the dashes give NONE.
  if (firstLine == "-----BEGIN PGP SIGNATURE-----" || firstLine == "-----BEGIN PGP MESSAGE-----") return PGP;
  if (firstLine == "-----BEGIN SSH SIGNATURE-----") return SSH;
  if (firstLine == "-----BEGIN SIGNED MESSAGE-----") return X509;
  return NONE;
}

// The first line of a message without trailing CR and LF.
std::string_view subjectOf(std::string_view body) {
  // Without a line feed, find gives npos and substr takes the whole body. "Fix it\r\n\r\nWhy"
  // yields "Fix it"; a body that starts with a line feed yields an empty subject. The result is a
  // view into body.
  std::string_view subject = body.substr(0, body.find('\n'));
  while (!subject.empty() && (subject.back() == '\r' || subject.back() == '\n')) subject.remove_suffix(1);
  return subject;
}

// Removes at most one line feed: "a\n\n" becomes "a\n", and a last header line without one passes
// unchanged.
std::string_view trimOneNewline(std::string_view s) { return s.ends_with('\n') ? s.substr(0, s.size() - 1) : s; }

// The key and value of a header line: split at the first space; nothing
// for a line without one.
std::optional<std::pair<std::string_view, std::string_view>> splitHeader(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Later spaces stay in the value: "author A B <a@b>" splits into "author" and "A B <a@b>". Both
  // are views, so the line must outlive them.
  return std::pair(line.substr(0, space), line.substr(space + 1));
}

// Appends exactly n bytes of r to out: ErrEOF when r ends before the first
// byte, ErrUnexpectedEOF after some. The buffer grows with what arrives, so
// a size announced but never sent costs no memory.
Error readExactly(BufferedReader& r, int64_t n, std::string& out) {
  int64_t got = 0;
  char buf[16 * 1024];
  while (got < n) {
    // For n = 20000 the first read asks for 16384 bytes and, if they all arrive, the next for
    // 3616. Nothing beyond the n bytes is taken from r, so readRest can count what follows.
    const size_t want = static_cast<size_t>(std::min<int64_t>(n - got, sizeof buf));
    Result<size_t> read = r.Read(std::span<char>(buf, want));
    if (!read) return got > 0 && Is(read.error(), ErrEOF) ? ErrUnexpectedEOF : read.error();
    out.append(buf, *read);
    got += static_cast<int64_t>(*read);
  }
  return Error();
}

// Reads r to its end: how many bytes were left, or why reading failed.
Result<int64_t> readRest(BufferedReader& r) {
  int64_t rest = 0;
  char buf[4096];
  for (;;) {
    Result<size_t> read = r.Read(buf);
    if (!read) {
      if (Is(read.error(), ErrEOF)) return rest;
      return std::unexpected(read.error());
    }
    rest += static_cast<int64_t>(*read);
  }
}

// The message of an object after its header: exactly remaining bytes and
// nothing after them. what names the message in errors ("commit", "tag").
Result<std::string> readMessage(BufferedReader& r, int64_t objectSize, int64_t remaining, std::string_view what) {
  std::string message;
  // The header alone was longer than the object's announced size.
  if (remaining < 0) {
    Result<int64_t> rest = readRest(r);
    if (!rest) return std::unexpected(Errorf("reading %s message: %w", what, rest.error()));
    // remaining is negative here, so subtracting it adds the header's overrun: with 10 bytes
    // announced, a 14-byte header and 3 more bytes, the excess is 3 - (-4) = 7.
    return std::unexpected(
        Errorf("%s message exceeds expected length %v by %v bytes", what, objectSize, *rest - remaining));
  }
  if (Error err = readExactly(r, remaining, message)) return std::unexpected(Errorf("reading %s message: %w", what, err));
  // Needed even when the message arrived in full: it finds surplus bytes and takes the object up
  // to its ErrEOF, without which the reader would stay dirty.
  Result<int64_t> rest = readRest(r);
  if (!rest) return std::unexpected(Errorf("reading %s message: %w", what, rest.error()));
  if (*rest > 0) {
    return std::unexpected(Errorf("%s message exceeds expected length %v by %v bytes", what, objectSize, *rest));
  }
  return message;
}

// Reads an object to its end, discarding it.
Error discard(git::Object& object) {
  // Unread content would block the next reply, so an object nobody needs is still drained.
  DiscardWriter sink;
  return object.WriteTo(sink).second;
}

// Follows a tag that points to another tag. The "^{}" suffix makes Git peel the whole chain down
// to an object that is not a tag, so one request covers nested tags. The result is empty when that
// object is not a commit.
Result<std::optional<Commit>> dereferenceTag(const Context& ctx, ObjectContentReader& reader, const std::string& id) {
  Result<Object> object = reader.Object(ctx, git::Revision(id + "^{}"));
  if (!object) return std::unexpected(Errorf("peeling tag: %w", object.error()));
  if (object->Type == "commit") {
    Result<Commit> commit = NewParser().ParseCommit(*object);
    if (!commit) return std::unexpected(commit.error());
    return std::optional<Commit>(std::move(*commit));
  }
  (void)discard(*object);
  return std::optional<Commit>();
}

// Parses the tag, then adds the commit it leads to. The second fetch can use the same reader
// because a successful parseTag has read object to its end. A tag on a tree or blob gets no target
// commit.
Result<Tag> buildAnnotatedTag(const Context& ctx, ObjectContentReader& reader, git::Object& object,
                              std::string_view name) {
  parser p;
  auto parsed = p.parseTag(object, name);
  if (!parsed) return std::unexpected(parsed.error());
  // These names refer into parsed, so tag has to be moved explicitly at the return.
  auto& [tag, taggedID, taggedType] = *parsed;
  if (taggedType == "tag") {
    Result<std::optional<Commit>> commit = dereferenceTag(ctx, reader, taggedID);
    if (!commit) return std::unexpected(Errorf("buildAnnotatedTag error when dereferencing tag: %w", commit.error()));
    if (*commit) *tag.mutable_target_commit() = std::move((*commit)->GitCommit);
  } else if (taggedType == "commit") {
    Result<Commit> commit = GetCommit(ctx, reader, git::Revision(taggedID));
    if (!commit) return std::unexpected(Errorf("buildAnnotatedTag error when getting target commit: %w", commit.error()));
    *tag.mutable_target_commit() = std::move(commit->GitCommit);
  }
  return std::move(tag);
}

}  // namespace

CommitAuthor parseCommitAuthor(std::string_view text) {
  CommitAuthor author;
  parseCommitAuthorInto(text, author);
  return author;
}

// Splits at the first '<' and the first '>' after it, then cuts the rest at white space. "A B
// <a@b> 1700000000 +0100" gives name "A B", email "a@b", 1700000000 seconds and zone "+0100".
// Without '<' the whole text is the name; without '>' email, date and zone stay empty.
void parseCommitAuthorInto(std::string_view text, CommitAuthor& author) {
  const size_t lt = text.find('<');
  std::string_view name = text.substr(0, lt);
  // Drops the single space that separates name and email; further ones stay in the name.
  if (name.ends_with(' ')) name.remove_suffix(1);
  author.set_name(name.data(), name.size());
  std::string_view email, seconds, zone;
  size_t fieldCount = 0;
  if (lt != std::string_view::npos) {
    const std::string_view rest = text.substr(lt + 1);
    const size_t gt = rest.find('>');
    if (gt != std::string_view::npos) {
      email = rest.substr(0, gt);
      const std::string_view tail = rest.substr(gt + 1);
      // White space outside ASCII needs utf8::Fields. Both branches leave the same results: the
      // first two fields and the total count.
      if (std::all_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII only: its white space is the ASCII one, split here without
        // building the list of fields.
        auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        // Fields after the second are counted but not kept, since the count decides below whether
        // the zone is used.
        for (size_t i = 0; i < tail.size();) {
          if (isSpace(tail[i])) {
            ++i;
            continue;
          }
          size_t j = i;
          while (j < tail.size() && !isSpace(tail[j])) ++j;
          if (fieldCount == 0) seconds = tail.substr(i, j - i);
          if (fieldCount == 1) zone = tail.substr(i, j - i);
          ++fieldCount;
          i = j;
        }
      } else {
        const std::vector<std::string_view> fields = utf8::Fields(tail);
        fieldCount = fields.size();
        if (fieldCount > 0) seconds = fields[0];
        if (fieldCount > 1) zone = fields[1];
      }
    }
  }
  author.set_email(email.data(), email.size());
  if (fieldCount > 0) {
    author.mutable_date()->set_seconds(git::ParseDateSeconds(seconds));
    author.mutable_date()->set_nanos(0);
  } else {
    // author may still hold an earlier commit's values, so a missing part is cleared, not skipped.
    author.clear_date();
  }
  // The zone needs exactly two fields: for "1 +0100 x" the seconds are set but the time zone is
  // cleared.
  if (fieldCount == 2) {
    author.set_timezone(zone.data(), zone.size());
  } else {
    author.clear_timezone();
  }
}

std::string subjectFromBody(std::string_view body) { return std::string(subjectOf(body)); }

Result<Commit> parser::ParseCommit(git::Object& object) {
  Commit out;
  if (Error err = ParseCommitInto(object, out.GitCommit, &out.SignatureData)) return std::unexpected(err);
  return out;
}

Error parser::ParseCommitInto(git::Object& object, GitCommit& commit, SignatureData* signatureData) {
  // The whole object first, into a buffer kept from commit to commit: the
  // header and the message are then views into it. The buffer grows with
  // what arrives, so a size announced but never sent costs no memory.
  const int64_t objectSize = object.ObjectSize();
  content_.clear();
  Error readErr;
  {
    size_t used = 0;
    // Starts with the announced size, held between 0 and 1 MiB, plus one byte. A 300-byte object
    // gets 301, which leaves room for the read that reports ErrEOF without growing. The extra byte
    // also keeps the size above 0, where doubling would have no effect.
    content_.resize(static_cast<size_t>(std::clamp<int64_t>(objectSize, 0, 1 << 20)) + 1);
    for (;;) {
      if (used == content_.size()) content_.resize(content_.size() * 2);
      Result<size_t> n = object.Read(std::span<char>(content_.data() + used, content_.size() - used));
      if (!n) {
        // Kept for later instead of returned, since the bytes that did arrive are parsed first to
        // tell where the failure lies.
        if (!Is(n.error(), ErrEOF)) readErr = n.error();
        break;
      }
      used += *n;
    }
    // Drops the unused tail. From here on content_ must not be resized, because the views taken
    // below point into it.
    content_.resize(used);
  }
  const std::string_view content = content_;

  // Signatures and Payload are appended to and not cleared here, so signatureData should arrive
  // empty, as it does from ParseCommit.
  std::vector<std::string>* signatures = signatureData != nullptr ? &signatureData->Signatures : nullptr;
  std::string* payload = signatureData != nullptr ? &signatureData->Payload : nullptr;
  const std::string oid = object.ObjectID().String();
  commit.set_id(oid);
  commit.clear_tree_id();
  commit.clear_parent_ids();
  // The author and committer messages are not cleared yet, so that their memory can be reused;
  // these flags tell after the loop whether a header filled them.
  bool author = false, committer = false;
  commit.clear_encoding();
  commit.set_signature_type(NONE);
  commit.clear_subject();
  commit.clear_body();
  commit.set_body_size(0);
  commit.clear_trailers();
  commit.clear_short_stats();
  commit.clear_referenced_by();

  // Header lines up to the blank line that begins the message, each with
  // its line feed (the last one of an object without message may lack it).
  enum class state { header, signature, unexpected };
  state st = state::header;
  size_t pos = 0;
  std::optional<size_t> body;  // where the message begins
  while (pos < content.size()) {
    const size_t newline = content.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
    const std::string_view line = content.substr(pos, end - pos);
    pos = end;
    // An empty line inside a signature is stored as " \n" and does not match, so it cannot end the
    // header early.
    if (line == "\n") {
      body = pos;
      break;
    }
    switch (st) {
      case state::header: {
        auto header = splitHeader(line);
        if (!header) break;
        const auto [key, rawValue] = *header;
        const std::string_view value = trimOneNewline(rawValue);
        // Leaves before the payload append below, since a signature does not cover its own header.
        // A signature header that directly follows another one does not change the type set here.
        if (key == "gpgsig" || key == "gpgsig-sha256") {
          commit.set_signature_type(signatureTypeOf(value));
          // The trimmed line feed is put back so that continuation lines can be appended directly;
          // the final one is removed after the loop.
          if (signatures != nullptr) signatures->push_back(std::string(value) + "\n");
          st = state::signature;
          break;
        }
        if (key == "tree") {
          commit.set_tree_id(value.data(), value.size());
        } else if (key == "parent") {
          commit.add_parent_ids(value.data(), value.size());
        } else if (key == "author") {
          parseCommitAuthorInto(value, *commit.mutable_author());
          author = true;
        } else if (key == "committer") {
          parseCommitAuthorInto(value, *commit.mutable_committer());
          committer = true;
        } else if (key == "encoding") {
          commit.set_encoding(value.data(), value.size());
        }
        // The line goes in as stored, unknown keys included, because the payload must reproduce
        // the signed bytes.
        if (payload != nullptr) payload->append(line);
        break;
      }
      case state::signature: {
        // One leading space marks a continuation and is not part of the signature: " abc\n" adds
        // "abc\n".
        if (line.starts_with(' ')) {
          if (signatures != nullptr) signatures->back().append(line.substr(1));
          break;
        }
        auto header = splitHeader(line);
        if (header && (header->first == "gpgsig" || header->first == "gpgsig-sha256")) {
          // Split from the untrimmed line, so the value brings its own line feed.
          if (signatures != nullptr) signatures->push_back(std::string(header->second));
          break;
        }
        if (payload != nullptr) payload->append(line);
        // From the first line after the signatures on, header lines are copied to the payload
        // without being interpreted.
        st = state::unexpected;
        break;
      }
      case state::unexpected:
        if (payload != nullptr) payload->append(line);
        break;
    }
  }
  if (!author) commit.clear_author();
  if (!committer) commit.clear_committer();

  // A failed read is reported as the reader met it: within the header, or
  // within the message once the header was read.
  if (readErr) {
    if (!body) return Errorf("parse raw commit: %w", readErr);
    return Errorf("reading commit message: %w", readErr);
  }
  if (signatures != nullptr) {
    for (std::string& signature : *signatures) {
      if (signature.ends_with('\n')) signature.pop_back();
    }
  }
  // Without a blank line there is no message; subject, body and size keep the empty values set
  // above.
  if (!body) return Error();

  // The loop stopped at the blank line without copying it, and the signed bytes include it.
  if (payload != nullptr) payload->append("\n");
  const std::string_view message = content.substr(*body);
  // What the announced size leaves for the message. With 100 bytes announced, a message starting
  // at 80 and 25 bytes present, remaining is 20 and the error reports an excess of 5.
  const int64_t remaining = objectSize - static_cast<int64_t>(*body);
  const int64_t size = static_cast<int64_t>(message.size());
  if (remaining < 0 || size > remaining) {
    return Errorf("commit message exceeds expected length %v by %v bytes", objectSize, size - remaining);
  }
  // No message byte at all gives ErrEOF and a partial message ErrUnexpectedEOF, the distinction
  // readExactly makes for tags.
  if (size < remaining) return Errorf("reading commit message: %w", size > 0 ? ErrUnexpectedEOF : ErrEOF);
  if (!message.empty()) {
    const std::string_view subject = subjectOf(message);
    commit.set_subject(subject.data(), subject.size());
    commit.set_body_size(size);
    // Only the body is cut. The size and the payload keep the full message, as a signature could
    // not be checked against a shortened one.
    const std::string_view kept = message.substr(0, helper::MaxCommitOrTagMessageSize);
    commit.set_body(kept.data(), kept.size());
    if (payload != nullptr) payload->append(message);
  }
  return Error();
}

// Reads the header line by line and leaves the rest to readMessage. The ID and type returned
// beside the tag tell buildAnnotatedTag what to fetch next.
Result<std::tuple<Tag, std::string, std::string>> parser::parseTag(git::Object& object, std::string_view name) {
  bufferedReader_.Reset(object);
  Tag tag;
  tag.set_id(object.ObjectID().String());
  tag.set_name(std::string(name));
  std::string taggedID, taggedType;
  const int64_t objectSize = object.ObjectSize();
  int64_t remaining = objectSize;

  std::string line;
  for (;;) {
    line.clear();
    // The last line can arrive together with ErrEOF, so it is processed before that error ends the
    // parse.
    Error err = bufferedReader_.ReadUntil('\n', line);
    if (err && !Is(err, ErrEOF)) return std::unexpected(Errorf("reading tag header: %w", err));
    // Line feeds count too, and so does the blank line, because the subtraction precedes the
    // break. What is left is the message's length.
    remaining -= static_cast<int64_t>(line.size());
    if (line == "\n") break;
    if (auto header = line.empty() ? std::nullopt : splitHeader(trimOneNewline(line))) {
      const auto [key, value] = *header;
      if (key == "object") {
        taggedID = value;
      } else if (key == "type") {
        taggedType = value;
      } else if (key == "tagger") {
        *tag.mutable_tagger() = parseCommitAuthor(value);
      } else if (key == "tag" && tag.name().empty()) {
        tag.set_name(std::string(value));
      }
    }
    // The object ended within its header: it has no message.
    if (err) return std::tuple(std::move(tag), std::move(taggedID), std::move(taggedType));
  }

  Result<std::string> message = readMessage(bufferedReader_, objectSize, remaining, "tag");
  if (!message) return std::unexpected(message.error());
  // The full length, signature included; cutting is done by TrimTagMessage.
  tag.set_message_size(static_cast<int64_t>(message->size()));
  // A view into *message, so the type must be determined before the message is moved into the tag.
  const std::string_view signature = ExtractTagSignature(*message).first;
  // A signature of one line has no line feed left after trimming, and its type stays unset.
  if (const size_t newline = signature.find('\n'); newline != std::string_view::npos && newline > 0) {
    tag.set_signature_type(signatureTypeOf(signature.substr(0, newline)));
  }
  tag.set_message(std::move(*message));
  return std::tuple(std::move(tag), std::move(taggedID), std::move(taggedType));
}

Result<Tag> parser::ParseTag(git::Object& object) {
  // The empty name lets the tag's own header supply it.
  auto parsed = parseTag(object, "");
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(std::get<0>(*parsed));
}

std::pair<std::string_view, std::string_view> ExtractTagSignature(std::string_view content) {
  // The armour lines that open a signature block, as Git knows them.
  static constexpr std::string_view kSignatureStarts[] = {
      "-----BEGIN PGP SIGNATURE-----",
      "-----BEGIN PGP MESSAGE-----",
      "-----BEGIN SIGNED MESSAGE-----",
      "-----BEGIN SSH SIGNATURE-----",
  };
  // Git takes the last line that opens a block, so that a message quoting
  // one (or mentioning "-----BEGIN" anywhere) keeps it in the content.
  size_t begin = std::string_view::npos;
  // Visits the start of each line and overwrites begin at a match, so the last match stands. The
  // armour text must open the line, but more may follow it.
  for (size_t line = 0; line < content.size();) {
    const std::string_view rest = content.substr(line);
    for (std::string_view start : kSignatureStarts) {
      if (rest.starts_with(start)) {
        begin = line;
        break;
      }
    }
    const size_t newline = content.find('\n', line);
    if (newline == std::string_view::npos) break;
    line = newline + 1;
  }
  if (begin == std::string_view::npos || begin == 0) return {std::string_view(), content};
  // For "msg\n-----BEGIN PGP SIGNATURE-----\nabc\n" begin is 4: the message is "msg\n" and the
  // signature ends at "abc". Both are views into content, which must outlive them.
  return {trimOneNewline(content.substr(begin)), content.substr(0, begin)};
}

void TrimTagMessage(Tag& tag) {
  std::string& message = *tag.mutable_message();
  while (message.ends_with('\n')) message.pop_back();
  // Set before the cut: with 12000 bytes left, the size is 12000 while the message keeps 10240.
  tag.set_message_size(static_cast<int64_t>(message.size()));
  if (message.size() > helper::MaxCommitOrTagMessageSize) message.resize(helper::MaxCommitOrTagMessageSize);
}

Result<Commit> GetCommit(const Context& ctx, ObjectContentReader& reader, const git::Revision& revision) {
  // With this suffix Git answers with a commit or not at all, so ParseCommit is not handed a tree
  // or blob.
  Result<Object> object = reader.Object(ctx, git::Revision(revision.String() + "^{commit}"));
  if (!object) return std::unexpected(object.error());
  return NewParser().ParseCommit(*object);
}

Result<GitCommit> GetCommitWithTrailers(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                        ObjectContentReader& reader, const git::Revision& revision) {
  Result<Commit> commit = GetCommit(ctx, reader, revision);
  if (!commit) return std::unexpected(commit.error());

  // Given the resolved ID and not the revision, `show` reports on the same commit even if a branch
  // moves in between. The format unfolds the trailers and joins them with NUL bytes into one line,
  // which the reading below relies on.
  Result<std::shared_ptr<command::Command>> show = repo.Exec(
      ctx,
      gitcmd::Command{.Name = "show",
                      .Flags = {gitcmd::Flag{"--format=%(trailers:unfold,separator=%x00)"}, gitcmd::Flag{"--no-patch"}},
                      .Args = {commit->GitCommit.id()}},
      {gitcmd::WithSetupStdout()});
  if (!show) return std::unexpected(Errorf("error when creating git show command: %w", show.error()));
  // Reaped on every way out, whatever it printed: its exit status says
  // nothing the output does not. Waiting closes the pipe first, so a process
  // with output left unread ends too.
  struct reaper {
    command::Command& cmd;
    ~reaper() { (void)cmd.Wait(); }
  } reap{**show};

  // Lines of up to 64 KiB; a longer one ends the scan, leaving no trailers.
  constexpr size_t kMaxLine = 64 * 1024;
  BufferedReader out(**show);
  // Returns false at the end of the output, on a read failure and for a line over the limit.
  // ErrBufferFull means the line feed has not been reached, so pieces are gathered until it is. A
  // last line without a line feed still counts.
  auto nextLine = [&](std::string& line) {
    line.clear();
    for (;;) {
      auto [piece, err] = out.ReadSlice('\n');
      line.append(piece);
      if (line.size() > kMaxLine) return false;
      if (err == ErrBufferFull) continue;
      if (err && (!Is(err, ErrEOF) || line.empty())) return false;
      if (line.ends_with('\n')) line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      return true;
    }
  };

  std::string line;
  if (nextLine(line)) {
    // An empty line means the commit has no trailers.
    if (!line.empty()) {
      for (CommitTrailer& trailer : trailerparser::Parse(line)) {
        *commit->GitCommit.add_trailers() = std::move(trailer);
      }
    }
    if (nextLine(line)) {
      return std::unexpected(Errorf("git show produced more than one line of output, the second line is: %v", line));
    }
  }
  return std::move(commit->GitCommit);
}

Result<std::string> GetCommitMessage(const Context& ctx, ObjectContentReader& reader, const git::Revision& revision) {
  Result<Object> object = reader.Object(ctx, git::Revision(revision.String() + "^{commit}"));
  if (!object) return std::unexpected(object.error());
  StringWriter content;
  if (Error err = object->WriteTo(content).second) return std::unexpected(err);
  // The match covers the last header line's line feed and the blank line. For "a b\n\nHi" blank is
  // 3 and the message starts at 5.
  const size_t blank = content.str().find("\n\n");
  if (blank == std::string::npos) return std::string();
  return content.str().substr(blank + 2);
}

Result<Tag> GetTag(const Context& ctx, ObjectContentReader& reader, const git::Revision& tagID, std::string_view tagName) {
  auto [span, spanCtx] = tracing::StartSpanIfHasParent(ctx, "catfile.GetTag", {{"tagName", std::string(tagName)}});
  // Ends the span on every return below.
  struct ending {
    ::ostrel::trace::Span& span;
    ~ending() { span.End(); }
  } end{*span};

  // Requested without a peeling suffix, since the tag object itself is needed and not its target.
  Result<Object> object = reader.Object(ctx, tagID);
  if (!object) return std::unexpected(object.error());
  if (object->Type == "tag") return buildAnnotatedTag(ctx, reader, *object, tagName);
  // Drained before the type error is returned, so that asking for the wrong type leaves the reader
  // clean.
  if (Error err = discard(*object)) return std::unexpected(Errorf("discarding object: %w", err));
  return std::unexpected(Errorf("expected tag, got %s", object->Type));
}

}  // namespace ostrel::catfile
