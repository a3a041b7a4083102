// Resource and control ids of Lentivo's dialogs, strings and type library (shared with windres and with
// the tests that drive the dialogs).
#pragma once

#define IDS_PROJNAME 100
#define IDS_TITLESpePage 104
#define IDS_TITLEVideoPage 109
#define IDS_TITLECameraControl 114

#define IDD_SPEPAGE 105
#define IDD_VIDEOPAGE 110
#define IDD_CAMERACONTROL 115

// One row per slider: label, slider, number box, auto box at the row's base + 0..3.
#define IDC_ROW_LABEL 0
#define IDC_ROW_SLIDER 1
#define IDC_ROW_NUMBER 2
#define IDC_ROW_AUTO 3

// Video page rows, 10 ids apart from 1000: brightness, contrast, hue, saturation, sharpness, gamma,
// white balance, backlight compensation, gain.
#define IDC_VIDEO_ROW0 1000
#define IDC_VIDEO_ROWS 9
#define IDC_BANDING 1100
#define IDC_PL_OFF 1101
#define IDC_PL_50HZ 1102
#define IDC_PL_60HZ 1103
#define IDC_BANDINGBLOCK 1104
#define IDC_PL_LIST 1105
#define IDC_PRIORITY 1110
#define IDC_QUALITY 1111
#define IDC_SPEED 1112
#define IDC_VIDEO_AUTOHEADER 1120
#define IDC_VIDEO_DEFAULT 1121
#define IDC_COLORENABLE 1122

// Camera page rows from 2000: exposure, zoom, pan, tilt, roll.
#define IDC_CAMERA_ROW0 2000
#define IDC_CAMERA_ROWS 5
#define IDC_LOWLIGHT 2100
#define IDC_FLIP 2101
#define IDC_HFLIP 2102
#define IDC_VFLIP 2103
#define IDC_CAMERA_AUTOHEADER 2104
#define IDC_CAMERA_DEFAULT 2105

// Effect page: "No Effect" and the 28 effect buttons in table order.
#define IDC_NOEFFECT 3000
#define IDC_EFFECT0 3001
#define IDC_EFFECTS 28
#define IDC_VIDEOEFFECT_GROUP 3100
#define IDC_PHOTOFRAME_GROUP 3101
