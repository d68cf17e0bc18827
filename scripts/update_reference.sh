#!/bin/sh
# Writes the parameter reference into README.md from the command table, after
# a row of the table changed. A test fails while the two differ.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ks_parameter_reference >/dev/null
reference="$(mktemp)"
trap 'rm -f "$reference" "$reference.readme"' EXIT
"$build/src/authoring/ks_parameter_reference" >"$reference"
begin='<!-- parameter reference: written by scripts/update_reference.sh from the command table -->'
end='<!-- end of parameter reference -->'
grep -qxF "$begin" "$root/README.md" && grep -qxF "$end" "$root/README.md" ||
  { echo "update_reference.sh: README.md lacks the reference's marker lines" >&2; exit 2; }
awk -v begin="$begin" -v end="$end" -v file="$reference" '
  $0 == begin { print; print ""; while ((getline line < file) > 0) print line; print ""; skip = 1; next }
  $0 == end { skip = 0 }
  !skip { print }
' "$root/README.md" >"$reference.readme"
cat "$reference.readme" >"$root/README.md"
