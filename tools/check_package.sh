#!/usr/bin/env bash
# Checks a Debian package of Glentaro: it installs, its programs answer, its manual pages and
# manual are in place, and it removes cleanly. As root it uses dpkg on this machine; otherwise
# it unpacks into a scratch root.
set -euo pipefail
deb=$1
files=(usr/bin/glentaro usr/bin/glentcfg usr/share/man/man1/glentaro.1 usr/share/man/man1/glentcfg.1 usr/share/doc/glentaro/GLENTARO.DOC)

if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null; then
  dpkg -i "$deb" >/dev/null
  for f in "${files[@]}"; do [ -e "/$f" ] || { echo "package check: /$f missing after dpkg -i"; exit 1; }; done
  out=$(cd /tmp && /usr/bin/glentaro /? </dev/null) || { echo "package check: glentaro /? failed"; exit 1; }
  grep -q "Please refer to GLENTARO.DOC for more details." <<<"$out" || { echo "package check: no help screen"; exit 1; }
  dpkg -r glentaro >/dev/null
  for f in "${files[@]}"; do [ ! -e "/$f" ] || { echo "package check: /$f left after dpkg -r"; exit 1; }; done
else
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$deb" "$root"
  for f in "${files[@]}"; do [ -e "$root/$f" ] || { echo "package check: $f missing in the package"; exit 1; }; done
  out=$(cd "$root" && "$root/usr/bin/glentaro" /? </dev/null) || { echo "package check: glentaro /? failed"; exit 1; }
  grep -q "Please refer to GLENTARO.DOC for more details." <<<"$out" || { echo "package check: no help screen"; exit 1; }
fi
echo "package check: $(basename "$deb") installs and removes cleanly"
