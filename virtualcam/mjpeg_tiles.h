// The camera's MJPEG frames built from tiles encoded before. A frame source may name each 16x8 tile of a
// frame (one MCU of a 4:2:2 JPEG) with a key that stands for the tile's pixels: two tiles with one key
// are the same picture. Tiles with a key seen before are taken from the cache; the rest are encoded by
// libjpeg-turbo laid side by side in a small picture of their own, and the frame's scan is written from
// all of them. A block's coefficients depend only on its own pixels, so the frame is byte for byte the
// one libjpeg-turbo makes of the whole picture (the tests hold it to that).
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "virtualcam/jpeg_entropy.h"
#include "virtualcam/mjpeg_encoder.h"
#include "virtualcam/picture.h"

namespace virtualcam {

// Tiles by key (never 0): open addressing over a power-of-two table, the tiles in a deque so that they
// stay where they are while the table grows.
class TileTable {
public:
    const EncodedMcu* Find(uint64_t key) const;
    // The tile of `key`, and whether it is new (made from `mcu`).
    std::pair<EncodedMcu*, bool> Insert(uint64_t key, const EncodedMcu& mcu);
    void Clear();

private:
    size_t Slot(uint64_t key) const;  // of the key, or of the empty place it would take
    void Grow();
    std::vector<std::pair<uint64_t, EncodedMcu*>> slots_;
    std::deque<EncodedMcu> tiles_;
};

class MjpegTileEncoder {
public:
    static constexpr int kTileWidth = 16;
    static constexpr int kTileHeight = 8;

    // Whether frames of this size can be built from tiles (no partial tiles at the edges).
    static bool Fits(int width, int height);

    // Looks up the tiles of a frame of this size at `quality` (with the Huffman tables in the frame);
    // `keys` has one key per tile, row by row, 0 for a tile that has none. False when the frame cannot
    // be built from tiles. Otherwise the tiles to draw are missing(), or all of them when whole().
    bool Plan(int width, int height, int quality, const std::vector<uint64_t>& keys);
    bool whole() const { return whole_; }
    const std::vector<size_t>& missing() const { return missing_; }
    // Encodes the planned frame from `planes` (drawn where asked) as the encoder encodes the whole
    // picture. False when it cannot; the caller then encodes the whole picture itself.
    bool Encode(MjpegEncoder& encoder, const YuvPlanes& planes, const std::vector<uint64_t>& keys,
                std::vector<uint8_t>& out);

    void Clear();                                // forgets every tile (a new scene)
    uint64_t reused() const { return reused_; }  // tiles taken from the cache, ever

private:
    struct Tile {
        const EncodedMcu* mcu;
        const BitBuffer* store;
    };
    bool Start(MjpegEncoder& encoder, const YuvPlanes& planes, const std::vector<uint64_t>& keys,
               std::vector<uint8_t>& out);
    bool EncodeMissing(MjpegEncoder& encoder, const YuvPlanes& planes);
    const EncodedMcu* Remember(uint64_t key, const EncodedMcu& mcu, const BitBuffer& store);
    bool SameTables(const std::vector<uint8_t>& jpeg, const JpegScanLayout& layout) const;

    int width_ = 0;
    int height_ = 0;
    int quality_ = 0;
    std::vector<uint8_t> header_;  // the frame's bytes before its scan
    JpegScanLayout layout_;
    ScanWriter writer_{layout_};
    TileTable cache_;
    BitBuffer cacheBits_;
    std::vector<Tile> tiles_;
    // Per tile position, the key it had last and its cached tile: most tiles keep their key from one
    // frame to the next, and this spares the look-up.
    std::vector<uint64_t> lastKeys_;
    std::vector<const EncodedMcu*> lastTiles_;
    std::vector<size_t> missing_;  // tile indexes encoded afresh for this frame
    std::vector<EncodedMcu> fresh_;
    BitBuffer freshBits_;
    YuvPlanes sheet_;  // the missing tiles side by side
    std::vector<uint8_t> jpeg_;
    uint64_t reused_ = 0;
    bool whole_ = true;
};

}  // namespace virtualcam
