// What the video-class descriptors tell the rest of the driver: the formats and frame sizes behind the
// offered ranges (FormatList), the streaming interface's alternate settings with their bandwidth, the
// control ranges and capability flags, the proc-amp property items, the still method and the format
// indexes the probes name. DescriptorTables lives in the CameraContext; everything it points to is pool
// that FreeDescriptorTables gives back.
#pragma once

#include <ntddk.h>
#include <ks.h>
#include <strmini.h>

#include "driver/classlayer/pool.h"
#include "driver/controls/control_range.h"

// Capacities. A descriptor set that would go beyond them is cut: what fits is kept, the rest ignored.
inline constexpr ULONG kStreamRangeCapacity = 128;  // format-array entries per camera stream
inline constexpr ULONG kFormatRecordCapacity = 16;
inline constexpr ULONG kAltSettingCapacity = 32;
inline constexpr ULONG kProcAmpItemSlots = 15;
inline constexpr ULONG kDescriptorStreamCount = 2;  // capture and still

inline constexpr ULONG kFourCcYuy2 = 0x32595559;  // 'YUY2'
inline constexpr ULONG kFourCcMjpg = 0x47504A4D;  // 'MJPG'
inline constexpr ULONG kFourCcRgb24 = 0;          // the RGB24 twin of an uncompressed format

inline constexpr ULONG kTagDataRange = PoolTag("TdRg");     // one KS_DATARANGE_VIDEO
inline constexpr ULONG kTagFormatList = PoolTag("TdFl");    // the FormatRecord array
inline constexpr ULONG kTagFrameRecords = PoolTag("TdFr");  // a format's frames with their intervals
inline constexpr ULONG kTagStillRecords = PoolTag("TdSl");  // a still list
inline constexpr ULONG kTagProcAmpItems = PoolTag("TdPi");  // the proc-amp property items

// One frame size of a format. Intervals are in 100-ns units, in descriptor order; a frame with
// continuous intervals has none listed (IntervalCount 0, Intervals null).
struct FrameRecord {
    USHORT Width;
    USHORT Height;
    ULONG IntervalCount;
    ULONG FrameIndex;  // bFrameIndex, what the probe control names
    PULONG Intervals;
};

struct StillRecord {
    USHORT Width;
    USHORT Height;
    ULONG StillIndex;  // 1-based position in the still list
};

// One offered format. An uncompressed format gives two consecutive records, 'YUY2' then its RGB24 twin
// (FourCC 0), which share one frame array and one still list.
struct FormatRecord {
    ULONG FourCC;
    ULONG FrameCount;
    FrameRecord* Frames;
    ULONG StillCount;
    StillRecord* StillFrames;  // null when the format has no still sizes
};

#pragma pack(push, 1)

struct FormatList {
    ULONG Count;
    ULONG Reserved;
    FormatRecord*
        Records;  // room for kFormatRecordCapacity records; null until a streaming interface is parsed
};
static_assert(sizeof(FormatList) == 16);

struct AltSettingEntry {
    ULONG AlternateSetting;
    ULONG Bandwidth;  // bytes per (micro)frame; 0 for alternate setting 0
};

struct AltSettingTable {
    ULONG Count;
    ULONG Reserved;
    AltSettingEntry Entries[kAltSettingCapacity];
};
static_assert(sizeof(AltSettingTable) == 8 + 8 * kAltSettingCapacity);

// The white-balance gains are sensor variables reached through an address and a data register of the
// extension unit; the parser loads the registers and the gains' ranges.
struct WhiteBalanceGainSetting {
    LONG Minimum;
    LONG Maximum;
    LONG Default;
    LONG Step;
    LONG Current;
    USHORT Variable;  // sensor variable address (0xA34E, 0xA34F, 0xA350 for red, green, blue)
    USHORT Reserved;
};
static_assert(sizeof(WhiteBalanceGainSetting) == 24);

struct ProcAmpItemStore;

struct DescriptorTables {
    FormatList Formats;
    ProcAmpItemStore* ProcAmpItems;  // kProcAmpItemSlots items with their value lists
    ULONG ProcAmpItemCount;          // the proc-amp set's item count
    ULONG ProcessingUnitControls;    // bmControls of the processing unit, as far as it was read
    AltSettingTable AltSettings;

    // Control ranges: maximum, minimum, default, resolution, info.
    ControlRange Brightness;
    ControlRange Contrast;
    ControlRange Hue;
    ControlRange Saturation;
    ControlRange Sharpness;
    ControlRange Gamma;
    ControlRange WhiteBalance;  // white-balance temperature, kelvin
    ControlRange BacklightCompensation;
    ControlRange Gain;
    ControlRange PowerLineFrequency;
    ControlRange Exposure;  // in the camera-control set's units (power-of-two seconds)
    ControlRange LowLight;
    ControlRange Focus;
    USHORT Reserved0;

    // Capability flags (1 or 0).
    UCHAR ExposureRangePresent;
    UCHAR ExposureAutoCapable;
    UCHAR LowLightPresent;
    UCHAR SaturationPresent;
    UCHAR GainRangePresent;
    UCHAR AutoWhiteBalanceCapable;
    UCHAR FocusRangePresent;
    UCHAR FocusAutoCapable;
    UCHAR ExtensionUnitRecognised;  // a unit with one of the two vendor GUIDs was seen
    UCHAR ExtensionUnitControl9;    // the unit announces control selector 9
    UCHAR StreamingInterfaceFound;  // a streaming interface gave at least one capture range
    // The two white-balance mode bytes the white-balance properties read: 0 when the camera has
    // automatic white-balance temperature, 16 when it has not.
    UCHAR WhiteBalanceModeBytes[2];
    UCHAR UncompressedFormatIndex;  // bFormatIndex of the last uncompressed format met
    UCHAR MjpegFormatIndex;         // bFormatIndex of the last MJPEG format met
    UCHAR BulkStreaming;            // alternate setting 0 of the streaming interface has the data endpoint

    WhiteBalanceGainSetting WhiteBalanceGains[3];  // red, green, blue
    ULONG StillCaptureMethod;                      // bStillCaptureMethod of the streaming input header
};

#pragma pack(pop)

static_assert(sizeof(DescriptorTables) % 8 == 0);
static_assert(offsetof(DescriptorTables, ProcAmpItems) % 8 == 0);
static_assert(offsetof(DescriptorTables, AltSettings) % 8 == 0);

// Bytes per (micro)frame an isochronous endpoint moves: the packet size times the transactions per
// microframe of a high-bandwidth endpoint.
ULONG EndpointBandwidth(USHORT MaxPacketSize);

// Records alternate setting AlternateSetting unless the table already has more entries than its number.
// A full table ignores further settings.
void RecordAltSetting(AltSettingTable* Table, ULONG AlternateSetting, ULONG Bandwidth);

// Gives back the frame arrays, interval lists and still lists of every record and the record array.
void FreeFormatList(FormatList* Formats);

// Gives back every range in the streams' format arrays and sets their counts to 0. The arrays stay.
void FreeStreamRanges(PHW_STREAM_INFORMATION StreamTable, ULONG StreamCount);

// Gives back everything the descriptor parsing built: the ranges in the stream table's arrays (not the
// table or its arrays), the format list, the proc-amp items (the proc-amp set of the context's property
// table, when it still points at them, is left with no items) and the alternate-setting table.
void FreeDescriptorTables(struct CameraContext* Context);
