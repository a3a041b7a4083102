// The pictogram is drawn from a few integers per table rather than stored pixel by pixel: a camera
// body outline with a viewfinder bump and a lens ring, struck through by a 45-degree bar that is cut
// free of the outline by a grey gap. Each table fixes the stroke and bar widths and how far the bar
// runs past the body, so that its pixel count is the table's; the last few pixels of the bar's lowest
// row are left grey where the shape would otherwise have a pixel or two more than the count.
#include "driver/image/privacy_picture.h"

#include "driver/image/image_status.h"
#include "driver/image/picture_limits.h"

namespace image {
namespace {

struct PictogramTable {
    int32_t width;  // the frame size the indices are laid out for
    int32_t height;
    uint32_t count;  // white pixels
    int32_t stroke;  // outline width of body, bump and lens ring
    int32_t bar;     // the bar covers |dx - dy| <= bar
    int32_t barRun;  // rows the bar runs past the pictogram's lower edge
};

// clang-format off
constexpr PictogramTable kTables[] = {
    {.width = 160,  .height = 120, .count = 990,   .stroke = 2, .bar = 6, .barRun = 1},
    {.width = 176,  .height = 144, .count = 1278,  .stroke = 3, .bar = 5, .barRun = 1},
    {.width = 320,  .height = 240, .count = 3713,  .stroke = 4, .bar = 11, .barRun = 0},
    {.width = 424,  .height = 240, .count = 3613,  .stroke = 4, .bar = 10, .barRun = 3},
    {.width = 352,  .height = 288, .count = 5476,  .stroke = 5, .bar = 14, .barRun = 0},
    {.width = 640,  .height = 360, .count = 8327,  .stroke = 6, .bar = 16, .barRun = 5},
    {.width = 800,  .height = 448, .count = 13668, .stroke = 12, .bar = 15, .barRun = 5},
    {.width = 640,  .height = 480, .count = 15118, .stroke = 12, .bar = 15, .barRun = 5},
    {.width = 960,  .height = 544, .count = 11782, .stroke = 8, .bar = 7, .barRun = 25},
    {.width = 800,  .height = 600, .count = 23821, .stroke = 16, .bar = 16, .barRun = 22},
    {.width = 1280, .height = 720, .count = 20807, .stroke = 10, .bar = 12, .barRun = 2},
};
// clang-format on

// Every height but 240 has one table; 240 has one for 320-wide frames and one for every other width.
const PictogramTable* TableFor(int32_t width, int32_t height) {
    for (const PictogramTable& table : kTables) {
        if (table.height == height && (height != 240 || (table.width == 320) == (width == 320))) {
            return &table;
        }
    }
    return nullptr;
}

// The pictogram's geometry in the table's frame, all measured from the frame's centre.
struct Pictogram {
    int32_t cx, cy;
    int32_t top, bottom;          // rows [top, bottom) may hold white pixels
    int32_t left, right;          // columns likewise
    int32_t bodyTop, bodyBottom;  // the body outline's outer rectangle
    int32_t bodyLeft, bodyRight;
    int32_t bumpTop, bumpLeft, bumpRight;   // the viewfinder bump sits on the body
    int32_t lensY, lensOuter2, lensInner2;  // lens ring: centre row and squared radii
    int32_t stroke, bar, gap;
    int32_t barTop, barBottom;
};

Pictogram Lay(const PictogramTable& t) {
    Pictogram p;
    const int32_t size = t.height * 2 / 5;
    p.cx = t.width / 2;
    p.cy = t.height / 2;
    p.stroke = t.stroke;
    p.bar = t.bar;
    p.gap = t.stroke;
    p.bodyTop = p.cy - size / 4;
    p.bodyBottom = p.cy + size * 3 / 8;
    p.bodyLeft = p.cx - size * 5 / 8;
    p.bodyRight = p.cx + size * 5 / 8;
    p.bumpTop = p.cy - size * 3 / 8;
    p.bumpLeft = p.cx - size / 6;
    p.bumpRight = p.cx + size / 6;
    p.lensY = (p.bodyTop + p.bodyBottom) / 2;
    const int32_t outer = size / 5;
    const int32_t inner = outer - t.stroke;
    p.lensOuter2 = outer * outer;
    p.lensInner2 = inner * inner;
    p.barTop = p.cy - size / 2;
    p.barBottom = p.cy + size / 2 + t.barRun;
    p.top = p.barTop;
    p.bottom = p.barBottom > p.bodyBottom ? p.barBottom : p.bodyBottom;
    p.left = p.bodyLeft;
    p.right = p.bodyRight;
    return p;
}

bool InRect(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return x >= left && x < right && y >= top && y < bottom;
}

// An outline of the given width just inside the rectangle.
bool InFrame(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t w) {
    return InRect(x, y, left, top, right, bottom) && !InRect(x, y, left + w, top + w, right - w, bottom - w);
}

bool IsWhite(const Pictogram& p, int32_t x, int32_t y) {
    const int32_t diagonal = (x - p.cx) - (y - p.cy);
    const int32_t across = diagonal < 0 ? -diagonal : diagonal;
    if (y >= p.barTop && y < p.barBottom) {
        if (across <= p.bar) {
            return true;
        }
        if (across <= p.bar + p.gap) {
            return false;  // the gap that cuts the bar free of the outline
        }
    }
    if (InFrame(x, y, p.bodyLeft, p.bodyTop, p.bodyRight, p.bodyBottom, p.stroke)) {
        return true;
    }
    // The bump shares the body's top edge, so it has no lower side of its own.
    if (InFrame(x, y, p.bumpLeft, p.bumpTop, p.bumpRight, p.bodyTop + p.stroke, p.stroke)) {
        return true;
    }
    const int32_t dx = x - p.cx;
    const int32_t dy = y - p.lensY;
    const int32_t r2 = dx * dx + dy * dy;
    return r2 <= p.lensOuter2 && r2 > p.lensInner2;
}

// Calls paint(index) for the table's white pixels in raster order, index = row * table width + column.
template <class Paint>
void ForEachWhitePixel(const PictogramTable& table, Paint paint) {
    const Pictogram p = Lay(table);
    uint32_t left = table.count;
    for (int32_t y = p.top; y < p.bottom && left != 0; ++y) {
        for (int32_t x = p.left; x < p.right && left != 0; ++x) {
            if (IsWhite(p, x, y)) {
                paint(static_cast<size_t>(y) * static_cast<size_t>(table.width) + static_cast<size_t>(x));
                --left;
            }
        }
    }
}

int CheckPicture(const uint8_t* picture, int32_t width, int32_t height, int32_t bpp, size_t capacity) {
    if (picture == nullptr) {
        return kErrNullPointer;
    }
    if (!PictureSizeValid(width, height) || PictureBytes(width, height, bpp) > capacity) {
        return kErrBadLength;
    }
    return kOk;
}

// Grey everywhere, then paint(pixel) for each listed pixel that lies inside the picture.
template <class PaintPixel>
int Paint(uint8_t* picture, int32_t width, int32_t height, int32_t bpp, size_t capacity, PaintPixel paint) {
    const int status = CheckPicture(picture, width, height, bpp, capacity);
    if (status != kOk) {
        return status;
    }
    const size_t pixels = PictureBytes(width, height, 1);
    __builtin_memset(picture, kPrivacyGrey, pixels * static_cast<size_t>(bpp));
    if (const PictogramTable* table = TableFor(width, height)) {
        ForEachWhitePixel(*table, [&](size_t index) {
            if (index < pixels) {
                paint(picture + static_cast<size_t>(bpp) * index);
            }
        });
    }
    return kOk;
}

}  // namespace

int PaintPrivacyBgr(uint8_t* picture, int32_t width, int32_t height, size_t capacity) {
    return Paint(picture, width, height, 3, capacity, [](uint8_t* p) { p[0] = p[1] = p[2] = kPrivacyWhite; });
}

int PaintPrivacyYuy2(uint8_t* frame, int32_t width, int32_t height, size_t capacity) {
    return Paint(frame, width, height, 2, capacity, [](uint8_t* p) { p[0] = kPrivacyWhite; });
}

uint32_t PrivacyPixelCount(int32_t width, int32_t height) {
    const PictogramTable* table = TableFor(width, height);
    return table != nullptr ? table->count : 0;
}

}  // namespace image
