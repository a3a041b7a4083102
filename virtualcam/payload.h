// Cuts frames into isochronous payloads: a 12-byte header (FID toggling per frame, EOF on the last
// payload, PTS and SCR always present, STI on still frames) and as much of the frame as one (micro)frame
// of the current alternate setting carries. Frames start on the committed frame interval, counted in
// bus (micro)frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "virtualcam/profile.h"

namespace virtualcam {

struct OutgoingFrame {
    FormatKind kind = FormatKind::kUncompressed;
    uint16_t width = 0;
    uint16_t height = 0;
    bool still = false;
    uint32_t interval = 333333;  // 100-ns units until the next frame may start
    std::vector<uint8_t> bytes;
};

// The camera side of the stream: renders the frame that is due (reusing the buffer in `frame`), and
// hears when one went out whole (it may keep the bytes; the streamer no longer needs them).
class FrameProducer {
public:
    virtual ~FrameProducer() = default;
    virtual bool ProduceFrame(uint64_t time100ns, OutgoingFrame& frame) = 0;
    virtual void FrameSent(OutgoingFrame& frame, uint8_t fid) = 0;
};

struct StreamCounters {
    uint64_t packets = 0;            // isochronous packet slots answered (bulk: packets sent)
    uint64_t emptyPackets = 0;       // slots answered with 0 bytes
    uint64_t headerOnlyPackets = 0;  // slots answered with a header and no payload
    uint64_t payloadBytes = 0;       // payload bytes sent, headers excluded
    uint64_t framesSent = 0;         // frames whose last payload (EOF) went out, stills included
    uint64_t stillFramesSent = 0;
    uint64_t framesAborted = 0;  // frames cut short by an alternate-setting change
};

// Faults the streamer can put into what it sends, each for the next `count` packets or frames.
enum class PayloadFault {
    kCorruptHeader,   // a payload packet whose header claims 2 bytes
    kErrorBit,        // a payload packet with the header's error bit set
    kDropPackets,     // payload packets that never reach the bus (their bytes are lost)
    kShortFrame,      // a frame that ends (EOF) after half its bytes
    kOversizedFrame,  // a frame twice as long as the camera negotiated
    kSplitPayload,    // bulk: a frame sent as two payload transfers, only the second with EOF
};

class PayloadStreamer {
public:
    PayloadStreamer(bool highSpeed, uint32_t clockFrequency, bool idleHeaderPackets);

    // The streaming interface switched to an alternate setting carrying `packetBytes` per (micro)frame
    // (0 stops the stream; a frame in progress is abandoned).
    void Start(uint32_t packetBytes);
    void Stop();
    bool active() const { return packetBytes_ != 0; }

    size_t NextPacket(uint64_t frameNumber, uint8_t* packet, size_t capacity, FrameProducer& producer);

    // Bulk: the next transfer of at most `capacity` bytes of the frame's one payload (its header first),
    // in whole packets of `packetSize` unless the payload ends in it. A payload that ends on a packet
    // boundary exactly at `capacity` owes the next transfer a zero-length packet. SIZE_MAX while no
    // frame is due. The header's error bit, a corrupt header length and a frame split over two
    // payloads are injected per frame.
    size_t NextBulkTransfer(uint64_t frameNumber, uint8_t* buffer, size_t capacity, size_t packetSize,
                            FrameProducer& producer);

    const StreamCounters& counters() const { return counters_; }

    void InjectFault(PayloadFault fault, int count);

private:
    uint64_t TimeOf(uint64_t frameNumber) const { return frameNumber * (highSpeed_ ? 1250 : 10000); }
    uint32_t ClockAt(uint64_t time100ns) const;
    void WriteHeader(uint8_t* packet, uint64_t frameNumber, bool endOfFrame) const;
    bool BeginFrameIfDue(uint64_t frameNumber, FrameProducer& producer);

    const bool highSpeed_;
    const uint32_t clockFrequency_;
    const bool idleHeaderPackets_;
    uint32_t packetBytes_ = 0;
    bool scheduled_ = false;
    uint64_t nextFrameTime_ = 0;  // 100-ns units
    bool inFrame_ = false;
    OutgoingFrame frame_;
    size_t offset_ = 0;
    uint8_t fid_ = 0;
    uint32_t pts_ = 0;
    uint8_t bulkHeader_[12] = {};  // the header of the bulk payload in progress
    size_t payloadStart_ = 0;      // the frame bytes the bulk payload in progress carries
    size_t payloadEnd_ = 0;
    bool zeroLengthOwed_ = false;
    StreamCounters counters_;
    int faults_[6] = {};  // remaining count per PayloadFault
};

}  // namespace virtualcam
