// File services over a host folder: NT paths ("\SystemRoot\X", "\DosDevices\C:\X", "\??\C:\X") map
// onto the file root, with names matched without regard to case like the real file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// root is read and written only under mu. An empty root makes Map refuse every path.
struct FileState {
    std::mutex mu;
    std::filesystem::path root;
};

// Created on first use and never destroyed.
FileState& F() {
    static FileState* state = new FileState;
    return *state;
}

// Owns fd, which the destructor closes when the last shared reference goes. position is the NT
// file pointer, because reads and writes use explicit offsets and never move the descriptor's own
// offset. mu serializes operations on one handle.
struct FileHandle : HandleObject {
    int fd = -1;
    bool directory = false;
    bool writable = false;
    bool readable = false;
    int64_t position = 0;
    std::mutex mu;
    ~FileHandle() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The existing entry of dir whose name equals name without regard to case, else name itself.
std::string MatchEntry(const std::filesystem::path& dir, const std::string& name) {
    std::error_code error;
    // An exact-name hit avoids scanning the directory. The error_code overloads throw nothing, and
    // any error is treated as "not there".
    if (std::filesystem::exists(dir / name, error)) {
        return name;
    }
    std::u16string wanted = ntsim::ToU16(name);
    // Compares UTF-16 forms without case. If several host names differ only in case, the first one
    // in iteration order wins. A directory that cannot be read yields no entries.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string candidate = entry.path().filename().string();
        if (EqualNoCase(ntsim::ToU16(candidate), wanted)) {
            return candidate;
        }
    }
    // With no match, the caller's spelling is kept, so a create makes the entry under that name.
    return name;
}

std::optional<std::filesystem::path> Map(std::u16string_view ntPath) {
    std::filesystem::path root;
    {
        // Copies the root under the lock so a concurrent SetFileRoot cannot change it during the
        // walk.
        std::lock_guard<std::mutex> lock(F().mu);
        root = F().root;
    }
    if (root.empty() || ntPath.empty() || ntPath[0] != u'\\') {
        return std::nullopt;
    }
    std::vector<std::u16string> parts;
    size_t start = 1;
    // Uses <= so the text after the last backslash is still taken as a component.
    while (start <= ntPath.size()) {
        size_t end = ntPath.find(u'\\', start);
        end = end == std::u16string_view::npos ? ntPath.size() : end;
        if (end > start) {
            parts.emplace_back(ntPath.substr(start, end - start));
        }
        start = end + 1;
    }
    // A path of backslashes only has no components.
    if (parts.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> host;
    size_t rest;
    if (EqualNoCase(parts[0], u"SystemRoot")) {
        host = {"C", "Windows"};
        rest = 1;
    } else if ((EqualNoCase(parts[0], u"DosDevices") || parts[0] == u"??" ||
                EqualNoCase(parts[0], u"GLOBAL??")) &&
               parts.size() >= 2 && parts[1].size() == 2 && parts[1][1] == u':' &&
               ((parts[1][0] >= u'A' && parts[1][0] <= u'Z') ||
                (parts[1][0] >= u'a' && parts[1][0] <= u'z'))) {
        // The drive letter is upcased, so "c:" and "C:" reach the same host folder.
        host = {std::string(1, (char)Upcase(parts[1][0]))};
        rest = 2;
    } else {
        return std::nullopt;
    }
    // Any ".." refuses the whole path, so no mapping climbs above the root. "." components are
    // dropped.
    for (size_t i = rest; i < parts.size(); i++) {
        if (parts[i] == u"..") {
            return std::nullopt;
        }
        if (parts[i] != u".") {
            host.push_back(ToUtf8(parts[i]));
        }
    }
    // Each component is matched against the folder built so far. Once one component is missing,
    // later MatchEntry calls scan a folder that does not exist and keep the caller's names.
    std::filesystem::path path = root;
    for (const std::string& part : host) {
        path /= MatchEntry(path, part);
    }
    return path;
}

// Any errno not listed becomes STATUS_UNSUCCESSFUL.
NTSTATUS FromErrno(int error) {
    switch (error) {
        case ENOENT:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case EEXIST:
            return STATUS_OBJECT_NAME_COLLISION;
        case EACCES:
        case EPERM:
        case EROFS:
            return STATUS_ACCESS_DENIED;
        case EISDIR:
            return STATUS_FILE_IS_A_DIRECTORY;
        case ENOSPC:
            return STATUS_DISK_FULL;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// GENERIC_ALL counts as both write and read access.
bool WantsWrite(ACCESS_MASK access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}

bool WantsRead(ACCESS_MASK access) {
    return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
}

// exists and isDirectory come from the caller's stat. A missing directory is created only for
// FILE_CREATE or FILE_OPEN_IF. An existing one is refused only by FILE_CREATE, so the other
// dispositions open it as FILE_OPENED. The descriptor is read-only, and its directory flag makes
// LockFileObject refuse reads and writes on it.
NTSTATUS OpenDirectory(const std::filesystem::path& path, bool exists, bool isDirectory, ULONG disposition,
                       std::shared_ptr<FileHandle>* out, ULONG_PTR* information) {
    if (exists && !isDirectory) {
        return STATUS_NOT_A_DIRECTORY;
    }
    if (!exists) {
        if (disposition != FILE_CREATE && disposition != FILE_OPEN_IF) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (::mkdir(path.c_str(), 0777) != 0) {
            return FromErrno(errno);
        }
    } else if (disposition == FILE_CREATE) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto file = std::make_shared<FileHandle>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (file->fd < 0) {
        return FromErrno(errno);
    }
    file->directory = true;
    *out = file;
    *information = exists ? FILE_OPENED : FILE_CREATED;
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile(const std::filesystem::path& path, bool exists, ACCESS_MASK access, ULONG disposition,
                  std::shared_ptr<FileHandle>* out, ULONG_PTR* information) {
    // O_CLOEXEC keeps the descriptor out of any child process.
    int flags = O_CLOEXEC;
    ULONG_PTR result = FILE_OPENED;
    switch (disposition) {
        case FILE_OPEN:
            if (!exists) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            break;
        case FILE_CREATE:
            if (exists) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            flags |= O_CREAT | O_EXCL;
            result = FILE_CREATED;
            break;
        case FILE_OPEN_IF:
            flags |= O_CREAT;
            result = exists ? FILE_OPENED : FILE_CREATED;
            break;
        case FILE_OVERWRITE:
            if (!exists) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            flags |= O_TRUNC;
            result = FILE_OVERWRITTEN;
            break;
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE:
            flags |= O_CREAT | O_TRUNC;
            result =
                exists ? (disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN) : FILE_CREATED;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // Whenever the disposition may create or truncate, the descriptor is opened read-write even
    // for read-only access. Example: FILE_OVERWRITE_IF with GENERIC_READ gives
    // O_RDWR|O_CREAT|O_TRUNC, while writable stays false.
    bool write = WantsWrite(access) || (flags & (O_CREAT | O_TRUNC));
    flags |= write ? O_RDWR : O_RDONLY;
    auto file = std::make_shared<FileHandle>();
    file->fd = ::open(path.c_str(), flags, 0666);
    if (file->fd < 0) {
        return FromErrno(errno);
    }
    file->writable = WantsWrite(access);
    // Only access decides what the handle may do. FILE_WRITE_DATA alone gives writable and not
    // readable. FILE_READ_ATTRIBUTES alone gives neither wanted, so the handle becomes readable.
    file->readable = WantsRead(access) || !file->writable;
    *out = file;
    *information = result;
    return STATUS_SUCCESS;
}

// A handle that exists but holds another kind of object, such as a registry key, gives
// STATUS_OBJECT_TYPE_MISMATCH. An unknown handle gives STATUS_INVALID_HANDLE.
NTSTATUS FileFor(HANDLE handle, std::shared_ptr<FileHandle>* file) {
    *file = std::dynamic_pointer_cast<FileHandle>(LookupHandle(handle));
    if (*file == nullptr) {
        return LookupHandle(handle) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

enum class Transfer { kNone, kRead, kWrite };

// The file behind `handle` with its lock taken into `lock`; for a read or write, refused unless it is a
// data file opened for that access.
NTSTATUS LockFileObject(HANDLE handle, Transfer transfer, std::shared_ptr<FileHandle>* file,
                        std::unique_lock<std::mutex>* lock) {
    NTSTATUS status = FileFor(handle, file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *lock = std::unique_lock<std::mutex>((*file)->mu);
    // kNone serves queries, which work on directory handles too.
    if (transfer == Transfer::kNone) {
        return STATUS_SUCCESS;
    }
    if ((*file)->directory) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const bool allowed = transfer == Transfer::kWrite ? (*file)->writable : (*file)->readable;
    return allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Special ByteOffset values; any other negative offset is refused by the read and write routines.
constexpr LONGLONG kUseFilePointer = -2;  // FILE_USE_FILE_POINTER_POSITION
constexpr LONGLONG kWriteToEnd = -1;      // FILE_WRITE_TO_END_OF_FILE

}  // namespace

// Map refuses every path until SetFileRoot is called again. Handles already open keep their
// descriptors.
void ResetFiles() {
    std::lock_guard<std::mutex> lock(F().mu);
    F().root.clear();
}

}  // namespace detail

void SetFileRoot(const std::filesystem::path& root) {
    std::lock_guard<std::mutex> lock(detail::F().mu);
    detail::F().root = root;
}

std::filesystem::path FileRoot() {
    std::lock_guard<std::mutex> lock(detail::F().mu);
    return detail::F().root;
}

std::optional<std::filesystem::path> HostPathFor(std::u16string_view ntPath) {
    return detail::Map(ntPath);
}

}  // namespace ntsim

using namespace ntsim::detail;

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition,
                      ULONG CreateOptions, PVOID, ULONG) {
    // The sequence is: map the name, stat the target, then choose directory or file opening.
    CheckPassive("ZwCreateFile");
    if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes->RootDirectory != nullptr) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;  // relative opens are not offered
    }
    std::u16string name = ToU16(ObjectAttributes->ObjectName);
    auto path = Map(name);
    if (!path) {
        // A name that does not start with a backslash is invalid. Any other unmappable name, such
        // as an unknown prefix or one with "..", is reported as path not found.
        IoStatusBlock->Status =
            name.empty() || name[0] != u'\\' ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_NOT_FOUND;
        IoStatusBlock->Information = 0;
        return IoStatusBlock->Status;
    }
    struct stat info {};
    bool exists = ::stat(path->c_str(), &info) == 0;
    bool isDirectory = exists && S_ISDIR(info.st_mode);
    struct stat parent {};
    // A missing target needs an existing parent folder. This is checked before the disposition, so
    // even FILE_OPEN of a missing file in a missing folder gives STATUS_OBJECT_PATH_NOT_FOUND.
    if (!exists && (::stat(path->parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))) {
        IoStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
        IoStatusBlock->Information = 0;
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::shared_ptr<ntsim::detail::FileHandle> file;
    ULONG_PTR information = 0;
    NTSTATUS status;
    // FILE_DIRECTORY_FILE forces directory semantics. An existing directory opened without either
    // option is still opened as a directory, with OpenDirectory's disposition rules.
    if (CreateOptions & FILE_DIRECTORY_FILE) {
        status = OpenDirectory(*path, exists, isDirectory, CreateDisposition, &file, &information);
    } else if (isDirectory) {
        status = (CreateOptions & FILE_NON_DIRECTORY_FILE)
                     ? STATUS_FILE_IS_A_DIRECTORY
                     : OpenDirectory(*path, true, true, CreateDisposition, &file, &information);
    } else {
        status = OpenFile(*path, exists, DesiredAccess, CreateDisposition, &file, &information);
    }
    IoStatusBlock->Status = status;
    // On failure, Information is FILE_EXISTS only for a name collision. Every other error gives
    // FILE_DOES_NOT_EXIST.
    IoStatusBlock->Information = NT_SUCCESS(status)                       ? information
                                 : status == STATUS_OBJECT_NAME_COLLISION ? FILE_EXISTS
                                                                          : FILE_DOES_NOT_EXIST;
    // A handle is inserted only on success; *FileHandle is left untouched on failure.
    if (NT_SUCCESS(status)) {
        *FileHandle = InsertHandle(file);
    }
    return status;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                    PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    CheckPassive("ZwReadFile");
    std::shared_ptr<ntsim::detail::FileHandle> file;
    std::unique_lock<std::mutex> lock;
    NTSTATUS status = LockFileObject(FileHandle, Transfer::kRead, &file, &lock);
    // Handle and access failures return without writing IoStatusBlock.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A null ByteOffset, or FILE_USE_FILE_POINTER_POSITION, reads at the handle's position.
    int64_t offset = (ByteOffset == nullptr || ByteOffset->QuadPart == kUseFilePointer)
                         ? file->position
                         : ByteOffset->QuadPart;
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ssize_t n = ::pread(file->fd, Buffer, Length, offset);
    if (n < 0) {
        return FromErrno(errno);
    }
    IoStatusBlock->Information = (ULONG_PTR)n;
    file->position = offset + n;
    // Example: 10-byte file at position 8 with Length 4 gives n=2, position 10 and STATUS_SUCCESS.
    // The next read gives n=0, Information 0 and STATUS_END_OF_FILE. Length 0 always succeeds.
    IoStatusBlock->Status = (n == 0 && Length != 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
    return IoStatusBlock->Status;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                     PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
    CheckPassive("ZwWriteFile");
    std::shared_ptr<ntsim::detail::FileHandle> file;
    std::unique_lock<std::mutex> lock;
    NTSTATUS status = LockFileObject(FileHandle, Transfer::kWrite, &file, &lock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int64_t offset = file->position;
    if (ByteOffset != nullptr && ByteOffset->QuadPart == kWriteToEnd) {
        // Write-to-end finds the current size with lseek. If lseek fails it returns -1, which the
        // check below refuses.
        offset = ::lseek(file->fd, 0, SEEK_END);
    } else if (ByteOffset != nullptr && ByteOffset->QuadPart != kUseFilePointer) {
        offset = ByteOffset->QuadPart;
    }
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t done = 0;
    // Loops because pwrite may write fewer bytes than asked. On an error, only Status is set;
    // Information and position stay as they were, though earlier chunks may already be in the
    // file.
    while (done < Length) {
        ssize_t n = ::pwrite(file->fd, static_cast<const char*>(Buffer) + done, Length - done, offset + done);
        if (n < 0) {
            return IoStatusBlock->Status = FromErrno(errno);
        }
        done += (size_t)n;
    }
    // The file pointer moves past the last byte written, whatever offset form was used.
    file->position = offset + (int64_t)done;
    IoStatusBlock->Information = done;
    IoStatusBlock->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    CheckPassive("ZwQueryInformationFile");
    std::shared_ptr<ntsim::detail::FileHandle> file;
    std::unique_lock<std::mutex> lock;
    NTSTATUS status = LockFileObject(FileHandle, Transfer::kNone, &file, &lock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (FileInformationClass == FileStandardInformation) {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        struct stat info {};
        if (::fstat(file->fd, &info) != 0) {
            return FromErrno(errno);
        }
        FILE_STANDARD_INFORMATION standard{};
        // A directory reports EndOfFile 0.
        standard.EndOfFile.QuadPart = file->directory ? 0 : info.st_size;
        // Rounds up to a multiple of 4096. Example: 5000 becomes 8192, 4096 stays 4096, and 0
        // stays 0.
        standard.AllocationSize.QuadPart = (standard.EndOfFile.QuadPart + 4095) & ~4095LL;
        standard.NumberOfLinks = (ULONG)info.st_nlink;
        standard.Directory = file->directory;
        std::memcpy(FileInformation, &standard, sizeof(standard));
        IoStatusBlock->Information = sizeof(standard);
    } else if (FileInformationClass == FilePositionInformation) {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        FILE_POSITION_INFORMATION position{};
        position.CurrentByteOffset.QuadPart = file->position;
        std::memcpy(FileInformation, &position, sizeof(position));
        IoStatusBlock->Information = sizeof(position);
    } else {
        // Any other class, including FileBasicInformation and FileEndOfFileInformation, is
        // refused.
        return STATUS_INVALID_INFO_CLASS;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}
