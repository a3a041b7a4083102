// The kernel-streaming interfaces and records the pages and the capture filter share: IKsControl and
// IKsTopologyInfo as the kernel-streaming proxy offers them to user mode (mingw-w64 declares them only
// for kernel code or not at all), the extension unit's property sets, and the driver's private set.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <strmif.h>  // before the kernel-streaming headers, which define some of its types again
#include <ks.h>
#include <ksmedia.h>

#include <cstddef>
#include <cstdint>

// {28F54685-06FD-11D2-B27A-00A0C9223196}
inline constexpr IID kIidIKsControl = {
    0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
inline constexpr IID kIidIKsTopologyInfo = {
    0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

struct IKsControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG propertyLength, void* data,
                                                 ULONG dataLength, ULONG* bytesReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD method, ULONG methodLength, void* data,
                                               ULONG dataLength, ULONG* bytesReturned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT event, ULONG eventLength, void* data, ULONG dataLength,
                                              ULONG* bytesReturned) = 0;
};

struct IKsTopologyInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD index, GUID* category) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, KSTOPOLOGY_CONNECTION* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR* name, DWORD size, DWORD* needed) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD node, REFIID iid, void** out) = 0;
};

// The vendor extension unit's property set, and the one older firmware publishes it under.
// {63610682-5070-49AB-B8CC-B3855E8D221D}
inline constexpr GUID kXuSetPrimary = {
    0x63610682, 0x5070, 0x49AB, {0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D}};
// {7D5A1D99-5B32-428B-8CAD-671B8A65F37A}
inline constexpr GUID kXuSetFallback = {
    0x7D5A1D99, 0x5B32, 0x428B, {0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A}};
// The topology node of the extension unit, as the camera's filter numbers it.
inline constexpr ULONG kXuNode = 2;

// The driver's private property set; a filter that offers it answers QueryInterface for this GUID with
// an interface laid out as IKsControl.
// {755742BA-C3AD-450A-BF7B-8E4F9D20A830}
inline constexpr GUID kCustomPropSet = {
    0x755742BA, 0xC3AD, 0x450A, {0xBF, 0x7B, 0x8E, 0x4F, 0x9D, 0x20, 0xA8, 0x30}};
// The extension-unit pass-through of the private set.
inline constexpr ULONG kCustomPropBlock = 35;

// The private set's record, in and out.
#pragma pack(push, 1)
struct CustomPropRecord {
    KSPROPERTY Property;
    uint32_t Unused;
    int32_t Value;
    uint8_t Parameters[72];
    uint8_t Block[4096];
};
#pragma pack(pop)
static_assert(sizeof(CustomPropRecord) == 4200);
static_assert(offsetof(CustomPropRecord, Value) == 28);
static_assert(offsetof(CustomPropRecord, Block) == 104);

// The pass-through's command word: the control selector, the request (bit 7 set: a GET) and the length.
constexpr int32_t XuCommand(uint8_t selector, uint8_t request, uint16_t length) {
    return static_cast<int32_t>((uint32_t{selector} << 24) | (uint32_t{request} << 16) | length);
}
inline constexpr uint8_t kXuSetCur = 0x01;
inline constexpr uint8_t kXuGetCur = 0x81;

// What a kernel-streaming proxy returns for a property set the driver does not have.
inline constexpr HRESULT kSetNotFound = static_cast<HRESULT>(0x80070492);
