// Test support for code that reads or writes tar archives: archives made
// byte by byte (so that tests can hold members no well-behaved writer would
// write: absolute names, ".." elements, devices, links that leave), and the
// members of an archive as a list.
#ifndef OSTREL_INTERNAL_ARCHIVE_ARCHIVETEST_ARCHIVETEST_H_
#define OSTREL_INTERNAL_ARCHIVE_ARCHIVETEST_ARCHIVETEST_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "internal/archive/tar_reader.h"
#include "internal/base/io.h"

namespace ostrel::archivetest {

// A ustar archive assembled member by member.
class RawTar {
 public:
  // Adds a member with typeflag ('0' file, '1' hard link, '2' symbolic
  // link, '3' character device, '4' block device, '5' directory, '6' named
  // pipe); content only for files.
  RawTar& Add(const std::string& name, char typeflag, const std::string& content = "",
              const std::string& linkname = "", unsigned mode = 0644, int64_t mtime = 1700000000) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 1000u);
    std::snprintf(h + 116, 8, "%07o", 1000u);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(content.size()));
    std::snprintf(h + 136, 12, "%011llo", static_cast<unsigned long long>(mtime));
    h[156] = typeflag;
    std::memcpy(h + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    data_.append(h, sizeof h);
    data_ += content;
    data_.append((512 - content.size() % 512) % 512, '\0');
    return *this;
  }
  RawTar& File(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return Add(name, '0', content, "", mode);
  }
  RawTar& Dir(const std::string& name, unsigned mode = 0755) { return Add(name, '5', "", "", mode); }
  RawTar& Symlink(const std::string& name, const std::string& target) { return Add(name, '2', "", target, 0777); }
  RawTar& Hardlink(const std::string& name, const std::string& target) { return Add(name, '1', "", target); }

  // The archive with its two end blocks.
  std::string Bytes() const { return data_ + std::string(1024, '\0'); }

 private:
  std::string data_;
};

// One member as a reader sees it.
struct Member {
  std::string name;
  archive::tarHeader::Type type;
  uint32_t mode;
  std::string linkname;
  std::string content;
  int64_t mtime;

  friend bool operator==(const Member&, const Member&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Member& m) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", m.mode);
    return os << "{" << m.name << " type " << static_cast<int>(m.type) << " mode " << mode << " link \"" << m.linkname
              << "\" content \"" << m.content << "\" mtime " << m.mtime << "}";
  }
};

// The members of a tar stream; an error when it does not read.
inline Result<std::vector<Member>> Members(const std::string& tar) {
  StringReader in(tar);
  archive::tarReader reader(in);
  std::vector<Member> out;
  for (;;) {
    Result<std::optional<archive::tarHeader>> h = reader.Next();
    if (!h) return std::unexpected(h.error());
    if (!*h) return out;
    StringWriter content;
    if (Result<int64_t> n = Copy(content, reader); !n) return std::unexpected(n.error());
    out.push_back({(*h)->Name, (*h)->Typeflag, (*h)->Mode, (*h)->Linkname, content.str(), (*h)->ModTime});
  }
}

}  // namespace ostrel::archivetest

#endif  // OSTREL_INTERNAL_ARCHIVE_ARCHIVETEST_ARCHIVETEST_H_
