#!/usr/bin/env bash
# scripts/check-architecture on copies of the build file, the document and
# the sources: it passes on the tree as it is and fails on each fault added
# to both files alike (which the comparison of the two alone would accept),
# and on each upward #include added to a source.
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
  out=$("$check" "$work/CMakeLists.txt" "$work/ARCHITECTURE.md" "${sources:-$root/src}" 2>&1)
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

# include_case NAME WANT FILE(under src/) INCLUDE-LINE [TEXT-EXPECTED]: the
# line added at the top of a copy of that source.
include_case() {
  local name=$1 want=$2 file=$3 line=$4 expect=${5:-}
  rm -rf "$work/src"
  cp -r "$root/src" "$work/src"
  sed -i "1i $line" "$work/src/$file"
  sources=$work/src case_ "$name" "$want" "" "" "$expect"
}

include_case "an include down the layers" pass "quorvel/tui/widgets/gripbar.hpp" '#include "termui/app/app.hpp"'
include_case "a header of a target linked through another" pass "quorvel/tui/widgets/versionbay.cpp" \
  '#include "termui/text/strip.hpp"'
include_case "the session model header from a widget" pass "quorvel/tui/widgets/gripbar.cpp" \
  '#include "quorvel/core/session.hpp"'
include_case "a widget including the host" fail "quorvel/tui/widgets/rosterpane.cpp" \
  '#include "quorvel/tui/app/app.hpp"' \
  "quorvel/tui/widgets/rosterpane.cpp (quorvel_rosterpane) includes quorvel/tui/app/app.hpp of quorvel_app, which quorvel_rosterpane does not link"
include_case "a header of a target not linked, same layer" fail "quorvel/core/session/detect.cpp" \
  '#include "quorvel/core/masterline.hpp"' \
  "quorvel/core/session/detect.cpp (quorvel_session) includes quorvel/core/masterline.hpp of quorvel_masterline, which quorvel_session does not link"
include_case "a header-only header of a folder's one target" fail "quorvel/tui/widgets/gripbar.cpp" \
  '#include "quorvel/tui/app/update_log_screen.hpp"' "of quorvel_app, which quorvel_gripbar does not link"
include_case "what a shared header includes counts for its includer" fail "quorvel/core/notify.cpp" \
  '#include "quorvel/observability/observability.hpp"' \
  "quorvel/core/notify.cpp (quorvel_notify) includes quorvel/observability/observability.hpp, which includes quorvel/observability/recorder.hpp of quorvel_recorder"
include_case "a shared header including past its includers' links" fail "quorvel/tui/mode.hpp" \
  '#include "termui/app/app.hpp"' \
  "(quorvel_keyfunnel) includes quorvel/tui/mode.hpp, which includes termui/app/app.hpp of termui_app, which quorvel_keyfunnel does not link"
include_case "an include of the same folder, named from it" pass "quorvel/core/tmux_client.cpp" '#include "client_gate.hpp"'
include_case "one of the same folder, named from it, of a target not linked" fail "quorvel/core/notify.cpp" \
  '#include "compat.hpp"' "quorvel/core/notify.cpp (quorvel_notify) includes quorvel/core/compat.hpp of quorvel_compat"
include_case "the framework including the program's header" fail "termui/app/widget.hpp" \
  '#include "quorvel/tui/mode.hpp"' "termui/app/widget.hpp includes quorvel/tui/mode.hpp, a folder above its own"
include_case "the core including the interface" fail "quorvel/core/notify.cpp" \
  '#include "quorvel/tui/app/app.hpp"' "quorvel/core/notify.cpp includes quorvel/tui/app/app.hpp, a folder above"
include_case "an upward include named from the file's own folder" fail "quorvel/observability/recorder.cpp" \
  '#include "../core/compat.hpp"' "quorvel/observability/recorder.cpp includes quorvel/core/compat.hpp"
include_case "base including the program's entry" fail "base/fs.cpp" \
  '#include "main.cpp"' "base/fs.cpp includes main.cpp"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
