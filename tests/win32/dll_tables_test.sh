#!/usr/bin/env bash
# dll_tables_test.sh - each Windows DLL is a 32-bit PE that exports exactly the names its Linux
# library exports (undecorated, data included) and imports only from KERNEL32, msvcrt and WINMM.
# Usage: dll_tables_test.sh OBJDUMP LINUX_BUILD_DIR WIN32_BUILD_DIR LIBRARY...
# (LIBRARY relative to the build directories, without suffix: app_kestrel, test/app_kestrel_seam)
set -uo pipefail
objdump=$1 linux_dir=$2 win_dir=$3
shift 3
failed=0
fail() { echo "FAIL: $*"; failed=1; }

pe_exports() { # the names of the export name table
  "$objdump" -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
                            t && /^[ \t]*$/ {exit}
                            t {print $NF}' | sort
}

for lib in "$@"; do
  dll=$win_dir/$lib.dll so=$linux_dir/$lib.so
  [ -f "$dll" ] || { fail "$dll missing"; continue; }
  [ -f "$so" ] || { fail "$so missing (build the default preset first)"; continue; }
  "$objdump" -f "$dll" | grep -q "file format pei-i386" || fail "$dll is not a 32-bit PE"

  linux=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
  windows=$(pe_exports "$dll")
  [ -n "$linux" ] || fail "$so exports nothing"
  if [ "$linux" != "$windows" ]; then
    fail "$lib: export tables differ (< only Linux, > only Windows)"
    diff <(echo "$linux") <(echo "$windows") | grep '^[<>]' | head -40
  fi

  imports=$("$objdump" -p "$dll" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  for dllname in $imports; do
    case $dllname in
      kernel32.dll | msvcrt.dll | winmm.dll) ;;
      *) fail "$lib imports from $dllname" ;;
    esac
  done
  echo "$lib: $(echo "$windows" | wc -l) exports, imports: $(echo $imports)"
done
exit $failed
