# Sourced by the scripts that install Debian packages.

# apt runs as root (CI) or through sudo.
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Sets the array `missing` to those of the named packages that are not installed. One dpkg-query
# for all: it names each installed package; everything else is missing.
find_missing() {  # <package>...
  local installed p
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)"
  missing=()
  for p in "$@"; do
    grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
  done
}
