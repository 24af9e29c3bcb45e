#!/usr/bin/env bash
# Checks a Debian package of Glentaro without installing it:
#   check_package.sh PACKAGE.deb [MAKE_SAMPLE]
# It reads the package's fields and file list with dpkg-deb, unpacks it into a scratch directory
# beside the package, runs the unpacked programs from there (and, given the sample generator, one
# nightly run on a sample installation, the way glentaro@.service runs it), and has lintian check
# it. Nothing is installed into or removed from this machine, whoever runs it: a package check
# that used the system's dpkg would take away a glentaro the sysop had installed.
set -euo pipefail

fail() { echo "package check: $*" >&2; exit 1; }

deb=${1:-}
make_sample=${2:-}
[ -n "$deb" ] && [ $# -le 2 ] || fail "usage: check_package.sh PACKAGE.deb [MAKE_SAMPLE]"
[ -f "$deb" ] || fail "$deb: no such package file"
for tool_package in dpkg-deb:dpkg lintian:lintian readelf:binutils; do
  command -v "${tool_package%:*}" >/dev/null || fail "${tool_package%:*} not found: apt-get install ${tool_package#*:}"
done
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

scratch=$(mktemp -d "$(dirname "$deb")/check_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

# --- Fields.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = glentaro ] || fail "Package is '$(field Package)', not glentaro"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)', not optional"
version=$(field Version)
depends=$(field Depends)

# No maintainer scripts: installing the package must not enable or start the units.
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums " ] || fail "control archive holds '$control_files', not just control and md5sums"

# --- Files, with owner and mode: programs 0755, data 0644, directories 0755, nothing else.
expected_files="\
drwxr-xr-x root/root usr/
drwxr-xr-x root/root usr/bin/
-rwxr-xr-x root/root usr/bin/glentaro
-rwxr-xr-x root/root usr/bin/glentcfg
drwxr-xr-x root/root usr/lib/
drwxr-xr-x root/root usr/lib/systemd/
drwxr-xr-x root/root usr/lib/systemd/system/
-rw-r--r-- root/root usr/lib/systemd/system/glentaro@.service
-rw-r--r-- root/root usr/lib/systemd/system/glentaro@.timer
drwxr-xr-x root/root usr/share/
drwxr-xr-x root/root usr/share/doc/
drwxr-xr-x root/root usr/share/doc/glentaro/
-rw-r--r-- root/root usr/share/doc/glentaro/GLENTARO.DOC
-rw-r--r-- root/root usr/share/doc/glentaro/changelog.Debian.gz
-rw-r--r-- root/root usr/share/doc/glentaro/copyright
drwxr-xr-x root/root usr/share/lintian/
drwxr-xr-x root/root usr/share/lintian/overrides/
-rw-r--r-- root/root usr/share/lintian/overrides/glentaro
drwxr-xr-x root/root usr/share/man/
drwxr-xr-x root/root usr/share/man/man1/
-rw-r--r-- root/root usr/share/man/man1/glentaro.1.gz
-rw-r--r-- root/root usr/share/man/man1/glentcfg.1.gz"
actual_files=$(dpkg-deb --contents "$deb" | awk '{ sub(/^\.\//, "", $6); print $1, $2, $6 }' | sort)
if [ "$actual_files" != "$(sort <<<"$expected_files")" ]; then
  diff <(sort <<<"$expected_files") <(echo "$actual_files") | sed 's/^/  /' >&2 || true
  fail "files or modes differ from the expected list (< expected, > in the package)"
fi

mkdir "$root"
dpkg-deb -x "$deb" "$root"

# Version is the one of the newest changelog entry, or the changelog was not brought up to date.
changelog_version=$(gzip -dc "$root/usr/share/doc/glentaro/changelog.Debian.gz" | sed -n '1s/^glentaro (\([^)]*\)).*/\1/p')
[ "$changelog_version" = "$version" ] || fail "Version $version, but the newest changelog entry is '$changelog_version'"

# --- Depends names a package for every shared library the programs load, at a version that has
# every symbol version they use (dpkg-shlibdeps would work this out, but needs a source tree).
depends_minimum() {  # the version in "PACKAGE (>= VERSION)" of Depends, or nothing
  tr ',' '\n' <<<"$depends" | sed -n "s/^ *$1 *(>= *\([^)]*\)).*/\1/p"
}
version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -1)" = "$1" ]; }
# The first libstdc++6 (GCC) release with each GLIBCXX symbol version; older ones are in every
# libstdc++6 that Debian still ships.
libstdcxx_release() {
  case $1 in
    3.4.29) echo 11 ;; 3.4.30) echo 12 ;; 3.4.31) echo 13 ;; 3.4.32) echo 13.2 ;; 3.4.33) echo 14 ;;
    *) if version_le "$1" 3.4.28; then echo 0; else echo unknown; fi ;;
  esac
}
for program in glentaro glentcfg; do
  binary=$root/usr/bin/$program
  for library in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $library in
      libc.so.6 | libm.so.6) package=libc6 ;;
      libstdc++.so.6) package=libstdc++6 ;;
      libgcc_s.so.1) package=libgcc-s1 ;;
      libsqlite3.so.0) package=libsqlite3-0 ;;
      *) fail "$program loads $library, which no Depends entry is known to provide" ;;
    esac
    [ -n "$(depends_minimum "$package")" ] || fail "$program loads $library, but Depends ($depends) has no versioned $package"
  done
  symbol_versions=$(readelf -V --wide "$binary" | grep -o 'Name: [A-Z]*_[0-9][0-9.]*' | sed 's/^Name: //')
  newest() { grep "^$1_" <<<"$symbol_versions" | sed "s/^$1_//" | sort -V | tail -1; }
  glibc=$(newest GLIBC)
  if [ -n "$glibc" ]; then
    version_le "$glibc" "$(depends_minimum libc6)" || fail "$program needs GLIBC_$glibc, Depends has libc6 (>= $(depends_minimum libc6))"
  fi
  gcc=$(newest GCC)
  if [ -n "$gcc" ]; then
    version_le "$gcc" "$(depends_minimum libgcc-s1)" || fail "$program needs GCC_$gcc, Depends has libgcc-s1 (>= $(depends_minimum libgcc-s1))"
  fi
  glibcxx=$(newest GLIBCXX)
  if [ -n "$glibcxx" ]; then
    release=$(libstdcxx_release "$glibcxx")
    [ "$release" != unknown ] || fail "$program needs GLIBCXX_$glibcxx, newer than this check knows"
    version_le "$release" "$(depends_minimum libstdc++6)" || fail "$program needs GLIBCXX_$glibcxx (libstdc++6 $release), Depends has libstdc++6 (>= $(depends_minimum libstdc++6))"
  fi
done

# --- The unpacked programs answer. The help screens name the manual the package installs.
for program in glentaro glentcfg; do
  out=$(cd "$scratch" && env -i "$root/usr/bin/$program" /? </dev/null 2>&1) || fail "$program /? ended with exit code $?"
  grep -q "GLENTARO.DOC" <<<"$out" || fail "$program /? showed no help screen"
  grep -q "/usr/share/doc/glentaro/GLENTARO.DOC" <<<"$out" || fail "$program /? does not name the installed manual"
done

# One nightly run as the service makes it: in the BBS directory, SLBBS set, no terminal, no TERM.
if [ -n "$make_sample" ]; then
  bbs=$scratch/bbs
  "$make_sample" "$bbs" >/dev/null || fail "$make_sample could not make a sample installation"
  rc=0
  (cd "$bbs" && env -i SLBBS="$bbs" "$root/usr/bin/glentaro" </dev/null >"$scratch/run.out" 2>&1) || rc=$?
  [ $rc = 0 ] || { tail -5 "$scratch/run.out" >&2; fail "the unpacked glentaro ended a sample run with exit code $rc"; }
  [ -s "$bbs/GLENTARO.LOG" ] || fail "the unpacked glentaro wrote no GLENTARO.LOG in a sample run"
fi

# The units parse as systemd reads them, where systemd's own checker is at hand: no unknown key,
# no bad value, no warning at all; and the service's exposure, as systemd-analyze security rates
# it, is 3.0 or less (its threshold counts tenths). A template is checked as an instance of it,
# for the owner "bbs". Verify wants ExecStart's program in place, so the copies it reads start
# the unpacked one.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/units"
  for unit in service timer; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/usr/lib/systemd/system/glentaro@.$unit" \
      >"$scratch/units/glentaro@bbs.$unit"
  done
  rc=0
  SYSTEMD_LOG_COLOR=0 systemd-analyze verify --man=no "$scratch/units/glentaro@bbs.service" "$scratch/units/glentaro@bbs.timer" \
    >"$scratch/verify.out" 2>&1 || rc=$?
  [ $rc = 0 ] && [ ! -s "$scratch/verify.out" ] || { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify refused the units"; }
  rc=0
  SYSTEMD_LOG_COLOR=0 systemd-analyze security --offline=yes --threshold=30 "$scratch/units/glentaro@bbs.service" \
    >"$scratch/security.out" 2>&1 || rc=$?
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$scratch/security.out")
  [ $rc = 0 ] && [ -n "$exposure" ] || { grep -v '✓' "$scratch/security.out" >&2; fail "glentaro@.service is rated above an exposure of 3.0"; }
  units_checked="its units verify, exposure $exposure"
else
  echo "package check: systemd-analyze not found, the units are not checked (apt-get install systemd)"
  units_checked="its units unchecked"
fi

# --- lintian: no error and no warning; a warning that cannot be mended is overridden, with the
# reason, in the package's own overrides file. Its scratch files stay in ours.
if ! TMPDIR=$scratch lintian --fail-on error,warning "$deb" >"$scratch/lintian.out" 2>&1; then
  grep -v '^running with root privileges' "$scratch/lintian.out" >&2 || true
  fail "lintian found errors or warnings"
fi

echo "package check: $(basename "$deb") has its fields, files and modes, its programs run, $units_checked, lintian is clean"
