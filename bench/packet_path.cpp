// The packet path alone: one high-bandwidth isochronous transfer (256 packets of 3060 bytes with
// 12-byte payload headers) through the streaming engine's packet processing and the camera's
// ProcessUsbPacket into a read's raw buffer, beside a memcpy of the same payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "driver/camera/camera_callbacks.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_assembly.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/transfer.h"
#include "platform/nt/standin.h"

namespace {

// Each packet starts with a 12-byte payload header, which leaves 3048 payload bytes; one transfer
// carries 256 × 3048 = 780,288 of them.
constexpr ULONG kPackets = 256;
constexpr ULONG kPacketSize = 3060;
constexpr ULONG kPayload = kPacketSize - 12;

// Packets of one frame in progress: valid headers, no EOF, so every packet is appended.
std::vector<uint8_t> Packets() {
    // Byte 0 of each packet is the header length, 12; bytes 2 to 11 stay zero from the vector's
    // initialisation, and the payload pattern i*7+j wraps at 256.
    std::vector<uint8_t> data(size_t(kPackets) * kPacketSize);
    for (ULONG i = 0; i < kPackets; ++i) {
        uint8_t* p = &data[size_t(i) * kPacketSize];
        for (ULONG j = 12; j < kPacketSize; ++j) {
            p[j] = uint8_t(i * 7 + j);
        }
        p[0] = 12;
        p[1] = 0x8C;
    }
    return data;
}

void Engine(benchmark::State& state) {
    // Zero-filled uint64_t blocks, rounded up to whole words, give each structure 8-byte alignment
    // and leave every field not set below at zero.
    std::vector<uint64_t> device((sizeof(DeviceExtension) + 7) / 8);
    std::vector<uint64_t> streamBlock((sizeof(StreamExtension) + 7) / 8);
    std::vector<uint64_t> urbBlock((IsochronousUrbBytes(kPackets) + 7) / 8);
    std::vector<uint64_t> readBlock((sizeof(RequestExtension) + 7) / 8);
    auto* extension = reinterpret_cast<DeviceExtension*>(device.data());
    auto* stream = reinterpret_cast<StreamExtension*>(streamBlock.data());
    auto* read = reinterpret_cast<RequestExtension*>(readBlock.data());
    extension->Callbacks = CameraCallbacks;
    stream->Device = extension;
    stream->TransactionsPerMicroframe = 3;
    KeInitializeSpinLock(&stream->FrameLock);
    KeInitializeSpinLock(&stream->PendingReadsLock);
    InitializeListHead(&stream->PendingReads);
    // The raw buffer is as long as the whole transfer, headers included, so all 256 payloads fit
    // in it.
    std::vector<uint8_t> raw(size_t(kPackets) * kPacketSize);
    read->RawBuffer = raw.data();
    read->RawBufferLength = (ULONG)raw.size();
    stream->CurrentRead = read;
    std::vector<uint8_t> packets = Packets();
    Transfer transfer = {};
    transfer.Stream = stream;
    transfer.Extension = extension;
    transfer.DataBuffer = packets.data();
    transfer.DataUrb = reinterpret_cast<PURB>(urbBlock.data());
    transfer.Packets = kPackets;
    transfer.PacketSize = kPacketSize;
    stream->Transfers[0] = &transfer;
    _URB_ISOCH_TRANSFER& urb = transfer.DataUrb->UrbIsochronousTransfer;
    urb.NumberOfPackets = kPackets;
    // Each packet descriptor covers its own 3060-byte slot, at offset i*3060, and reports success,
    // so no packet is dropped.
    for (ULONG i = 0; i < kPackets; ++i) {
        urb.IsoPacket[i] = {i * kPacketSize, kPacketSize, USBD_STATUS_SUCCESS};
    }
    // The rest of Engine, the timed loop included, runs at DISPATCH_LEVEL.
    ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
    for (auto _ : state) {
        // Rewinding the write offset makes each iteration append the same payloads from the start
        // of raw, so every iteration does the same work.
        stream->WriteOffset = 0;
        ProcessTransferPackets(&transfer);
        benchmark::DoNotOptimize(raw.data());
        benchmark::ClobberMemory();
    }
    // Counts payload bytes only, the same figure Memcpy reports, so the two throughputs compare
    // directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * kPayload);
}

void Memcpy(benchmark::State& state) {
    std::vector<uint8_t> packets = Packets();
    std::vector<uint8_t> raw(size_t(kPackets) * kPacketSize);
    for (auto _ : state) {
        for (ULONG i = 0; i < kPackets; ++i) {
            // Payloads are packed back to back, with each header skipped: packet i's payload lands
            // at i*3048.
            std::memcpy(&raw[size_t(i) * kPayload], &packets[size_t(i) * kPacketSize + 12], kPayload);
        }
        benchmark::DoNotOptimize(raw.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * kPayload);
}

}  // namespace

int main(int argc, char** argv) {
    // ntsim is reset before any benchmark is registered and its threads are stopped only after all
    // runs end.
    ntsim::Reset();
    // Neither function reads these arguments; they only name the runs, and SizeFromArgs turns
    // "256/3060" into the summary's size "256x3060".
    benchmark::RegisterBenchmark("Engine", Engine)->Args({kPackets, kPacketSize});
    benchmark::RegisterBenchmark("Memcpy", Memcpy)->Args({kPackets, kPacketSize});
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter("Memcpy", "memcpy");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    ntsim::StopThreads();
    return 0;
}
