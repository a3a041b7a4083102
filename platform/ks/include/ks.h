// Kernel-streaming structures, as a 64-bit Windows driver sees them: identifiers (properties, methods,
// events), data formats and ranges, stream headers, property and event tables, allocator framing and
// topology. Sizes are asserted where the layout is part of the ABI.
#pragma once

#include <ntddk.h>

// At 10,000,000 units per second, a frame interval of 333333 is about one thirtieth of a second,
// or roughly 30 frames per second.
typedef LONGLONG REFERENCE_TIME;  // 100-ns units

// Rectangles and sizes carried inside video formats. Other headers that need the same window-geometry
// types test TOVA_HAVE_RECT_SIZE so that one definition wins.
#ifndef TOVA_HAVE_RECT_SIZE
#define TOVA_HAVE_RECT_SIZE
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT;
typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE;
#endif
// These asserts sit outside the TOVA_HAVE_RECT_SIZE guard, so they check whichever definition won:
// four LONGs make 16 bytes and two make 8.
static_assert(sizeof(RECT) == 16);
static_assert(sizeof(SIZE) == 8);

// ---------------------------------------------------------------------------------------------------------
// Identifiers

typedef struct {
    // The LONGLONG arm gives the whole identifier 8-byte alignment. The fields add up to 16 (GUID)
    // + 4 + 4 = 24 bytes, a multiple of 8, so no tail padding is added.
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
static_assert(sizeof(KSIDENTIFIER) == 24);

// Properties, methods, events, mediums and interfaces all share this 24-byte layout. Id picks an
// item within the Set GUID, and Flags carries the request-type bits defined below for that kind of
// identifier.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;

// GET and SET are the low bits. The support and serialization queries start at 0x100, and TOPOLOGY
// sits apart in the high nibble, so it can be ORed with any of the others.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// KSMETHOD_TYPE_SEND has the same value as KSMETHOD_TYPE_READ (0x1), so a bit test cannot tell
// them apart.
#define KSMETHOD_TYPE_NONE 0x00000000
#define KSMETHOD_TYPE_READ 0x00000001
#define KSMETHOD_TYPE_WRITE 0x00000002
#define KSMETHOD_TYPE_SEND 0x00000001
#define KSMETHOD_TYPE_SETSUPPORT 0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY 0x10000000

#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_ONESHOT 0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED 0x00000004
#define KSEVENT_TYPE_SETSUPPORT 0x00000100
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200
#define KSEVENT_TYPE_QUERYBUFFER 0x00000400
#define KSEVENT_TYPE_TOPOLOGY 0x10000000

// A property addressed to one node of a filter's topology.
typedef struct {
    // The layout is the 24-byte KSPROPERTY, then NodeId and Reserved at 4 bytes each, for 32 in
    // all. Reserved keeps the size a multiple of the 8-byte alignment.
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSP_NODE) == 32);

// A variable-length answer: Size counts the header and the Count items that follow it.
typedef struct {
    // For example, an answer carrying three LONGLONG values has Count 3 and Size 8 + 3 * 8 = 32.
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// ---------------------------------------------------------------------------------------------------------
// Property descriptions (the answer to KSPROPERTY_TYPE_BASICSUPPORT)

typedef struct {
    // The layout is 4 + 4 + 24 (KSIDENTIFIER) + 4 + 4 = 40 bytes, which matches the assert.
    ULONG AccessFlags;  // KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// These are values, not bits: MEMBER_VALUES (3) equals RANGES | STEPPEDRANGES numerically, so
// MembersFlags must be compared with == rather than masked.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003

// Unlike the member kinds above, these are independent bits that can be combined in
// MembersHeader.Flags.
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef struct {
    ULONG MembersFlags;  // KSPROPERTY_MEMBER_RANGES, _STEPPEDRANGES or _VALUES
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;  // KSPROPERTY_MEMBER_FLAG_*
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

// Both views share the same 8 bytes. A signed minimum of -1 read through UnsignedMinimum gives
// 0xFFFFFFFF.
typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

typedef union {
    struct {
        LONGLONG SignedMinimum;
        LONGLONG SignedMaximum;
    };
    struct {
        ULONGLONG UnsignedMinimum;
        ULONGLONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;
static_assert(sizeof(KSPROPERTY_BOUNDS_LONGLONG) == 16);

// The layout is delta 4, Reserved 4 and bounds 8, for 16 bytes. For example, a delta of 10 with
// bounds 0..100 allows the 11 values 0, 10, ... 100.
typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// The 8-byte delta already aligns the 16-byte bounds, so this form needs no Reserved field: 8 + 16
// = 24.
typedef struct {
    ULONGLONG SteppingDelta;
    KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONGLONG) == 24);

// The 16-byte header plus an 8-byte pointer on 64-bit makes 24.
typedef struct {
    KSPROPERTY_MEMBERSHEADER MembersHeader;
    const VOID* Members;  // MembersCount members of MembersSize bytes each
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;
static_assert(sizeof(KSPROPERTY_MEMBERSLIST) == 24);

// The identifier takes 24 bytes and the count 4, then 4 bytes of padding align the pointer at
// offset 32, for 40 in all.
typedef struct {
    KSIDENTIFIER PropTypeSet;  // KSPROPTYPESETID_General, Id = the VARENUM type, Flags 0
    ULONG MembersListCount;
    const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;
static_assert(sizeof(KSPROPERTY_VALUES) == 40);

// ---------------------------------------------------------------------------------------------------------
// Property, method and event tables

typedef NTSTATUS (*PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

// Each handler union lets a table give either a handler pointer or a plain BOOLEAN. The 4-byte
// PropertyId is padded to 8, so the Get union sits at 8, MinProperty at 16, MinData at 20, the Set
// union at 24 and Values at 32. Relations is at 48 and SupportHandler at 56, and SerializedSize at
// 64 is padded out to 72.
typedef struct {
    ULONG PropertyId;
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    // For a property addressed to a node this is at least sizeof(KSP_NODE), 32.
    ULONG MinProperty;  // bytes of the property request, header included
    ULONG MinData;      // bytes of the value buffer
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;
static_assert(sizeof(KSPROPERTY_ITEM) == 72);
static_assert(offsetof(KSPROPERTY_ITEM, MinProperty) == 16);
static_assert(offsetof(KSPROPERTY_ITEM, Values) == 32);

// This is the fast-I/O form: it gets the file object and both buffers with their lengths instead
// of an IRP. It reports through IoStatus and returns a BOOLEAN.
typedef BOOLEAN (*PFNKSFASTHANDLER)(struct _FILE_OBJECT* FileObject, PKSIDENTIFIER Request,
                                    ULONG RequestLength, PVOID Data, ULONG DataLength,
                                    struct _IO_STATUS_BLOCK* IoStatus);

// With padding after PropertyId, two pointers and a padded Reserved, this works out to 32 bytes on
// 64-bit.
typedef struct {
    ULONG PropertyId;
    union {
        PFNKSFASTHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    union {
        PFNKSFASTHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    ULONG Reserved;
} KSFASTPROPERTY_ITEM, *PKSFASTPROPERTY_ITEM;

// Each 4-byte count is padded to 8 before the next pointer: 8 + 8 + 8 + 8 + 8 = 40.
typedef struct {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;
static_assert(sizeof(KSPROPERTY_SET) == 40);

// The layout is MethodId plus padding (8), the union (8), MinMethod and MinData (8),
// SupportHandler (8), and Flags plus padding (8), making 40.
typedef struct {
    ULONG MethodId;
    union {
        PFNKSHANDLER MethodHandler;
        BOOLEAN MethodSupported;
    };
    ULONG MinMethod;
    ULONG MinData;
    PFNKSHANDLER SupportHandler;
    ULONG Flags;
} KSMETHOD_ITEM, *PKSMETHOD_ITEM;
static_assert(sizeof(KSMETHOD_ITEM) == 40);

typedef struct {
    ULONG MethodId;
    union {
        PFNKSFASTHANDLER MethodHandler;
        BOOLEAN MethodSupported;
    };
} KSFASTMETHOD_ITEM, *PKSFASTMETHOD_ITEM;

// This follows the same pointer, count and table pattern as KSPROPERTY_SET, also 40 bytes.
typedef struct {
    const GUID* Set;
    ULONG MethodsCount;
    const KSMETHOD_ITEM* MethodItem;
    ULONG FastIoCount;
    const KSFASTMETHOD_ITEM* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;
static_assert(sizeof(KSMETHOD_SET) == 40);

// How an enabled event reaches its client.
#define KSEVENTF_EVENT_HANDLE 0x00000001
// Each notification kind is a separate bit, with 0x40 left unused between WORKITEM and KSWORKITEM.
#define KSEVENTF_SEMAPHORE_HANDLE 0x00000002
#define KSEVENTF_EVENT_OBJECT 0x00000004
#define KSEVENTF_SEMAPHORE_OBJECT 0x00000008
#define KSEVENTF_DPC 0x00000010
#define KSEVENTF_WORKITEM 0x00000020
#define KSEVENTF_KSWORKITEM 0x00000080

// The largest union arms, a pointer plus two pointer-sized values, take 24 bytes. After the 4-byte
// NotificationType and 4 bytes of padding, the total is 32.
typedef struct {
    ULONG NotificationType;  // KSEVENTF_*
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            HANDLE Semaphore;
            ULONG Reserved;
            LONG Adjustment;
        } SemaphoreHandle;
        struct {
            PVOID Event;
            LONG Increment;
            ULONG_PTR Reserved;
        } EventObject;
        struct {
            PVOID Dpc;
            ULONG ReferenceCount;
            ULONG_PTR Reserved;
        } Dpc;
        struct {
            PVOID WorkQueueItem;
            ULONG WorkQueueType;
            ULONG_PTR Reserved;
        } WorkItem;
        struct {
            PVOID Unused;
            LONG_PTR Alignment[2];
        } Alignment;
    };
} KSEVENTDATA, *PKSEVENTDATA;
static_assert(sizeof(KSEVENTDATA) == 32);

// The forward declaration lets the add and remove callbacks name the entry type before its
// definition below.
struct _KSEVENT_ENTRY;
typedef NTSTATUS (*PFNKSADDEVENT)(PIRP Irp, PKSEVENTDATA EventData, struct _KSEVENT_ENTRY* EventEntry);
typedef VOID (*PFNKSREMOVEEVENT)(struct _FILE_OBJECT* FileObject, struct _KSEVENT_ENTRY* EventEntry);

// The layout is three ULONGs plus 4 bytes of padding, then three pointers: 16 + 24 = 40.
typedef struct {
    ULONG EventId;
    ULONG DataInput;       // bytes of event data the client supplies when enabling
    ULONG ExtraEntryData;  // bytes the owner wants appended to each KSEVENT_ENTRY
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;
static_assert(sizeof(KSEVENT_ITEM) == 40);

// A set pointer (8), the count with padding (8) and a table pointer (8) make 24.
typedef struct {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;
static_assert(sizeof(KSEVENT_SET) == 24);

// One enabled event, owned by whoever keeps the list it is linked into.
typedef struct _KSEVENT_ENTRY {
    // ListEntry comes first, so the entry can be linked into its owner's LIST_ENTRY list.
    LIST_ENTRY ListEntry;
    PVOID Object;
    union {
        PVOID DpcItem;
        PVOID BufferItem;
    };
    PKSEVENTDATA EventData;
    ULONG NotificationType;
    const KSEVENT_SET* EventSet;
    const KSEVENT_ITEM* EventItem;
    struct _FILE_OBJECT* FileObject;
    ULONG SemaphoreAdjustment;
    ULONG Reserved;
    ULONG Flags;
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

// ---------------------------------------------------------------------------------------------------------
// Data formats and ranges

typedef union {
    // Four ULONGs (16 bytes) precede three GUIDs (48 bytes), giving MajorFormat at 16, Specifier
    // at 48 and 64 bytes in all. A larger format sets FormatSize to its full length, such as 152
    // for the video-info format.
    struct {
        ULONG FormatSize;  // bytes of the whole format, this header included
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16);
static_assert(offsetof(KSDATAFORMAT, Specifier) == 48);

// The format and range attribute flags share the value 0x2 in Flags.
#define KSDATAFORMAT_ATTRIBUTES 0x00000002
#define KSDATARANGE_ATTRIBUTES 0x00000002
#define KSDATARANGE_REQUIRED_ATTRIBUTES 0x00000004

// The numbering starts at 1, so a zeroed field holds no valid direction.
typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

// The states are numbered 0 to 3 in the order STOP, ACQUIRE, PAUSE, RUN, so they can be compared
// by order.
typedef enum {
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN,
} KSSTATE,
    *PKSSTATE;
static_assert(sizeof(KSSTATE) == 4);

// ---------------------------------------------------------------------------------------------------------
// Stream headers

typedef struct {
    // For example, Time 1 with Numerator 333333 and Denominator 1 gives 333333 units.
    LONGLONG Time;  // Time * Numerator / Denominator is in 100-ns units
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;
static_assert(sizeof(KSTIME) == 16);

// The offsets run PresentationTime at 8, Duration at 24, FrameExtent at 32, DataUsed at 36, Data
// at 40 and OptionsFlags at 48. When a KS_FRAME_INFO follows, Size is 56 + 72 = 128.
typedef struct {
    ULONG Size;  // this header plus the media-specific data that follows it
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes the buffer can hold
    ULONG DataUsed;     // bytes it holds
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(sizeof(KSSTREAM_HEADER) == 56);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40);

// Each option is its own bit. 0x20 is skipped, and LOOPEDDATA takes the top bit.
#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200
#define KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA 0x80000000

// ---------------------------------------------------------------------------------------------------------
// Allocator framing (KSPROPERTY_CONNECTION_ALLOCATORFRAMING)

typedef struct {
    // The same ULONG is read as options or as requirements, depending on which side fills it. Six
    // 4-byte fields make 24.
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    POOL_TYPE PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

// The requirement and option bits overlap: INPLACE_MODIFIER and COMPATIBLE are both 0x1, and both
// SYSTEM_MEMORY flags are 0x2. Which one is meant depends on the union view in use.
#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

#define KSALLOCATOR_OPTIONF_COMPATIBLE 0x00000001
#define KSALLOCATOR_OPTIONF_SYSTEM_MEMORY 0x00000002

// ---------------------------------------------------------------------------------------------------------
// Topology

typedef struct {
    // A node value of KSFILTER_NODE stands for the filter itself, and the pin value is then one of
    // the filter's pins.
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

// All bits set (0xFFFFFFFF) lies outside any node index a filter reports.
#define KSFILTER_NODE ((ULONG)-1)

// Each count is padded to 8 before its pointer: three count-and-pointer pairs take 48 bytes, the
// names pointer 8 and the padded Reserved 8, making 64.
typedef struct {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    const GUID* TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;
static_assert(sizeof(KSTOPOLOGY) == 64);

// ---------------------------------------------------------------------------------------------------------
// Set identifiers and GUIDs
//
// As on the platform, each comes twice: STATIC_name (through STATICGUIDOF) is the value as a list of its
// eleven fields, for tables built at compile time; name is a GUID object, whose address is a constant but
// whose value is not (on the platform it is an external definition from ksguid).

#define STATICGUIDOF(guid) STATIC_##guid

// This builds a GUID from the eleven values that a STATIC_ macro expands to. It is constexpr, so
// the conversion costs nothing at run time.
constexpr GUID KsStandinGuid(ULONG Data1, USHORT Data2, USHORT Data3, UCHAR B0, UCHAR B1, UCHAR B2, UCHAR B3,
                             UCHAR B4, UCHAR B5, UCHAR B6, UCHAR B7) {
    return GUID{Data1, Data2, Data3, {B0, B1, B2, B3, B4, B5, B6, B7}};
}
// inline const gives one shared object across translation units. KS_STANDIN_GUID(KSCATEGORY_VIDEO)
// expands to inline const GUID KSCATEGORY_VIDEO = KsStandinGuid(STATIC_KSCATEGORY_VIDEO).
#define KS_STANDIN_GUID(name) inline const GUID name = KsStandinGuid(STATIC_##name)

#define STATIC_KSPROPSETID_Connection \
    0x1D58C920L, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
KS_STANDIN_GUID(KSPROPSETID_Connection);

// The ids count up from 0, so STATE is 0, ALLOCATORFRAMING (answered with a KSALLOCATOR_FRAMING)
// is 3 and STARTAT is 7.
typedef enum {
    KSPROPERTY_CONNECTION_STATE,
    KSPROPERTY_CONNECTION_PRIORITY,
    KSPROPERTY_CONNECTION_DATAFORMAT,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT,
    KSPROPERTY_CONNECTION_ACQUIREORDERING,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX,
    KSPROPERTY_CONNECTION_STARTAT,
} KSPROPERTY_CONNECTION;

// The type set of property values described by a KSPROPERTY_VALUES (Id is the VARENUM type, VT_I4 = 3).
#define STATIC_KSPROPTYPESETID_General \
    0x97E99BA0L, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
KS_STANDIN_GUID(KSPROPTYPESETID_General);

#define STATIC_KSDATAFORMAT_TYPE_VIDEO \
    0x73646976L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
KS_STANDIN_GUID(KSDATAFORMAT_TYPE_VIDEO);
#define STATIC_KSDATAFORMAT_TYPE_STREAM \
    0xE436EB83L, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
KS_STANDIN_GUID(KSDATAFORMAT_TYPE_STREAM);
#define STATIC_KSDATAFORMAT_TYPE_WILDCARD \
    0x00000000L, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
KS_STANDIN_GUID(KSDATAFORMAT_TYPE_WILDCARD);
// The subtype and specifier wildcards reuse the type wildcard's fields, so all three compare
// equal.
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD STATIC_KSDATAFORMAT_TYPE_WILDCARD
KS_STANDIN_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD STATIC_KSDATAFORMAT_TYPE_WILDCARD
KS_STANDIN_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD);
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE \
    0x0F6417D6L, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
KS_STANDIN_GUID(KSDATAFORMAT_SPECIFIER_NONE);

// These two categories are used to find video capture devices.
#define STATIC_KSCATEGORY_VIDEO 0x6994AD05L, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
KS_STANDIN_GUID(KSCATEGORY_VIDEO);
#define STATIC_KSCATEGORY_CAPTURE 0x65E8773DL, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96
KS_STANDIN_GUID(KSCATEGORY_CAPTURE);
