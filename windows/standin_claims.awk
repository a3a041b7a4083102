# Turns what the stand-ins' public headers claim about the platform into checks against the platform's
# own headers: their size and offset assertions, and the value of every constant they define that the
# platform headers define too (a list of fields, such as a GUID's STATIC_ form, is compared field by
# field). Each check keeps the stand-in's file and line for its error message.
function emit(line, name, value) {
    if (value ~ /,/) {
        printf "#line %d\n#ifdef %s\nstatic_assert(SameFields({%s}, {%s}), \"%s\");\n#endif\n", line, name, value, name, name
    } else {
        printf "#line %d\n#ifdef %s\nstatic_assert((%s) == (%s), \"%s\");\n#endif\n", line, name, value, name, name
    }
}
BEGIN {
    # Where the two sets of headers disagree and the documentation does not settle it. The stand-in keeps
    # the older DDKs' PAGE_SIZE; mingw-w64 has 0xFFFFFFFF. Nothing in the driver uses the value.
    skip["USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE"] = 1
    print "template <unsigned long N>"
    print "constexpr bool SameFields(const unsigned long long (&a)[N], const unsigned long long (&b)[N]) {"
    print "    for (unsigned long i = 0; i < N; ++i) {"
    print "        if (a[i] != b[i]) {"
    print "            return false;"
    print "        }"
    print "    }"
    print "    return true;"
    print "}"
}
FNR == 1 { printf "#line 1 \"%s\"\n", FILENAME; pending = "" }
pending != "" {
    text = $0
    sub(/^[ \t]+/, "", text)
    value = value " " text
    if (value ~ /\\$/) { sub(/\\$/, "", value); next }
    if (!(pending in skip)) emit(start, pending, value)
    pending = ""
    next
}
/^static_assert\(/ { printf "#line %d\n%s\n", FNR, $0; next }
/^#define [A-Za-z_][A-Za-z0-9_]*[ \t]/ && !/alignas|\[\[|__attribute/ {
    name = $2
    value = $0
    sub(/^#define [A-Za-z_][A-Za-z0-9_]*[ \t]+/, "", value)
    sub(/[ \t]*\/\/.*$/, "", value)
    if (value ~ /\\$/) { sub(/\\$/, "", value); pending = name; start = FNR; next }
    if (value != "" && !(name in skip)) emit(FNR, name, value)
}
