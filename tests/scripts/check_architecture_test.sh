#!/usr/bin/env bash
# scripts/check-architecture on copies of the build file and the document:
# it passes on the tree as it is and fails on each fault added to both files
# alike (which the comparison of the two alone would accept).
#   tests/scripts/check_architecture_test.sh <source root>
set -uo pipefail
root=${1:?source root}
# CHECK_ARCHITECTURE names another copy of the script (to see these cases fail on it).
check=${CHECK_ARCHITECTURE:-$root/scripts/check-architecture}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

# case NAME WANT(pass|fail) SED-ON-CMAKE SED-ON-DOC [TEXT-EXPECTED]
case_() {
  local name=$1 want=$2 on_cmake=$3 on_doc=$4 expect=${5:-}
  cp "$root/src/CMakeLists.txt" "$work/CMakeLists.txt"
  cp "$root/docs/ARCHITECTURE.md" "$work/ARCHITECTURE.md"
  [ -n "$on_cmake" ] && sed -i -e "$on_cmake" "$work/CMakeLists.txt"
  [ -n "$on_doc" ] && sed -i -e "$on_doc" "$work/ARCHITECTURE.md"
  local same=0
  if [ -n "$on_cmake" ] && cmp -s "$root/src/CMakeLists.txt" "$work/CMakeLists.txt"; then same=1; fi
  if [ -n "$on_doc" ] && cmp -s "$root/docs/ARCHITECTURE.md" "$work/ARCHITECTURE.md"; then same=1; fi
  if [ $same -eq 1 ]; then
    echo "FAIL $name: the edit changed nothing (the files moved on?)"
    failed=$((failed + 1)); return
  fi
  local out rc
  out=$("$check" "$work/CMakeLists.txt" "$work/ARCHITECTURE.md" 2>&1)
  rc=$?
  if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -eq 0 ]; } ||
     { [ -n "$expect" ] && [[ "$out" != *"$expect"* ]]; }; then
    echo "FAIL $name: want $want${expect:+ saying \"$expect\"}, got exit $rc:"
    printf '%s\n' "$out" | sed 's/^/  /'
    failed=$((failed + 1))
  else
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

case_ "the tree as it is" pass "" ""
case_ "a same-layer link in both" pass \
  's/^quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp LINKS base)/quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp LINKS base quorvel_compat)/' \
  's/^| `quorvel_notify` \(.*\) | `base` |$/| `quorvel_notify` \1 | `base`, `quorvel_compat` |/'
case_ "a link only in the document" fail "" \
  's/^| `quorvel_notify` \(.*\) | `base` |$/| `quorvel_notify` \1 | `base`, `quorvel_compat` |/' "differ"
case_ "a wrong folder in the table" fail "" \
  's/^| `quorvel_notify` | `quorvel\/core\/` |/| `quorvel_notify` | `quorvel\/tui\/` |/' \
  "quorvel/core/notify.cpp is not in its folder quorvel/tui"
case_ "a source in a deeper folder of another target" fail \
  's/^quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp/quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp quorvel\/core\/session\/extra.cpp/' "" \
  "quorvel/core/session/extra.cpp is not in its folder quorvel/core"
case_ "a source outside every folder of the table" fail \
  's/^quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp/quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp elsewhere\/extra.cpp/' "" \
  "elsewhere/extra.cpp is not in its folder"
case_ "an upward link in both" fail \
  's/^quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp LINKS base)/quorvel_module(quorvel_notify SOURCES quorvel\/core\/notify.cpp LINKS base quorvel_clipboard)/' \
  's/^| `quorvel_notify` \(.*\) | `base` |$/| `quorvel_notify` \1 | `base`, `quorvel_clipboard` |/' \
  "quorvel_notify (quorvel/core) links quorvel_clipboard (quorvel/tui), a folder above its own"
case_ "the framework linking the program's modules" fail \
  '/^quorvel_module(termui_text/,/)/ s/^  LINKS base PkgConfig::UTF8PROC)/  LINKS base quorvel_recorder PkgConfig::UTF8PROC)/' \
  's/^| `termui_text` \(.*\) | `base`, `PkgConfig::UTF8PROC` |$/| `termui_text` \1 | `base`, `quorvel_recorder`, `PkgConfig::UTF8PROC` |/' \
  "termui_text (termui/text) links quorvel_recorder"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
