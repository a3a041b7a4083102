// The stream class minidriver interface, as a 64-bit Windows driver sees it: registration, stream request
// blocks (SRBs) and their commands, stream descriptions, stream objects, clocks, events, and the services
// the stream class driver offers its minidriver.
#pragma once

#include <ks.h>

typedef ULONGLONG STREAM_TIMESTAMP, *PSTREAM_TIMESTAMP;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

struct _HW_STREAM_REQUEST_BLOCK;
struct _HW_STREAM_OBJECT;
struct _HW_TIME_CONTEXT;
struct _HW_EVENT_DESCRIPTOR;

// The minidriver's device extension; opaque to the stream class.
typedef struct _HW_DEVICE_EXTENSION* PHW_DEVICE_EXTENSION;

// ---------------------------------------------------------------------------------------------------------
// Minidriver entry points

typedef BOOLEAN (*PHW_INTERRUPT)(PVOID DeviceExtension);
typedef VOID (*PHW_RECEIVE_DEVICE_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef VOID (*PHW_CANCEL_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef VOID (*PHW_REQUEST_TIMEOUT_HANDLER)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef VOID (*PHW_RECEIVE_STREAM_DATA_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef VOID (*PHW_RECEIVE_STREAM_CONTROL_SRB)(struct _HW_STREAM_REQUEST_BLOCK* SRB);
typedef VOID (*PHW_CLOCK_FUNCTION)(struct _HW_TIME_CONTEXT* HwTimeContext);
typedef VOID (*PHW_QUERY_CLOCK_ROUTINE)(struct _HW_TIME_CONTEXT* TimeContext);
typedef NTSTATUS (*PHW_EVENT_ROUTINE)(struct _HW_EVENT_DESCRIPTOR* EventDescriptor);
typedef VOID (*PHW_PRIORITY_ROUTINE)(PVOID Context);
typedef VOID (*PHW_TIMER_ROUTINE)(PVOID Context);

// ---------------------------------------------------------------------------------------------------------
// Registration

typedef struct _HW_INITIALIZATION_DATA {
    union {
        ULONG HwInitializationDataSize;  // sizeof(HW_INITIALIZATION_DATA)
        struct {
            USHORT SizeOfThisPacket;
            USHORT StreamClassVersion;
        };
    };
    PHW_INTERRUPT HwInterrupt;
    PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
    PHW_CANCEL_SRB HwCancelPacket;
    PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
    ULONG DeviceExtensionSize;
    ULONG PerRequestExtensionSize;
    ULONG PerStreamExtensionSize;
    ULONG FilterInstanceExtensionSize;
    BOOLEAN BusMasterDMA;
    BOOLEAN Dma24BitAddresses;
    ULONG BufferAlignment;
    BOOLEAN TurnOffSynchronization;  // TRUE: the minidriver serializes itself; requests arrive concurrently
    ULONG DmaBufferSize;
    ULONG NumNameExtensions;
    PWCHAR* NameExtensionArray;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;
static_assert(sizeof(HW_INITIALIZATION_DATA) == 88);
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 40);
static_assert(offsetof(HW_INITIALIZATION_DATA, NameExtensionArray) == 80);

// Argument1 and Argument2 are the DRIVER_OBJECT and the registry path given to DriverEntry.
NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData);
#define StreamClassRegisterMinidriver StreamClassRegisterAdapter

// ---------------------------------------------------------------------------------------------------------
// Adapter configuration (SRB_INITIALIZE_DEVICE)

typedef struct _ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
    ULONG Reserved;
} ACCESS_RANGE, *PACCESS_RANGE;
static_assert(sizeof(ACCESS_RANGE) == 24);

typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG SizeOfThisPacket;
    PVOID HwDeviceExtension;
    PDEVICE_OBJECT ClassDeviceObject;     // the stream class's functional device object
    PDEVICE_OBJECT PhysicalDeviceObject;  // the device object the class device is attached to
    ULONG SystemIoBusNumber;
    ULONG AdapterInterfaceType;  // INTERFACE_TYPE
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    ULONG InterruptMode;  // KINTERRUPT_MODE
    ULONG DmaChannel;
    ULONG NumberOfAccessRanges;
    PACCESS_RANGE AccessRanges;
    ULONG StreamDescriptorSize;  // set by the minidriver: bytes of its HW_STREAM_DESCRIPTOR answer
    PIRP Irp;
    PVOID InterruptObject;
    PVOID DmaAdapterObject;
    PDEVICE_OBJECT RealPhysicalDeviceObject;  // the bottom of the device stack
    ULONG Reserved[1];
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 120);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, StreamDescriptorSize) == 72);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, RealPhysicalDeviceObject) == 104);

// ---------------------------------------------------------------------------------------------------------
// Stream descriptions (SRB_GET_STREAM_INFO)

typedef struct _HW_STREAM_HEADER {
    ULONG NumberOfStreams;
    ULONG SizeOfHwStreamInformation;
    ULONG NumDevPropArrayEntries;
    PKSPROPERTY_SET DevicePropertiesArray;
    ULONG NumDevEventArrayEntries;
    PKSEVENT_SET DeviceEventsArray;
    PKSTOPOLOGY Topology;
    PHW_EVENT_ROUTINE DeviceEventRoutine;
    LONG NumDevMethodArrayEntries;
    PKSMETHOD_SET DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;
static_assert(sizeof(HW_STREAM_HEADER) == 72);
static_assert(offsetof(HW_STREAM_HEADER, DevicePropertiesArray) == 16);
static_assert(offsetof(HW_STREAM_HEADER, Topology) == 40);

typedef struct _HW_STREAM_INFORMATION {
    ULONG NumberOfPossibleInstances;
    KSPIN_DATAFLOW DataFlow;
    BOOLEAN DataAccessible;
    ULONG NumberOfFormatArrayEntries;
    PKSDATAFORMAT* StreamFormatsArray;  // in practice data ranges (KS_DATARANGE_VIDEO for video pins)
    PVOID ClassReserved[4];
    ULONG NumStreamPropArrayEntries;
    PKSPROPERTY_SET StreamPropertiesArray;
    ULONG NumStreamEventArrayEntries;
    PKSEVENT_SET StreamEventsArray;
    GUID* Category;
    GUID* Name;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    BOOLEAN BridgeStream;
    ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;
static_assert(sizeof(HW_STREAM_INFORMATION) == 136);
static_assert(offsetof(HW_STREAM_INFORMATION, StreamFormatsArray) == 16);
static_assert(offsetof(HW_STREAM_INFORMATION, StreamPropertiesArray) == 64);
static_assert(offsetof(HW_STREAM_INFORMATION, Category) == 88);
static_assert(offsetof(HW_STREAM_INFORMATION, BridgeStream) == 120);

// The answer buffer: one header, then NumberOfStreams HW_STREAM_INFORMATION records.
typedef struct _HW_STREAM_DESCRIPTOR {
    HW_STREAM_HEADER StreamHeader;
    HW_STREAM_INFORMATION StreamInfo;
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;
static_assert(sizeof(HW_STREAM_DESCRIPTOR) == 72 + 136);

// ---------------------------------------------------------------------------------------------------------
// Stream objects and clocks

#define CLOCK_SUPPORT_CAN_SET_ONBOARD_CLOCK 0x1
#define CLOCK_SUPPORT_CAN_READ_ONBOARD_CLOCK 0x2
#define CLOCK_SUPPORT_CAN_RETURN_STREAM_TIME 0x4

typedef struct _HW_CLOCK_OBJECT {
    PHW_CLOCK_FUNCTION HwClockFunction;
    ULONG ClockSupportFlags;
    ULONG Reserved[2];
} HW_CLOCK_OBJECT, *PHW_CLOCK_OBJECT;
static_assert(sizeof(HW_CLOCK_OBJECT) == 24);

typedef struct _HW_STREAM_OBJECT {
    ULONG SizeOfThisPacket;
    ULONG StreamNumber;
    PVOID HwStreamExtension;  // PerStreamExtensionSize bytes, zeroed at open
    PHW_RECEIVE_STREAM_DATA_SRB ReceiveDataPacket;
    PHW_RECEIVE_STREAM_CONTROL_SRB ReceiveControlPacket;
    HW_CLOCK_OBJECT HwClockObject;
    BOOLEAN Dma;
    BOOLEAN Pio;
    PVOID HwDeviceExtension;
    ULONG StreamHeaderMediaSpecific;  // bytes after each KSSTREAM_HEADER (KS_FRAME_INFO for video)
    ULONG StreamHeaderWorkspace;
    BOOLEAN Allocator;
    PHW_EVENT_ROUTINE HwEventRoutine;
    ULONG Reserved[2];
} HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;
static_assert(sizeof(HW_STREAM_OBJECT) == 104);
static_assert(offsetof(HW_STREAM_OBJECT, HwClockObject) == 32);
static_assert(offsetof(HW_STREAM_OBJECT, HwDeviceExtension) == 64);

typedef enum {
    TIME_GET_STREAM_TIME,
    TIME_READ_ONBOARD_CLOCK,
    TIME_SET_ONBOARD_CLOCK,
} TIME_FUNCTION;

typedef struct _HW_TIME_CONTEXT {
    struct _HW_DEVICE_EXTENSION* HwDeviceExtension;
    struct _HW_STREAM_OBJECT* HwStreamObject;
    TIME_FUNCTION Function;
    ULONGLONG Time;  // 100-ns units
    ULONGLONG SystemTime;
} HW_TIME_CONTEXT, *PHW_TIME_CONTEXT;
static_assert(sizeof(HW_TIME_CONTEXT) == 40);

typedef struct _STREAM_TIME_REFERENCE {
    STREAM_TIMESTAMP CurrentOnboardClockValue;
    LARGE_INTEGER OnboardClockFrequency;
    LARGE_INTEGER CurrentSystemTime;
    ULONG Reserved[2];
} STREAM_TIME_REFERENCE, *PSTREAM_TIME_REFERENCE;

// ---------------------------------------------------------------------------------------------------------
// Events

typedef struct _HW_EVENT_DESCRIPTOR {
    BOOLEAN Enable;  // TRUE when the event is being enabled, FALSE when disabled
    PKSEVENT_ENTRY EventEntry;
    PKSEVENTDATA EventData;
    union {
        struct _HW_STREAM_OBJECT* StreamObject;        // stream events
        struct _HW_DEVICE_EXTENSION* DeviceExtension;  // device events
    };
    ULONG EnableEventSetIndex;  // index into the event-set array the event belongs to
    PVOID HwInstanceExtension;
    ULONG Reserved;
} HW_EVENT_DESCRIPTOR, *PHW_EVENT_DESCRIPTOR;
static_assert(sizeof(HW_EVENT_DESCRIPTOR) == 56);

// ---------------------------------------------------------------------------------------------------------
// Request blocks

typedef enum _SRB_COMMAND {
    // Stream commands
    SRB_READ_DATA = 0x00,
    SRB_WRITE_DATA = 0x01,
    SRB_GET_STREAM_STATE = 0x02,
    SRB_SET_STREAM_STATE = 0x03,
    SRB_SET_STREAM_PROPERTY = 0x04,
    SRB_GET_STREAM_PROPERTY = 0x05,
    SRB_OPEN_MASTER_CLOCK = 0x06,
    SRB_INDICATE_MASTER_CLOCK = 0x07,
    SRB_UNKNOWN_STREAM_COMMAND = 0x08,
    SRB_SET_STREAM_RATE = 0x09,
    SRB_PROPOSE_DATA_FORMAT = 0x0A,
    SRB_CLOSE_MASTER_CLOCK = 0x0B,
    SRB_PROPOSE_STREAM_RATE = 0x0C,
    SRB_SET_DATA_FORMAT = 0x0D,
    SRB_GET_DATA_FORMAT = 0x0E,
    SRB_BEGIN_FLUSH = 0x0F,
    SRB_END_FLUSH = 0x10,

    // Device commands
    SRB_GET_STREAM_INFO = 0x100,
    SRB_OPEN_STREAM = 0x101,
    SRB_CLOSE_STREAM = 0x102,
    SRB_OPEN_DEVICE_INSTANCE = 0x103,
    SRB_CLOSE_DEVICE_INSTANCE = 0x104,
    SRB_GET_DEVICE_PROPERTY = 0x105,
    SRB_SET_DEVICE_PROPERTY = 0x106,
    SRB_INITIALIZE_DEVICE = 0x107,
    SRB_CHANGE_POWER_STATE = 0x108,
    SRB_UNINITIALIZE_DEVICE = 0x109,
    SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
    SRB_PAGING_OUT_DRIVER = 0x10B,
    SRB_GET_DATA_INTERSECTION = 0x10C,
    SRB_INITIALIZATION_COMPLETE = 0x10D,
    SRB_SURPRISE_REMOVAL = 0x10E,
    SRB_DEVICE_METHOD = 0x10F,
    SRB_STREAM_METHOD = 0x110,
    SRB_NOTIFY_IDLE_STATE = 0x111,
} SRB_COMMAND;
static_assert(sizeof(SRB_COMMAND) == 4);

typedef struct _STREAM_PROPERTY_DESCRIPTOR {
    PKSPROPERTY Property;
    ULONG PropertySetID;       // index into the minidriver's property-set array
    PVOID PropertyInfo;        // the value buffer
    ULONG PropertyInputSize;   // bytes of the property request
    ULONG PropertyOutputSize;  // bytes of the value buffer
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;
static_assert(sizeof(STREAM_PROPERTY_DESCRIPTOR) == 32);

typedef struct _STREAM_METHOD_DESCRIPTOR {
    ULONG MethodSetID;
    PKSMETHOD Method;
    PVOID MethodInfo;
    LONG MethodInputSize;
    LONG MethodOutputSize;
} STREAM_METHOD_DESCRIPTOR, *PSTREAM_METHOD_DESCRIPTOR;

typedef struct _STREAM_DATA_INTERSECT_INFO {
    ULONG StreamNumber;
    PKSDATARANGE DataRange;  // the range the client asks for
    PVOID DataFormatBuffer;  // where the minidriver writes the chosen format
    ULONG SizeOfDataFormatBuffer;
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;
static_assert(sizeof(STREAM_DATA_INTERSECT_INFO) == 32);

typedef struct {
    PHYSICAL_ADDRESS PhysicalAddress;
    ULONG Length;
} KSSCATTER_GATHER, *PKSSCATTER_GATHER;
static_assert(sizeof(KSSCATTER_GATHER) == 16);

// Flags: which queue a request came through.
#define SRB_HW_FLAGS_DATA_TRANSFER 0x01
#define SRB_HW_FLAGS_STREAM_REQUEST 0x02

typedef struct _HW_STREAM_REQUEST_BLOCK {
    ULONG SizeOfThisPacket;
    SRB_COMMAND Command;
    NTSTATUS Status;
    PHW_STREAM_OBJECT StreamObject;  // stream requests only
    PVOID HwDeviceExtension;
    PVOID SRBExtension;  // PerRequestExtensionSize bytes

    union _CommandData {
        PKSSTREAM_HEADER DataBufferArray;    // SRB_READ_DATA, SRB_WRITE_DATA
        PHW_STREAM_DESCRIPTOR StreamBuffer;  // SRB_GET_STREAM_INFO
        KSSTATE StreamState;                 // SRB_GET/SET_STREAM_STATE
        PSTREAM_TIME_REFERENCE TimeReference;
        PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;            // SRB_GET/SET_*_PROPERTY
        PKSDATAFORMAT OpenFormat;                            // SRB_OPEN_STREAM, SRB_PROPOSE/SET_DATA_FORMAT
        struct _PORT_CONFIGURATION_INFORMATION* ConfigInfo;  // SRB_INITIALIZE_DEVICE
        HANDLE MasterClockHandle;                            // SRB_INDICATE_MASTER_CLOCK
        DEVICE_POWER_STATE DeviceState;                      // SRB_CHANGE_POWER_STATE
        PSTREAM_DATA_INTERSECT_INFO IntersectInfo;           // SRB_GET_DATA_INTERSECTION
        PVOID MethodInfo;
        LONG FilterTypeIndex;
        BOOLEAN Idle;  // SRB_NOTIFY_IDLE_STATE: TRUE when the last handle closed, FALSE at the first open
    } CommandData;

    ULONG NumberOfBuffers;
    ULONG TimeoutCounter;   // seconds left; the stream class calls HwRequestTimeoutHandler at 0
    ULONG TimeoutOriginal;  // seconds
    struct _HW_STREAM_REQUEST_BLOCK* NextSRB;
    PIRP Irp;
    ULONG Flags;  // SRB_HW_FLAGS_*
    PVOID HwInstanceExtension;
    union {
        ULONG NumberOfBytesToTransfer;
        ULONG ActualBytesTransferred;
    };
    PKSSCATTER_GATHER ScatterGatherBuffer;
    ULONG NumberOfPhysicalPages;
    ULONG NumberOfScatterGatherElements;
    ULONG Reserved[1];
} HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;
static_assert(sizeof(HW_STREAM_REQUEST_BLOCK) == 128);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, CommandData) == 40);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, TimeoutCounter) == 52);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, Irp) == 72);
static_assert(offsetof(HW_STREAM_REQUEST_BLOCK, ActualBytesTransferred) == 96);

// ---------------------------------------------------------------------------------------------------------
// Services of the stream class driver

typedef enum {
    ReadyForNextDeviceRequest,
    DeviceRequestComplete,               // (PHW_STREAM_REQUEST_BLOCK)
    SignalDeviceEvent,                   // (PKSEVENT_ENTRY)
    SignalMultipleDeviceEvents,          // (const GUID* EventSet, ULONG EventId)
    DeleteDeviceEvent,                   // (PKSEVENT_ENTRY)
    SignalMultipleDeviceInstanceEvents,  // (PVOID HwInstanceExtension, const GUID* EventSet, ULONG EventId)
    DeviceNotificationMaximum,
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;

typedef enum {
    ReadyForNextStreamDataRequest,
    ReadyForNextStreamControlRequest,
    HardwareStarved,
    StreamRequestComplete,       // (PHW_STREAM_REQUEST_BLOCK)
    SignalMultipleStreamEvents,  // (const GUID* EventSet, ULONG EventId)
    SignalStreamEvent,           // (PKSEVENT_ENTRY)
    DeleteStreamEvent,           // (PKSEVENT_ENTRY)
    StreamNotificationMaximum,
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;

typedef enum {
    High,
    Dispatch,
    Low,
    LowToHigh,
} STREAM_PRIORITY;

VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, ...);
VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, ...);

// Answers at once: TimeContext->Time receives the master clock's time for TimeContext->Function and
// TimeContext->SystemTime the system time it was read at (both 100-ns units).
VOID StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext);
