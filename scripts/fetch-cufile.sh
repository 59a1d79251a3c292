#!/usr/bin/env bash
# fetch-cufile.sh DEST: unpacks NVIDIA's cuFile from Debian's non-free
# component into DEST, for the tests that run on the real library:
#   DEST/1.9.1  libcufile0 + libcufile-dev (the library the tests load)
#   DEST/1.4.0  libcufile-dev (its header, for the ABI checks)
# It uses a private apt configuration (its own sources, lists, cache and
# state below DEST/apt) derived from the machine's configured Debian source:
# the system's apt sources are never changed and nothing is installed.
# Every failure names the step that failed; a run never ends without the
# library in place.
set -euo pipefail
dest=${1:?usage: fetch-cufile.sh DEST}
mkdir -p "$dest" && dest=$(cd "$dest" && pwd)

# The exact versions the tests are written against.
new_suite=trixie new_version=1.9.1.3~12.4.1-2
old_suite=bookworm old_version=1.4.0.31~11.8.0-5~deb12u1

fail() { echo "fetch-cufile: $*" >&2; exit 1; }

stamp=$dest/.complete-$new_version-$old_version
[[ -f $stamp ]] && exit 0

# --- the machine's Debian source: its address and keyring ---------------------
# deb822 files first, then one-line sources.  The security archive is not
# the main one; skip it.
uri= keyring=
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -r $f ]] || continue
  while IFS= read -r line; do
    case $line in
      URIs:*) u=${line#URIs:}; u=${u## }; u=${u%% *}
              if [[ $u != *security* && -z $uri ]]; then uri=$u; pending=1; else pending=0; fi ;;
      Signed-By:*) [[ ${pending:-0} == 1 && -z $keyring ]] && keyring=${line#Signed-By:} keyring=${keyring## } ;;
    esac
  done <"$f"
  [[ -n $uri ]] && break
done
if [[ -z $uri ]]; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r $f ]] || continue
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; exit } }' "$f" |
          grep -v security | head -n 1 || true)
    [[ -n $uri ]] && break
  done
fi
[[ -n $uri ]] || fail "step 'read the machine's apt sources': no Debian archive address found"
keyring=${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}
[[ -r $keyring ]] || fail "step 'read the machine's apt sources': keyring $keyring is missing"

# --- a private apt configuration -------------------------------------------------
apt=$dest/apt
rm -rf "$apt" && mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/state" "$apt/debs" "$apt/parts"
touch "$apt/state/status"
cat >"$apt/sources.list" <<EOF
deb [signed-by=$keyring] $uri $new_suite non-free
deb [signed-by=$keyring] $uri $old_suite non-free
EOF
opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
      -o "Dir::State=$apt/state" -o "Dir::State::Lists=$apt/lists"
      -o "Dir::State::status=$apt/state/status" -o "Dir::Cache=$apt/cache"
      -o "Dir::Cache::pkgcache=$apt/cache/pkgcache.bin" -o "Dir::Cache::srcpkgcache=$apt/cache/srcpkgcache.bin"
      -o APT::Default-Release= -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

apt-get "${opts[@]}" -qq update >"$apt/update.log" 2>&1 ||
  { cat "$apt/update.log" >&2; fail "step 'apt-get update' (private configuration, $new_suite and $old_suite non-free) failed"; }
(cd "$apt/debs" &&
  apt-get "${opts[@]}" -qq download "libcufile0=$new_version" "libcufile-dev=$new_version" \
    "libcufile-dev=$old_version") >"$apt/download.log" 2>&1 ||
  { cat "$apt/download.log" >&2; fail "step 'apt-get download' of libcufile0/libcufile-dev $new_version and libcufile-dev $old_version failed"; }

# --- unpack -------------------------------------------------------------------------
unpack() {
  local into=$1; shift
  rm -rf "$into" && mkdir -p "$into"
  for deb in "$@"; do
    [[ -f $deb ]] || fail "step 'dpkg -x': $deb was not downloaded"
    dpkg -x "$deb" "$into" || fail "step 'dpkg -x $deb' failed"
  done
}
shopt -s nullglob
new=("$apt"/debs/libcufile0_*12.4*.deb "$apt"/debs/libcufile-dev_*12.4*.deb)
old=("$apt"/debs/libcufile-dev_*11.8*.deb)
[[ ${#new[@]} == 2 && ${#old[@]} == 1 ]] || fail "step 'apt-get download': expected three packages, got $(ls "$apt/debs")"
unpack "$dest/1.9.1" "${new[@]}"
unpack "$dest/1.4.0" "${old[@]}"

# Flatten to include/ and lib/ so the build finds them in one place.
for v in 1.9.1 1.4.0; do
  d=$dest/$v
  mkdir -p "$d/include" "$d/lib"
  header=$(find "$d/usr" -name cufile.h | head -n 1)
  [[ -n $header ]] || fail "step 'unpack $v': cufile.h not found"
  cp "$header" "$d/include/"
done
lib=$(find "$dest/1.9.1/usr" -name 'libcufile.so.0' | head -n 1)
[[ -n $lib ]] || fail "step 'unpack 1.9.1': libcufile.so.0 not found"
cp -L "$lib" "$dest/1.9.1/lib/libcufile.so.0"
touch "$stamp"
echo "fetch-cufile: cuFile $new_version (library and header) and $old_version (header) in $dest"
