#!/bin/sh
# The driver links against the kernel and nothing else: every symbol its libraries leave undefined must
# be one of the platform's routines (what the stand-ins define outside their own namespaces) or one of
# memcpy, memmove, memset and memcmp, which the kernel exports too. The sanitizer and coverage
# instrumentation is not the driver's and is left out by its prefixes.
#
# driver_symbols.sh NM DRIVER_LIBRARY... -- PLATFORM_LIBRARY...
set -eu
nm=$1
shift
driver=""
while [ "$1" != "--" ]; do
    driver="$driver $1"
    shift
done
shift
platform="$*"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

defined() {
    # "address type name" lines; archive member headers and blank lines have fewer fields.
    "$nm" -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u
}

defined $driver >"$tmp/own"
defined $platform >"$tmp/platform"
c++filt <"$tmp/platform" >"$tmp/platform.names"
paste "$tmp/platform" "$tmp/platform.names" |
    awk -F '\t' '{ name = $2; sub(/\(.*/, "", name); if (name !~ /::/) print $1 }' >"$tmp/allowed"
printf '%s\n' memcpy memmove memset memcmp _GLOBAL_OFFSET_TABLE_ >>"$tmp/allowed"
cat "$tmp/own" "$tmp/allowed" | sort -u >"$tmp/known"

"$nm" -A -u $driver | awk 'NF >= 3 && $(NF - 1) ~ /^[UwvV]$/ { print $NF "\t" $1 }' | sort -u |
    grep -Ev '^(__asan_|__ubsan_|__sanitizer_|__lsan_|__tsan_|__msan_|__gcov_|__llvm_|__sancov_)' |
    awk -F '\t' 'NR == FNR { known[$1] = 1; next } !($1 in known) { print }' "$tmp/known" - >"$tmp/foreign"

if [ -s "$tmp/foreign" ]; then
    echo "driver code uses symbols the kernel does not export:"
    cut -f1 "$tmp/foreign" | c++filt | paste - "$tmp/foreign" | awk -F '\t' '{ print "  " $1 "  (" $3 ")" }'
    exit 1
fi
echo "driver libraries import only platform routines and memcpy/memmove/memset/memcmp"
