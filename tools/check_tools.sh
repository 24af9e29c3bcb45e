#!/usr/bin/env bash
# What "make test" needs on this machine, looked for before anything is built:
#   check_tools.sh             names every missing tool and the Debian package that has it, and
#                              ends with exit code 2 when one is missing
#   check_tools.sh --packages  prints the missing packages' names alone, one a line (.ci/run
#                              installs them)
# It installs nothing. systemd-analyze is not needed: without it the package check says it leaves
# the units unchecked.
set -uo pipefail

# What is looked for (a program on PATH, or a file), what it is for, and its Debian package.
needs=(
  "cmake|the build|cmake"
  "make|the build|make"
  "g++|the build|g++"
  "clang++|the clang build|clang"
  "/usr/include/sqlite3.h|the journal (SQLite headers)|libsqlite3-dev"
  "/usr/include/gtest/gtest.h|the tests (GoogleTest)|libgtest-dev"
  "tmux|the tests of what a terminal shows|tmux"
  "/usr/lib/*/faketime/libfaketime.so.1|the tests of dates|faketime"
  "gzip|the manual pages|gzip"
  "dpkg-deb|the Debian package|dpkg"
  "readelf|the package check|binutils"
  "lintian|the package check|lintian"
)

found() {
  case $1 in
    /*) compgen -G "$1" >/dev/null ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

missing=()
for need in "${needs[@]}"; do
  IFS='|' read -r what purpose package <<<"$need"
  found "$what" && continue
  if [ "${1:-}" = --packages ]; then
    echo "$package"
  else
    echo "make test: $what not found (for $purpose): apt-get install $package" >&2
  fi
  missing+=("$package")
done
[ "${1:-}" = --packages ] && exit 0
if [ ${#missing[@]} -gt 0 ]; then
  echo "make test: nothing built; install what is missing first: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 2
fi
exit 0
