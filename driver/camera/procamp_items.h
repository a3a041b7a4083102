// The video proc-amp property items the camera offers: one KSPROPERTY_ITEM per processing-unit control
// it has, each with a stepping range and a default taken from the control's range. The items and their
// value lists share one pool block that lives as long as the property table points at it.
#pragma once

#include <ntddk.h>
#include <ks.h>
#include <ksmedia.h>

#include "driver/camera/format_tables.h"

struct ProcAmpItemValues {
    KSPROPERTY_VALUES Values;
    KSPROPERTY_MEMBERSLIST Lists[2];  // the stepping range, then the default
    KSPROPERTY_STEPPING_LONG Range;
    LONG Default;
};

struct ProcAmpItemStore {
    KSPROPERTY_ITEM Items[kProcAmpItemSlots];  // first, so the property set can point at the array
    ProcAmpItemValues Values[kProcAmpItemSlots];
};

// One processing-unit control as the descriptors and the control requests know it.
struct ProcAmpControl {
    UCHAR ControlBit;  // bit of the processing unit's bmControls
    UCHAR Selector;    // processing-unit control selector
    ULONG PropertyId;  // KSPROPERTY_VIDEOPROCAMP_*
    ControlRange Defaults;
    ControlRange DescriptorTables::*Range;
};

// The ranges a processing unit's controls start from (maximum, minimum, default, resolution, info).
inline constexpr ControlRange kPercentRange = {100, 0, 50, 1, 3};
inline constexpr ControlRange kWhiteBalanceRange = {6500, 2800, 4600, 1, 0};  // kelvin
inline constexpr ControlRange kBacklightRange = {1, 0, 0, 1, 3};
inline constexpr ControlRange kGainRange = {6, 1, 1, 1, 3};
inline constexpr ControlRange kPowerLineRange = {2, 1, 1, 1, 3};  // 1 50 Hz, 2 60 Hz

// In bmControls order, which is also the order the items are built in.
inline constexpr ProcAmpControl kProcAmpControls[] = {
    {
        .ControlBit = 0,
        .Selector = 0x02,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Brightness,
    },
    {
        .ControlBit = 1,
        .Selector = 0x03,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_CONTRAST,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Contrast,
    },
    {
        .ControlBit = 2,
        .Selector = 0x06,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_HUE,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Hue,
    },
    {
        .ControlBit = 3,
        .Selector = 0x07,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_SATURATION,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Saturation,
    },
    {
        .ControlBit = 4,
        .Selector = 0x08,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_SHARPNESS,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Sharpness,
    },
    {
        .ControlBit = 5,
        .Selector = 0x09,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_GAMMA,
        .Defaults = kPercentRange,
        .Range = &DescriptorTables::Gamma,
    },
    {
        .ControlBit = 6,
        .Selector = 0x0A,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE,
        .Defaults = kWhiteBalanceRange,
        .Range = &DescriptorTables::WhiteBalance,
    },
    {
        .ControlBit = 8,
        .Selector = 0x01,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
        .Defaults = kBacklightRange,
        .Range = &DescriptorTables::BacklightCompensation,
    },
    {
        .ControlBit = 9,
        .Selector = 0x04,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_GAIN,
        .Defaults = kGainRange,
        .Range = &DescriptorTables::Gain,
    },
    {
        .ControlBit = 10,
        .Selector = 0x05,
        .PropertyId = KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY,
        .Defaults = kPowerLineRange,
        .Range = &DescriptorTables::PowerLineFrequency,
    },
};

// Makes sure the item block exists and empties it. STATUS_INSUFFICIENT_RESOURCES without pool.
NTSTATUS ResetProcAmpItems(DescriptorTables* Tables);

// Builds the next item (slot ProcAmpItemCount) for PropertyId from Range; a full block builds nothing.
void AddProcAmpItem(DescriptorTables* Tables, ULONG PropertyId, const ControlRange& Range);

void FreeProcAmpItems(DescriptorTables* Tables);
