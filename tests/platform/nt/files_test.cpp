// File services over the host folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/nt/standin_gtest.h"

namespace {

namespace fs = std::filesystem;

class Files : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // The process id keeps test processes that run in parallel from sharing a root; remove_all
        // clears anything left by an earlier run with the same id.
        root = fs::temp_directory_path() / ("ntsim_files_" + std::to_string(::getpid()));
        fs::remove_all(root);
        // \SystemRoot maps to C/Windows under the root, so that folder must exist before any test
        // opens a path through it.
        fs::create_directories(root / "C" / "Windows");
        ntsim::SetFileRoot(root);
    }
    void TearDown() override {
        fs::remove_all(root);
        StandinTest::TearDown();
    }

    // Opens with a case-insensitive kernel handle and synchronous I/O, and returns the NTSTATUS;
    // when information is given it receives iosb.Information, which the tests compare with
    // FILE_CREATED or FILE_OPENED.
    NTSTATUS Create(const char16_t* path, ULONG disposition, ULONG options, ACCESS_MASK access,
                    HANDLE* handle, ULONG_PTR* information = nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = ZwCreateFile(handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                                       disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (information != nullptr) {
            *information = iosb.Information;
        }
        return status;
    }

    fs::path root;
};

TEST_F(Files, NtPathsMapOntoTheRoot) {
    // Created with mixed case so the upper-case NT name in the first case must resolve to the
    // spelling already on disk.
    std::ofstream(root / "C" / "Windows" / "QxDrver.cfg") << "x";
    // nt is the NT path; host is the expected host path, or nullopt when the path must not map: a
    // ".." that climbs out of the root, a \Device path, or a relative path.
    struct Case {
        const char16_t* nt;
        std::optional<fs::path> host;
    } cases[] = {
        {u"\\SystemRoot\\QXDRVER.CFG", root / "C" / "Windows" / "QxDrver.cfg"},  // existing name, any case
        {u"\\DosDevices\\c:\\Program Files\\Zaza\\Temp", root / "C" / "Program Files" / "Zaza" / "Temp"},
        {u"\\??\\D:\\x.bmp", root / "D" / "x.bmp"},
        {u"\\SystemRoot\\..\\..\\etc\\passwd", std::nullopt},
        {u"\\Device\\HarddiskVolume1\\x", std::nullopt},
        {u"relative\\x", std::nullopt},
    };
    for (const Case& c : cases) {
        // A lower-case drive letter maps to the upper-case folder, as "c:" becomes C.
        EXPECT_EQ(ntsim::HostPathFor(c.nt), c.host) << ntsim::ToUtf8(c.nt);
    }
}

TEST_F(Files, WriteReadQueryAndDispositions) {
    HANDLE file;
    ULONG_PTR information;
    // FILE_OPEN of a missing file gives NAME_NOT_FOUND; the next call gives PATH_NOT_FOUND because
    // FILE_OVERWRITE_IF does not create the missing parent folder.
    EXPECT_EQ(Create(u"\\SystemRoot\\snap.bmp", FILE_OPEN, 0, GENERIC_READ, &file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(u"\\DosDevices\\C:\\NoSuchDir\\snap.bmp", FILE_OVERWRITE_IF, 0, GENERIC_WRITE, &file),
              STATUS_OBJECT_PATH_NOT_FOUND);
    ASSERT_EQ(Create(u"\\SystemRoot\\snap.bmp", FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, GENERIC_WRITE,
                     &file, &information),
              STATUS_SUCCESS);
    // The name did not exist, so FILE_OVERWRITE_IF reports FILE_CREATED.
    EXPECT_EQ(information, (ULONG_PTR)FILE_CREATED);
    IO_STATUS_BLOCK iosb{};
    char data[] = "BM0123456789";
    // Writes 12 bytes, the text without its terminating zero.
    EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, data, 12, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 12u);
    char readBack[4];
    // The handle was opened with GENERIC_WRITE only, so reading is refused.
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, readBack, 4, nullptr, nullptr),
              STATUS_ACCESS_DENIED);
    ZwClose(file);
    // The same name in another case already exists, so FILE_CREATE collides.
    EXPECT_EQ(Create(u"\\SystemRoot\\SNAP.BMP", FILE_CREATE, 0, GENERIC_WRITE, &file),
              STATUS_OBJECT_NAME_COLLISION);

    ASSERT_EQ(Create(u"\\SystemRoot\\SNAP.BMP", FILE_OPEN, 0, GENERIC_READ, &file), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION standard{};
    EXPECT_EQ(ZwQueryInformationFile(file, &iosb, &standard, sizeof(standard), FileStandardInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 12);
    EXPECT_FALSE(standard.Directory);
    char buffer[8] = {};
    LARGE_INTEGER offset;
    // Reading 8 bytes at offset 2 of "BM0123456789" gives "01234567" and leaves the position at
    // 10.
    offset.QuadPart = 2;
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, 8, &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 8), "01234567");
    // With no offset the read continues at 10, and only 12 - 10 = 2 bytes remain.
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, 8, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 2u);
    // The position is now at the end, so the read reports STATUS_END_OF_FILE.
    EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, 8, nullptr, nullptr),
              STATUS_END_OF_FILE);
    ZwClose(file);
    // Both handles were closed, so none stay open.
    EXPECT_EQ(ntsim::OpenHandleCount(), 0u);
}

TEST_F(Files, DirectoriesAndMissingRoot) {
    HANDLE dir;
    ULONG_PTR information;
    // FILE_OPEN_IF with FILE_DIRECTORY_FILE creates the missing folder and reports FILE_CREATED.
    ASSERT_EQ(Create(u"\\DosDevices\\C:\\Temp", FILE_OPEN_IF, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY, &dir,
                     &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, (ULONG_PTR)FILE_CREATED);
    ZwClose(dir);
    EXPECT_TRUE(fs::is_directory(root / "C" / "Temp"));
    // The lower-case name finds the folder just made, so this time it is FILE_OPENED.
    ASSERT_EQ(Create(u"\\DosDevices\\C:\\temp", FILE_OPEN_IF, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY, &dir,
                     &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, (ULONG_PTR)FILE_OPENED);
    ZwClose(dir);
    HANDLE file;
    EXPECT_EQ(Create(u"\\DosDevices\\C:\\Temp", FILE_OPEN, FILE_NON_DIRECTORY_FILE, GENERIC_READ, &file),
              STATUS_FILE_IS_A_DIRECTORY);

    // With an empty root no NT path maps to the host, so any open fails with PATH_NOT_FOUND.
    ntsim::SetFileRoot({});
    EXPECT_EQ(Create(u"\\SystemRoot\\QXDRVER.CFG", FILE_OPEN, 0, GENERIC_READ, &file),
              STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
