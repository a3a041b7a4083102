// Checks on a video format that came from a client before any field past the header is read.
#pragma once

#include <ksmedia.h>

// A KS_DATAFORMAT_VIDEOINFOHEADER whose FormatSize covers the video info header and the whole bitmap
// header that biSize claims.
inline bool VideoFormatIsSound(const KSDATAFORMAT* Format) {
    if (Format == nullptr || Format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return false;
    }
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(Format);
    const ULONG biSize = video->VideoInfoHeader.bmiHeader.biSize;
    return biSize >= sizeof(KS_BITMAPINFOHEADER) &&
           biSize <= Format->FormatSize - offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader.bmiHeader);
}

// Bytes of the format's KS_VIDEOINFOHEADER with its bitmap header; the format must be sound.
inline ULONG VideoInfoHeaderBytes(const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    return offsetof(KS_VIDEOINFOHEADER, bmiHeader) + Format->VideoInfoHeader.bmiHeader.biSize;
}
