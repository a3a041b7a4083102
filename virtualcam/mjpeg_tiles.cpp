/*
 * Builds MJPEG frames from a cache of entropy-coded MCUs keyed by the caller's tile keys. Plan
 * must come first: it resets the cache on a change of size or quality or an oversized cache, finds
 * each tile through its position's last key or the TileTable, and collects the misses. Encode then
 * either encodes the whole picture (Start), learning the header and keyed tiles, or encodes only
 * the misses on a sheet (EncodeMissing). Remember copies new tiles into cacheBits_, and a
 * ScanWriter joins cached and fresh MCUs after the stored header.
 */
#include "virtualcam/mjpeg_tiles.h"

#include <algorithm>
#include <cstring>

namespace virtualcam {

namespace {

// Tiles encoded whole frames at a time once more than this share of a frame is missing.
constexpr size_t kMissingShare = 2;  // half
// At most this many tiles per sheet row; more missing tiles wrap into further rows.
constexpr size_t kSheetColumns = 64;
constexpr uint64_t kCacheBits = uint64_t{512} << 20;  // 64 MB of remembered tiles, then start over

// The lengths are compared first, so std::equal never reads past the shorter range.
bool SameBytes(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd) {
    return aEnd - a == bEnd - b && std::equal(a, aEnd, b);
}

}  // namespace

size_t TileTable::Slot(uint64_t key) const {
    // slots_ starts at 1024 and only doubles, so the mask wraps probes; Insert keeps it at most
    // half full, so probing always ends at the key or at an empty slot, whose key is 0.
    const size_t mask = slots_.size() - 1;
    // The first place to probe is taken from the product's bits 32 and up, masked to the table
    // size.
    size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[at].first != 0 && slots_[at].first != key) {
        at = (at + 1) & mask;
    }
    return at;
}

const EncodedMcu* TileTable::Find(uint64_t key) const {
    return slots_.empty() ? nullptr : slots_[Slot(key)].second;
}

std::pair<EncodedMcu*, bool> TileTable::Insert(uint64_t key, const EncodedMcu& mcu) {
    // Grows before probing, counting the tile about to be added, so the slot found below stays
    // valid for the write and the table stays at most half full.
    if ((tiles_.size() + 1) * 2 > slots_.size()) {
        Grow();
    }
    auto& slot = slots_[Slot(key)];
    if (slot.first == key) {
        return {slot.second, false};
    }
    // push_back on a deque keeps earlier elements in place, so pointers held in slots_, lastTiles_
    // and tiles_ stay valid until Clear.
    tiles_.push_back(mcu);
    slot = {key, &tiles_.back()};
    return {slot.second, true};
}

void TileTable::Grow() {
    // The old entries are placed again by probing the new, empty table, since their slots depend
    // on its size.
    std::vector<std::pair<uint64_t, EncodedMcu*>> old(std::max<size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    for (const auto& entry : old) {
        if (entry.first != 0) {
            slots_[Slot(entry.first)] = entry;
        }
    }
}

void TileTable::Clear() {
    slots_.clear();
    tiles_.clear();
}

bool MjpegTileEncoder::Fits(int width, int height) {
    // Below 65536 because SOF0 stores width and height in 16 bits.
    return width > 0 && height > 0 && width % kTileWidth == 0 && height % kTileHeight == 0 && width < 65536 &&
           height < 65536;
}

void MjpegTileEncoder::Clear() {
    cache_.Clear();
    cacheBits_.Clear();
    lastKeys_.clear();
    lastTiles_.clear();
    header_.clear();
    // With header_ empty, the next planned frame is encoded whole and everything is learned again.
    width_ = height_ = quality_ = 0;
}

bool MjpegTileEncoder::Plan(int width, int height, int quality, const std::vector<uint64_t>& keys) {
    // Set before the checks, so a refused plan leaves whole() true.
    whole_ = true;
    if (!Fits(width, height) ||
        keys.size() != static_cast<size_t>(width / kTileWidth) * (height / kTileHeight)) {
        return false;
    }
    // A new size or quality changes the header and coefficients, so every cached tile goes; past
    // kCacheBits the cache starts over too.
    if (width != width_ || height != height_ || quality != quality_ || cacheBits_.bits() > kCacheBits) {
        Clear();
        width_ = width;
        height_ = height;
        quality_ = quality;
    }
    const size_t count = keys.size();
    tiles_.assign(count, Tile{nullptr, nullptr});
    // resize keeps last frame's entries and zero-fills only new positions, which lets an unchanged
    // key reuse its tile without a look-up.
    lastKeys_.resize(count, 0);
    lastTiles_.resize(count, nullptr);
    missing_.clear();
    for (size_t i = 0; i < count; ++i) {
        // Key 0 never matches here and is never looked up, so unkeyed tiles are always missing.
        if (keys[i] != 0 && keys[i] == lastKeys_[i] && lastTiles_[i] != nullptr) {
            tiles_[i] = {lastTiles_[i], &cacheBits_};
            continue;
        }
        lastKeys_[i] = keys[i];
        lastTiles_[i] = keys[i] != 0 ? cache_.Find(keys[i]) : nullptr;
        if (lastTiles_[i] != nullptr) {
            tiles_[i] = {lastTiles_[i], &cacheBits_};
        } else {
            missing_.push_back(i);
        }
    }
    // Example: 40 tiles with 21 missing gives 42 > 40, so the frame is encoded whole; with 20
    // missing it is built from tiles.
    whole_ = header_.empty() || missing_.size() * kMissingShare > count;
    return true;
}

bool MjpegTileEncoder::Encode(MjpegEncoder& encoder, const YuvPlanes& planes,
                              const std::vector<uint64_t>& keys, std::vector<uint8_t>& out) {
    // The size and tile count must match the Plan just made for this frame.
    if (planes.width != width_ || planes.height != height_ || keys.size() != tiles_.size()) {
        return false;
    }
    if (whole_) {
        return Start(encoder, planes, keys, out);
    }
    if (!EncodeMissing(encoder, planes)) {
        return false;
    }
    const size_t count = keys.size();
    reused_ += count - missing_.size();
    for (size_t j = 0; j < missing_.size(); ++j) {
        const size_t i = missing_[j];
        // Fresh tiles are written from freshBits_; their cached copies only become readable after
        // the Seal below, and serve later frames.
        tiles_[i] = {&fresh_[j], &freshBits_};
        if (keys[i] != 0) {
            lastTiles_[i] = Remember(keys[i], fresh_[j], freshBits_);
        }
    }
    cacheBits_.Seal();
    writer_.Begin();
    for (const Tile& tile : tiles_) {
        writer_.Put(*tile.mcu, *tile.store);
    }
    // header_ holds every byte up to the entropy-coded data, SOS segment included, so the scan
    // follows it directly.
    out.assign(header_.begin(), header_.end());
    if (!writer_.Finish(out)) {
        return false;
    }
    out.push_back(0xFF);
    out.push_back(0xD9);  // EOI
    return true;
}

// Encodes the frame whole, which is the answer, and learns the frame's header and its keyed tiles.
bool MjpegTileEncoder::Start(MjpegEncoder& encoder, const YuvPlanes& planes,
                             const std::vector<uint64_t>& keys, std::vector<uint8_t>& out) {
    const int quality = quality_;
    if (!encoder.Encode(planes, quality, false, jpeg_)) {
        return false;
    }
    // The whole-picture JPEG is the answer in any case; when it cannot be laid out or split,
    // nothing is learned, and the call still succeeds.
    out.assign(jpeg_.begin(), jpeg_.end());
    JpegScanLayout layout;
    if (!ReadScanLayout(jpeg_.data(), jpeg_.size(), &layout) || layout.width != width_ ||
        layout.height != height_) {
        return true;
    }
    // A known header that differs from this frame's bytes before the scan means the cached tiles
    // were coded under other tables.
    if (!header_.empty() && !SameBytes(header_.data(), header_.data() + header_.size(), jpeg_.data(),
                                       jpeg_.data() + layout.scanStart)) {
        Clear();  // the library changed its mind about the header: start again from this frame
        width_ = planes.width;
        height_ = planes.height;
        quality_ = quality;
        // Plan sized these per tile; the loop below refills them for keyed tiles only.
        lastKeys_.assign(keys.size(), 0);
        lastTiles_.assign(keys.size(), nullptr);
    }
    fresh_.resize(keys.size());
    freshBits_.Clear();
    if (!SplitMcus(jpeg_.data(), jpeg_.size(), layout, keys.size(), freshBits_, fresh_.data())) {
        return true;
    }
    // Only the first frame that splits sets header_ and layout_; later whole frames were matched
    // against it above.
    if (header_.empty()) {
        header_.assign(jpeg_.begin(), jpeg_.begin() + static_cast<std::ptrdiff_t>(layout.scanStart));
        layout_ = layout;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != 0) {
            lastKeys_[i] = keys[i];
            // A key already cached keeps its older bits; only a new key copies its MCU from
            // freshBits_.
            lastTiles_[i] = Remember(keys[i], fresh_[i], freshBits_);
        }
    }
    cacheBits_.Seal();
    return true;
}

// Encodes the missing tiles side by side into fresh_, in the order of missing_.
bool MjpegTileEncoder::EncodeMissing(MjpegEncoder& encoder, const YuvPlanes& planes) {
    const size_t missing = missing_.size();
    if (missing == 0) {
        return true;
    }
    // Example: 150 missing tiles make 64 columns and 3 rows, a 1024x24 sheet whose last 42 places
    // repeat missing_[149].
    const size_t columns = std::min(missing, kSheetColumns);
    const size_t rows = (missing + columns - 1) / columns;
    sheet_.Resize(static_cast<int>(columns) * kTileWidth, static_cast<int>(rows) * kTileHeight);
    const int tilesAcross = planes.width / kTileWidth;
    const int cw = planes.chromaWidth(), sheetCw = sheet_.chromaWidth();
    for (size_t j = 0; j < columns * rows; ++j) {
        // SplitMcus below takes only the first `missing` MCUs; with the sheet's MCUs coded row by
        // row, they come out in missing_ order.
        const size_t i = missing_[std::min(j, missing - 1)];  // the sheet's spare places repeat the last
        const int x = static_cast<int>(i % tilesAcross) * kTileWidth,
                  y = static_cast<int>(i / tilesAcross) * kTileHeight;
        const int sx = static_cast<int>(j % columns) * kTileWidth,
                  sy = static_cast<int>(j / columns) * kTileHeight;
        for (int row = 0; row < kTileHeight; ++row) {
            // The chroma planes are half as wide in 4:2:2, hence x / 2 and kTileWidth / 2 bytes
            // per row.
            std::memcpy(&sheet_.y[static_cast<size_t>(sy + row) * sheet_.width + sx],
                        &planes.y[static_cast<size_t>(y + row) * planes.width + x], kTileWidth);
            std::memcpy(&sheet_.u[static_cast<size_t>(sy + row) * sheetCw + sx / 2],
                        &planes.u[static_cast<size_t>(y + row) * cw + x / 2], kTileWidth / 2);
            std::memcpy(&sheet_.v[static_cast<size_t>(sy + row) * sheetCw + sx / 2],
                        &planes.v[static_cast<size_t>(y + row) * cw + x / 2], kTileWidth / 2);
        }
    }
    JpegScanLayout layout;
    // The sheet's size differs from the frame's, so only its SOF0 may differ; any other difference
    // in the header rejects it.
    if (!encoder.Encode(sheet_, quality_, false, jpeg_) ||
        !ReadScanLayout(jpeg_.data(), jpeg_.size(), &layout) || !SameTables(jpeg_, layout)) {
        return false;
    }
    fresh_.resize(missing);
    freshBits_.Clear();
    return SplitMcus(jpeg_.data(), jpeg_.size(), layout, missing, freshBits_, fresh_.data());
}

// The sheet was coded with the frame's tables: its header is the frame's but for the frame size.
bool MjpegTileEncoder::SameTables(const std::vector<uint8_t>& jpeg, const JpegScanLayout& layout) const {
    const uint8_t* h = header_.data();
    const uint8_t* j = jpeg.data();
    // Compares the bytes before SOF0, then those after it up to the scan, so the two pictures'
    // sizes may differ.
    const size_t hFrameEnd = layout_.frameHeader + layout_.frameHeaderBytes;
    const size_t jFrameEnd = layout.frameHeader + layout.frameHeaderBytes;
    return SameBytes(h, h + layout_.frameHeader, j, j + layout.frameHeader) &&
           SameBytes(h + hFrameEnd, h + header_.size(), j + jFrameEnd, j + layout.scanStart);
}

// The cached tile of `key`, made from `mcu` if there is none yet.
const EncodedMcu* MjpegTileEncoder::Remember(uint64_t key, const EncodedMcu& mcu, const BitBuffer& store) {
    // Insert copies `mcu`, whose offset still points into `store`; a new tile gets the end of
    // cacheBits_ as its offset before its bits are copied there.
    const auto [tile, added] = cache_.Insert(key, mcu);
    if (added) {
        tile->offset = cacheBits_.bits();
        cacheBits_.AppendFrom(store.data(), mcu.offset, mcu.bits);
    }
    return tile;
}

}  // namespace virtualcam
