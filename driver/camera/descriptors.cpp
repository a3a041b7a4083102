// The configuration walk: video control interfaces (camera terminal, processing unit, extension unit),
// the streaming interface's formats and alternate settings, and the request-based fallback for the
// controls.
#include "driver/camera/descriptors.h"

#include <ksmedia.h>
#include <usbdlib.h>

#include "driver/camera/procamp_items.h"
#include "driver/classlayer/descriptor_reader.h"
#include "driver/controls/param_file.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

inline constexpr LONG kMaxAlternateSetting = 255;

inline constexpr UCHAR kVcHeader = 0x01;
inline constexpr UCHAR kVcInputTerminal = 0x02;
inline constexpr UCHAR kVcProcessingUnit = 0x05;
inline constexpr UCHAR kVcExtensionUnit = 0x06;
inline constexpr USHORT kTerminalTypeCamera = 0x0201;

inline constexpr ULONG kVcHeaderLength = 12;        // up to bInCollection
inline constexpr ULONG kCameraTerminalLength = 15;  // up to bControlSize
inline constexpr ULONG kProcessingUnitLength = 8;   // up to bControlSize
inline constexpr ULONG kExtensionUnitLength = 22;   // up to bNrInPins

// Camera-terminal bmControls (byte 0).
inline constexpr UCHAR kCtAutoExposureModeBit = 1u << 1;
inline constexpr UCHAR kCtAutoExposurePriorityBit = 1u << 2;
inline constexpr UCHAR kCtExposureTimeBit = 1u << 3;
// Processing-unit bmControls bits with effects beyond their property item.
inline constexpr ULONG kPuSaturationBit = 1u << 3;
inline constexpr ULONG kPuWhiteBalanceBit = 1u << 6;
inline constexpr ULONG kPuGainBit = 1u << 9;
inline constexpr ULONG kPuWhiteBalanceAutoBit = 1u << 12;
// The fallback reads brightness to gamma first, the leading entries of kProcAmpControls.
inline constexpr ULONG kProbedPercentControls = 6;

inline constexpr ControlRange kExposureRange = {-4, -8, -6, 1, 0};  // power-of-two seconds
inline constexpr ControlRange kLowLightRange = {1, 0, 1, 1, 3};
inline constexpr UCHAR kWhiteBalanceWithoutAuto = 16;

// The vendor extension units this driver's chips carry.
inline constexpr GUID kExtensionUnitGuids[] = {
    {0x63610682, 0x5070, 0x49AB, {0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D}},
    {0x7D5A1D99, 0x5B32, 0x428B, {0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A}},
};

void CameraTerminal(DescriptorTables* Tables, const UCHAR* Descriptor) {
    if (!IsClassDescriptor(Descriptor, kVcInputTerminal, kCameraTerminalLength) ||
        ReadLe16(Descriptor + 4) != kTerminalTypeCamera) {
        return;  // another kind of input terminal carries no camera controls
    }
    const bool hasControls = Descriptor[14] != 0 && Descriptor[0] > kCameraTerminalLength;
    const UCHAR controls = hasControls ? Descriptor[15] : 0;
    Tables->ExposureRangePresent = (controls & kCtExposureTimeBit) != 0;
    if (Tables->ExposureRangePresent) {
        Tables->Exposure = kExposureRange;
    }
    Tables->ExposureAutoCapable = (controls & kCtAutoExposureModeBit) != 0;
    Tables->LowLightPresent = (controls & kCtAutoExposurePriorityBit) != 0;
    if (Tables->LowLightPresent) {
        Tables->LowLight = kLowLightRange;
    }
    Tables->Focus = {};
}

// Up to four bytes of a processing unit's bmControls, as far as bControlSize and bLength hold them.
ULONG ProcessingUnitControls(const UCHAR* Descriptor) {
    const ULONG size = Descriptor[7];
    const ULONG present = Descriptor[0] - kProcessingUnitLength;
    const ULONG bytes = size < present ? size : present;
    ULONG controls = 0;
    for (ULONG i = 0; i < bytes && i < sizeof(ULONG); ++i) {
        controls |= (ULONG)Descriptor[kProcessingUnitLength + i] << (8 * i);
    }
    return controls;
}

// The white-balance gains are sensor variables that the extension unit reaches; the parameter file
// may move them and change their ranges.
void LoadWhiteBalanceGains(DescriptorTables* Tables) {
    PAGED_CODE();
    LoadBuiltInGainSettings(Tables->WhiteBalanceGains);
    ReadParamFile(Tables->WhiteBalanceGains);
}

// The camera starts from the white-balance temperature the driver offers as default.
void SendWhiteBalanceDefault(CameraContext* Context) {
    const SHORT temperature = Context->Descriptors.WhiteBalance.Default;
    Context->Controls.WhiteBalance = temperature;
    UCHAR wire[2] = {(UCHAR)temperature, (UCHAR)((USHORT)temperature >> 8)};
    UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(kPuWhiteBalanceTemperature), kProcessingUnitIndex,
                  wire, sizeof(wire));
}

void ProcessingUnit(CameraContext* Context, const UCHAR* Descriptor) {
    if (!IsClassDescriptor(Descriptor, kVcProcessingUnit, kProcessingUnitLength)) {
        return;
    }
    DescriptorTables* tables = &Context->Descriptors;
    const ULONG controls = ProcessingUnitControls(Descriptor);
    tables->ProcessingUnitControls = controls;
    for (const ProcAmpControl& control : kProcAmpControls) {
        tables->*control.Range = control.Defaults;
    }
    tables->ProcAmpItemCount = 0;
    for (const ProcAmpControl& control : kProcAmpControls) {
        if ((controls & (1u << control.ControlBit)) != 0) {
            AddProcAmpItem(tables, control.PropertyId, tables->*control.Range);
        }
    }
    tables->SaturationPresent = (controls & kPuSaturationBit) != 0;
    tables->GainRangePresent = (controls & kPuGainBit) != 0;
    if ((controls & kPuWhiteBalanceBit) != 0) {
        LoadWhiteBalanceGains(tables);
    }
    tables->AutoWhiteBalanceCapable = (controls & kPuWhiteBalanceAutoBit) != 0;
    const UCHAR mode = tables->AutoWhiteBalanceCapable ? 0 : kWhiteBalanceWithoutAuto;
    tables->WhiteBalanceModeBytes[0] = tables->WhiteBalanceModeBytes[1] = mode;
    SendWhiteBalanceDefault(Context);
}

void ExtensionUnit(DescriptorTables* Tables, const UCHAR* Descriptor) {
    if (!IsClassDescriptor(Descriptor, kVcExtensionUnit, kExtensionUnitLength)) {
        return;
    }
    // bmControls follows the bNrInPins source ids and bControlSize; its byte 1, bit 0, is selector 9.
    const ULONG pins = Descriptor[21];
    const ULONG controlSize = kExtensionUnitLength + pins;
    const bool hasByte1 = Descriptor[0] > controlSize + 2 && Descriptor[controlSize] >= 2;
    Tables->ExtensionUnitControl9 = hasByte1 && (Descriptor[controlSize + 2] & 1) != 0;
    for (const GUID& guid : kExtensionUnitGuids) {
        if (!Tables->ExtensionUnitRecognised && WireGuidEquals(Descriptor + 4, guid)) {
            Tables->ExtensionUnitRecognised = 1;
        }
    }
}

// The units and terminals behind a video control interface's header, as far as the header's
// wTotalLength, the configuration and the next interface allow.
void WalkControlInterface(CameraContext* Context, const UCHAR* Interface, const UCHAR* End) {
    const UCHAR* header = FindClassDescriptor(Interface, End, kVcHeader, kVcHeaderLength);
    if (header == nullptr) {
        return;
    }
    const ULONG total = ReadLe16(header + 5);
    const ULONG left = (ULONG)(End - header);
    DescriptorWalk cursor(header + header[0], header + (total < left ? total : left));
    for (const UCHAR* d = cursor.Next(); d != nullptr && !IsInterfaceDescriptor(d); d = cursor.Next()) {
        if (d[1] != kCsInterface || d[0] < 3) {
            continue;
        }
        switch (d[2]) {
            case kVcInputTerminal:
                CameraTerminal(&Context->Descriptors, d);
                break;
            case kVcProcessingUnit:
                ProcessingUnit(Context, d);
                break;
            case kVcExtensionUnit:
                ExtensionUnit(&Context->Descriptors, d);
                break;
            default:
                break;  // output terminals, selector and encoding units
        }
    }
}

// The bytes per (micro)frame of an alternate setting: its first endpoint's, 0 without one.
ULONG AlternateSettingBandwidth(const UCHAR* Interface, const UCHAR* End) {
    const UCHAR* endpoint = FirstEndpoint(Interface, End);
    return endpoint != nullptr ? EndpointBandwidth(ReadLe16(endpoint + 4)) : 0;
}

// Alternate setting 0 carries the formats; every setting adds its bandwidth.
void WalkStreamingInterface(CameraContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                            UCHAR Number) {
    PUSB_INTERFACE_DESCRIPTOR setting0 =
        USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, Number, 0, -1, -1, -1);
    if (setting0 == nullptr) {
        return;
    }
    ParseStreamingFormats(Configuration, setting0, &Context->Descriptors.Formats, Context->StreamTable,
                          Context);
    RecordStreamingBandwidth(Context, Configuration, Number);
}

// The property table's first set is the video proc-amp set; it offers the items built here.
void OfferProcAmpItems(CameraContext* Context) {
    PKSPROPERTY_SET procAmp = Context->DevicePropertySets;
    const DescriptorTables* tables = &Context->Descriptors;
    if (procAmp != nullptr && procAmp->Set != nullptr && tables->ProcAmpItems != nullptr &&
        IsEqualGUID(*procAmp->Set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
        procAmp->PropertyItem = tables->ProcAmpItems->Items;
        procAmp->PropertiesCount = tables->ProcAmpItemCount;
    }
}

bool IsConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    return Configuration->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR) &&
           Configuration->bDescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
           Configuration->wTotalLength >= Configuration->bLength;
}

}  // namespace

NTSTATUS ParseVideoDescriptors(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                               CameraContext* Context) {
    PAGED_CODE();
    if (ConfigurationDescriptor == nullptr || Context == nullptr ||
        !IsConfigurationDescriptor(ConfigurationDescriptor)) {
        return STATUS_INVALID_PARAMETER;
    }
    FreeDescriptorTables(Context);
    DescriptorTables* tables = &Context->Descriptors;
    RtlZeroMemory(tables, sizeof(*tables));
    // The gain properties work on every camera of the family; without these a gain write would go to
    // sensor variable 0.
    LoadBuiltInGainSettings(tables->WhiteBalanceGains);
    const NTSTATUS status = ResetProcAmpItems(tables);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const UCHAR* end =
        reinterpret_cast<const UCHAR*>(ConfigurationDescriptor) + ConfigurationDescriptor->wTotalLength;
    bool streamingSeen = false;
    for (ULONG number = 0; number < ConfigurationDescriptor->bNumInterfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, (LONG)number, -1, -1, -1, -1);
        // A webcam's microphone uses the same subclass numbers under the audio class.
        if (interface == nullptr || interface->bInterfaceClass != USB_DEVICE_CLASS_VIDEO) {
            continue;
        }
        if (interface->bInterfaceSubClass == kSubclassVideoControl) {
            WalkControlInterface(Context, reinterpret_cast<const UCHAR*>(interface), end);
        } else if (interface->bInterfaceSubClass == kSubclassVideoStreaming && !streamingSeen) {
            // Capture runs on one streaming interface; a second one (an infrared sensor, say) would
            // mix formats and alternate settings the driver never selects into the tables.
            streamingSeen = true;
            WalkStreamingInterface(Context, ConfigurationDescriptor, (UCHAR)number);
        }
    }
    OfferProcAmpItems(Context);
    return STATUS_SUCCESS;
}

void RecordStreamingBandwidth(CameraContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                              UCHAR Number) {
    const UCHAR* end = reinterpret_cast<const UCHAR*>(Configuration) + Configuration->wTotalLength;
    for (LONG alternate = 0; alternate <= kMaxAlternateSetting; ++alternate) {
        PUSB_INTERFACE_DESCRIPTOR setting =
            USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, Number, alternate, -1, -1, -1);
        if (setting == nullptr) {
            return;
        }
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(setting);
        if (alternate == 0) {
            // An isochronous camera has no endpoint in setting 0; a bulk camera streams there.
            const UCHAR* endpoint = FirstEndpoint(bytes, end);
            Context->Descriptors.BulkStreaming =
                endpoint != nullptr && (endpoint[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK ? 1
                                                                                                        : 0;
        }
        RecordAltSetting(&Context->Descriptors.AltSettings, (ULONG)alternate,
                         AlternateSettingBandwidth(bytes, end));
    }
}

NTSTATUS ProbeControlsByRequest(CameraContext* Context) {
    PAGED_CODE();
    if (Context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DescriptorTables* tables = &Context->Descriptors;
    const NTSTATUS status = ResetProcAmpItems(tables);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Each control is offered when the camera reports its range.
    for (ULONG i = 0; i < kProbedPercentControls; ++i) {
        const ProcAmpControl& control = kProcAmpControls[i];
        const bool read =
            ReadControlRange(Context, control.Selector, kProcessingUnitIndex, &(tables->*control.Range));
        if (read) {
            AddProcAmpItem(tables, control.PropertyId, tables->*control.Range);
        }
        if (control.PropertyId == KSPROPERTY_VIDEOPROCAMP_SATURATION) {
            tables->SaturationPresent = read;
        }
    }
    LoadWhiteBalanceGains(tables);
    const bool whiteBalanceRead =
        ReadControlRange(Context, kPuWhiteBalanceTemperature, kProcessingUnitIndex, &tables->WhiteBalance);
    if (whiteBalanceRead) {
        AddProcAmpItem(tables, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, tables->WhiteBalance);
    }
    tables->AutoWhiteBalanceCapable = whiteBalanceRead;
    tables->GainRangePresent = ReadControlRange(Context, kPuGain, kProcessingUnitIndex, &tables->Gain);
    tables->ExposureRangePresent = tables->ExposureAutoCapable =
        ReadControlRange(Context, kCtExposureTimeAbsolute, kCameraTerminalIndex, &tables->Exposure);
    tables->FocusRangePresent = tables->FocusAutoCapable =
        ReadControlRange(Context, kCtFocusAbsolute, kCameraTerminalIndex, &tables->Focus);
    tables->ExtensionUnitControl9 = 1;
    OfferProcAmpItems(Context);
    return whiteBalanceRead ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
