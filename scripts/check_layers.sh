#!/bin/bash
# Fails when a folder of src/ includes a header of a folder that is not below
# it in the layer order. The order is read from the README's "Layout" section,
# from its one line of the form
#     base < platform < ... < schedule, console < ... < app
# (lowest first; folders joined by ", " share a layer and must not include
# each other). Every folder of src/ must appear in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

order=$(sed -n '/^## Layout/,/^## /p' README.md | grep -m1 -E '^ +[a-z_]+( *[<,] *[a-z_]+)+ *$' || true)
order=${order#"${order%%[! ]*}"}
if [ -z "$order" ]; then
  echo "README.md: no layer order line (\"base < platform < ...\") in the Layout section" >&2
  exit 1
fi

declare -A rank
level=0
IFS='<' read -ra layers <<<"$order"
for layer in "${layers[@]}"; do
  IFS=',' read -ra names <<<"$layer"
  for name in "${names[@]}"; do
    name=$(echo "$name" | tr -d ' ')
    rank[$name]=$level
  done
  level=$((level + 1))
done

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+set}" ]; then
    echo "src/$folder/: not in the README's layer order" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1

while IFS= read -r -d '' file; do
  folder=${file#src/}
  folder=${folder%%/*}
  while IFS=: read -r line target; do
    used=${target%%/*}
    if [ "$used" = "$target" ]; then
      echo "$file:$line: include \"$target\" names no folder" >&2
      status=1
    elif [ "$used" = "$folder" ]; then
      continue
    elif [ -z "${rank[$used]+set}" ]; then
      echo "$file:$line: include \"$target\" is not a folder of src/" >&2
      status=1
    elif [ "${rank[$used]}" -ge "${rank[$folder]}" ]; then
      if [ "${rank[$used]}" -eq "${rank[$folder]}" ]; then
        where="beside"
      else
        where="above"
      fi
      echo "$file:$line: $folder includes $used, which is $where it (layers: $order)" >&2
      status=1
    fi
  done < <(grep -n -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
    sed -E 's/^([0-9]+):.*"([^"]+)"$/\1:\2/')
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then
  echo "layers hold: $order"
fi
exit "$status"
