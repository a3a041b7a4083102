// The one status type of the image code: 0 for success, a small negative value naming what went wrong.
// Callers outside the image code reduce any negative value to a failed step (the decoder and encoder
// entry points to 1, the pipeline to a failed frame).
//
// The values are fixed by the routines' documented contracts, so a few are shared by two enumerators
// that name the same value from the side of the reader and of the writer (-3: the input ended, or the
// output is full) or from an argument check and a JPEG check (-6, -8).
#pragma once

namespace image {

enum ImageStatus : int {
    kOk = 0,

    // Steps of the JPEG decoder and encoder.
    kErrUnsupported = -1,         // precision, coding mode, sampling, colour
    kErrStep = -2,                // a table, a Huffman state, a colour, transform or coding step failed
    kErrTruncated = -3,           // the data ended before a marker, a segment or a scan
    kErrOutputFull = -3,          // the output reached its capacity (encoder)
    kErrNoMemory = -4,            // a buffer could not be allocated
    kErrSegmentLength = -5,       // a segment length does not match its contents
    kErrHuffmanTable = -6,        // over 256 codes, values past the segment, table number above 3
    kErrQuantTableNumber = -7,    // quantisation table number above 3
    kErrScanComponentCount = -8,  // scan component count outside 1..4
    kErrFrameComponents = -9,     // over 4 components, zero sampling factor, lossless precision
    kErrScanComponent = -10,      // a scan names a missing (or repeated) component
    kErrGreySampling = -11,       // a single-component frame not sampled 1 x 1
    kErrTooLarge = -12,           // the picture does not fit the destination
    kErrNoState = -13,            // no decoder state record

    // Argument checks of every routine.
    kErrNullPointer = -8,  // a required pointer was missing
    kErrBadStride = -6,    // a stride was non-positive or smaller than the row
    kErrBadLength = -14,   // a length, count, size or capacity was out of range
};

}  // namespace image
