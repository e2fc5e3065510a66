#!/usr/bin/env bash
# Builds the mipsel sysroot the cross build links against: Debian's mipsel -dev packages and their
# runtime dependencies, unpacked into one folder. Installing them through multiarch fails (the
# amd64 and mipsel versions of a library are often out of step), so they are downloaded and
# unpacked instead. glibc, libstdc++ and the gcc runtime are left out: the cross toolchain brings
# its own.
#
# Usage: scripts/mipsel-sysroot.sh   (prints the sysroot path on its last line)
# Env:   KAVRO_SYSROOT        where to build it        (default: <checkout>/.sysroot/mipsel)
#        KAVRO_SYSROOT_CACHE  where the .deb files go  (default: <checkout>/.sysroot/debs)
#
# Quick when already built: a stamp holds the hash of this script, which holds the package list.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sysroot="${KAVRO_SYSROOT:-$root/.sysroot/mipsel}"
cache="${KAVRO_SYSROOT_CACHE:-$root/.sysroot/debs}"

# What the cross build links: the libraries of design.md plus the test frameworks.
packages=(
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libre2-dev libqrencode-dev libpng-dev
  libgtest-dev libgmock-dev
)
# Provided by the cross toolchain (g++-mipsel-linux-gnu); their dependencies are not followed.
toolchain=(
  libc6 libc6-dev libc-dev-bin linux-libc-dev libgcc-s1 libgcc-12-dev gcc-12-base
  libstdc++6 libstdc++-12-dev libatomic1 libgomp1
)

stamp="$sysroot/.kavro-stamp"
key="$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "$sysroot"
  exit 0
fi

# The mipsel package lists come with the foreign architecture and an apt-get update.
if ! compgen -G '/var/lib/apt/lists/*_binary-mipsel_Packages*' >/dev/null; then
  "$root/scripts/install-deps.sh"
fi

# Resolves dependencies breadth first, one apt-cache call per level, stopping at the toolchain's
# packages. Only mipsel packages are kept: Architecture: all ones (sources, docs) are not linked,
# and virtual names are satisfied by a real package that is listed anyway.
declare -A seen=()
for p in "${toolchain[@]}"; do seen[$p]=skip; done
level=("${packages[@]}")
for p in "${level[@]}"; do seen[$p]=take; done
while [ "${#level[@]}" -gt 0 ]; do
  next=()
  while read -r dep; do
    if [ -z "${seen[$dep]:-}" ]; then
      seen[$dep]=take
      next+=("$dep")
    fi
  done < <(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
             --no-replaces --no-enhances "${level[@]/%/:mipsel}" |
           sed -n 's/^ *|\{0,1\}\(Pre\)\{0,1\}Depends: \([^<>]*\):mipsel$/\2/p' | sort -u)
  level=("${next[@]}")
done
wanted=()
for p in "${!seen[@]}"; do
  if [ "${seen[$p]}" = take ]; then wanted+=("$p:mipsel"); fi
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort)

# Downloads only what the cache lacks; the file names are the candidate versions'.
mkdir -p "$cache"
mapfile -t files < <(apt-get download --print-uris "${wanted[@]}" | awk '{print $2}')
if [ "${#files[@]}" -ne "${#wanted[@]}" ]; then
  echo "mipsel-sysroot: apt resolved ${#files[@]} of ${#wanted[@]} packages" >&2
  exit 1
fi
missing=()
for i in "${!files[@]}"; do
  [ -f "$cache/${files[$i]}" ] || missing+=("${wanted[$i]}")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "mipsel-sysroot: downloading ${#missing[@]} packages" >&2
  # As root, apt warns that its sandbox user cannot write here; the download is still fine.
  (cd "$cache" && apt-get download -q "${missing[@]}" 2>&1 | grep -v -e 'unsandboxed' >&2 || true)
  for f in "${files[@]}"; do
    [ -f "$cache/$f" ] || { echo "mipsel-sysroot: download of $f failed" >&2; exit 1; }
  done
fi

# Unpacks into a fresh folder beside the old one, then swaps, so an interrupted run never leaves
# a half-built sysroot behind a valid stamp.
tmp="$sysroot.tmp"
rm -rf "$tmp"
mkdir -p "$tmp"
for f in "${files[@]}"; do
  dpkg-deb -x "$cache/$f" "$tmp"
done

# Absolute symlinks (e.g. usr/lib/mipsel-linux-gnu/libz.so -> /lib/...) would point into the host;
# make them relative inside the sysroot.
while IFS= read -r link; do
  target="$(readlink "$link")"
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link" ;;
  esac
done < <(find "$tmp" -type l)

# Only what linking and running need; documentation is a third of the unpacked size.
rm -rf "$tmp/usr/share/doc" "$tmp/usr/share/man" "$tmp/usr/share/lintian"

echo "$key" >"$tmp/.kavro-stamp"
rm -rf "$sysroot"
mv "$tmp" "$sysroot"
echo "mipsel-sysroot: ${#files[@]} packages in $sysroot ($(du -sh "$sysroot" | cut -f1))" >&2
echo "$sysroot"
