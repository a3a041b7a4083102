#!/usr/bin/env bash
# Builds the driver for Windows and checks the image the system would load: a PE32+ x64 file for the
# native subsystem whose entry is DriverEntry, with no static constructors and imports only from the
# system modules a USB stream class minidriver runs on.
# Usage: windows_build_check.sh BUILD_DIR. Exit 77 (skipped) only when the cross compiler is absent.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?build folder}
triplet=x86_64-w64-mingw32
if ! command -v $triplet-g++ >/dev/null || ! command -v $triplet-objdump >/dev/null; then
    echo "SKIP: the mingw-w64 cross compiler is not installed (./scripts/deps installs it)"
    exit 77
fi

start=$(date +%s)
TOVA_NO_DEPS=1 "$root/scripts/windows-build" "$out"
echo "windows build: $(($(date +%s) - start)) s"

image=$out/tovacam.sys
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
headers=$($triplet-objdump -p "$image")
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a PE image for x64"
[ "$(field Magic)" = 020b ] || fail "not PE32+ (Magic $(field Magic))"
[ "$(field Subsystem)" = 00000001 ] || fail "subsystem $(field Subsystem), not native (1)"

# The entry point must be DriverEntry, whose address the link map records.
entry=$((0x$(field AddressOfEntryPoint) + 0x$(field ImageBase)))
driver_entry=$(awk '$2 == "DriverEntry" { print $1; exit }' "$out/tovacam.map")
[ -n "$driver_entry" ] || fail "DriverEntry is not in the link map"
[ "$entry" = "$((driver_entry))" ] || fail "entry point $(printf 0x%x $entry) is not DriverEntry ($driver_entry)"

allowed=" ntoskrnl.exe hal.dll usbd.sys ks.sys stream.sys "
imports=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$headers")
[ -n "$imports" ] || fail "no import table"
for dll in $imports; do
    [[ "$allowed" == *" $dll "* ]] || fail "imports from $dll"
done
grep -qx ntoskrnl.exe <<<"$imports" || fail "no imports from ntoskrnl.exe"
grep -qx stream.sys <<<"$imports" || fail "no imports from stream.sys"

# Nothing would run a static constructor in the kernel.
ctors=$(find "$out/obj" -name '*.o' -exec $triplet-objdump -h {} + | grep -E '\.(ctors|init_array)' || true)
[ -z "$ctors" ] || fail "static constructors: $ctors"

echo "tovacam.sys: PE32+ x64, native, entry DriverEntry, imports: $(echo $imports)"
