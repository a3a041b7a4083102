/*
 * Saves a snapshot as a 24-bit bitmap file and announces the save. WriteSnapshotBitmap checks the
 * picture size and builds the file path in a fixed PathBuilder buffer. EnsureFolder then makes
 * sure the Temp folder and the file's folder exist. WriteBitmapFile opens the file, writes the
 * header from BuildHeader at offset 0 and the rows through WritePixels at their own offsets. Only
 * after all of that succeeds are the snapshot-saved flag, the user's registry value and
 * RepeatLastFrame set, and TakeSnapshotSaved reads and clears that flag.
 */
#include "driver/controls/snapshot_bitmap.h"

#include "driver/controls/settings_registry.h"
#include "driver/front/camera_context.h"

namespace {

constexpr char16_t kDosDevices[] = u"\\DosDevices\\";
constexpr char16_t kTempFolder[] = u"Temp";
constexpr char16_t kFileFolder[] = u"SystemRoot";
constexpr char16_t kFileName[] = u"\\QXSNAP.bmp";
// Room for the longest path built here: 12 prefix characters, at most 248 of base plus a
// separator, "SystemRoot" and "\QXSNAP.bmp" come to 282 characters plus the terminator.
constexpr ULONG kPathChars = 300;
constexpr ULONG kMaxBaseChars = 248;

// A path being put together in a fixed buffer; any piece that does not fit spoils it.
class PathBuilder {
public:
    void Append(PCWSTR Text, ULONG Chars) {
        // The +1 keeps room for the terminator written below; once good_ is false every later
        // Append is ignored, so one Good() check after the last piece covers them all.
        if (!good_ || length_ + Chars + 1 > kPathChars) {
            good_ = false;
            return;
        }
        RtlCopyMemory(buffer_ + length_, Text, Chars * sizeof(WCHAR));
        length_ += Chars;
        buffer_[length_] = 0;
    }
    template <size_t N>
    void Append(const char16_t (&Text)[N]) {
        // N - 1 leaves the literal's own terminator out of the count.
        Append(reinterpret_cast<PCWSTR>(Text), N - 1);
    }
    bool Good() const { return good_; }
    ULONG Length() const { return length_; }
    void Truncate(ULONG Length) {
        length_ = Length;
        buffer_[length_] = 0;
    }
    UNICODE_STRING String() {
        // Length counts bytes without the terminator; MaximumLength spans the whole buffer, 600
        // bytes.
        return UNICODE_STRING{static_cast<USHORT>(length_ * sizeof(WCHAR)),
                              static_cast<USHORT>(kPathChars * sizeof(WCHAR)), buffer_};
    }

private:
    WCHAR buffer_[kPathChars] = {};
    ULONG length_ = 0;
    bool good_ = true;
};

NTSTATUS OpenPath(PathBuilder& Path, ACCESS_MASK Access, ULONG Disposition, ULONG Options, PHANDLE Handle) {
    PAGED_CODE();
    UNICODE_STRING name = Path.String();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK io = {};
    // FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE in Access, which both callers pass;
    // OBJ_KERNEL_HANDLE keeps the handle out of the calling process's handle table.
    return ZwCreateFile(Handle, Access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, Disposition,
                        Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS EnsureFolder(PathBuilder& Path) {
    PAGED_CODE();
    HANDLE folder = nullptr;
    // FILE_OPEN_IF opens an existing folder or creates a missing one, but not its parents, so the
    // base folder itself must already exist; the handle is closed at once because only the
    // folder's presence matters.
    const NTSTATUS status =
        OpenPath(Path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &folder);
    if (NT_SUCCESS(status)) {
        ZwClose(folder);
    }
    return status;
}

void PutLe16(PUCHAR Out, USHORT Value) {
    Out[0] = static_cast<UCHAR>(Value);
    Out[1] = static_cast<UCHAR>(Value >> 8);
}

void PutLe32(PUCHAR Out, ULONG Value) {
    PutLe16(Out, static_cast<USHORT>(Value));
    PutLe16(Out + 2, static_cast<USHORT>(Value >> 16));
}

// BITMAPFILEHEADER then BITMAPINFOHEADER, little-endian; a positive height means bottom-up rows.
void BuildHeader(UCHAR Header[kBitmapHeaderBytes], ULONG Width, ULONG Height, ULONG ImageBytes) {
    RtlZeroMemory(Header, kBitmapHeaderBytes);
    Header[0] = 'B';
    Header[1] = 'M';
    // Offset 2 takes the whole file size, 10 where the pixels start, 14 the information header's
    // size; the fields left zero mean uncompressed pixels and no resolution.
    PutLe32(Header + 2, ImageBytes + kBitmapHeaderBytes);
    PutLe32(Header + 10, kBitmapHeaderBytes);
    PutLe32(Header + 14, 40);
    PutLe32(Header + 18, Width);
    PutLe32(Header + 22, Height);
    PutLe16(Header + 26, 1);   // planes
    PutLe16(Header + 28, 24);  // bits per pixel
    PutLe32(Header + 34, ImageBytes);
}

NTSTATUS WriteAt(HANDLE File, const void* Data, ULONG Length, LONGLONG Offset) {
    PAGED_CODE();
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER offset;
    offset.QuadPart = Offset;
    const NTSTATUS status =
        ZwWriteFile(File, nullptr, nullptr, nullptr, &io, const_cast<PVOID>(Data), Length, &offset, nullptr);
    // A write that moves fewer bytes than asked counts as failure even when the status succeeded.
    if (NT_SUCCESS(status) && io.Information != Length) {
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Packed bottom-up rows go out in one piece; rows that need padding or turning over one by one.
NTSTATUS WritePixels(HANDLE File, const UCHAR* Picture, ULONG Width, ULONG Height, ULONG Stride,
                     SnapshotRows Rows) {
    const ULONG rowBytes = Width * 3;
    // Width 640 gives rowBytes 1920, already a multiple of 4, so stride equals it and bottom-up
    // input goes out in one write.
    if (Stride == rowBytes && Rows == SnapshotRows::BottomUp) {
        return WriteAt(File, Picture, rowBytes * Height, kBitmapHeaderBytes);
    }
    const UCHAR padding[3] = {};
    for (ULONG row = 0; row < Height; ++row) {
        // The file's rows run bottom-up, so with top-down input source row 0 lands in the last
        // file row: Height 480 puts it at offset 54 + 479 * Stride.
        const ULONG fileRow = Rows == SnapshotRows::BottomUp ? row : Height - 1 - row;
        const LONGLONG offset = kBitmapHeaderBytes + static_cast<LONGLONG>(fileRow) * Stride;
        NTSTATUS status = WriteAt(File, Picture + static_cast<SIZE_T>(row) * rowBytes, rowBytes, offset);
        // Width 641: rowBytes 1923 and stride 1924, so one zero byte follows each row; the pad is
        // never more than 3 bytes.
        if (NT_SUCCESS(status) && Stride != rowBytes) {
            status = WriteAt(File, padding, Stride - rowBytes, offset + rowBytes);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteBitmapFile(PathBuilder& Path, const UCHAR* Picture, ULONG Width, ULONG Height, ULONG Stride,
                         SnapshotRows Rows) {
    PAGED_CODE();
    HANDLE file = nullptr;
    NTSTATUS status =
        OpenPath(Path, GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR header[kBitmapHeaderBytes];
    BuildHeader(header, Width, Height, Stride * Height);
    status = WriteAt(file, header, sizeof(header), 0);
    if (NT_SUCCESS(status)) {
        status = WritePixels(file, Picture, Width, Height, Stride, Rows);
    }
    ZwClose(file);
    return status;
}

ULONG BaseLength(PCWSTR AppBasePath) {
    ULONG chars = 0;
    // Stops after kMaxBaseChars + 1 characters, so a longer base gives 249 and is turned away by
    // the caller.
    while (chars <= kMaxBaseChars && AppBasePath[chars] != 0) {
        ++chars;
    }
    return chars;
}

}  // namespace

NTSTATUS WriteSnapshotBitmap(CameraContext* Context, const UCHAR* Picture, ULONG Width, ULONG Height,
                             PCWSTR AppBasePath, SnapshotRows Rows) {
    PAGED_CODE();
    // Capping both sides at 0xFFFF keeps Width * 3 and the stride within 32 bits.
    if (Picture == nullptr || AppBasePath == nullptr || Width == 0 || Height == 0 || Width > 0xFFFF ||
        Height > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    // Rounds each row up to a multiple of 4 bytes.
    const ULONG stride = (Width * 3 + 3) & ~3u;
    // The image size plus the 54-byte header goes into a 32-bit file size field, so it must not
    // wrap.
    if (static_cast<ULONGLONG>(stride) * Height > 0xFFFFFFFFull - kBitmapHeaderBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG baseChars = BaseLength(AppBasePath);
    if (baseChars == 0 || baseChars > kMaxBaseChars) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    PathBuilder path;
    path.Append(kDosDevices);
    path.Append(AppBasePath, baseChars);
    // baseChars is at least 1 here, so the index is valid; a base already ending in a backslash
    // gets no second one.
    if (AppBasePath[baseChars - 1] != u'\\') {
        path.Append(u"\\");
    }
    // Kept so the folder name can be swapped from Temp to SystemRoot without rebuilding the
    // prefix.
    const ULONG base = path.Length();
    path.Append(kTempFolder);
    NTSTATUS status = path.Good() ? EnsureFolder(path) : STATUS_OBJECT_PATH_NOT_FOUND;
    if (NT_SUCCESS(status)) {
        // The file lands in its own folder, which has to be there as well.
        path.Truncate(base);
        path.Append(kFileFolder);
        status = EnsureFolder(path);
    }
    if (NT_SUCCESS(status)) {
        path.Append(kFileName);
        status = path.Good() ? WriteBitmapFile(path, Picture, Width, Height, stride, Rows)
                             : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The registry write's result does not change the returned status.
    InterlockedExchange(ControlsLong(&Context->Controls, offsetof(ControlsState, SnapshotSaved)), 1);
    WriteProductDword(ProductKey::UserControl, u"HwSnapSaveOK", 1);
    InterlockedExchange(&Context->Device.RepeatLastFrame, 1);
    return STATUS_SUCCESS;
}

LONG TakeSnapshotSaved(CameraContext* Context) {
    // Exchanging with 0 returns the previous value and clears it in one step, so of two racing
    // callers only one sees 1.
    return InterlockedExchange(ControlsLong(&Context->Controls, offsetof(ControlsState, SnapshotSaved)), 0);
}
