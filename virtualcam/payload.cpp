/*
 * Cuts frames from a FrameProducer into UVC payloads, each led by a header with the frame-id bit,
 * end-of-frame, still flag, presentation time and source clock. NextPacket sends one payload per
 * isochronous packet, and NextBulkTransfer sends payloads as bulk transfers spanning many packets.
 * BeginFrameIfDue paces frames by bus time, fetching one when it is due and scheduling the next
 * one interval later. Start and Stop drop the frame in progress, counting it as aborted, and
 * InjectFault queues fault counts that later packets or frames use up one at a time.
 */
#include "virtualcam/payload.h"

#include <algorithm>
#include <cstring>

#include "virtualcam/uvc.h"

namespace virtualcam {

PayloadStreamer::PayloadStreamer(bool highSpeed, uint32_t clockFrequency, bool idleHeaderPackets)
    : highSpeed_(highSpeed), clockFrequency_(clockFrequency), idleHeaderPackets_(idleHeaderPackets) {}

void PayloadStreamer::Start(uint32_t packetBytes) {
    if (inFrame_) {
        ++counters_.framesAborted;
    }
    // A packetBytes of 0, as Stop passes, leaves NextPacket sending only empty packets until the
    // next Start.
    packetBytes_ = packetBytes;
    scheduled_ = false;
    inFrame_ = false;
    offset_ = 0;
    zeroLengthOwed_ = false;
}

void PayloadStreamer::InjectFault(PayloadFault fault, int count) {
    faults_[static_cast<int>(fault)] += count;
}

namespace {

bool Take(int& remaining) {
    if (remaining <= 0) {
        return false;
    }
    --remaining;
    return true;
}

}  // namespace

void PayloadStreamer::Stop() {
    Start(0);
}

uint32_t PayloadStreamer::ClockAt(uint64_t time100ns) const {
    // Split the product so a day of streaming at 48 MHz does not overflow 64 bits.
    const uint64_t seconds = time100ns / 10000000;
    const uint64_t rest = time100ns % 10000000;
    // Example: at 48 MHz, 25000000 units (2.5 s) gives 2 * 48000000 + 5000000 * 48000000 /
    // 10000000 = 120000000 ticks, cut to 32 bits.
    return static_cast<uint32_t>(seconds * clockFrequency_ + rest * clockFrequency_ / 10000000);
}

void PayloadStreamer::WriteHeader(uint8_t* packet, uint64_t frameNumber, bool endOfFrame) const {
    // fid_ toggles only when a frame begins, so every packet of one frame carries the same
    // frame-id bit.
    uint8_t info = uvc::kHeaderEoh | uvc::kHeaderPts | uvc::kHeaderScr | fid_;
    if (endOfFrame) {
        info |= uvc::kHeaderEof;
    }
    if (inFrame_ && frame_.still) {
        info |= uvc::kHeaderSti;
    }
    packet[0] = uvc::kPayloadHeaderLength;
    packet[1] = info;
    StoreLe32(packet + 2, pts_);
    // The source clock is stamped with this packet's bus time, while pts_ stays the time the frame
    // began.
    StoreLe32(packet + 6, ClockAt(TimeOf(frameNumber)));
    // The SOF counter is the 11-bit 1-ms frame number (a high-speed microframe number / 8).
    StoreLe16(packet + 10, static_cast<uint32_t>((highSpeed_ ? frameNumber >> 3 : frameNumber) & 0x7FF));
}

bool PayloadStreamer::BeginFrameIfDue(uint64_t frameNumber, FrameProducer& producer) {
    const uint64_t now = TimeOf(frameNumber);
    if (!scheduled_ || nextFrameTime_ > now + 100000000) {
        // First slot after a start, or the bus clock went backwards (a reset): start now.
        scheduled_ = true;
        nextFrameTime_ = now;
    }
    // A producer that declines or gives no bytes leaves the schedule unchanged, so the next packet
    // asks again.
    if (now < nextFrameTime_ || !producer.ProduceFrame(now, frame_) || frame_.bytes.empty()) {
        return false;
    }
    if (Take(faults_[static_cast<int>(PayloadFault::kShortFrame)])) {
        frame_.bytes.resize(frame_.bytes.size() / 2);
    }
    if (Take(faults_[static_cast<int>(PayloadFault::kOversizedFrame)])) {
        frame_.bytes.resize(frame_.bytes.size() * 2, 0x77);
    }
    inFrame_ = true;
    offset_ = 0;
    fid_ ^= 1;
    pts_ = ClockAt(now);
    const uint32_t interval = frame_.interval != 0 ? frame_.interval : 333333;
    nextFrameTime_ += interval;
    // Example: interval 333333, due at 1000000 but begun at 1500000, gives 1333333, which is not
    // after now, so the next frame is due at 1833333.
    if (nextFrameTime_ <= now) {
        // Late by more than a frame (a slow alternate setting, or nobody was listening): keep the rate,
        // do not send a burst to catch up.
        nextFrameTime_ = now + interval;
    }
    return true;
}

size_t PayloadStreamer::NextPacket(uint64_t frameNumber, uint8_t* packet, size_t capacity,
                                   FrameProducer& producer) {
    ++counters_.packets;
    // A payload never exceeds packetBytes_ or the buffer; when nothing fits past the header, the
    // packet stays empty.
    const size_t room = std::min<size_t>(packetBytes_, capacity);
    if (room <= uvc::kPayloadHeaderLength) {
        ++counters_.emptyPackets;
        return 0;
    }
    if (!inFrame_ && !BeginFrameIfDue(frameNumber, producer)) {
        if (!idleHeaderPackets_) {
            ++counters_.emptyPackets;
            return 0;
        }
        WriteHeader(packet, frameNumber, false);
        ++counters_.headerOnlyPackets;
        return uvc::kPayloadHeaderLength;
    }
    // The last packet of a frame takes just what is left and carries EOF in its header.
    const size_t take = std::min(room - uvc::kPayloadHeaderLength, frame_.bytes.size() - offset_);
    const bool last = offset_ + take == frame_.bytes.size();
    WriteHeader(packet, frameNumber, last);
    std::memcpy(packet + uvc::kPayloadHeaderLength, frame_.bytes.data() + offset_, take);
    offset_ += take;
    counters_.payloadBytes += take;
    if (last) {
        ++counters_.framesSent;
        counters_.stillFramesSent += frame_.still ? 1 : 0;
        inFrame_ = false;
        // FrameSent gets the frame-id bit the frame went out with.
        producer.FrameSent(frame_, fid_);
    }
    // A dropped or altered packet still advances the frame, as if it had been sent intact.
    if (Take(faults_[static_cast<int>(PayloadFault::kDropPackets)])) {
        return 0;
    }
    if (Take(faults_[static_cast<int>(PayloadFault::kCorruptHeader)])) {
        packet[0] = 2;
    }
    if (Take(faults_[static_cast<int>(PayloadFault::kErrorBit)])) {
        packet[1] |= uvc::kHeaderErr;
    }
    return uvc::kPayloadHeaderLength + take;
}

// The bulk payload in progress covers the frame's bytes [payloadStart_, payloadEnd_); offset_ counts
// the bytes of it sent, its header first.
size_t PayloadStreamer::NextBulkTransfer(uint64_t frameNumber, uint8_t* buffer, size_t capacity,
                                         size_t packetSize, FrameProducer& producer) {
    if (zeroLengthOwed_) {
        zeroLengthOwed_ = false;
        ++counters_.packets;
        ++counters_.emptyPackets;
        return 0;
    }
    if (!inFrame_) {
        if (!BeginFrameIfDue(frameNumber, producer)) {
            // SIZE_MAX means nothing to send, unlike 0, which is a zero-length transfer.
            return SIZE_MAX;
        }
        payloadStart_ = 0;
        payloadEnd_ = frame_.bytes.size();
        if (Take(faults_[static_cast<int>(PayloadFault::kSplitPayload)])) {
            // A split frame goes out as two payloads, each with a header; only the second carries
            // EOF.
            payloadEnd_ /= 2;
        }
        WriteHeader(bulkHeader_, frameNumber, payloadEnd_ == frame_.bytes.size());
        if (Take(faults_[static_cast<int>(PayloadFault::kErrorBit)])) {
            bulkHeader_[1] |= uvc::kHeaderErr;
        }
        if (Take(faults_[static_cast<int>(PayloadFault::kCorruptHeader)])) {
            bulkHeader_[0] = 2;
        }
    }
    const size_t header = uvc::kPayloadHeaderLength;
    const size_t total = header + payloadEnd_ - payloadStart_;
    const size_t left = total - offset_;
    size_t n = std::min(capacity, left);
    // A transfer that does not end the payload is cut to whole packets, so only a payload's end
    // can be short; e.g. capacity 1500, packet 512, 4000 left gives 1024.
    if (n < left && packetSize != 0 && n >= packetSize) {
        n -= n % packetSize;
    }
    const size_t fromHeader = offset_ < header ? std::min(n, header - offset_) : 0;
    if (fromHeader != 0) {
        std::memcpy(buffer, bulkHeader_ + offset_, fromHeader);
    }
    // offset_ counts header bytes too, so taking the header away gives the position in the
    // payload, and payloadStart_ gives that in the frame.
    const size_t frameOffset = payloadStart_ + offset_ + fromHeader - header;
    std::memcpy(buffer + fromHeader, frame_.bytes.data() + frameOffset, n - fromHeader);
    offset_ += n;
    counters_.payloadBytes += n - fromHeader;
    counters_.packets += packetSize != 0 ? (n + packetSize - 1) / packetSize : 1;
    if (offset_ == total) {
        // A payload ending exactly on a packet boundary that filled the whole transfer gets a
        // zero-length transfer on the next call, which marks its end in USB bulk.
        zeroLengthOwed_ = n == capacity && packetSize != 0 && n % packetSize == 0;
        offset_ = 0;
        if (payloadEnd_ < frame_.bytes.size()) {
            // The rest of the frame follows as a payload of its own.
            payloadStart_ = payloadEnd_;
            payloadEnd_ = frame_.bytes.size();
            // The second payload keeps the same frame-id bit, since fid_ only changes when a frame
            // begins.
            WriteHeader(bulkHeader_, frameNumber, true);
        } else {
            ++counters_.framesSent;
            counters_.stillFramesSent += frame_.still ? 1 : 0;
            inFrame_ = false;
            producer.FrameSent(frame_, fid_);
        }
    }
    return n;
}

}  // namespace virtualcam
