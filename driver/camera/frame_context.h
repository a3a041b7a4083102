// The frame context: the scratch area of each read request that the camera callbacks receive with the
// frame collected for it. Packet processing records the frame's stream and still mark in it; the frame
// pipeline reads them. The scratch sits in a packed record, so it is read and written by copy.
#pragma once

#include <ntddk.h>

struct FrameContextWords {
    ULONG Unused;
    ULONG StreamNumber;  // 0 capture, 1 still
    ULONG StillFrame;    // 1 when a packet of the frame carried the still-image mark
};
static_assert(sizeof(FrameContextWords) == 12);

inline FrameContextWords ReadFrameContext(const void* FrameContext) {
    FrameContextWords words;
    RtlCopyMemory(&words, FrameContext, sizeof(words));
    return words;
}

inline void WriteFrameContext(void* FrameContext, const FrameContextWords& Words) {
    RtlCopyMemory(FrameContext, &Words, sizeof(Words));
}
