#!/usr/bin/env bash
# Builds the Git versions the server packs, into _build/git/<name>/:
#   master  the newest Git source in Debian's development suite (sid)
#   prev    the Git source of Debian's current stable release (trixie)
#   mvcc    the master build under another name
# Sources come from Debian's source packages (with Debian's patches), fetched through a private apt
# state so the machine's own apt configuration is left alone. Installs are cached outside the work
# tree, keyed by name, version and build flags, so a later run or a fresh clone only copies them.
# Versions are re-resolved at most once a day, or always with OSTREL_REFRESH_GIT=1.
set -euo pipefail
shopt -s inherit_errexit nullglob

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/_build/git
cache=${OSTREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}/git
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# Make flags; changing them changes every cache key. RUNTIME_PREFIX makes an install relocatable,
# so it can be copied out of the cache; curl and expat stay for git-remote-http.
flags=(NO_TCLTK=1 NO_GETTEXT=1 NO_PERL=1 NO_PYTHON=1 USE_LIBPCRE2=1
  RUNTIME_PREFIX=YesPlease INSTALL_SYMLINKS=1 CFLAGS=-O2)
flags_hash=$(printf '%s\n' "${flags[@]}" | sha256sum | cut -c1-12)

log() { echo "git: $*" >&2; }

# apt_in DIR CMD...: runs an apt command against the sources, lists and caches kept in DIR only.
apt_in() {
  local dir=$1
  shift
  "$@" -o Dir::Etc::SourceList="$dir/git.sources" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" -o APT::Sandbox::User="$(id -un)"
}

# archive_uris: the URIs of the machine's apt sources that serve its release's main component.
archive_uris() {
  local codename files=(/etc/apt/sources.list.d/*.sources)
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  if ((${#files[@]})); then
    awk -v s="$codename" 'BEGIN { RS = ""; FS = "\n" } {
      uris = ""; suite = 0; main = 0
      for (i = 1; i <= NF; i++) {
        n = split($i, w, /[ \t]+/); key = tolower(w[1])
        for (j = 2; j <= n; j++) {
          if (key == "uris:") uris = uris " " w[j]
          if (key == "suites:" && w[j] == s) suite = 1
          if (key == "components:" && w[j] == "main") main = 1
        }
      }
      if (suite && main) print uris
    }' "${files[@]}"
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    awk -v s="$codename" '$1 == "deb" || $1 == "deb-src" {
      sub(/\[[^]]*\]/, ""); for (i = 4; i <= NF; i++) if ($3 == s && $i == "main") print $2
    }' /etc/apt/sources.list
  fi
}

# resolve SUITE: refreshes the private index of SUITE's source packages and prints git's version.
resolve() {
  local dir=$cache/apt/$1 uris
  uris=$(archive_uris | xargs -n1 | sort -u | xargs)
  if [[ -z $uris ]]; then
    log "no Debian archive found in the machine's apt sources"
    return 1
  fi
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uris" "$1" "$keyring" >"$dir/git.sources"
  if ! apt_in "$dir" apt-get update -qq >"$dir/update.log" 2>&1; then
    cat "$dir/update.log" >&2
    return 1
  fi
  apt_in "$dir" apt-cache showsrc --only-source git | awk '/^Version:/ { print $2 }' | sort -V | tail -n1
}

# build SUITE VERSION DEST LOG: builds git VERSION from SUITE's source package, installs it at DEST.
build() {
  local dir=$cache/apt/$1 tmp
  tmp=$(mktemp -d "$cache/tmp.XXXXXX")
  if ! { (cd "$tmp" && apt_in "$dir" apt-get source --download-only -qq "git=$2") &&
    dpkg-source -x "$tmp"/git_*.dsc "$tmp/src" &&
    make -C "$tmp/src" -j"$(nproc)" prefix="$3" DESTDIR="$tmp/install" "${flags[@]}" install; } >"$4" 2>&1; then
    tail -n 20 "$4" >&2
    return 1
  fi
  mv "$tmp/install$3" "$3" && rm -rf "$tmp"
}

# place NAME ENTRY: copies the cached install ENTRY to _build/git/NAME unless it is there already.
place() {
  local dst=$out/$1
  if [[ -f $dst/.cache-entry && $(<"$dst/.cache-entry") == "$2" ]]; then return; fi
  rm -rf "$dst" "$dst.tmp"
  cp -a "$2" "$dst.tmp"
  echo "$2" >"$dst.tmp/.cache-entry"
  mv "$dst.tmp" "$dst"
}

# entry NAME VERSION: the cache directory of NAME's build of git's Debian version VERSION.
entry() { echo "$cache/$1-${2#*:}-$flags_hash"; }

# ensure SUITE NAME [ALIAS...]: makes the NAME build of SUITE's git, placed as NAME and each ALIAS.
ensure() {
  local suite=$1 name=$2 stamp=$cache/$2.version v='' new entry upstream start n
  shift
  if [[ ${OSTREL_REFRESH_GIT:-} != 1 && -n $(find "$stamp" -mmin -1440 2>/dev/null) ]]; then
    v=$(<"$stamp")
  fi
  if [[ -z $v || ! -d $(entry "$name" "$v") ]]; then
    if new=$(resolve "$suite") && [[ -n $new ]]; then
      v=$new
      echo "$v" >"$stamp"
    elif [[ -s $stamp && -d $(entry "$name" "$(<"$stamp")") ]]; then
      v=$(<"$stamp")
      log "$name: cannot reach $suite, keeping $v"
    else
      log "$name: cannot resolve git in $suite"
      return 1
    fi
  fi
  entry=$(entry "$name" "$v")
  upstream=${v#*:}
  upstream=${upstream%-*}
  if [[ -d $entry ]]; then
    log "$name $upstream (cached)"
  else
    log "building $name $upstream ..."
    start=$SECONDS
    if ! build "$suite" "$v" "$entry" "$cache/$name.log"; then
      log "$name: build failed, log in $cache/$name.log"
      return 1
    fi
    log "$name $upstream built in $((SECONDS - start))s"
  fi
  for n in "$@"; do place "$n" "$entry"; done
}

mkdir -p "$cache" "$out"
exec 9>"$cache/.lock"
flock 9
rm -rf "$cache"/tmp.* "$out"/*.tmp

ensure sid master mvcc &
master=$!
ensure trixie prev &
prev=$!
status=0
wait "$master" || status=1
wait "$prev" || status=1
exit "$status"
