// Kernel-streaming video: formats and ranges (video info header, stream configuration capabilities,
// frame information), pin names and categories, and the video-capture property and event sets with
// their request structures, as a 64-bit Windows driver sees them.
#pragma once

#include <ks.h>

// ---------------------------------------------------------------------------------------------------------
// Format GUIDs

#define STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO \
    0x05589F80L, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A
// A format with this specifier carries a KS_VIDEOINFOHEADER after its KSDATAFORMAT, as in
// KS_DATAFORMAT_VIDEOINFOHEADER.
KS_STANDIN_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO);
#define STATIC_KSDATAFORMAT_SPECIFIER_VIDEOINFO2 \
    0xF72A76A0L, 0xEB0A, 0x11D0, 0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
KS_STANDIN_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO2);

// Video subtypes. The FOURCC ones are the FOURCC in Data1 on the common media-subtype base.
#define STATIC_KSDATAFORMAT_SUBTYPE_YUY2 \
    0x32595559L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
KS_STANDIN_GUID(KSDATAFORMAT_SUBTYPE_YUY2);
#define STATIC_KSDATAFORMAT_SUBTYPE_MJPG \
    0x47504A4DL, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
KS_STANDIN_GUID(KSDATAFORMAT_SUBTYPE_MJPG);
#define STATIC_KSDATAFORMAT_SUBTYPE_I420 \
    0x30323449L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
KS_STANDIN_GUID(KSDATAFORMAT_SUBTYPE_I420);
#define STATIC_KSDATAFORMAT_SUBTYPE_RGB24 \
    0xE436EB7DL, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
KS_STANDIN_GUID(KSDATAFORMAT_SUBTYPE_RGB24);

// Pin names; the stream class also reports them as the pins' categories.
#define STATIC_PINNAME_VIDEO_CAPTURE \
    0xFB6C4281L, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
// The preview and still names differ from the capture name only in Data1.
KS_STANDIN_GUID(PINNAME_VIDEO_CAPTURE);
#define STATIC_PINNAME_VIDEO_PREVIEW \
    0xFB6C4282L, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
KS_STANDIN_GUID(PINNAME_VIDEO_PREVIEW);
#define STATIC_PINNAME_VIDEO_STILL 0xFB6C428AL, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA
KS_STANDIN_GUID(PINNAME_VIDEO_STILL);

// ---------------------------------------------------------------------------------------------------------
// Video formats

#define KS_BI_RGB 0L
// The values 0 to 3 are the uncompressed and run-length codes. Any other biCompression value is a
// FOURCC.
#define KS_BI_RLE8 1L
#define KS_BI_RLE4 2L
#define KS_BI_BITFIELDS 3L

// For example, a 640 by 480 picture at 16 bits per pixel has biSizeImage = 640 * 480 * 2 = 614400.
typedef struct tagKS_BITMAPINFOHEADER {
    DWORD biSize;  // bytes of this header (40), or more when colour data follows
    LONG biWidth;
    LONG biHeight;  // negative for a top-down picture
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;  // KS_BI_RGB or a FOURCC
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

// The two RECTs take 32 bytes, the two DWORDs 8 and AvgTimePerFrame 8, so bmiHeader starts at 48
// and the struct ends at 48 + 40 = 88. At 614400 bytes per frame and AvgTimePerFrame 333333 (about
// 30 frames per second), dwBitRate is 614400 * 8 * 30 = 147456000.
typedef struct tagKS_VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;  // bits per second
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;  // 100-ns units
    KS_BITMAPINFOHEADER bmiHeader;   // biSize bytes, so the header is 48 + biSize bytes long
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);

// The 64-byte format header plus the 88-byte video header make 152, the FormatSize when biSize is
// 40.
typedef struct tagKS_DATAFORMAT_VIDEOINFOHEADER {
    KSDATAFORMAT DataFormat;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

// This is the VideoStandard value for a source with no analog standard.
#define KS_AnalogVideo_None 0x00000000

// The GUID, VideoStandard and the three SIZEs end at 44, the four crop ints at 60, the output
// SIZEs at 76 and the six ints at 100. Four bytes of padding then align MinFrameInterval at 104,
// and the two LONGs end the struct at 128.
typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;  // the format specifier these capabilities describe
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // The smallest interval is the highest rate: 333333 allows about 30 frames per second, and a
    // MaxFrameInterval of 10000000 allows down to 1.
    LONGLONG MinFrameInterval;  // 100-ns units
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104);

// The 64-byte range and four 4-byte fields put ConfigCaps at 80. Adding its 128 bytes puts
// VideoInfoHeader at 208, and 208 + 88 = 296.
typedef struct tagKS_DATARANGE_VIDEO {
    KSDATARANGE DataRange;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    DWORD StreamDescriptionFlags;  // KS_VIDEOSTREAM_*
    DWORD MemoryAllocationFlags;   // KS_VIDEO_ALLOC_*
    KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
    KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);

// Each stream kind is its own bit, so a range can describe more than one.
#define KS_VIDEOSTREAM_PREVIEW 0x0001
#define KS_VIDEOSTREAM_CAPTURE 0x0002
#define KS_VIDEOSTREAM_VBI 0x0010
#define KS_VIDEOSTREAM_NABTS 0x0020
#define KS_VIDEOSTREAM_CC 0x0100
#define KS_VIDEOSTREAM_EDS 0x0200
#define KS_VIDEOSTREAM_TELETEXT 0x0400
#define KS_VIDEOSTREAM_STILL 0x1000
#define KS_VIDEOSTREAM_IS_VPE 0x8000

#define KS_VIDEO_ALLOC_VPE_SYSTEM 0x0001
#define KS_VIDEO_ALLOC_VPE_DISPLAY 0x0002
#define KS_VIDEO_ALLOC_VPE_AGP 0x0004

// Per-frame information that follows a capture pin's KSSTREAM_HEADER.
typedef struct tagKS_FRAME_INFO {
    // With the 72-byte record after the 56-byte stream header, the header's Size is 128.
    ULONG ExtendedHeaderSize;  // bytes of this record
    // The flags sit at 4 and PictureNumber at 8, then DropCount at 16, the two handles at 24 and
    // 32, the RECT at 40 to 56, the pitch union at 56, Reserved2 at 60 and the completion-number
    // union at 64, for 72 in all.
    DWORD dwFrameFlags;        // KS_VIDEO_FLAG_*
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    HANDLE hDirectDraw;
    HANDLE hSurfaceHandle;
    RECT DirectDrawRect;
    union {
        LONG lSurfacePitch;
        DWORD Reserved1;
    };
    DWORD Reserved2;
    union {
        struct {
            DWORD Reserved3;
            DWORD Reserved4;
        };
        ULONGLONG FrameCompletionNumber;
    };
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 72);
static_assert(offsetof(KS_FRAME_INFO, PictureNumber) == 8);
static_assert(offsetof(KS_FRAME_INFO, DropCount) == 16);

// FRAME and I_FRAME are both 0, so they mean the absence of the other bits and cannot be tested
// with a mask. The field bits use the low nibble and the P and B bits use 0x10 and 0x20.
#define KS_VIDEO_FLAG_FRAME 0x0000
#define KS_VIDEO_FLAG_FIELD1 0x0001
#define KS_VIDEO_FLAG_FIELD2 0x0002
#define KS_VIDEO_FLAG_FIELD1FIRST 0x0004
#define KS_VIDEO_FLAG_WEAVE 0x0008
#define KS_VIDEO_FLAG_I_FRAME 0x0000
#define KS_VIDEO_FLAG_P_FRAME 0x0010
#define KS_VIDEO_FLAG_B_FRAME 0x0020
#define KS_VIDEO_FLAG_REPEAT_FIELD 0x0040

// ---------------------------------------------------------------------------------------------------------
// Video proc-amp

#define STATIC_PROPSETID_VIDCAP_VIDEOPROCAMP \
    0xC6E13360L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
KS_STANDIN_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP);

// The ids count from 0: BRIGHTNESS is 0, GAIN 9 and POWERLINE_FREQUENCY 13.
typedef enum {
    KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS,
    KSPROPERTY_VIDEOPROCAMP_CONTRAST,
    KSPROPERTY_VIDEOPROCAMP_HUE,
    KSPROPERTY_VIDEOPROCAMP_SATURATION,
    KSPROPERTY_VIDEOPROCAMP_SHARPNESS,
    KSPROPERTY_VIDEOPROCAMP_GAMMA,
    KSPROPERTY_VIDEOPROCAMP_COLORENABLE,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE,
    KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
    KSPROPERTY_VIDEOPROCAMP_GAIN,
    KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER,
    KSPROPERTY_VIDEOPROCAMP_DIGITAL_MULTIPLIER_LIMIT,
    KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE_COMPONENT,
    KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY,
} KSPROPERTY_VIDCAP_VIDEOPROCAMP;

// The 24-byte KSPROPERTY plus three 4-byte fields make 36. The identifier's 8-byte alignment pads
// this to 40.
typedef struct {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;  // KSPROPERTY_VIDEOPROCAMP_FLAGS_*
    ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

// AUTO and MANUAL are separate bits in Flags, and Capabilities reports which of them the control
// supports.
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001L
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002L

// ---------------------------------------------------------------------------------------------------------
// Camera control

#define STATIC_PROPSETID_VIDCAP_CAMERACONTROL \
    0xC6E13370L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
KS_STANDIN_GUID(PROPSETID_VIDCAP_CAMERACONTROL);

// The ids count from 0: EXPOSURE is 4, FOCUS 6 and AUTO_EXPOSURE_PRIORITY 19.
typedef enum {
    KSPROPERTY_CAMERACONTROL_PAN,
    KSPROPERTY_CAMERACONTROL_TILT,
    KSPROPERTY_CAMERACONTROL_ROLL,
    KSPROPERTY_CAMERACONTROL_ZOOM,
    KSPROPERTY_CAMERACONTROL_EXPOSURE,
    KSPROPERTY_CAMERACONTROL_IRIS,
    KSPROPERTY_CAMERACONTROL_FOCUS,
    KSPROPERTY_CAMERACONTROL_SCANMODE,
    KSPROPERTY_CAMERACONTROL_PRIVACY,
    KSPROPERTY_CAMERACONTROL_PANTILT,
    KSPROPERTY_CAMERACONTROL_PAN_RELATIVE,
    KSPROPERTY_CAMERACONTROL_TILT_RELATIVE,
    KSPROPERTY_CAMERACONTROL_ROLL_RELATIVE,
    KSPROPERTY_CAMERACONTROL_ZOOM_RELATIVE,
    KSPROPERTY_CAMERACONTROL_EXPOSURE_RELATIVE,
    KSPROPERTY_CAMERACONTROL_IRIS_RELATIVE,
    KSPROPERTY_CAMERACONTROL_FOCUS_RELATIVE,
    KSPROPERTY_CAMERACONTROL_PANTILT_RELATIVE,
    KSPROPERTY_CAMERACONTROL_FOCAL_LENGTH,
    KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY,
} KSPROPERTY_VIDCAP_CAMERACONTROL;

// This has the same 36-byte content as the proc-amp request, padded to 40.
typedef struct {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;  // KSPROPERTY_CAMERACONTROL_FLAGS_*
    ULONG Capabilities;
} KSPROPERTY_CAMERACONTROL_S, *PKSPROPERTY_CAMERACONTROL_S;
static_assert(sizeof(KSPROPERTY_CAMERACONTROL_S) == 40);

#define KSPROPERTY_CAMERACONTROL_FLAGS_AUTO 0x0001L
#define KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL 0x0002L
// ABSOLUTE is 0, so it means only that the RELATIVE bit (0x10) is clear. Either can be combined
// with AUTO or MANUAL.
#define KSPROPERTY_CAMERACONTROL_FLAGS_ABSOLUTE 0x0000L
#define KSPROPERTY_CAMERACONTROL_FLAGS_RELATIVE 0x0010L

// ---------------------------------------------------------------------------------------------------------
// Video control

#define STATIC_PROPSETID_VIDCAP_VIDEOCONTROL \
    0x6A2E0670L, 0x28E4, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
KS_STANDIN_GUID(PROPSETID_VIDCAP_VIDEOCONTROL);

// The ids run from 0 (CAPS) to 3 (MODE).
typedef enum {
    KSPROPERTY_VIDEOCONTROL_CAPS,
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE,
    KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
    KSPROPERTY_VIDEOCONTROL_MODE,
} KSPROPERTY_VIDCAP_VIDEOCONTROL;

// These are bits that combine in VideoControlCaps and in Mode, so a flip in both directions is
// 0x0003.
#define KS_VideoControlFlag_FlipHorizontal 0x0001L
#define KS_VideoControlFlag_FlipVertical 0x0002L
#define KS_VideoControlFlag_ExternalTriggerEnable 0x0004L
#define KS_VideoControlFlag_Trigger 0x0008L

// The 24-byte KSPROPERTY plus two ULONGs make exactly 32, with no padding.
typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG VideoControlCaps;  // KS_VideoControlFlag_*
} KSPROPERTY_VIDEOCONTROL_CAPS_S, *PKSPROPERTY_VIDEOCONTROL_CAPS_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S) == 32);

typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Mode;  // KS_VideoControlFlag_*
} KSPROPERTY_VIDEOCONTROL_MODE_S, *PKSPROPERTY_VIDEOCONTROL_MODE_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S) == 32);

// StreamIndex and RangeIndex end at 32 and Dimensions at 40, then the two LONGLONGs end at 56. A
// CurrentActualFrameRate of 333333 means about 30 frames per second.
typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
    LONGLONG CurrentActualFrameRate;        // 100-ns units per frame
    LONGLONG CurrentMaxAvailableFrameRate;  // 100-ns units per frame
} KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S, *PKSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S) == 56);

// The answer is a KSMULTIPLE_ITEM followed by Count frame intervals (LONGLONG, 100-ns units).
typedef struct {
    // The 24-byte KSPROPERTY, two ULONGs and the 8-byte SIZE make 40. An answer with two intervals
    // has Count 2 and Size 8 + 2 * 8 = 24.
    KSPROPERTY Property;
    ULONG StreamIndex;
    ULONG RangeIndex;
    SIZE Dimensions;
} KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S, *PKSPROPERTY_VIDEOCONTROL_FRAME_RATES_S;
static_assert(sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S) == 40);

// ---------------------------------------------------------------------------------------------------------
// Video compression

#define STATIC_PROPSETID_VIDCAP_VIDEOCOMPRESSION \
    0xC6E13343L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
KS_STANDIN_GUID(PROPSETID_VIDCAP_VIDEOCOMPRESSION);

// The ids run from 0 (GETINFO) to 6 (WINDOWSIZE).
typedef enum {
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO,
    KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE,
    KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME,
    KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
    KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_KEYFRAME,
    KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_FRAME_SIZE,
    KSPROPERTY_VIDEOCOMPRESSION_WINDOWSIZE,
} KSPROPERTY_VIDCAP_VIDEOCOMPRESSION;

// Each capability is a separate bit, so they combine in GETINFO's Capabilities.
#define KS_CompressionCaps_CanQuality 0x0001
#define KS_CompressionCaps_CanCrunch 0x0002
#define KS_CompressionCaps_CanKeyFrame 0x0004
#define KS_CompressionCaps_CanBFrame 0x0008
#define KS_CompressionCaps_CanWindow 0x0010

// The 24-byte KSPROPERTY plus six 4-byte fields make 48.
typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG DefaultKeyFrameRate;
    LONG DefaultPFrameRate;
    LONG DefaultQuality;
    LONG NumberOfQualitySettings;
    LONG Capabilities;  // KS_CompressionCaps_*
} KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, *PKSPROPERTY_VIDEOCOMPRESSION_GETINFO_S;
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48);

// The 24-byte KSPROPERTY, StreamIndex and Value make 32, shared by the compression properties that
// carry one value.
typedef struct {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Value;
} KSPROPERTY_VIDEOCOMPRESSION_S, *PKSPROPERTY_VIDEOCOMPRESSION_S;
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32);

// ---------------------------------------------------------------------------------------------------------
// Dropped frames (a stream property of capture pins)

#define STATIC_PROPSETID_VIDCAP_DROPPEDFRAMES \
    0xC6E13344L, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56
KS_STANDIN_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES);

typedef enum {
    // CURRENT is the set's only id, 0.
    KSPROPERTY_DROPPEDFRAMES_CURRENT,
} KSPROPERTY_VIDCAP_DROPPEDFRAMES;

// The 24-byte KSPROPERTY, two LONGLONGs and a ULONG make 44, which alignment pads to 48.
typedef struct {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

// ---------------------------------------------------------------------------------------------------------
// Still-image events (a camera's shutter button)

#define STATIC_KSEVENTSETID_VIDCAPTOSTI \
    0xDB47DE20L, 0xF628, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05
KS_STANDIN_GUID(KSEVENTSETID_VIDCAPTOSTI);

// The ids count from 0: EXT_TRIGGER is 0, AUTO_UPDATE 1 and SEARCH 2.
typedef enum {
    KSEVENT_VIDCAPTOSTI_EXT_TRIGGER,
    KSEVENT_VIDCAP_AUTO_UPDATE,
    KSEVENT_VIDCAP_SEARCH,
} KSEVENT_VIDCAPTOSTI;
