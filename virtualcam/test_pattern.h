// What the camera looks at. The built-in scene is photo-like on purpose (sky with drifting clouds,
// hazy hills, textured grass, a colour chart, a bouncing ball with its shadow): flat colour bars hide
// faults that a real picture shows, and a moving picture shows torn or repeated frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "virtualcam/picture.h"

namespace virtualcam {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Draws the view at `time100ns` (100-ns units of bus time) into `planes`, already sized.
    virtual void Render(uint64_t time100ns, YuvPlanes& planes) = 0;
};

class TestPattern : public FrameSource {
public:
    void Render(uint64_t time100ns, YuvPlanes& planes) override;

    // The still parts of the scene at one size, drawn once per process and shared by every camera.
    struct Scene {
        YuvPlanes land;            // hills, grass and chart; sky where the sky shows
        YuvPlanes sky;             // sky with clouds, seamless from the right edge to the left
        std::vector<int> horizon;  // per chroma column: rows above it are sky
        int skyRows = 0;           // rows that hold any sky
    };

private:
    std::shared_ptr<const Scene> scene_;
};

}  // namespace virtualcam
