#!/usr/bin/env bash
# Layering check: every #include "..." in library/ must name a layer that the
# including layer may include, as ARCHITECTURE.md's "Layers" table says.
#
# The table is read at every run, so the rules change with the document:
#   | `library/phys/odbc`, `mysql`, `oracle` | ... | phys, dats, stan |
# gives the layers phys/odbc, phys/mysql and phys/oracle, each of which may
# include phys, dats and stan (and itself). "everything below" means every
# layer of the rows above; "... only", "(+ ...)" remarks and names that are no
# library layer ("the C++ standard library") are ignored. Rows whose folders
# do not exist yet cost nothing; a folder of library/ with sources but no row
# fails, so that a new layer is documented before it is used.
#
# An include without a folder ("nzQKDatSPrivate.h") stays in its own layer.
# An include whose folder is no library layer (benchmark/, tests/, app/) fails.
#
# Usage: tools/check_layers.sh [repository root]   (exit 1 on a violation)
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
DOC=$ROOT/ARCHITECTURE.md
LIB=$ROOT/library
[ -f "$DOC" ] || { echo "check_layers: $DOC not found" >&2; exit 2; }

# One line per layer: "<layer> <allowed layer> <allowed layer> ...".
rules=$(awk '
  /^## Layers/ { inside = 1; next }
  inside && /^## / { inside = 0 }
  !inside || !/^\|/ { next }
  {
    n = split($0, cell, "|")
    if (n < 6) next
    first = cell[2]; allowed = cell[n - 1]
    if (first !~ /`library\//) next
    # The folders of the first cell: `library/x/y`, then siblings `z`.
    count = 0; parent = ""
    while (match(first, /`[^`]+`/)) {
      name = substr(first, RSTART + 1, RLENGTH - 2)
      first = substr(first, RSTART + RLENGTH)
      sub(/\/$/, "", name)
      if (name ~ /^library\//) {
        name = substr(name, 9)
        parent = name; sub(/\/?[^\/]+$/, "", parent)
      } else if (parent != "") {
        name = parent "/" name
      } else continue
      layers[++count] = name
    }
    # The allowed cell: comma-separated layer names, remarks dropped.
    gsub(/\([^)]*\)/, "", allowed)
    gsub(/`/, "", allowed)
    list = ""
    if (allowed ~ /everything below/) {
      for (i = 1; i <= known; ++i) list = list " " order[i]
    } else {
      m = split(allowed, part, ",")
      for (i = 1; i <= m; ++i) {
        w = part[i]
        gsub(/^[ \t]+|[ \t]+$/, "", w)
        sub(/[ \t]+only$/, "", w)
        if (w ~ /^[a-z][a-z0-9_\/]*$/) list = list " " w
      }
    }
    for (i = 1; i <= count; ++i) {
      print layers[i] " " layers[i] list
      order[++known] = layers[i]
    }
  }' "$DOC")

if [ -z "$rules" ]; then
  echo "check_layers: no library rows found in the \"Layers\" table of ARCHITECTURE.md" >&2
  exit 2
fi

declare -A allow=()
while read -r layer rest; do
  allow[$layer]=" $rest "
done <<<"$rules"

# The layer of a path below library/: the longest table layer that prefixes it.
layer_of() {
  local p=$1 best=""
  for l in "${!allow[@]}"; do
    if [[ $p == "$l" || $p == "$l"/* ]] && [ ${#l} -gt ${#best} ]; then best=$l; fi
  done
  printf '%s' "$best"
}

fail=0
checked=0
# Every folder of library/ holding sources must have a row.
while IFS= read -r dir; do
  rel=${dir#"$LIB"/}
  if [ -z "${allow[$rel]+x}" ]; then
    echo "layering: library/$rel holds sources but has no row in ARCHITECTURE.md's \"Layers\" table"
    fail=1
  fi
done < <(find "$LIB" -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%h\n' | sort -u)

while IFS=: read -r file line text; do
  rel=${file#"$LIB"/}
  from=$(layer_of "${rel%/*}")
  [ -n "$from" ] || continue  # reported above
  [[ $text =~ \"([^\"]*)\" ]] || continue
  inc=${BASH_REMATCH[1]}
  checked=$((checked + 1))
  [[ $inc == */* ]] || continue  # beside the including file: same layer
  to=$(layer_of "${inc%/*}")
  if [ -z "$to" ]; then
    echo "layering: library/$rel:$line includes \"$inc\", which is no library layer"
    fail=1
  elif [[ ${allow[$from]} != *" $to "* ]]; then
    echo "layering: library/$rel:$line: layer $from includes \"$inc\" (layer $to);" \
         "ARCHITECTURE.md lets $from include only:${allow[$from]% }"
    fail=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$LIB" --include='*.h' --include='*.cpp' || true)

if [ $fail -ne 0 ]; then
  echo "layering: includes must go downward; move the code, or change the table in ARCHITECTURE.md if the dependency is meant"
  exit 1
fi
echo "layering: $checked includes in library/ follow ARCHITECTURE.md (${#allow[@]} layers in its table)"
