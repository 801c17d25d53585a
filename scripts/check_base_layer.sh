#!/usr/bin/env bash
# src/base/ depends on nothing above it: its files may include the standard
# and system headers and each other, never another file of the tree. Prints
# every offending line and fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS=: read -r file line text; do
  [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
  quote=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
  if [[ $quote == '"' ]]; then
    # Quoted names are the tree's own: base/<file> only.
    [[ $name =~ ^base/[^/]+$ && -e src/$name ]] && continue
  else
    # Angle names are fine unless they reach into the tree.
    [[ -e src/$name ]] || continue
    [[ $name =~ ^base/[^/]+$ ]] && continue
  fi
  echo "$file:$line: $text" >&2
  bad=1
done < <(grep -nH -E '^[[:space:]]*#[[:space:]]*include' src/base/*)
if ((bad)); then
  echo "src/base/ must include only src/base/ headers (see above)" >&2
  exit 1
fi
