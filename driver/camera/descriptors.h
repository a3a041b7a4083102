// Reading the camera's video-class descriptors at configuration time into the tables the driver
// describes itself with: the streams' data ranges, the FormatList, the alternate settings with their
// bandwidth, the proc-amp property items, the control ranges and capability flags (all in the
// context's DescriptorTables) and the driver-wide values of format_tables.h.
//
// The configuration descriptor is device data: every walk is bounded by its wTotalLength (the caller
// holds that many bytes) and by every length inside it. Only video-class interfaces are read.
#pragma once

#include <ntddk.h>
#include <strmini.h>
#include <usb.h>

#include "driver/camera/format_tables.h"

struct CameraContext;

// The whole walk: control interfaces (terminals, processing and extension units), then the first
// streaming interface's formats and the bandwidth of its alternate settings. Fills the ranges of the
// context's StreamTable (two records whose format arrays have kStreamRangeCapacity entries) and, when the
// context's property-set table exists, points its first set (video proc-amp) at the items built. Sends
// the white-balance temperature default to the camera. Anything an earlier parse built is given back
// first. STATUS_INVALID_PARAMETER for a null argument or a buffer that is no configuration descriptor,
// STATUS_INSUFFICIENT_RESOURCES when the item block cannot be had, otherwise success.
NTSTATUS ParseVideoDescriptors(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, CameraContext* Context);

// The format walk of one streaming interface (its alternate setting 0 at StreamingInterface, inside
// ConfigurationDescriptor): rebuilds Formats and the ranges of both streams of StreamTable. Success
// whatever the formats held; STATUS_INVALID_PARAMETER for missing arguments or arrays,
// STATUS_INSUFFICIENT_RESOURCES when the record array cannot be had.
NTSTATUS ParseStreamingFormats(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                               PUSB_INTERFACE_DESCRIPTOR StreamingInterface, FormatList* Formats,
                               PHW_STREAM_INFORMATION StreamTable, CameraContext* Context);

// The bandwidth of every alternate setting of streaming interface Number, from setting 0 up to the
// first missing one, into the context's AltSettings.
void RecordStreamingBandwidth(CameraContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                              UCHAR Number);

// For systems too old for the descriptor walk: reads the proc-amp, gain, exposure and focus ranges
// from the camera with control requests and builds the items from them. Returns the outcome of the
// white-balance temperature range read (STATUS_UNSUCCESSFUL when it failed).
NTSTATUS ProbeControlsByRequest(CameraContext* Context);
