/*
 * Checks video formats against the camera's stream table and answers data intersections.
 * FormatMatches accepts a format when a table range has the same three GUIDs, width, height and
 * image size. DataIntersection needs a field-by-field range match and writes a format built from
 * the caller's range. StreamControlFilter uses FormatMatches to claim and complete format
 * proposals and format changes on a stream. ApplyDefaultFrameInterval fills in a zero frame
 * interval before an open or a format change is matched.
 */
#include "driver/front/stream_formats.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/video_format.h"
#include "driver/front/camera_context.h"

namespace {

// A KSDATAFORMAT (64 bytes) and a KS_VIDEOINFOHEADER without its bitmap header (48 bytes).
inline constexpr ULONG kIntersectionFixedBytes =
    sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);

// The camera's format table of one stream, or null.
const HW_STREAM_INFORMATION* StreamRecord(CameraContext* Context, ULONG StreamNumber) {
    // The stream number must be below both kMaxStreams and the table's own count, and a null table
    // matches nothing.
    if (StreamNumber >= kMaxStreams || Context->StreamTable == nullptr ||
        StreamNumber >= Context->StreamTableCount) {
        return nullptr;
    }
    return &Context->StreamTable[StreamNumber];
}

const KS_DATARANGE_VIDEO* RangeAt(const HW_STREAM_INFORMATION* Record, ULONG Index) {
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(Record->StreamFormatsArray[Index]);
    // A range entry shorter than KS_DATARANGE_VIDEO is skipped, so its video header is never read.
    return range != nullptr && range->DataRange.FormatSize >= sizeof(KS_DATARANGE_VIDEO) ? range : nullptr;
}

bool SameGuids(const KSDATAFORMAT& A, const KSDATAFORMAT& B) {
    return IsEqualGUID(A.MajorFormat, B.MajorFormat) && IsEqualGUID(A.SubFormat, B.SubFormat) &&
           IsEqualGUID(A.Specifier, B.Specifier);
}

// A requested range whose length covers the whole bitmap header it announces.
bool RangeIsSound(const KSDATARANGE* Range) {
    // The length is checked first, so the subtraction below cannot wrap.
    if (Range == nullptr || Range->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
        return false;
    }
    const auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(Range);
    const ULONG biSize = video->VideoInfoHeader.bmiHeader.biSize;
    // biSize must be at least the 40-byte bitmap header and fit in what the range has after the
    // bitmap header's offset. BuildIntersection relies on this when it copies biSize bytes.
    return biSize >= sizeof(KS_BITMAPINFOHEADER) &&
           biSize <= Range->FormatSize - offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader);
}

// Every field must be equal, including FormatSize and the whole ConfigCaps compared byte for byte.
bool RangeMatches(const KS_DATARANGE_VIDEO& Entry, const KS_DATARANGE_VIDEO& Wanted) {
    return SameGuids(Entry.DataRange, Wanted.DataRange) &&
           Entry.DataRange.FormatSize == Wanted.DataRange.FormatSize &&
           Entry.bFixedSizeSamples == Wanted.bFixedSizeSamples &&
           Entry.bTemporalCompression == Wanted.bTemporalCompression &&
           Entry.StreamDescriptionFlags == Wanted.StreamDescriptionFlags &&
           Entry.MemoryAllocationFlags == Wanted.MemoryAllocationFlags &&
           RtlEqualMemory(&Entry.ConfigCaps, &Wanted.ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) &&
           Entry.VideoInfoHeader.bmiHeader.biWidth == Wanted.VideoInfoHeader.bmiHeader.biWidth &&
           Entry.VideoInfoHeader.bmiHeader.biHeight == Wanted.VideoInfoHeader.bmiHeader.biHeight;
}

// Bytes of an uncompressed picture: rows padded to 32 bits, never negative for a top-down picture.
ULONG ImageSize(const KS_BITMAPINFOHEADER& Bitmap) {
    // Bits per row are rounded up to whole 32-bit words. For example, 24 bits × 641 pixels = 15384
    // bits; (15384 + 31) >> 5 = 481 words, which is 1924 bytes. At a height of 480 that makes
    // 923520 bytes.
    const LONGLONG stride = (((LONGLONG)Bitmap.biBitCount * Bitmap.biWidth + 31) >> 5) * 4;
    // A negative height gives the same size as its positive value.
    const LONGLONG height = Bitmap.biHeight < 0 ? -(LONGLONG)Bitmap.biHeight : Bitmap.biHeight;
    return (ULONG)(stride * height);
}

// Writes the chosen format from the caller's range (not from the table entry).
void BuildIntersection(const KS_DATARANGE_VIDEO& Wanted, PUCHAR Buffer, ULONG Size) {
    auto* format = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(Buffer);
    RtlCopyMemory(&format->DataFormat, &Wanted.DataRange, sizeof(KSDATAFORMAT));
    // The size copied from the caller's range is replaced with the size of the answer being
    // written.
    format->DataFormat.FormatSize = Size;
    // The fields before the bitmap header and biSize bytes of the bitmap header are copied.
    // RangeIsSound has already shown these bytes lie within the caller's range.
    RtlCopyMemory(&format->VideoInfoHeader, &Wanted.VideoInfoHeader,
                  offsetof(KS_VIDEOINFOHEADER, bmiHeader) + Wanted.VideoInfoHeader.bmiHeader.biSize);
    const ULONG imageSize = ImageSize(Wanted.VideoInfoHeader.bmiHeader);
    // SampleSize and biSizeImage are both recomputed from bit count, width and height, whatever
    // the caller's range said.
    format->DataFormat.SampleSize = imageSize;
    format->VideoInfoHeader.bmiHeader.biSizeImage = imageSize;
}

// Sets Claimed and completes the SRB on its stream with the given status.
void CompleteClaimed(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status, PBOOLEAN Claimed) {
    *Claimed = TRUE;
    Srb->Status = Status;
    StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}

}  // namespace

void ApplyDefaultFrameInterval(PKSDATAFORMAT Format) {
    if (!VideoFormatIsSound(Format)) {
        return;
    }
    auto* video = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(Format);
    // Only a zero interval is replaced, in place in the caller's format. A format that fails
    // VideoFormatIsSound is left untouched.
    if (video->VideoInfoHeader.AvgTimePerFrame == 0) {
        video->VideoInfoHeader.AvgTimePerFrame = kDefaultFrameInterval;
    }
}

BOOLEAN FormatMatches(const KSDATAFORMAT* Format, ULONG StreamNumber, CameraContext* Context) {
    const HW_STREAM_INFORMATION* record = StreamRecord(Context, StreamNumber);
    if (record == nullptr || !VideoFormatIsSound(Format)) {
        return FALSE;
    }
    const KS_BITMAPINFOHEADER& wanted =
        reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(Format)->VideoInfoHeader.bmiHeader;
    for (ULONG i = 0; i < record->NumberOfFormatArrayEntries; ++i) {
        const KS_DATARANGE_VIDEO* range = RangeAt(record, i);
        if (range == nullptr) {
            continue;
        }
        const KS_BITMAPINFOHEADER& offered = range->VideoInfoHeader.bmiHeader;
        // The image size must also be equal, so a format with the same dimensions but a different
        // biSizeImage is refused.
        if (SameGuids(range->DataRange, *Format) && offered.biWidth == wanted.biWidth &&
            offered.biHeight == wanted.biHeight && offered.biSizeImage == wanted.biSizeImage) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS DataIntersection(PHW_STREAM_REQUEST_BLOCK Srb, CameraContext* Context) {
    PSTREAM_DATA_INTERSECT_INFO info = Srb->CommandData.IntersectInfo;
    const HW_STREAM_INFORMATION* record = StreamRecord(Context, info->StreamNumber);
    if (record == nullptr || !RangeIsSound(info->DataRange)) {
        return STATUS_NO_MATCH;
    }
    const auto* wanted = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->DataRange);
    bool matched = false;
    // The loop stops at the first matching entry. The answer is then built from the caller's
    // range, not from that entry.
    for (ULONG i = 0; i < record->NumberOfFormatArrayEntries && !matched; ++i) {
        const KS_DATARANGE_VIDEO* range = RangeAt(record, i);
        matched = range != nullptr && RangeMatches(*range, *wanted);
    }
    if (!matched) {
        return STATUS_NO_MATCH;
    }
    const ULONG size = kIntersectionFixedBytes + wanted->VideoInfoHeader.bmiHeader.biSize;
    // A zero-length buffer is a size query. The needed size goes back in ActualBytesTransferred
    // with STATUS_BUFFER_OVERFLOW. For example, biSize 40 needs 64 + 48 + 40 = 152 bytes.
    if (info->SizeOfDataFormatBuffer == 0) {
        Srb->ActualBytesTransferred = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (info->SizeOfDataFormatBuffer < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    BuildIntersection(*wanted, static_cast<PUCHAR>(info->DataFormatBuffer), size);
    Srb->ActualBytesTransferred = size;
    // Set only after a format has actually been written.
    Context->LastIntersectionWidth = (ULONG)wanted->VideoInfoHeader.bmiHeader.biWidth;
    return STATUS_SUCCESS;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID StreamDataFilter(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, PBOOLEAN Claimed) {
    // Data requests are never claimed here.
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Srb);
    UNREFERENCED_PARAMETER(Claimed);
}

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID StreamControlFilter(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, PBOOLEAN Claimed) {
    const ULONG number = Srb->StreamObject->StreamNumber;
    PKSDATAFORMAT format = Srb->CommandData.OpenFormat;
    switch (Srb->Command) {
        case SRB_PROPOSE_DATA_FORMAT:
            // A proposal is matched as it comes, with no default interval filled in.
            CompleteClaimed(Srb, FormatMatches(format, number, Context) ? STATUS_SUCCESS : STATUS_NO_MATCH,
                            Claimed);
            return;
        case SRB_SET_DATA_FORMAT: {
            ApplyDefaultFrameInterval(format);
            if (!FormatMatches(format, number, Context)) {
                CompleteClaimed(Srb, STATUS_NO_MATCH, Claimed);
                return;
            }
            const CameraServiceInterface& services = Context->ServiceInterface;
            // The new dimensions are kept only when the interface is present and SetStreamFormat
            // accepts the SRB. They are written for whichever stream the SRB is on.
            if (services.Header.Version != 0 && services.SetStreamFormat != nullptr &&
                services.SetStreamFormat(Context, Srb)) {
                const KS_BITMAPINFOHEADER& bitmap =
                    reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader.bmiHeader;
                Context->CaptureWidth = (ULONG)bitmap.biWidth;
                Context->CaptureHeight = (ULONG)bitmap.biHeight;
            }
            // The stream keeps its format whether or not the class layer took the new one.
            CompleteClaimed(Srb, STATUS_SUCCESS, Claimed);
            return;
        }
        // Every other command is left unclaimed.
        default:
            return;
    }
}
