// The stream class stand-in driven by a tiny fake minidriver: registration, the start sequence, the
// stream descriptor answer, PnP forwarding, the completion checks, streams, time-outs, cancel,
// property routing, events and the master clock.
#include <ksmedia.h>
#include <strmini.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ks/streamclass.h"
#include "platform/nt/standin_gtest.h"

namespace {

using namespace std::chrono_literals;
using kssim::Adapter;
using kssim::Request;
using kssim::Stream;

// Extension sizes handed to the class at registration; they differ from one another, so the pool
// test can tell the device extension block from the stream extension block by size alone.
constexpr ULONG kDeviceExtensionSize = 333;
constexpr ULONG kStreamExtensionSize = 77;
constexpr ULONG kRequestExtensionSize = 92;
// Put in StreamHeaderMediaSpecific at SRB_OPEN_STREAM; the read test then expects each read's
// KSSTREAM_HEADER Size to be sizeof(KSSTREAM_HEADER) plus this many bytes.
constexpr ULONG kFrameInfoSize = sizeof(KS_FRAME_INFO);

// The 2BCB75C0 interface the camera driver queries through its class device object.
constexpr GUID kServiceInterface = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};

enum class Completion { kNormal, kTwice, kWrongNotification, kNever, kPendingStatus, kKeepLock, kKeepIrql };

KSPIN_LOCK kept;  // the lock a faulty routine returns holding

struct Seen {
    SRB_COMMAND command;
    KIRQL irql;
    std::thread::id thread;
    PVOID srbExtension;
    // The lifetime and power tests mask the low 32 bits for a DEVICE_POWER_STATE and the low byte
    // for the idle flag.
    uint64_t commandData;  // the command-data union as it arrived
};

// What the fake minidriver does and what it saw. One per test.
struct Fake {
    std::mutex mutex;  // Protects seen and reads.
    std::vector<Seen> seen;
    // Read SRBs the fake holds pending. They leave the list when CancelPacket finds them, when
    // SRB_CLOSE_STREAM completes the rest as cancelled, or when a test clears it before completing
    // one by hand.
    std::vector<PHW_STREAM_REQUEST_BLOCK> reads;
    Completion completion = Completion::kNormal;
    // Written as StreamDescriptorSize at SRB_INITIALIZE_DEVICE and used by AnswerStreamInfo as the
    // room it fills within; the default holds the header and exactly the two entries `streams`
    // asks for.
    ULONG descriptorSize = sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION);
    ULONG streams = 2;
    ULONG descriptorOverrun = 0;
    // Copy of the configuration SRB_INITIALIZE_DEVICE carried, taken before StreamDescriptorSize
    // is written; its ClassDeviceObject is where the query at initialization complete is sent.
    PORT_CONFIGURATION_INFORMATION config{};
    LONGLONG initializeDelay = 0;  // 100-ns units the minidriver waits in SRB_INITIALIZE_DEVICE
    // When set, SRB_INITIALIZATION_COMPLETE queries the class device object from inside the
    // routine; queryResult stays STATUS_PENDING until that query has run, and answered receives
    // what came back.
    bool queryAtInitComplete = false;
    NTSTATUS queryResult = STATUS_PENDING;
    INTERFACE answered{};
    ULONG reportBytes = ~0u;  // bytes a property get reports; ~0: the output size
    // Copy of the descriptor of the last SRB_GET_DEVICE_PROPERTY, checked by the routing test.
    STREAM_PROPERTY_DESCRIPTOR property{};
    // Counts of RequestTimeout and CancelPacket calls.
    int timeouts = 0;
    int cancels = 0;
    // IRQL of the last CancelPacket call; eventIrql below is the same for the device event
    // routine.
    KIRQL cancelIrql = PASSIVE_LEVEL;
    int eventEnables = 0;
    int eventDisables = 0;
    KIRQL eventIrql = PASSIVE_LEVEL;
};
// The only way the callbacks reach this test's Fake, since the minidriver routines take no
// context; SetUp sets it and TearDown clears it, so the routines must only run between the two.
Fake* fake = nullptr;

// Tables the fake describes itself with.
KSPROPERTY_STEPPING_LONG stepping;
// Default member of the brightness value list; basic support is expected to return it as 4.
LONG defaultValue = 4;
// These tables are globals because the stream header the fake answers with keeps pointers to them
// after AnswerStreamInfo returns.
KSPROPERTY_MEMBERSLIST members[2];
KSPROPERTY_VALUES values;
KSPROPERTY_ITEM procAmpItems[2];
KSPROPERTY_SET deviceSets[1];
KSPROPERTY_ITEM framingItem;
KSPROPERTY_SET streamSets[1];
KSEVENT_ITEM eventItem;
KSEVENT_SET eventSets[1];

// Rebuilds every table from zero for each test. Brightness (item 0) supports get and set, with a
// ranges member stepping by 2 over -10..10 and a default of 4; contrast (item 1) is get-only with
// an 8-byte MinData and no value list; streams have one property (allocator framing) and the
// device one event (external trigger).
void MakeTables() {
    stepping = {};
    stepping.SteppingDelta = 2;
    stepping.Bounds.SignedMinimum = -10;
    stepping.Bounds.SignedMaximum = 10;
    // KSPROPERTY_MEMBERSHEADER fields in order: MembersFlags, MembersSize, MembersCount, Flags.
    members[0].MembersHeader = {KSPROPERTY_MEMBER_RANGES, sizeof(stepping), 1, 0};
    members[0].Members = &stepping;
    members[1].MembersHeader = {KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT};
    members[1].Members = &defaultValue;
    values = {};
    values.PropTypeSet.Set = KSPROPTYPESETID_General;
    values.PropTypeSet.Id = 3;  // VT_I4
    values.MembersListCount = 2;
    values.MembersList = members;
    for (KSPROPERTY_ITEM& item : procAmpItems) {
        item = {};
    }
    procAmpItems[0].PropertyId = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
    procAmpItems[0].GetSupported = TRUE;
    procAmpItems[0].SetSupported = TRUE;
    procAmpItems[0].MinProperty = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    procAmpItems[0].MinData = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    procAmpItems[0].Values = &values;
    procAmpItems[1].PropertyId = KSPROPERTY_VIDEOPROCAMP_CONTRAST;
    procAmpItems[1].GetSupported = TRUE;
    procAmpItems[1].MinProperty = sizeof(KSPROPERTY);
    procAmpItems[1].MinData = 8;
    // KSPROPERTY_SET fields in order: set GUID, item count, items, then no fast I/O items.
    deviceSets[0] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, 2, procAmpItems, 0, nullptr};
    framingItem = {};
    framingItem.PropertyId = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
    framingItem.GetSupported = TRUE;
    framingItem.MinProperty = sizeof(KSPROPERTY);
    framingItem.MinData = sizeof(KSALLOCATOR_FRAMING);
    streamSets[0] = {&KSPROPSETID_Connection, 1, &framingItem, 0, nullptr};
    eventItem = {};
    eventItem.EventId = KSEVENT_VIDCAPTOSTI_EXT_TRIGGER;
    eventItem.DataInput = sizeof(KSEVENTDATA);
    // One event set holding just the external trigger event.
    eventSets[0] = {&KSEVENTSETID_VIDCAPTOSTI, 1, &eventItem};
}

// Whether SRB_HW_FLAGS_STREAM_REQUEST is set decides which notification is the matching one:
// stream SRBs complete through StreamRequestComplete, device SRBs through DeviceRequestComplete;
// kWrongNotification swaps the two.
void Finish(PHW_STREAM_REQUEST_BLOCK srb) {
    const bool stream = srb->Flags & SRB_HW_FLAGS_STREAM_REQUEST;
    auto complete = [&] {
        if (stream) {
            StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
        } else {
            StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
        }
    };
    // Every case but kNever and kWrongNotification completes through the matching notification at
    // least once, so only the one provoked misbehaviour is reported.
    switch (fake->completion) {
        case Completion::kNever:
            // The SRB stays outstanding; the completion test expects Completed() to be false.
            return;
        case Completion::kWrongNotification:
            if (stream) {
                StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
            } else {
                StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
            }
            return;
        case Completion::kPendingStatus:
            srb->Status = STATUS_PENDING;
            complete();
            return;
        case Completion::kTwice:
            complete();
            complete();
            return;
        case Completion::kNormal:
            complete();
            return;
        // Completes first and then returns holding `kept`, so the report is about the return state
        // and not a missing completion; kKeepIrql does the same with the IRQL raised.
        case Completion::kKeepLock: {
            complete();
            KIRQL old;
            KeAcquireSpinLock(&kept, &old);
            return;
        }
        case Completion::kKeepIrql: {
            complete();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            return;
        }
    }
}

// Records the SRB before any routine handles it.
void Record(PHW_STREAM_REQUEST_BLOCK srb) {
    uint64_t commandData = 0;
    // Copies the union's first 8 bytes whatever member is in use, so a test can read a power state
    // or flag without knowing which command came.
    std::memcpy(&commandData, &srb->CommandData, sizeof(commandData));
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->seen.push_back(
        {srb->Command, KeGetCurrentIrql(), std::this_thread::get_id(), srb->SRBExtension, commandData});
}

// Asks the class device object for an interface, as a camera driver does at initialization complete.
NTSTATUS QueryInterface(PDEVICE_OBJECT classDevice, INTERFACE* answer) {
    // Sized to the class device object's stack so the IRP can pass down every driver below it.
    PIRP irp = IoAllocateIrp(classDevice->StackSize, FALSE);
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a driver that does not handle it leaves that
    // status in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &kServiceInterface;
    next->Parameters.QueryInterface.Size = sizeof(INTERFACE);
    next->Parameters.QueryInterface.Version = 1;
    next->Parameters.QueryInterface.Interface = answer;
    // The routine signals `done` and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP comes
    // back to this function, which reads its status and frees it itself; it runs on success, error
    // and cancel alike.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    // Waits only when the call pended; otherwise the completion routine has already run.
    if (IoCallDriver(classDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

void AnswerStreamInfo(PHW_STREAM_REQUEST_BLOCK srb) {
    HW_STREAM_HEADER& header = srb->CommandData.StreamBuffer->StreamHeader;
    header.NumberOfStreams = fake->streams;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    header.NumDevPropArrayEntries = 1;
    header.DevicePropertiesArray = deviceSets;
    header.NumDevEventArrayEntries = 1;
    header.DeviceEventsArray = eventSets;
    // Counts enables and disables and records the IRQL the class calls it at.
    header.DeviceEventRoutine = [](PHW_EVENT_DESCRIPTOR descriptor) -> NTSTATUS {
        fake->eventIrql = KeGetCurrentIrql();
        (descriptor->Enable ? fake->eventEnables : fake->eventDisables) += 1;
        return STATUS_SUCCESS;
    };
    auto* info = &srb->CommandData.StreamBuffer->StreamInfo;
    // Needs descriptorSize to be at least the header size; the descriptor test case smaller than
    // the header expects this SRB never to be sent.
    const ULONG fits = (fake->descriptorSize - sizeof(HW_STREAM_HEADER)) / sizeof(HW_STREAM_INFORMATION);
    for (ULONG i = 0; i < fake->streams && i < fits; ++i) {
        info[i].NumberOfPossibleInstances = 1;
        info[i].DataFlow = KSPIN_DATAFLOW_OUT;
        info[i].NumStreamPropArrayEntries = 1;
        info[i].StreamPropertiesArray = streamSets;
    }
    // A zero overrun writes nothing.
    std::memset(reinterpret_cast<uint8_t*>(&header) + fake->descriptorSize, 0x11, fake->descriptorOverrun);
}

// Data routine of the opened stream: reads are held pending, any other data command is refused as
// not implemented.
VOID ReceiveData(PHW_STREAM_REQUEST_BLOCK srb) {
    Record(srb);
    if (srb->Command == SRB_READ_DATA) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->reads.push_back(srb);  // completed by the test, a cancel or the close
        return;
    }
    srb->Status = STATUS_NOT_IMPLEMENTED;
    Finish(srb);
}

// Control routine of the opened stream: every command succeeds. A stream property get is taken to
// be allocator framing, the only stream property in the tables, and answers four frames.
VOID ReceiveControl(PHW_STREAM_REQUEST_BLOCK srb) {
    Record(srb);
    srb->Status = STATUS_SUCCESS;
    if (srb->Command == SRB_GET_STREAM_PROPERTY) {
        auto* framing = static_cast<KSALLOCATOR_FRAMING*>(srb->CommandData.PropertyInfo->PropertyInfo);
        framing->Frames = 4;
        srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
    }
    Finish(srb);
}

// Sets the status and DataUsed in the read's stream header and completes it; the caller must
// already have taken the SRB out of fake->reads, as CancelPacket and the close do.
void CompleteRead(PHW_STREAM_REQUEST_BLOCK read, NTSTATUS status, ULONG bytes) {
    read->Status = status;
    read->CommandData.DataBufferArray->DataUsed = bytes;
    StreamClassStreamNotification(StreamRequestComplete, read->StreamObject, read);
}

// Device routine: each command fills in its answer and then goes through Finish, so any completion
// mode applies to every device SRB.
VOID ReceivePacket(PHW_STREAM_REQUEST_BLOCK srb) {
    Record(srb);
    srb->Status = STATUS_SUCCESS;
    switch (srb->Command) {
        case SRB_INITIALIZE_DEVICE:
            // A negative interval is relative, in 100-ns units; the Begin test sets 5 s and moves
            // the simulated clock forward to release it.
            if (fake->initializeDelay) {
                LARGE_INTEGER delay;
                delay.QuadPart = -fake->initializeDelay;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
            fake->config = *srb->CommandData.ConfigInfo;
            srb->CommandData.ConfigInfo->StreamDescriptorSize = fake->descriptorSize;
            break;
        case SRB_GET_STREAM_INFO:
            AnswerStreamInfo(srb);
            break;
        case SRB_INITIALIZATION_COMPLETE:
            // Sent from inside the pending SRB on the adapter thread; the class passes the
            // resulting PnP IRP back here as SRB_UNKNOWN_DEVICE_COMMAND, which the PnP test
            // expects on that same thread.
            if (fake->queryAtInitComplete) {
                fake->queryResult = QueryInterface(fake->config.ClassDeviceObject, &fake->answered);
            }
            break;
        case SRB_UNKNOWN_DEVICE_COMMAND: {
            // Answers only a query for kServiceInterface, writing Size, Version 7 and a successful
            // IRP status; anything else is refused through the SRB status while the IRP status is
            // left as it arrived, which the PnP test expects to come back.
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(srb->Irp);
            if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
                IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, kServiceInterface)) {
                stack->Parameters.QueryInterface.Interface->Size = sizeof(INTERFACE);
                stack->Parameters.QueryInterface.Interface->Version = 7;
                srb->Irp->IoStatus.Status = STATUS_SUCCESS;
            } else {
                srb->Status = STATUS_NOT_IMPLEMENTED;
            }
            break;
        }
        // Installs the stream's routines, asks for kFrameInfoSize media-specific bytes per stream
        // header and PIO, and writes AvgTimePerFrame into the caller's format so the read test can
        // see the change come back.
        case SRB_OPEN_STREAM:
            srb->StreamObject->ReceiveDataPacket = ReceiveData;
            srb->StreamObject->ReceiveControlPacket = ReceiveControl;
            srb->StreamObject->StreamHeaderMediaSpecific = kFrameInfoSize;
            srb->StreamObject->Pio = TRUE;
            reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat)
                ->VideoInfoHeader.AvgTimePerFrame = 333333;
            break;
        // Takes the held reads under the lock and completes them outside it, so no completion runs
        // with fake->mutex held; each is completed as cancelled with no data.
        case SRB_CLOSE_STREAM: {
            std::vector<PHW_STREAM_REQUEST_BLOCK> reads;
            {
                std::lock_guard<std::mutex> lock(fake->mutex);
                reads.swap(fake->reads);
            }
            for (PHW_STREAM_REQUEST_BLOCK read : reads) {
                CompleteRead(read, STATUS_CANCELLED, 0);
            }
            break;
        }
        // Sets ActualBytesTransferred to the needed size in every case. A zero-size buffer is a
        // size query answered with STATUS_BUFFER_OVERFLOW, a short one gets
        // STATUS_BUFFER_TOO_SMALL, otherwise the range's KSDATAFORMAT part is copied and
        // FormatSize set to the full video-info size.
        case SRB_GET_DATA_INTERSECTION: {
            PSTREAM_DATA_INTERSECT_INFO info = srb->CommandData.IntersectInfo;
            const ULONG needed = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
            srb->ActualBytesTransferred = needed;
            if (info->SizeOfDataFormatBuffer == 0) {
                srb->Status = STATUS_BUFFER_OVERFLOW;
            } else if (info->SizeOfDataFormatBuffer < needed) {
                srb->Status = STATUS_BUFFER_TOO_SMALL;
            } else {
                auto* format = static_cast<KSDATAFORMAT*>(info->DataFormatBuffer);
                *format = *info->DataRange;
                format->FormatSize = needed;
            }
            break;
        }
        // Takes the value buffer as KSPROPERTY_VIDEOPROCAMP_S, writes 42 and reports the output
        // size, or reportBytes when set: with sizeof(procAmp) + 16 the class must clip the count
        // and report it.
        case SRB_GET_DEVICE_PROPERTY: {
            fake->property = *srb->CommandData.PropertyInfo;
            auto* value = static_cast<KSPROPERTY_VIDEOPROCAMP_S*>(fake->property.PropertyInfo);
            value->Value = 42;
            srb->ActualBytesTransferred =
                fake->reportBytes == ~0u ? fake->property.PropertyOutputSize : fake->reportBytes;
            break;
        }
        default:
            break;
    }
    Finish(srb);
}

// Records the call for every cancel, but completes only an SRB still held in reads; a cancel for
// one no longer held does nothing else.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK srb) {
    fake->cancelIrql = KeGetCurrentIrql();
    ++fake->cancels;
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto it = std::find(fake->reads.begin(), fake->reads.end(), srb);
        if (it == fake->reads.end()) {
            return;
        }
        fake->reads.erase(it);
    }
    CompleteRead(srb, STATUS_CANCELLED, 0);
}

// Reloading the counter keeps the read waiting. With a counter of 3 the first call comes at 3 s
// and the next, after the reload, at 6 s.
VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK srb) {
    ++fake->timeouts;
    srb->TimeoutCounter = srb->TimeoutOriginal;  // reads wait until filled or cancelled
}

// Registration every test uses. With TurnOffSynchronization the routines can run at once on
// several threads, which is why Fake guards its lists with a mutex.
HW_INITIALIZATION_DATA Registration() {
    HW_INITIALIZATION_DATA init{};
    init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    init.HwReceivePacket = ReceivePacket;
    init.HwCancelPacket = CancelPacket;
    init.HwRequestTimeoutHandler = RequestTimeout;
    init.DeviceExtensionSize = kDeviceExtensionSize;
    init.PerRequestExtensionSize = kRequestExtensionSize;
    init.PerStreamExtensionSize = kStreamExtensionSize;
    init.TurnOffSynchronization = TRUE;
    return init;
}

// A YUY2 video-info format with only its sizes and GUIDs set; OpenCapture passes it to
// SRB_OPEN_STREAM.
KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat() {
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    format.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    return format;
}

// Fixture: a fresh Fake and tables, the fake minidriver registered, and a bus device for the
// adapter to attach to.
class StreamClassTest : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // Fake and tables come first, before anything that could call into the routines.
        fake_ = std::make_unique<Fake>();
        fake = fake_.get();
        MakeTables();
        minidriver_ = ntsim::CreateDriverObject(u"\\Driver\\Fake");
        bus_ = ntsim::CreateDriverObject(u"\\Driver\\Bus");
        ASSERT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        HW_INITIALIZATION_DATA init = Registration();
        ASSERT_EQ(StreamClassRegisterAdapter(minidriver_, nullptr, &init), STATUS_SUCCESS);
    }
    // Releases the stream and adapter before the device and driver objects they were built on, and
    // checks for leaks only after the registrations are forgotten.
    void TearDown() override {
        stream_.reset();
        adapter_.reset();
        IoDeleteDevice(pdo_);
        ntsim::DeleteDriverObject(bus_);
        ntsim::DeleteDriverObject(minidriver_);
        kssim::ForgetRegistrations();
        EXPECT_TRUE(ntsim::CheckNoLeaks());
        fake = nullptr;
        StandinTest::TearDown();
    }

    // Create and then Start, which sends the three adapter start SRBs; other tests count History
    // from those three.
    void Start() {
        ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_), STATUS_SUCCESS);
        ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
    }
    void OpenCapture() {
        KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
        ASSERT_EQ(adapter_->OpenStream(0, &format.DataFormat, &stream_), STATUS_SUCCESS);
    }
    std::vector<Seen> History() {
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->seen;
    }
    // Drains pending work first so a read sent to a worker has reached the fake; returns the
    // newest held read or null.
    PHW_STREAM_REQUEST_BLOCK QueuedRead() {
        EXPECT_TRUE(ntsim::DrainAll());
        std::lock_guard<std::mutex> lock(fake->mutex);
        return fake->reads.empty() ? nullptr : fake->reads.back();
    }

    std::unique_ptr<Fake> fake_;
    PDRIVER_OBJECT minidriver_ = nullptr;
    PDRIVER_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<Adapter> adapter_;
    std::unique_ptr<Stream> stream_;
};

// Only a record of exactly sizeof(HW_INITIALIZATION_DATA) with a request routine is accepted; a
// rejected one leaves no registration and the PnP entry unchanged.
TEST_F(StreamClassTest, RegistrationChecksTheRecordAndTakesOverPnp) {
    struct Case {
        const char* name;
        ULONG size;
        bool receive;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"documented size", sizeof(HW_INITIALIZATION_DATA), true, STATUS_SUCCESS},
        {"larger layout", sizeof(HW_INITIALIZATION_DATA) + 8, true, (NTSTATUS)0xC0000059L},
        {"size not set", 0, true, (NTSTATUS)0xC0000059L},
        {"no request routine", sizeof(HW_INITIALIZATION_DATA), false, STATUS_INVALID_PARAMETER},
    };
    std::vector<PDRIVER_OBJECT> drivers;  // all alive at once, so none reuses another's address
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDRIVER_OBJECT driver = ntsim::CreateDriverObject(u"\\Driver\\Other");
        drivers.push_back(driver);
        PDRIVER_DISPATCH before = driver->MajorFunction[IRP_MJ_PNP];
        HW_INITIALIZATION_DATA init = Registration();
        init.HwInitializationDataSize = c.size;
        // An unusual size shows the recorded registration keeps the value as given.
        init.DeviceExtensionSize = 12323;
        if (!c.receive) {
            init.HwReceivePacket = nullptr;
        }
        EXPECT_EQ(StreamClassRegisterAdapter(driver, nullptr, &init), c.expected);
        const HW_INITIALIZATION_DATA* recorded = kssim::RegistrationOf(driver);
        if (NT_SUCCESS(c.expected)) {
            ASSERT_NE(recorded, nullptr);
            EXPECT_EQ(recorded->DeviceExtensionSize, 12323u);
            EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], before);
        } else {
            EXPECT_EQ(recorded, nullptr);
            EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], before);
        }
    }
    for (PDRIVER_OBJECT driver : drivers) {
        ntsim::DeleteDriverObject(driver);
    }
    // A null driver object is refused when creating an adapter.
    EXPECT_EQ(Adapter::Create(nullptr, pdo_, &adapter_), STATUS_INVALID_PARAMETER);
}

// After Create, the device extension is the only block with the class pool tag; opening a stream
// adds its extension, closing frees it again, leaving one.
TEST_F(StreamClassTest, ExtensionsComeZeroedFromPoolWithTheRegisteredSizes) {
    ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_), STATUS_SUCCESS);
    ASSERT_EQ(ntsim::OutstandingCount(kssim::kPoolTag), 1u);
    const auto* ext = static_cast<const uint8_t*>(adapter_->DeviceExtension());
    // Every byte zero: the zero count equals the size.
    EXPECT_EQ(std::count(ext, ext + kDeviceExtensionSize, 0), (long)kDeviceExtensionSize);
    ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
    OpenCapture();
    size_t streamBlocks = 0;
    for (const ntsim::PoolBlock& block : ntsim::OutstandingAllocations()) {
        if (block.tag == kssim::kPoolTag) {
            EXPECT_TRUE(block.size == kDeviceExtensionSize || block.size == kStreamExtensionSize);
            streamBlocks += block.size == kStreamExtensionSize;
        }
    }
    EXPECT_EQ(streamBlocks, 1u);
    EXPECT_EQ(stream_->Object()->HwStreamExtension, stream_->Extension());
    for (const auto& seen : History()) {
        ASSERT_NE(seen.srbExtension, nullptr) << kssim::kPoolTag;
    }
    EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::OutstandingCount(kssim::kPoolTag), 1u);
}

// With every allocation under the class tag failing, Create fails and leaves no adapter and
// nothing attached to the PDO.
TEST_F(StreamClassTest, CreateFailsCleanlyWithoutPool) {
    ntsim::FailAllocationsWithTag(kssim::kPoolTag);
    EXPECT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(adapter_, nullptr);
    EXPECT_EQ(pdo_->AttachedDevice, nullptr);
}

// The three start SRBs arrive in order at PASSIVE_LEVEL on a thread other than the test's.
TEST_F(StreamClassTest, StartSendsTheAdapterSrbsInOrderOnAPassiveThread) {
    Start();
    const std::vector<Seen> seen = History();
    const SRB_COMMAND expected[] = {SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO, SRB_INITIALIZATION_COMPLETE};
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].command, expected[i]);
        EXPECT_EQ(seen[i].irql, PASSIVE_LEVEL);
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
    }
    const PORT_CONFIGURATION_INFORMATION& config = fake->config;
    EXPECT_EQ(config.SizeOfThisPacket, sizeof(PORT_CONFIGURATION_INFORMATION));
    EXPECT_EQ(config.HwDeviceExtension, adapter_->DeviceExtension());
    EXPECT_EQ(config.ClassDeviceObject, adapter_->ClassDeviceObject());
    EXPECT_EQ(config.PhysicalDeviceObject, pdo_);
    EXPECT_EQ(config.RealPhysicalDeviceObject, pdo_);
    EXPECT_EQ(config.NumberOfAccessRanges, 0u);
    EXPECT_EQ(adapter_->ClassDeviceObject()->DriverObject, minidriver_);
    EXPECT_EQ(pdo_->AttachedDevice, adapter_->ClassDeviceObject());
    // Stream entries are indexed from zero, so with two streams index 1 is the last and index 2
    // gives null.
    ASSERT_NE(adapter_->StreamInformation(1), nullptr);
    EXPECT_EQ(adapter_->StreamInformation(1)->DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(adapter_->StreamInformation(2), nullptr);
}

// The first three entries of History are the start SRBs, hence the offset 3.
TEST_F(StreamClassTest, LifetimeSrbsCarryTheirArguments) {
    Start();
    EXPECT_EQ(adapter_->ChangePowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PagingOut(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->SurpriseRemoval(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Uninitialize(), STATUS_SUCCESS);
    const std::vector<Seen> seen = History();
    const SRB_COMMAND expected[] = {SRB_CHANGE_POWER_STATE, SRB_NOTIFY_IDLE_STATE, SRB_PAGING_OUT_DRIVER,
                                    SRB_SURPRISE_REMOVAL, SRB_UNINITIALIZE_DEVICE};
    ASSERT_EQ(seen.size(), 3 + std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(seen[3 + i].command, expected[i]);
        EXPECT_EQ(seen[3 + i].irql, PASSIVE_LEVEL);
    }
    EXPECT_EQ(static_cast<DEVICE_POWER_STATE>(seen[3].commandData & 0xFFFFFFFF), PowerDeviceD3);
    EXPECT_EQ(seen[4].commandData & 0xFF, TRUE);
}

// Power IRPs on the class device object become SRB_CHANGE_POWER_STATE around the bus: on the way down
// the minidriver hears first, on the way up the bus powers the device first. A system sleep is D3, the
// working state D0. An uninitialized adapter hears nothing.
std::vector<std::pair<DEVICE_POWER_STATE, size_t>> busSaw;  // state, SRBs the minidriver had seen

// Records each device power IRP with how many SRBs the fake had seen at that moment. After Start
// that is 3; going down the D3 SRB comes first (4), coming up the bus sees 4 before the D0 SRB
// makes it 5.
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == DevicePowerState) {
        std::lock_guard<std::mutex> lock(fake->mutex);
        busSaw.push_back({stack->Parameters.Power.State.DeviceState, fake->seen.size()});
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(StreamClassTest, PowerIrpsBecomeChangePowerStateAroundTheBus) {
    busSaw.clear();
    bus_->MajorFunction[IRP_MJ_POWER] = BusPower;
    Start();
    PDEVICE_OBJECT fdo = adapter_->ClassDeviceObject();
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::DevicePowerState(fdo), PowerDeviceD3);
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::DevicePowerState(fdo), PowerDeviceD0);
    std::vector<Seen> seen = History();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3].command, SRB_CHANGE_POWER_STATE);
    EXPECT_EQ(static_cast<DEVICE_POWER_STATE>(seen[3].commandData & 0xFFFFFFFF), PowerDeviceD3);
    EXPECT_EQ(static_cast<DEVICE_POWER_STATE>(seen[4].commandData & 0xFFFFFFFF), PowerDeviceD0);
    const std::vector<std::pair<DEVICE_POWER_STATE, size_t>> order = {{PowerDeviceD3, 4}, {PowerDeviceD0, 4}};
    EXPECT_EQ(busSaw, order);

    EXPECT_EQ(adapter_->Uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemSleeping3), STATUS_SUCCESS);
    // The bus still receives the power IRP, making busSaw 3, but the minidriver hears nothing
    // after SRB_UNINITIALIZE_DEVICE.
    EXPECT_EQ(History().size(), 6u);  // the uninitialize, and no power SRB after it
    EXPECT_EQ(busSaw.size(), 3u);
}

// Begin starts an SRB without waiting; draining cannot finish it while the minidriver sleeps, and
// only advancing the simulated clock 5 s lets it complete.
TEST_F(StreamClassTest, BeginLetsTheClockMoveWhileTheMinidriverWaits) {
    fake->initializeDelay = 50'000'000;  // 5 s, as a camera driver waits for a URB
    ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_), STATUS_SUCCESS);
    auto initialize = adapter_->Begin(SRB_INITIALIZE_DEVICE);
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_FALSE(initialize->Completed());
    ntsim::AdvanceTime(5s);
    ASSERT_TRUE(initialize->Wait());
    EXPECT_EQ(initialize->Status(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->StreamDescriptorSize(), fake->descriptorSize);
}

// The option makes the configuration report a null RealPhysicalDeviceObject while
// PhysicalDeviceObject stays the PDO.
TEST_F(StreamClassTest, RealPhysicalDeviceObjectCanBeReportedNull) {
    kssim::AdapterOptions options;
    options.nullRealPhysicalDeviceObject = true;
    ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_, options), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(fake->config.RealPhysicalDeviceObject, nullptr);
    EXPECT_EQ(fake->config.PhysicalDeviceObject, pdo_);
}

// The class must reject a descriptor that claims more entries than fit, that writes past its size,
// or whose size cannot hold the header, the last without sending the SRB at all.
TEST_F(StreamClassTest, StreamDescriptorMustFitTheSizeSetAtInitialization) {
    struct Case {
        const char* name;
        ULONG size;
        ULONG streams;
        ULONG overrun;
        bool sent;  // whether SRB_GET_STREAM_INFO reached the minidriver
        bool accepted;
    };
    // Room for the header and two entries; the short case holds one entry while claiming two.
    const ULONG two = sizeof(HW_STREAM_HEADER) + 2 * sizeof(HW_STREAM_INFORMATION);
    const Case cases[] = {
        {"exact", two, 2, 0, true, true},
        {"room to spare", two + 64, 2, 0, true, true},
        {"more streams than room", two - sizeof(HW_STREAM_INFORMATION), 2, 0, true, false},
        {"writes past the buffer", two, 2, 4, true, false},
        {"no room for the header", sizeof(HW_STREAM_HEADER) - 1, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->seen.clear();
        fake->descriptorSize = c.size;
        fake->streams = c.streams;
        fake->descriptorOverrun = c.overrun;
        ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_), STATUS_SUCCESS);
        ASSERT_EQ(adapter_->Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->StreamDescriptorSize(), c.size);
        // Counts assertion violations within one case; each rejected case expects exactly one.
        ntsim::ExpectViolation violations(ntsim::Check::kAssert);
        NTSTATUS status = adapter_->GetStreamInfo();
        EXPECT_EQ(NT_SUCCESS(status), c.accepted);
        EXPECT_EQ(violations.Count(), c.accepted ? 0u : 1u);
        EXPECT_EQ(adapter_->StreamHeader() != nullptr, c.accepted);
        // Only SRB_INITIALIZE_DEVICE, or that and SRB_GET_STREAM_INFO when the SRB was sent.
        EXPECT_EQ(History().size(), c.sent ? 2u : 1u);
        // Destroyed each pass so the next case starts with a fresh adapter.
        adapter_.reset();
    }
}

// The interface query from inside initialization complete comes back as a fourth SRB on the
// adapter thread, answered with Version 7.
TEST_F(StreamClassTest, PnpRequestsReachTheMinidriverAsUnknownDeviceCommands) {
    fake->queryAtInitComplete = true;
    Start();
    // Queried from inside SRB_INITIALIZATION_COMPLETE, on the adapter thread, as a camera driver does.
    EXPECT_EQ(fake->queryResult, STATUS_SUCCESS);
    EXPECT_EQ(fake->answered.Version, 7);
    const std::vector<Seen> seen = History();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].command, SRB_UNKNOWN_DEVICE_COMMAND);
    EXPECT_EQ(seen[3].thread, seen[2].thread);

    // The IRP's status is what the minidriver left in it, even when it refuses the request.
    INTERFACE untouched{};
    // A query the fake refuses: its IRP status must stay as set and the interface untouched.
    PIRP irp = IoAllocateIrp(adapter_->ClassDeviceObject()->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = 0x09;  // IRP_MN_QUERY_CAPABILITIES
    next->Parameters.QueryInterface.InterfaceType = &kServiceInterface;
    next->Parameters.QueryInterface.Interface = &untouched;
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(adapter_->ClassDeviceObject(), irp), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(untouched.Version, 0);
    IoFreeIrp(irp);
}

// Each case must produce exactly one assertion violation; the completion mode is put back
// afterwards.
TEST_F(StreamClassTest, CompletionFaultsAreReported) {
    struct Case {
        const char* name;
        Completion completion;
        bool stream;  // a stream SRB rather than a device SRB
    };
    const Case cases[] = {
        {"device SRB completed twice", Completion::kTwice, false},
        {"stream SRB completed twice", Completion::kTwice, true},
        {"device SRB through StreamRequestComplete", Completion::kWrongNotification, false},
        {"stream SRB through DeviceRequestComplete", Completion::kWrongNotification, true},
        {"completed with STATUS_PENDING", Completion::kPendingStatus, false},
        {"never completed", Completion::kNever, true},
    };
    Start();
    OpenCapture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::ExpectViolation violations(ntsim::Check::kAssert);
        fake->completion = c.completion;
        std::unique_ptr<Request> request = c.stream ? stream_->NewRequest(SRB_GET_STREAM_STATE)
                                                    : adapter_->NewRequest(SRB_PAGING_OUT_DRIVER);
        if (c.stream) {
            stream_->Send(*request);
        } else {
            adapter_->Send(*request);
        }
        ASSERT_TRUE(ntsim::DrainAll());
        EXPECT_EQ(request->Completed(), c.completion != Completion::kNever);
        // Counted after the request is destroyed, so a violation reported at destruction counts
        // too.
        request.reset();
        EXPECT_EQ(violations.Count(), 1u);
        fake->completion = Completion::kNormal;
    }
}

// A routine that returns with a spin lock held or the IRQL raised is named with the SRB it was given,
// on every path, teardown included, and the thread is put back so the stand-in carries on.
TEST_F(StreamClassTest, RoutinesReturningHoldingALockOrRaisedAreNamed) {
    struct Case {
        const char* name;
        Completion completion;
        SRB_COMMAND command;
        bool stream;
        const char* expected;
    };
    const Case cases[] = {
        {"device SRB, lock kept", Completion::kKeepLock, SRB_PAGING_OUT_DRIVER, false,
         "HwReceivePacket for SRB_PAGING_OUT_DRIVER, ReceivePacket"},
        {"control SRB, IRQL kept", Completion::kKeepIrql, SRB_GET_STREAM_STATE, true,
         "ReceiveControlPacket for SRB_GET_STREAM_STATE, ReceiveControl"},
        {"teardown, lock kept", Completion::kKeepLock, SRB_UNINITIALIZE_DEVICE, false,
         "HwReceivePacket for SRB_UNINITIALIZE_DEVICE"},
    };
    // Initialized before any case can take it; each case expects it free again afterwards.
    KeInitializeSpinLock(&kept);
    Start();
    OpenCapture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::ExpectViolation returned(ntsim::Check::kIrqlOnReturn);
        fake->completion = c.completion;
        std::unique_ptr<Request> request =
            c.stream ? stream_->NewRequest(c.command) : adapter_->NewRequest(c.command);
        if (c.stream) {
            stream_->Send(*request);
        } else {
            adapter_->Send(*request);
        }
        ASSERT_TRUE(ntsim::DrainAll());
        fake->completion = Completion::kNormal;
        ASSERT_EQ(returned.Count(), 1u);
        const std::string message = ntsim::Violations().back().message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_TRUE(KeTestSpinLock(&kept)) << "the stand-in releases what the routine kept";
    }
}

// With dataIrql DISPATCH_LEVEL, data SRBs reach the fake at that IRQL on a worker thread.
TEST_F(StreamClassTest, ReadsCarryAStreamHeaderWithRoomForTheFrameInfo) {
    kssim::AdapterOptions options;
    options.dataIrql = DISPATCH_LEVEL;
    ASSERT_EQ(Adapter::Create(minidriver_, pdo_, &adapter_, options), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat();
    ASSERT_EQ(adapter_->OpenStream(0, &format.DataFormat, &stream_), STATUS_SUCCESS);
    EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, 333333);  // the minidriver's change comes back

    auto read = stream_->NewRead(4096);
    stream_->Send(*read);
    PHW_STREAM_REQUEST_BLOCK srb = QueuedRead();
    ASSERT_EQ(srb, read->Srb());
    EXPECT_EQ(srb->Flags, ULONG{SRB_HW_FLAGS_STREAM_REQUEST | SRB_HW_FLAGS_DATA_TRANSFER});
    EXPECT_EQ(srb->NumberOfBuffers, 1u);
    EXPECT_EQ(srb->StreamObject, stream_->Object());
    const KSSTREAM_HEADER* header = srb->CommandData.DataBufferArray;
    EXPECT_EQ(header->Size, sizeof(KSSTREAM_HEADER) + kFrameInfoSize);
    EXPECT_EQ(header->FrameExtent, 4096u);
    EXPECT_EQ(header->Data, read->Data());
    EXPECT_EQ(History().back().irql, DISPATCH_LEVEL);
    EXPECT_NE(History().back().thread, std::this_thread::get_id());

    static_cast<KS_FRAME_INFO*>(read->MediaSpecific())->PictureNumber = 9;  // within its 72 bytes
    // Dropped from the held list before completing by hand, so the close does not complete it
    // again.
    fake->reads.clear();
    CompleteRead(srb, STATUS_SUCCESS, 4096);
    ASSERT_TRUE(read->Completed());
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);

    auto direct = stream_->NewRead(16);
    // Delivered at once on the test thread at PASSIVE_LEVEL; the fake still holds it, so the close
    // cancels it.
    stream_->Send(*direct, kssim::Delivery::kCallerThread);
    EXPECT_EQ(History().back().thread, std::this_thread::get_id());
    EXPECT_EQ(History().back().irql, PASSIVE_LEVEL);
    EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    EXPECT_EQ(direct->Status(), STATUS_CANCELLED);
}

// A close that leaves a read uncompleted is reported once, and destroying that read reports it
// again.
TEST_F(StreamClassTest, CloseReportsStreamSrbsTheMinidriverKept) {
    Start();
    OpenCapture();
    auto read = stream_->NewRead(64);
    stream_->Send(*read);
    ASSERT_NE(QueuedRead(), nullptr);
    fake->reads.clear();  // a minidriver that forgets its queued reads at close
    {
        ntsim::ExpectViolation violations(ntsim::Check::kAssert);
        EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
        EXPECT_EQ(violations.Count(), 1u);
        read.reset();
        EXPECT_EQ(violations.Count(), 2u);  // and the read itself was never completed
    }
}

// Counters tick once a second: at 2 s nothing, at 3 s the first time-out, and after the reload the
// next at 6 s.
TEST_F(StreamClassTest, TimeOutsTickOnceASecondAtDispatchLevel) {
    Start();
    OpenCapture();
    auto read = stream_->NewRead(64);
    // TimeoutOriginal is what RequestTimeout reloads from.
    read->Srb()->TimeoutOriginal = read->Srb()->TimeoutCounter = 3;
    stream_->Send(*read);
    ASSERT_NE(QueuedRead(), nullptr);
    ntsim::AdvanceTime(2s);
    EXPECT_EQ(fake->timeouts, 0);
    ntsim::AdvanceTime(1s);
    EXPECT_EQ(fake->timeouts, 1);
    EXPECT_EQ(read->Srb()->TimeoutCounter, 3u);  // reloaded by the minidriver
    ntsim::AdvanceTime(3s);
    EXPECT_EQ(fake->timeouts, 2);
    EXPECT_FALSE(read->Completed());
    EXPECT_EQ(stream_->Close(), STATUS_SUCCESS);
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

// Cancel returns false before the read is sent and after it is complete; the minidriver is called
// only for the pending read.
TEST_F(StreamClassTest, CancelCallsTheMinidriverAtDispatchLevelOnlyForPendingSrbs) {
    Start();
    OpenCapture();
    auto read = stream_->NewRead(64);
    EXPECT_FALSE(read->Cancel());  // not sent yet
    stream_->Send(*read);
    ASSERT_NE(QueuedRead(), nullptr);
    EXPECT_TRUE(read->Cancel());
    EXPECT_EQ(fake->cancels, 1);
    EXPECT_EQ(fake->cancelIrql, DISPATCH_LEVEL);
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_FALSE(read->Cancel());
    EXPECT_EQ(fake->cancels, 1);
}

// The class checks set, item, support, MinProperty and MinData before the minidriver; only the
// plain get reaches it, and basic support comes from the tables.
TEST_F(StreamClassTest, DevicePropertiesAreRoutedByTheMinidriversTables) {
    Start();
    KSPROPERTY_VIDEOPROCAMP_S procAmp{};
    procAmp.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    struct Case {
        const char* name;
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG requestSize;
        ULONG dataSize;
        NTSTATUS expected;
        ULONG returned;
        bool reachesMinidriver;
    };
    const ULONG full = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    const Case cases[] = {
        {"get", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, full, full, STATUS_SUCCESS, full,
         true},
        {"unknown set", PROPSETID_VIDCAP_CAMERACONTROL, 0, KSPROPERTY_TYPE_GET, full, full, STATUS_NOT_FOUND,
         0, false},
        {"unknown item", PROPSETID_VIDCAP_VIDEOPROCAMP, 5, KSPROPERTY_TYPE_GET, full, full, STATUS_NOT_FOUND,
         0, false},
        {"set of a get-only item", PROPSETID_VIDCAP_VIDEOPROCAMP, 1, KSPROPERTY_TYPE_SET, full, full,
         STATUS_NOT_FOUND, 0, false},
        {"request below MinProperty", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, full - 4, full,
         STATUS_INVALID_BUFFER_SIZE, 0, false},
        {"size query", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, full, 0, STATUS_BUFFER_OVERFLOW,
         full, false},
        {"data below MinData", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, full, full - 1,
         STATUS_BUFFER_TOO_SMALL, 0, false},
        {"set support", PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_SETSUPPORT, full, 0, STATUS_SUCCESS,
         0, false},
        {"access flags", PROPSETID_VIDCAP_VIDEOPROCAMP, 1, KSPROPERTY_TYPE_BASICSUPPORT, full, 4,
         STATUS_SUCCESS, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->seen.clear();
        procAmp.Property.Set = c.set;
        procAmp.Property.Id = c.id;
        procAmp.Property.Flags = c.flags;
        KSPROPERTY_VIDEOPROCAMP_S value{};
        // Preset to 99 so each case shows the class writes the count, 0 on refusal.
        ULONG returned = 99;
        EXPECT_EQ(adapter_->Property(&procAmp, c.requestSize, &value, c.dataSize, &returned), c.expected);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(History().size(), c.reachesMinidriver ? 1u : 0u);
        if (c.reachesMinidriver) {
            EXPECT_EQ(value.Value, 42);
            // PropertySetID is the index into the device property sets, and the procamp set is the
            // first.
            EXPECT_EQ(fake->property.PropertySetID, 0u);
            EXPECT_EQ(fake->property.PropertyInputSize, c.requestSize);
            EXPECT_EQ(fake->property.PropertyOutputSize, c.dataSize);
        }
    }
    ULONG access = 0;
    ULONG returned = 0;
    procAmp.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    procAmp.Property.Id = 1;
    // Contrast is get-only, so its access flags are basic support and get.
    ASSERT_EQ(adapter_->Property(&procAmp, full, &access, sizeof(access), &returned), STATUS_SUCCESS);
    EXPECT_EQ(access, ULONG{KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET});
}

// Basic support is built from brightness's value lists: a zero buffer gets the total size, a
// description-sized buffer gets only the description with that total, and the full buffer gets
// both lists in order.
TEST_F(StreamClassTest, BasicSupportDescribesTheItemsValueLists) {
    Start();
    KSPROPERTY property{};
    property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    property.Id = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS;
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    struct Answer {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER rangeHeader;
        KSPROPERTY_STEPPING_LONG range;
        KSPROPERTY_MEMBERSHEADER defaultHeader;
        LONG defaultValue;
    };
    const ULONG total = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                        sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
    Answer answer{};
    ULONG returned = 0;
    EXPECT_EQ(adapter_->Property(&property, sizeof(property), &answer, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, total);
    EXPECT_EQ(
        adapter_->Property(&property, sizeof(property), &answer, sizeof(KSPROPERTY_DESCRIPTION), &returned),
        STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(KSPROPERTY_DESCRIPTION));
    EXPECT_EQ(answer.description.DescriptionSize, total);
    ASSERT_EQ(adapter_->Property(&property, sizeof(property), &answer, total, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, total);
    EXPECT_EQ(answer.description.AccessFlags,
              ULONG{KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET});
    EXPECT_TRUE(IsEqualGUID(answer.description.PropTypeSet.Set, KSPROPTYPESETID_General));
    EXPECT_EQ(answer.description.PropTypeSet.Id, 3u);
    EXPECT_EQ(answer.description.MembersListCount, 2u);
    EXPECT_EQ(answer.rangeHeader.MembersFlags, ULONG{KSPROPERTY_MEMBER_RANGES});
    EXPECT_EQ(answer.range.SteppingDelta, 2u);
    EXPECT_EQ(answer.range.Bounds.SignedMinimum, -10);
    EXPECT_EQ(answer.range.Bounds.SignedMaximum, 10);
    EXPECT_EQ(answer.defaultHeader.Flags, ULONG{KSPROPERTY_MEMBER_FLAG_DEFAULT});
    EXPECT_EQ(answer.defaultValue, 4);
    // Only the three start SRBs: the minidriver is never asked.
    EXPECT_TRUE(History().size() == 3u);  // the minidriver is not asked
}

// An answer reported larger than the buffer is clipped to the buffer size and reported once.
TEST_F(StreamClassTest, AnswersLargerThanTheBufferAreReportedAndClipped) {
    Start();
    KSPROPERTY_VIDEOPROCAMP_S procAmp{};
    procAmp.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    procAmp.Property.Flags = KSPROPERTY_TYPE_GET;
    fake->reportBytes = sizeof(procAmp) + 16;
    ntsim::ExpectViolation violations(ntsim::Check::kAssert);
    KSPROPERTY_VIDEOPROCAMP_S value{};
    ULONG returned = 0;
    EXPECT_EQ(adapter_->Property(&procAmp, sizeof(procAmp), &value, sizeof(value), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(value));
    EXPECT_EQ(violations.Count(), 1u);
}

// The intersection goes to the minidriver with the caller's range and buffer; the stream index 1
// is passed as given.
TEST_F(StreamClassTest, DataIntersectionPassesTheRangeAndTheBufferThrough) {
    Start();
    KS_DATARANGE_VIDEO range{};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
    KS_DATAFORMAT_VIDEOINFOHEADER format{};
    ULONG returned = 0;
    // A null buffer of size zero is the size query.
    EXPECT_EQ(adapter_->DataIntersection(0, &range.DataRange, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, sizeof(format));
    EXPECT_EQ(adapter_->DataIntersection(0, &range.DataRange, &format, sizeof(format) - 1, &returned),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(adapter_->DataIntersection(1, &range.DataRange, &format, sizeof(format), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(format));
    EXPECT_EQ(format.DataFormat.FormatSize, sizeof(format));
    EXPECT_TRUE(IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_YUY2));
    EXPECT_EQ(History().back().command, SRB_GET_DATA_INTERSECTION);
}

// A stream property goes to the stream's control routine as SRB_GET_STREAM_PROPERTY, and its
// answer comes back.
TEST_F(StreamClassTest, StreamPropertiesGoToTheStreamsControlRoutine) {
    Start();
    OpenCapture();
    KSPROPERTY property{};
    property.Set = KSPROPSETID_Connection;
    property.Id = KSPROPERTY_CONNECTION_ALLOCATORFRAMING;
    property.Flags = KSPROPERTY_TYPE_GET;
    KSALLOCATOR_FRAMING framing{};
    ULONG returned = 0;
    ASSERT_EQ(stream_->Property(&property, sizeof(property), &framing, sizeof(framing), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(framing));
    EXPECT_EQ(framing.Frames, 4u);
    EXPECT_EQ(History().back().command, SRB_GET_STREAM_PROPERTY);
}

// An event id missing from the table is refused without calling the routine; a signal for another
// set is not delivered; destroying the subscription disables it.
TEST_F(StreamClassTest, DeviceEventsReachTheirSubscribers) {
    Start();
    std::unique_ptr<kssim::EventSubscription> subscription;
    EXPECT_EQ(adapter_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, 5, &subscription), STATUS_NOT_FOUND);
    ASSERT_EQ(adapter_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &subscription),
              STATUS_SUCCESS);
    EXPECT_EQ(fake->eventEnables, 1);
    EXPECT_EQ(fake->eventIrql, DISPATCH_LEVEL);
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, adapter_->DeviceExtension(),
                                  &KSEVENTSETID_VIDCAPTOSTI, ULONG{KSEVENT_VIDCAPTOSTI_EXT_TRIGGER});
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, adapter_->DeviceExtension(),
                                  &PROPSETID_VIDCAP_VIDEOPROCAMP, ULONG{KSEVENT_VIDCAPTOSTI_EXT_TRIGGER});
    EXPECT_EQ(subscription->Signals(), 1u);
    subscription.reset();
    EXPECT_EQ(fake->eventDisables, 1);
}

// A frozen clock answers its frozen time; once running, 10 ms adds 100000 in 100-ns units. A
// handle that is not a clock is reported.
TEST_F(StreamClassTest, MasterClockAnswersWithItsStreamTime) {
    Start();
    OpenCapture();
    kssim::MasterClock clock;
    EXPECT_EQ(stream_->IndicateMasterClock(&clock), STATUS_SUCCESS);
    clock.Freeze(1234);
    HW_TIME_CONTEXT time{};
    time.Function = TIME_GET_STREAM_TIME;
    StreamClassQueryMasterClockSync(clock.Handle(), &time);
    EXPECT_EQ(time.Time, 1234u);
    clock.Run();
    ntsim::AdvanceTime(10ms);
    StreamClassQueryMasterClockSync(clock.Handle(), &time);
    EXPECT_EQ(time.Time, 1234u + 100000u);

    ntsim::ExpectViolation violations(ntsim::Check::kAssert);
    StreamClassQueryMasterClockSync(&time, &time);
    EXPECT_EQ(violations.Count(), 1u);
}

}  // namespace
