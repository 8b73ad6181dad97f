/*
 * Works on paths purely as text. Join, Dir and Rel pass their input through Clean and so build on
 * its normal form, while Base, Ext and Split look for slashes and dots in the text as given. Rel
 * compares two cleaned paths element by element and turns what is left of the base into a climb.
 */
#include "internal/base/filepath.h"

#include <algorithm>

namespace ostrel::filepath {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where out cannot be backtracked further
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts out back to the slash before its last element: "a/b" has w go from 2 to 1 and
        // becomes "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // The ".." just written must stay, so a second one is added after it instead of cancelling
        // it.
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is the root slash itself and needs no other separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // Clean would turn an empty text into ".", so that case is answered here.
  return any ? Clean(joined) : std::string();
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (const size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  const size_t i = p.rfind('/');
  // The slash is kept in what Clean gets; without it "/a" would give "." instead of "/".
  return Clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view p) {
  const size_t i = p.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(p)};
  return {std::string(p.substr(0, i + 1)), std::string(p.substr(i + 1))};
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // An empty base has no elements to climb out of, so the target is returned whole.
  if (base == ".") base.clear();
  auto fail = [&] {
    return std::unexpected(
        NewError("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // The loop ends because equal paths have returned already: when one path runs out, its empty
    // element differs from the other's next one.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that ".." leaves is unknown, so no path could lead back into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: climb up before going down.
    const auto seps = std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/');
    // From "a/b/c" to "a/c/d" b0 is 2; the rest "b/c" holds one slash, which gives "../..", and
    // then "/c/d" follows.
    std::string out = "..";
    for (ptrdiff_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace ostrel::filepath
