// One row of a page: caption, slider, number box and auto box at consecutive control ids.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "pages/resource.h"

class SliderRow {
public:
    SliderRow(HWND dialog, int base) : dialog_(dialog), base_(base) {}

    HWND Slider() const { return GetDlgItem(dialog_, base_ + IDC_ROW_SLIDER); }
    HWND AutoBox() const { return GetDlgItem(dialog_, base_ + IDC_ROW_AUTO); }
    int LabelId() const { return base_ + IDC_ROW_LABEL; }

    // The slider takes the range, a page size of one step and the value, and the number box shows it.
    void SetUp(long minimum, long maximum, long step, long value) const;
    // Moves the slider and the number box to `value`.
    void Show(long value) const;
    // Shows the slider's position in the number box and returns it.
    long TakePosition() const;
    void EnableSlider(bool enable) const { EnableWindow(Slider(), enable); }
    void EnableAuto(bool enable) const { EnableWindow(AutoBox(), enable); }
    bool AutoChecked() const { return IsDlgButtonChecked(dialog_, base_ + IDC_ROW_AUTO) == BST_CHECKED; }

    // The row whose slider is `control`, among `rows` rows from `firstBase`, 10 ids apart; -1 if none.
    static int RowOf(HWND dialog, HWND control, int firstBase, int rows);

private:
    void ShowNumber(long value) const;

    HWND dialog_;
    int base_;
};
