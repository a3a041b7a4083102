// What the camera looks at. The built-in scene is photo-like on purpose (sky with drifting clouds,
// hazy hills, textured grass, a colour chart, a bouncing ball with its shadow): flat colour bars hide
// faults that a real picture shows, and a moving picture shows torn or repeated frames.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "virtualcam/picture.h"

namespace virtualcam {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Draws the view at `time100ns` (100-ns units of bus time) into `planes`, already sized.
    virtual void Render(uint64_t time100ns, YuvPlanes& planes) = 0;
    // Names the 16x8 tiles of the view at `time100ns` at this size, row by row, for the MJPEG encoder
    // (MjpegTileEncoder): tiles with one key show the same pixels, whenever they are drawn; 0 is a tile
    // without a name. False when the source names none.
    // Draws at least the named tiles (indexes into the keys) of the view; the other pixels may hold
    // anything after. By default the whole view.
    virtual void RenderTiles(uint64_t time100ns, YuvPlanes& planes, const std::vector<size_t>& /*tiles*/) {
        Render(time100ns, planes);
    }
    virtual bool TileKeys(uint64_t /*time100ns*/, int /*width*/, int /*height*/,
                          std::vector<uint64_t>& /*keys*/) {
        return false;
    }
};

class TestPattern : public FrameSource {
public:
    void Render(uint64_t time100ns, YuvPlanes& planes) override;
    void RenderTiles(uint64_t time100ns, YuvPlanes& planes, const std::vector<size_t>& tiles) override;
    bool TileKeys(uint64_t time100ns, int width, int height, std::vector<uint64_t>& keys) override;

    // The still parts of the scene at one size, drawn once per process and shared by every camera.
    struct Scene {
        YuvPlanes land;            // hills, grass and chart; sky where the sky shows
        YuvPlanes sky;             // sky with clouds, seamless from the right edge to the left
        std::vector<int> horizon;  // per chroma column: rows above it are sky
        int skyRows = 0;           // rows that hold any sky
        // Per row of sky, the runs of chroma columns [first, end) that show sky.
        std::vector<std::vector<std::pair<int, int>>> skyRuns;
    };

private:
    void UseScene(int width, int height);
    // The sky shifted by `shift` chroma columns where it shows, in rows [top, bottom) and chroma
    // columns [left, right).
    void DrawSky(YuvPlanes& planes, int shift, int top, int bottom, int left, int right) const;

    static constexpr uint8_t kSkyTile = 1;
    static constexpr uint8_t kLandTile = 2;
    static constexpr uint64_t kMixedTile = 3;
    std::shared_ptr<const Scene> scene_;
    std::vector<uint8_t> tileKinds_;  // per tile of the scene: sky, land or 0 (across the horizon)
};

}  // namespace virtualcam
