# Sourced by the scripts that install Debian packages.

# apt runs as root (CI) or through sudo.
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Sets the array `missing` to those of the named packages that are not installed. One dpkg-query
# for all: it names each installed package with its architecture; everything else is missing. A
# name without an architecture means this machine's own (or "all"), as apt takes it.
find_missing() {  # <package>[:<arch>]...
  local installed p native
  native="$(dpkg --print-architecture)"
  installed="$(dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "$@" 2>/dev/null || true)"
  missing=()
  for p in "$@"; do
    if [[ "$p" == *:* ]]; then
      grep -qxF "$p install ok installed" <<<"$installed" || missing+=("$p")
    else
      grep -qxF -e "$p:$native install ok installed" -e "$p:all install ok installed" \
        <<<"$installed" || missing+=("$p")
    fi
  done
}
