#!/usr/bin/env bash
# The checks CI runs before it builds, on what a change touches (scripts/dev.sh runs them
# first; about a second):
#   - the format of every C++ file (.cpp, .h) that differs from the merge base, committed,
#     staged, unstaged or new: clang-format --dry-run -Werror, which scripts/test.sh runs on
#     every file;
#   - the file-local names of every target that compiles a changed .cpp file
#     (tools/check_local_names.py);
#   - the layer order of every library of src/ (tools/check_layers.py).
# The merge base is HEAD's with its upstream (else with origin/HEAD, origin/main or main);
# with none of them, the working tree's changes are checked.
#
#   bash scripts/check_changes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${DAUBLINE_VENV:-$PWD/.venv}/bin/python
[ -x "$PY" ] || PY=python3

base=HEAD
for ref in '@{upstream}' origin/HEAD origin/main main; do
  if git rev-parse -q --verify "$ref^{commit}" >/dev/null 2>&1 && found=$(git merge-base HEAD "$ref" 2>/dev/null); then
    base=$found
    break
  fi
done
mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base" --; git ls-files --others --exclude-standard; } | sort -u)
formatted=() compiled=()
for file in "${changed[@]}"; do
  case $file in
    *.cpp) formatted+=("$file") compiled+=("$file") ;;
    *.h) formatted+=("$file") ;;
  esac
done

failed=()
if ((${#formatted[@]})); then
  if ! command -v clang-format >/dev/null; then
    echo "check_changes: clang-format is missing: scripts/setup.sh installs it" >&2
    failed+=("clang-format is missing")
  elif ! report=$(clang-format --dry-run -Werror "${formatted[@]}" 2>&1); then
    # The first place of each file that clang-format would change (the line and a caret
    # under it), and how many more.
    awk '/: error: code should be clang-formatted/ {
           split($0, at, ":"); file = at[1]; count[file]++
           if (count[file] == 1) { order[++files] = file; show = 3 }
         }
         show > 0 { print; show-- }
         END { for (i = 1; i <= files; i++) if (count[order[i]] > 1)
                 printf "%s: %d more places clang-format would change\n", order[i], count[order[i]] - 1 }' \
      <<<"$report" >&2
    mapfile -t unformatted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
      <<<"$report" | awk '!seen[$0]++')
    failed+=("format (above): clang-format -i ${unformatted[*]}")
  fi
fi
if ((${#compiled[@]})) && ! "$PY" tools/check_local_names.py "${compiled[@]}"; then
  failed+=("file-local names (above): tools/check_local_names.py")
fi
if ! "$PY" tools/check_layers.py; then
  failed+=("layer order (above): tools/check_layers.py")
fi

if ((${#failed[@]})); then
  echo "check_changes: FAILED (CI fails on these too):" >&2
  printf '     %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "check_changes: passed (${#formatted[@]} changed C++ files checked for format, file-local names, layer order)"
