// Basic types of the Windows kernel interface, as a 64-bit (LLP64) Windows driver sees them:
// LONG and ULONG are 32 bits wide, pointers 64. Wire and ABI structures built from these keep the
// sizes the real platform gives them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Built on the fixed-width types of <stdint.h>, so the widths do not depend on the host's own
// `long`. On a 64-bit Linux host, for example, `long` is 64 bits, but LONG and ULONG stay 32.
typedef void VOID;
typedef void* PVOID;
typedef int8_t CHAR;
typedef uint8_t UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// Wide enough to hold a pointer. CONTAINING_RECORD does its pointer arithmetic in this type.
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
typedef uint64_t SIZE_T;
// A 16-bit UTF-16 code unit, kept apart from the host's wchar_t, which can have another width.
typedef uint16_t WCHAR;
// BOOLEAN is one byte while BOOL is an int. Structures that mix them keep those different sizes.
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int BOOL;

typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef CHAR* PCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const char* PCSTR;
typedef BOOLEAN* PBOOLEAN;
typedef ULONG_PTR* PULONG_PTR;

#define TRUE 1
#define FALSE 0

#ifndef NULL
// Defined only when <stddef.h> has not already defined NULL.
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

// The cast to a signed 32-bit value makes every code with the top bit set negative. So
// STATUS_PENDING (0x103) and STATUS_TIMEOUT count as success, while STATUS_BUFFER_OVERFLOW
// (0x80000005) counts as failure.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Status codes, with the platform's values.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Shares the value of STATUS_SUCCESS, so a wait that returns 0 reads both as success and as
// "object 0 signalled".
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_DATA_ERROR ((NTSTATUS)0xC000003EL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)

// The `u` halves put LowPart first, which matches the little-endian layout of QuadPart.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

// 4 + 2 + 2 + 8 bytes with no padding between fields, so the structure is 16 bytes.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16);

// Compares the raw bytes. That equals a field-by-field comparison only because GUID has no padding
// bytes.
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Length counts bytes, not characters: "ab" has Length 4. Buffer need not end in a terminator.
// With 64-bit pointers, the two USHORTs are followed by 4 padding bytes before Buffer, which gives
// the 16 that the assertion checks.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16);

// An intrusive doubly linked list node, embedded in the records it links. CONTAINING_RECORD gets
// back from a node to its record.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// The offset is narrowed to LONG.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Subtracts the field's offset from the field's address. A field at offset 0x10 whose address is
// 0x1010 gives a record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PUCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
