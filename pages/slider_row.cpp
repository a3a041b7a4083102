/*
 * Drives one row's trackbar and number box through control ids at fixed offsets from the row's
 * base; every position set or taken is echoed into the number box by ShowNumber.
 */
#include "pages/slider_row.h"

#include <cstdio>

void SliderRow::SetUp(long minimum, long maximum, long step, long value) const {
    HWND slider = Slider();
    SendMessageW(slider, TBM_SETRANGEMIN, FALSE, minimum);
    SendMessageW(slider, TBM_SETRANGEMAX, FALSE, maximum);
    // A page size of one step makes Page Up and Page Down move the thumb by one device step.
    SendMessageW(slider, TBM_SETPAGESIZE, 0, step);
    Show(value);
}

void SliderRow::Show(long value) const {
    SendMessageW(Slider(), TBM_SETPOS, TRUE, value);
    ShowNumber(value);
}

long SliderRow::TakePosition() const {
    const long position = static_cast<long>(SendMessageW(Slider(), TBM_GETPOS, 0, 0));
    ShowNumber(position);
    return position;
}

void SliderRow::ShowNumber(long value) const {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
    SetDlgItemTextA(dialog_, base_ + IDC_ROW_NUMBER, text);
}

int SliderRow::RowOf(HWND dialog, HWND control, int firstBase, int rows) {
    for (int row = 0; row < rows; ++row) {
        // Rows are 10 ids apart: the row at index 2 from base 1000 has its slider at 1000 + 20 + 1
        // = 1021.
        if (GetDlgItem(dialog, firstBase + 10 * row + IDC_ROW_SLIDER) == control) {
            return row;
        }
    }
    return -1;
}
