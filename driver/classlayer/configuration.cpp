#include "driver/classlayer/configuration.h"

#include <usbdlib.h>

#include "driver/classlayer/configuration_extent.h"
#include "driver/classlayer/descriptor_reader.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pipe_table.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/usb_transport.h"

namespace {

// The largest transfer of a bulk streaming pipe.
constexpr ULONG kBulkStreamTransferSize = 0x40000;

inline constexpr ULONG kFirstConfigurationRead = 64;

// Reads descriptor Type, index 0, into Buffer. *Returned receives the bytes the device sent, never more
// than Size.
NTSTATUS GetDescriptor(DeviceExtension* Extension, UCHAR Type, PVOID Buffer, ULONG Size, PULONG Returned) {
    PAGED_CODE();
    PoolBlock block(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kTagUrb);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PURB urb = block.As<URB>();
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, 0, 0, Buffer,
                                 nullptr, Size, nullptr);
    const NTSTATUS status = UrbOutcome(SubmitUrbSync(Extension, urb), urb);
    const ULONG returned = urb->UrbControlDescriptorRequest.TransferBufferLength;
    *Returned = returned < Size ? returned : Size;
    return status;
}

// Says once what part of the configuration is set aside, and why.
void TraceCut(const ConfigurationExtent& Extent) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_WARNING_LEVEL,
               "Tovacam: configuration descriptor of %lu bytes, %lu came back; the walk stops at byte %lu "
               "(type 0x%02X, bLength %u: %s); %s\n",
               Extent.Total, Extent.Usable, Extent.Stop, Extent.StopType, Extent.StopLength,
               Extent.Fault == DescriptorFault::None ? "end of the reply" : DescriptorFaultName(Extent.Fault),
               Extent.VideoWhole ? "the whole interface settings before it are used"
                                 : "the video descriptors are not whole, the camera is refused");
}

// Reads the whole configuration descriptor: 64 bytes first, then again at wTotalLength when that is
// more. The device's lengths are checked before anything is read through them: the header must have
// arrived whole and wTotalLength must cover it. Of the rest, the whole interface settings in front of
// a descriptor that is cut short or malformed are used (the smaller of wTotalLength and what came back
// bounds the walk), as long as the video function lies whole among them.
NTSTATUS ReadConfigurationDescriptor(DeviceExtension* Extension,
                                     PUSB_CONFIGURATION_DESCRIPTOR* Configuration) {
    PAGED_CODE();
    ULONG size = kFirstConfigurationRead;
    for (int pass = 0; pass < 2; ++pass) {
        PoolBlock buffer(size, kTagDescriptor);
        if (!buffer) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG returned = 0;
        const NTSTATUS status =
            GetDescriptor(Extension, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer.As<UCHAR>(), size, &returned);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const PUCHAR bytes = buffer.As<UCHAR>();
        if (returned < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        const ULONG total = ReadLe16(bytes + 2);
        if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        if (total > size) {
            size = total;  // a second read at the full length; a device that grows again is refused
            continue;
        }
        const ConfigurationExtent extent = MeasureConfiguration(bytes, returned);
        if (extent.Cut()) {
            TraceCut(extent);
            if (!extent.VideoWhole) {
                return STATUS_DEVICE_DATA_ERROR;
            }
            KeepWholeSettings(bytes, extent);
        }
        *Configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer.Release());
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_DATA_ERROR;
}

// Looks at one interface of a video function: the control interface with its one endpoint brings the
// interrupt pipe; a streaming interface whose first alternate setting has no endpoints is given room
// for one pipe in the request, because the bandwidth-carrying settings come later. Returns what the
// interface list should hold for it. Audio interfaces of a webcam use subclasses 1 and 2 as well, so the
// class is checked first.
PUSB_INTERFACE_DESCRIPTOR ExamineVideoInterface(DeviceExtension* Extension,
                                                PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                PUSB_INTERFACE_DESCRIPTOR Interface,
                                                PUSB_INTERFACE_DESCRIPTOR* Streaming) {
    if (Interface->bInterfaceClass != USB_DEVICE_CLASS_VIDEO) {
        return Interface;
    }
    if (Interface->bInterfaceSubClass == kSubclassVideoControl && Interface->bNumEndpoints == 1) {
        Extension->HasInterruptPipe = 1;
    }
    if (Interface->bInterfaceSubClass != kSubclassVideoStreaming) {
        return Interface;
    }
    *Streaming = Interface;
    if (Interface->bNumEndpoints != 0) {
        return Interface;
    }
    Extension->StreamingAltZeroEmpty = 1;
    PUSB_INTERFACE_DESCRIPTOR alternate1 = USBD_ParseConfigurationDescriptorEx(
        Configuration, Interface, Interface->bInterfaceNumber, 1, -1, -1, -1);
    if (alternate1 == nullptr) {
        return Interface;
    }
    if (Extension->OsLevel < 4 && Configuration->bNumInterfaces == 1) {
        return alternate1;
    }
    Interface->bNumEndpoints = 1;
    return Interface;
}

// Copies interface information into pool with room for at least one pipe, which the streaming
// interface's record is later rewritten to describe.
PUSBD_INTERFACE_INFORMATION CopyInterfaceInfo(PUSBD_INTERFACE_INFORMATION Info, USHORT* Capacity) {
    const ULONG onePipe = GET_USBD_INTERFACE_SIZE(1);
    const ULONG size = Info->Length > onePipe ? Info->Length : onePipe;
    PoolBlock block(size, kTagInterface);
    if (!block) {
        return nullptr;
    }
    RtlCopyMemory(block.As<void>(), Info, Info->Length);
    *Capacity = (USHORT)size;
    return static_cast<PUSBD_INTERFACE_INFORMATION>(block.Release());
}

// The bus's answer must describe no more pipes than its record holds.
bool InterfaceInfoIsSound(PUSBD_INTERFACE_INFORMATION Info) {
    return Info->Length >= GET_USBD_INTERFACE_SIZE(0) && Info->NumberOfPipes <= 0xFF &&
           GET_USBD_INTERFACE_SIZE(Info->NumberOfPipes) <= Info->Length;
}

// A bulk camera's streaming interface carries its bulk endpoint from alternate setting 0 on: its entry
// of the list, or null for a camera whose pipe comes with a later setting (or no video function).
PUSBD_INTERFACE_INFORMATION BulkStreamingInterface(DeviceExtension* Extension,
                                                   PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                                   PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count,
                                                   PUSB_INTERFACE_DESCRIPTOR Streaming) {
    if (!Extension->IsVideoClassDevice || Extension->StreamingAltZeroEmpty || Streaming == nullptr) {
        return nullptr;
    }
    const UCHAR* end = reinterpret_cast<const UCHAR*>(Configuration) + Configuration->wTotalLength;
    const UCHAR* endpoint = FirstEndpoint(reinterpret_cast<const UCHAR*>(Streaming), end);
    // bmAttributes, byte 3 of a whole endpoint descriptor, gives its transfer type.
    if (endpoint == nullptr || (endpoint[3] & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) {
        return nullptr;
    }
    for (ULONG i = 0; i < Count; ++i) {
        if (List[i].InterfaceDescriptor == Streaming) {
            return List[i].Interface;
        }
    }
    return nullptr;
}

// A whole frame of a bulk camera is read in a few large transfers rather than page by page.
void WidenBulkTransfers(PUSBD_INTERFACE_INFORMATION Info) {
    for (ULONG i = 0; Info != nullptr && i < Info->NumberOfPipes; ++i) {
        Info->Pipes[i].MaximumTransferSize = kBulkStreamTransferSize;
    }
}

// What a successful selection keeps: the pipe table and its roles, the handle, the interface copies.
// The pipes are those of interface 0, or of a bulk camera's streaming interface (Data), whose pipe
// the camera's first pipe word then describes; interface 0 keeps the interrupt pipe.
NTSTATUS KeepSelection(DeviceExtension* Extension, PURB Urb, PUSBD_INTERFACE_INFORMATION Interface0,
                       PUSB_INTERFACE_DESCRIPTOR Streaming, PUSBD_INTERFACE_INFORMATION Data) {
    if (!InterfaceInfoIsSound(Interface0) || (Data != nullptr && !InterfaceInfoIsSound(Data))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    PUSBD_INTERFACE_INFORMATION pipes = Data != nullptr ? Data : Interface0;
    NTSTATUS status = BuildPipeTable(Extension, pipes, Extension->PipeConfig, Extension->PipeConfigCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ClassifyPipes(Extension);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension->ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;
    Extension->CurrentInterfaceInfo = CopyInterfaceInfo(pipes, &Extension->CurrentInterfaceInfoCapacity);
    if (Extension->CurrentInterfaceInfo == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Extension->HasInterruptPipe) {
        Extension->InterruptInterfaceInfo =
            CopyInterfaceInfo(Interface0, &Extension->InterruptInterfaceInfoCapacity);
        if (Extension->InterruptInterfaceInfo == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (Extension->IsVideoClassDevice && Extension->StreamingAltZeroEmpty && Streaming != nullptr) {
        // From here on the record describes the streaming interface, whose pipe arrives with the first
        // alternate setting that has one. Its length is the one-pipe record's true size.
        PUSBD_INTERFACE_INFORMATION info = Extension->CurrentInterfaceInfo;
        info->InterfaceNumber = Streaming->bInterfaceNumber;
        info->Class = Streaming->bInterfaceClass;
        info->SubClass = Streaming->bInterfaceSubClass;
        info->NumberOfPipes = 1;
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(1);
    }
    // Stills are always served from the capture stream's pipe by this driver.
    Extension->StillFromCapturePipe = 1;
    return STATUS_SUCCESS;
}

// Builds and sends the select-configuration request with the camera's Configure in between.
NTSTATUS SelectConfiguration(DeviceExtension* Extension, PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    PAGED_CODE();
    const ULONG interfaces = Configuration->bNumInterfaces;
    PoolBlock listBlock((interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), kTagInterfaceList);
    if (!listBlock) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUSBD_INTERFACE_LIST_ENTRY list = listBlock.As<USBD_INTERFACE_LIST_ENTRY>();
    PUSB_INTERFACE_DESCRIPTOR streaming = nullptr;
    PVOID position = Configuration;
    // One entry per interface: its first alternate setting. The later settings of the streaming
    // interface follow it in the descriptor and must not take the places of the interfaces after it.
    for (ULONG i = 0; i < interfaces; ++i) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(Configuration, position, -1, 0, -1, -1, -1);
        if (found == nullptr) {
            break;
        }
        position = reinterpret_cast<PUCHAR>(found) + found->bLength;
        list[i].InterfaceDescriptor = Extension->IsVideoClassDevice
                                          ? ExamineVideoInterface(Extension, Configuration, found, &streaming)
                                          : found;
    }
    if (list[0].InterfaceDescriptor == nullptr) {
        return STATUS_DEVICE_DATA_ERROR;  // a configuration without interfaces is no camera
    }
    PURB urb = USBD_CreateConfigurationRequestEx(Configuration, list);
    if (urb == nullptr || list[0].Interface == nullptr) {
        if (urb != nullptr) {
            ExFreePool(urb);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUSBD_INTERFACE_INFORMATION interface0 = list[0].Interface;
    PUSBD_INTERFACE_INFORMATION bulkData =
        BulkStreamingInterface(Extension, Configuration, list, interfaces, streaming);
    WidenBulkTransfers(bulkData);
    const ULONG pipes = interface0->NumberOfPipes;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    PoolBlock pipeConfig((pipes != 0 ? pipes : 1) * sizeof(USHORT), kTagPipeConfig);
    if (pipeConfig) {
        Extension->PipeConfig = static_cast<PUSHORT>(pipeConfig.Release());
        Extension->PipeConfigCount = pipes;
        status = Extension->Callbacks.Configure(Extension->BusDeviceObject, CameraContextOf(Extension),
                                                interface0, Configuration, pipes, Extension->PipeConfig,
                                                Extension->DeviceDescriptor);
    }
    if (NT_SUCCESS(status)) {
        status = UrbOutcome(SubmitUrbSync(Extension, urb), urb);
    }
    if (NT_SUCCESS(status)) {
        status = KeepSelection(Extension, urb, interface0, streaming, bulkData);
    }
    ExFreePool(urb);
    return status;
}

void FreeSelection(DeviceExtension* Extension) {
    FreePoolAndClear(Extension->CurrentInterfaceInfo, kTagInterface);
    FreePoolAndClear(Extension->InterruptInterfaceInfo, kTagInterface);
    FreePoolAndClear(Extension->PipeTable, kTagPipeTable);
    FreePoolAndClear(Extension->PipeConfig, kTagPipeConfig);
    Extension->PipeCount = 0;
    Extension->PipeConfigCount = 0;
}

}  // namespace

NTSTATUS ReadDeviceDescriptor(DeviceExtension* Extension) {
    PAGED_CODE();
    PoolBlock buffer(sizeof(USB_DEVICE_DESCRIPTOR), kTagDescriptor);
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG returned = 0;
    NTSTATUS status = GetDescriptor(Extension, USB_DEVICE_DESCRIPTOR_TYPE, buffer.As<void>(),
                                    sizeof(USB_DEVICE_DESCRIPTOR), &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PUCHAR bytes = buffer.As<UCHAR>();
    if (returned < sizeof(USB_DEVICE_DESCRIPTOR) || bytes[0] < sizeof(USB_DEVICE_DESCRIPTOR) ||
        bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    Extension->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(buffer.Release());
    return STATUS_SUCCESS;
}

NTSTATUS ReadConfiguration(DeviceExtension* Extension) {
    PAGED_CODE();
    PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
    NTSTATUS status = ReadConfigurationDescriptor(Extension, &configuration);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension->IsVideoClassDevice = FirstInterfaceIsVideo(configuration) ? 1 : 0;
    Extension->HasInterruptPipe = 0;
    Extension->StreamingAltZeroEmpty = 0;
    CameraContext* context = CameraContextOf(Extension);
    status = SelectConfiguration(Extension, configuration);
    if (NT_SUCCESS(status)) {
        status = Extension->Callbacks.Initialize(Extension->BusDeviceObject, context);
    }
    if (!NT_SUCCESS(status)) {
        FreeSelection(Extension);
        Extension->Callbacks.Uninitialize(Extension->BusDeviceObject, context);
        ExFreePoolWithTag(configuration, kTagDescriptor);
        return status;
    }
    // Kept for the adapter's life: the descriptor parsing of the camera layer and `tovacam info` read it.
    Extension->ConfigurationDescriptor = configuration;
    return STATUS_SUCCESS;
}

void FreeConfiguration(DeviceExtension* Extension) {
    FreeSelection(Extension);
    FreePoolAndClear(Extension->ConfigurationDescriptor, kTagDescriptor);
    FreePoolAndClear(Extension->DeviceDescriptor, kTagDescriptor);
}
