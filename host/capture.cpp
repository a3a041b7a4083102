/*
 * Turns a capture request into an open stream on the driver's pin, then hands frames back one at a
 * time. Open finds a range on the pin that matches the format and size, lets the driver fill in
 * the full format by data intersection, sets the frame interval, opens the stream and gives it a
 * master clock. Run moves the pin through pause to run and keeps readsQueued reads sent. Next
 * waits on the oldest read, copies its data and header fields, and replaces it while running. Stop
 * sets the stop state and waits for every queued read before dropping them.
 */
#include "host/capture.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace host {
namespace {

// Any format other than MJPG or RGB24 maps to the YUY2 subtype.
const GUID& SubtypeOf(PixelFormat format) {
    switch (format) {
        case PixelFormat::kMjpg:
            return KSDATAFORMAT_SUBTYPE_MJPG;
        case PixelFormat::kRgb24:
            return KSDATAFORMAT_SUBTYPE_RGB24;
        default:
            return KSDATAFORMAT_SUBTYPE_YUY2;
    }
}

// Returns the first range in the pin's format array whose subtype and width match exactly and
// whose height matches ignoring sign, so a negative biHeight still matches. Null for an unknown
// pin or no match.
const KS_DATARANGE_VIDEO* FindRange(kssim::Adapter& adapter, const CaptureRequest& request) {
    const HW_STREAM_INFORMATION* info = adapter.StreamInformation(request.pin);
    if (info == nullptr) {
        return nullptr;
    }
    const GUID& subtype = SubtypeOf(request.format);
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
        const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (range != nullptr && std::memcmp(&range->DataRange.SubFormat, &subtype, sizeof(GUID)) == 0 &&
            range->VideoInfoHeader.bmiHeader.biWidth == request.width &&
            std::abs(range->VideoInfoHeader.bmiHeader.biHeight) == request.height) {
            return range;
        }
    }
    return nullptr;
}

}  // namespace

// Compares an upper-cased copy, so "mjpeg" and "Yuyv" are accepted; *format is left untouched when
// false is returned.
bool ParsePixelFormat(const std::string& name, PixelFormat* format) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    if (upper == "MJPG" || upper == "MJPEG") {
        *format = PixelFormat::kMjpg;
    } else if (upper == "YUY2" || upper == "YUYV") {
        *format = PixelFormat::kYuy2;
    } else if (upper == "RGB24") {
        *format = PixelFormat::kRgb24;
    } else {
        return false;
    }
    return true;
}

const char* PixelFormatName(PixelFormat format) {
    switch (format) {
        case PixelFormat::kMjpg:
            return "MJPG";
        case PixelFormat::kRgb24:
            return "RGB24";
        default:
            return "YUY2";
    }
}

std::unique_ptr<CaptureSession> CaptureSession::Open(CameraHost& host, const CaptureRequest& request,
                                                     std::string* error) {
    const KS_DATARANGE_VIDEO* range = FindRange(host.adapter(), request);
    if (range == nullptr) {
        *error = std::string("the camera offers no ") + PixelFormatName(request.format) + " " +
                 std::to_string(request.width) + "x" + std::to_string(request.height) + " on pin " +
                 std::to_string(request.pin);
        return nullptr;
    }
    std::unique_ptr<CaptureSession> session(new CaptureSession());
    session->host_ = &host;
    // A readsQueued of zero or below still keeps one read in flight.
    session->readsQueued_ = std::max(1, request.readsQueued);
    ULONG bytes = 0;
    NTSTATUS status = host.adapter().DataIntersection(request.pin, &range->DataRange, &session->format_,
                                                      sizeof(session->format_), &bytes);
    if (!NT_SUCCESS(status)) {
        *error = "the driver refused the format: " + StatusText(status);
        return nullptr;
    }
    // AvgTimePerFrame is in 100-ns units: 30 fps gives 10000000 / 30 = 333333. An fps of zero or
    // below leaves it at 0.
    session->format_.VideoInfoHeader.AvgTimePerFrame = request.fps > 0 ? 10000000 / request.fps : 0;
    status = host.adapter().OpenStream(request.pin, &session->format_.DataFormat, &session->stream_);
    if (!NT_SUCCESS(status)) {
        *error = "the pin did not open: " + StatusText(status);
        return nullptr;
    }
    // clock_ is declared before stream_, so it is destroyed after the stream.
    session->clock_ = std::make_unique<kssim::MasterClock>();
    status = session->stream_->IndicateMasterClock(session->clock_.get());
    if (!NT_SUCCESS(status)) {
        *error = "the pin took no clock: " + StatusText(status);
        return nullptr;
    }
    return session;
}

CaptureSession::~CaptureSession() {
    std::string ignored;
    // Stops first so the queued reads complete before the pin is closed.
    Stop(&ignored);
    if (stream_) {
        stream_->Close();
    }
}

bool CaptureSession::SetState(KSSTATE state, std::string* error) {
    const NTSTATUS status = stream_->SetState(state);
    if (!NT_SUCCESS(status)) {
        *error = "the pin did not change state: " + StatusText(status);
        return false;
    }
    return true;
}

void CaptureSession::QueueRead() {
    // Each read's buffer is biSizeImage bytes, taken from the intersected format.
    reads_.push_back(stream_->NewRead(imageSize()));
    stream_->Send(*reads_.back());
}

bool CaptureSession::Run(std::string* error) {
    // The pin passes through pause before run; run is not tried if pause fails.
    if (!SetState(KSSTATE_PAUSE, error) || !SetState(KSSTATE_RUN, error)) {
        return false;
    }
    running_ = true;
    // Tops up to readsQueued_. After a Stop, reads_ is empty, so a later Run queues the full count
    // again.
    while ((int)reads_.size() < readsQueued_) {
        QueueRead();
    }
    return true;
}

bool CaptureSession::Next(CapturedFrame* frame, std::chrono::milliseconds limit, std::string* error) {
    if (reads_.empty()) {
        *error = "the pin is not running";
        return false;
    }
    kssim::Request& read = *reads_.front();
    if (!read.Wait(limit)) {
        *error = "no frame came within " + std::to_string(limit.count()) + " ms";
        return false;
    }
    const NTSTATUS status = read.Status();
    const KSSTREAM_HEADER* header = read.Header();
    // Copies at most imageSize bytes, even if DataUsed reports more.
    frame->data.assign(read.Data(), read.Data() + std::min<ULONG>(header->DataUsed, imageSize()));
    frame->presentationTime = header->PresentationTime.Time;
    frame->duration = header->Duration;
    frame->optionsFlags = header->OptionsFlags;
    // The media-specific data of each read is taken as a KS_FRAME_INFO.
    const auto* info = static_cast<const KS_FRAME_INFO*>(read.MediaSpecific());
    frame->pictureNumber = info->PictureNumber;
    frame->dropCount = info->DropCount;
    reads_.pop_front();
    // A replacement read is queued before the status is checked, so a failed read still keeps the
    // queue depth.
    if (running_) {
        QueueRead();
    }
    if (!NT_SUCCESS(status)) {
        *error = "a read failed: " + StatusText(status);
        return false;
    }
    return true;
}

bool CaptureSession::Ready(std::chrono::milliseconds limit) {
    // False at once when no read is queued.
    return !reads_.empty() && reads_.front()->Wait(limit);
}

bool CaptureSession::Stop(std::string* error) {
    // Does nothing when the pin is not running, so the destructor's call after an explicit Stop
    // only returns true.
    if (!running_) {
        return true;
    }
    running_ = false;
    const bool stopped = SetState(KSSTATE_STOP, error);
    // The stop cancels what was still queued; each read completes once.
    for (auto& read : reads_) {
        // Waits with no limit until each read has completed.
        read->Wait();
    }
    reads_.clear();
    return stopped;
}

}  // namespace host
