// Pool tags of the class layer and a guard that gives a pool block back unless it is kept.
#pragma once

#include <ntddk.h>

// A tag reads as its four characters in a pool dump: the first character is the lowest byte.
constexpr ULONG PoolTag(const char (&s)[5]) {
    return (ULONG)(UCHAR)s[0] | (ULONG)(UCHAR)s[1] << 8 | (ULONG)(UCHAR)s[2] << 16 | (ULONG)(UCHAR)s[3] << 24;
}

inline constexpr ULONG kTagDescriptor = PoolTag("TvDs");     // device and configuration descriptor copies
inline constexpr ULONG kTagInterface = PoolTag("TvIf");      // interface information copies
inline constexpr ULONG kTagInterfaceList = PoolTag("TvIl");  // interface list of the configuration request
inline constexpr ULONG kTagPipeTable = PoolTag("TvPt");
inline constexpr ULONG kTagPipeConfig = PoolTag("TvPc");
inline constexpr ULONG kTagUrb = PoolTag("TvUb");
inline constexpr ULONG kTagControl = PoolTag("TvCt");       // control transfer data and URB
inline constexpr ULONG kTagControlWork = PoolTag("TvCw");   // deferred control request
inline constexpr ULONG kTagService = PoolTag("TvSi");       // service interface query buffer
inline constexpr ULONG kTagFormat = PoolTag("TvFm");        // a stream's format copies
inline constexpr ULONG kTagRawFrame = PoolTag("TvRf");      // a read request's raw frame buffer
inline constexpr ULONG kTagTransfer = PoolTag("TvTr");      // a Transfer record
inline constexpr ULONG kTagTransferData = PoolTag("TvTd");  // a transfer's packet buffer and URBs
inline constexpr ULONG kTagFrameJob = PoolTag("TvFj");      // a frame handed to a worker thread
inline constexpr ULONG kTagPipeWork = PoolTag("TvPw");      // deferred pipe-state change or bulk start

// Owns one non-paged pool block until Release() hands it on.
class PoolBlock {
public:
    PoolBlock(SIZE_T size, ULONG tag) : tag_(tag) {
        block_ = ExAllocatePoolWithTag(NonPagedPool, size, tag);
        if (block_ != nullptr) {
            RtlZeroMemory(block_, size);
        }
    }
    ~PoolBlock() {
        if (block_ != nullptr) {
            ExFreePoolWithTag(block_, tag_);
        }
    }
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;

    explicit operator bool() const { return block_ != nullptr; }
    template <class T>
    T* As() const {
        return static_cast<T*>(block_);
    }
    PVOID Release() {
        PVOID block = block_;
        block_ = nullptr;
        return block;
    }

private:
    PVOID block_ = nullptr;
    ULONG tag_;
};

// Frees a block the record kept and clears the record's pointer.
template <class T>
inline void FreePoolAndClear(T*& pointer, ULONG tag) {
    if (pointer != nullptr) {
        ExFreePoolWithTag(const_cast<void*>(static_cast<const void*>(pointer)), tag);
        pointer = nullptr;
    }
}
