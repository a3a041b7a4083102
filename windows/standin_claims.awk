# Turns what the stand-ins' public headers claim about the platform into checks against the platform's
# own headers: their size and offset assertions, the value of every constant they define that the
# platform headers define too (a list of fields, such as a GUID's STATIC_ form, is compared field by
# field), and the type of every routine they declare. Each check keeps the stand-in's file and line for
# its error message. Usage: awk -f standin_claims.awk platform/*/include/*.h > checks.cpp

# A constant: the stand-in's value must equal the platform's.
function constant(line, name, value) {
    if (name in skip) return
    if (value ~ /,/) {
        printf "#line %d\n#ifdef %s\nstatic_assert(SameFields({%s}, {%s}), \"%s\");\n#endif\n", line, name, value, name, name
    } else {
        printf "#line %d\n#ifdef %s\nstatic_assert((%s) == (%s), \"%s\");\n#endif\n", line, name, value, name, name
    }
}

# A routine's complete declaration, RET NAME(PARAMETERS); its address must convert to exactly that type.
function routine(line, text,    name, ret, params) {
    if (text ~ /[{}=]/ || !match(text, /[A-Za-z_][A-Za-z0-9_]*\(/)) return
    name = substr(text, RSTART, RLENGTH - 1)
    ret = substr(text, 1, RSTART - 1)
    params = substr(text, RSTART + RLENGTH)
    sub(/\);[ \t]*$/, "", params)
    gsub(/DECLSPEC_NORETURN|NTKERNELAPI|NTAPI|FASTCALL/, "", ret)
    if (name in skip || ret ~ /^[ \t]*$/) return
    printf "#line %d\ninline void StandinRoutine%d() {\n    (void)static_cast<%s (*)(%s)>(&%s);\n}\n", \
        line, ++routines, ret, params, name
}

function uncommented(text) {
    sub(/[ \t]*\/\/.*$/, "", text)
    return text
}

BEGIN {
    # Where the two sets of headers disagree and the documentation does not settle it: the stand-in keeps
    # the older DDKs' PAGE_SIZE, mingw-w64 has 0xFFFFFFFF. Nothing in the driver uses the value.
    skip["USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE"] = 1
    # Routines the platform offers as macros or inline code on x64 (the stand-in's are called the same
    # way), the stand-in's own verifier hooks, and documented routines that mingw-w64 lacks or declares
    # with another first parameter (ExNotifyCallback takes a PVOID in the documentation).
    split("KeRaiseIrql KeQuerySystemTime KeQueryInterruptTime KeQueryTickCount MmGetSystemAddressForMdlSafe " \
          "IoSizeOfIrp ExInitializeWorkItem NtsimCheckPagedCode NtsimAssertFailed RtlUnicodeStringPrintf " \
          "RtlUnicodeStringVPrintf ExNotifyCallback", names, " ")
    for (i in names) skip[names[i]] = 1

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

FNR == 1 { printf "#line 1 \"%s\"\n", FILENAME; statement = ""; define = "" }

# The rest of a routine declaration that spans lines.
statement != "" {
    text = uncommented($0)
    sub(/^[ \t]+/, "", text)
    statement = statement " " text
    if (statement ~ /[;{]/) { routine(start, statement); statement = "" }
    next
}

# The rest of a #define continued with backslashes.
define != "" {
    text = $0
    sub(/^[ \t]+/, "", text)
    value = value " " text
    if (value ~ /\\$/) { sub(/\\$/, "", value); next }
    constant(start, define, value)
    define = ""
    next
}

/^static_assert\(/ { printf "#line %d\n%s\n", FNR, $0; next }

/^#define [A-Za-z_][A-Za-z0-9_]*[ \t]/ && !/alignas|\[\[|__attribute/ {
    value = uncommented($0)
    sub(/^#define [A-Za-z_][A-Za-z0-9_]*[ \t]+/, "", value)
    if (value ~ /\\$/) { sub(/\\$/, "", value); define = $2; start = FNR; next }
    if (value != "") constant(FNR, $2, value)
    next
}

/^[A-Za-z_][A-Za-z0-9_]*[ \t*]+[A-Za-z_][A-Za-z0-9_ \t*]*\(/ && \
    $1 !~ /^(typedef|inline|template|struct|union|enum|static_assert|extern|constexpr|class|using|return|namespace)$/ {
    statement = uncommented($0)
    start = FNR
    if (statement ~ /[;{]/) { routine(start, statement); statement = "" }
}
