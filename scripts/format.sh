#!/usr/bin/env bash
# Formats the committed C++ sources with clang-format and the committed .clang-format.
# --check changes nothing: it lists the files that differ and fails when there is any.
# The formatter is Debian's clang-format (scripts/setup.sh format); CLANG_FORMAT names another.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null 2>&1 ||
  { echo "format: $clang_format not found (scripts/setup.sh format installs it)" >&2; exit 1; }

files=()
while IFS= read -r -d '' file; do files+=("$file"); done \
  < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')

if [ "${1:-}" != "--check" ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi
differ=()
for file in "${files[@]}"; do
  "$clang_format" --dry-run --Werror "$file" >/dev/null 2>&1 || differ+=("$file")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: not formatted with $("$clang_format" --version | head -n 1):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "format: run scripts/format.sh and commit the result" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
