// How much of a configuration descriptor read from the device the driver can use. Real cameras send
// configurations whose last descriptor is cut short (one byte short of wTotalLength, say) or that carry
// a malformed descriptor in a function the driver never drives; their video descriptors are whole, so
// the camera is served with the whole interface settings before the fault rather than refused.
#pragma once

#include <ntddk.h>

#include "driver/classlayer/descriptor_reader.h"

inline constexpr UCHAR kNoInterface = 0xFF;

struct ConfigurationExtent {
    ULONG Total;             // wTotalLength
    ULONG Usable;            // the bytes that came back, never more than wTotalLength
    ULONG Kept;              // whole interface settings from the start; Total when nothing was cut
    ULONG Stop;              // where the walk stopped: the faulty descriptor, or the end of what came back
    DescriptorFault Fault;   // None when the walk only ran out of bytes (or reached wTotalLength)
    UCHAR StopType;          // bDescriptorType at Stop, 0 when less than two bytes are there
    UCHAR StopLength;        // bLength at Stop, 0 when no byte is there
    UCHAR DroppedInterface;  // the interface setting the cut fell into, kNoInterface when none
    UCHAR DroppedAlternate;
    UCHAR Interfaces;  // interfaces whose first setting is among the kept bytes
    bool VideoWhole;   // the first video control and first streaming interface (every setting)
                       // lie whole before the cut; always true when nothing was cut

    bool Cut() const { return Kept < Total; }
};

// Measures the configuration descriptor at Bytes, of which the device sent Returned bytes. The caller
// has checked that the nine bytes of the configuration descriptor itself came back and that its
// wTotalLength covers them. Reads nothing beyond the smaller of Returned and wTotalLength.
ConfigurationExtent MeasureConfiguration(const UCHAR* Bytes, ULONG Returned);

// Makes the configuration at Bytes describe only its kept part: wTotalLength becomes Kept and
// bNumInterfaces no more than the interfaces kept, so every later walk and the configuration request
// stay inside whole descriptors.
void KeepWholeSettings(UCHAR* Bytes, const ConfigurationExtent& Extent);
