/*
 * Implements a capture filter by turning each control call into a kernel-streaming property record
 * and passing it to KsChannel. Video proc-amp and camera-control calls enter through the two
 * ControlPart members. These forward to GetRange, GetValue and SetValue, tagged with their own
 * property set. Those methods build records and go through KsProperty, which refuses everything
 * unless LoadDevice marked the device as the camera. Extension-unit requests under the configured
 * set are rewritten into the driver's private block property. Topology queries report two
 * categories and no nodes.
 */
#include "winecam/camera_filter.h"

#include <cstring>
#include <memory>

#include "pages/lentivo_ids.h"
#include "winecam/winecam_ids.h"

namespace {

// KSPROPERTY_VIDEOPROCAMP_S and KSPROPERTY_CAMERACONTROL_S share this layout.
using ControlRecord = KSPROPERTY_VIDEOPROCAMP_S;
// One record type serves both sets only while the two layouts have the same size; otherwise
// camera-control requests would be sent with a wrong length.
static_assert(sizeof(ControlRecord) == sizeof(KSPROPERTY_CAMERACONTROL_S));

// What a basic-support answer of a range property holds: its stepping range and its default value.
struct RangeAnswer {
    // Each flag says whether its value below was found; without haveDefault, GetRange falls back
    // to the range minimum.
    bool haveRange = false;
    bool haveDefault = false;
    KSPROPERTY_STEPPING_LONG stepping{};
    LONG standard = 0;
};

// Walks the description's member lists within the `length` bytes the driver returned.
RangeAnswer ParseBasicSupport(const BYTE* bytes, ULONG length) {
    RangeAnswer answer;
    // A buffer too short for the description itself yields nothing found.
    if (length < sizeof(KSPROPERTY_DESCRIPTION)) {
        return answer;
    }
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, bytes, sizeof(description));
    ULONG at = sizeof(description);
    // Each list is a members header followed by MembersCount * MembersSize bytes; a list that
    // would run past `length` stops the walk and keeps what earlier lists gave.
    for (ULONG list = 0; list < description.MembersListCount; ++list) {
        KSPROPERTY_MEMBERSHEADER header;
        if (length - at < sizeof(header)) {
            break;
        }
        std::memcpy(&header, bytes + at, sizeof(header));
        at += sizeof(header);
        // The product is taken in 64 bits so that a huge count times size cannot wrap and pass the
        // bound check; for example, MembersSize 16 with MembersCount 2 occupies 32 bytes after the
        // header.
        const uint64_t members = uint64_t{header.MembersSize} * header.MembersCount;
        if (members > length - at) {
            break;
        }
        const bool ranges =
            header.MembersFlags & (KSPROPERTY_MEMBER_RANGES | KSPROPERTY_MEMBER_STEPPEDRANGES);
        // Only the first member of a list is read, and a later range list or values list
        // overwrites what an earlier one of its kind gave.
        if (ranges && header.MembersCount && header.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG)) {
            std::memcpy(&answer.stepping, bytes + at, sizeof(answer.stepping));
            answer.haveRange = true;
        } else if ((header.MembersFlags & KSPROPERTY_MEMBER_VALUES) && header.MembersCount &&
                   header.MembersSize >= sizeof(LONG)) {
            std::memcpy(&answer.standard, bytes + at, sizeof(LONG));
            answer.haveDefault = true;
        }
        // The cast cannot lose bits, because the check above bounded members by length - at.
        at += static_cast<ULONG>(members);
    }
    return answer;
}

// Zeroing leaves the value and flags fields at 0, so a GET or BASICSUPPORT request sends zeros
// after the property header.
ControlRecord MakeRecord(const GUID& set, long id, ULONG flags) {
    ControlRecord record;
    std::memset(&record, 0, sizeof(record));
    record.Property.Set = set;
    record.Property.Id = static_cast<ULONG>(id);
    record.Property.Flags = flags;
    return record;
}

}  // namespace

// Both parts forward to this object with their own set GUID, so one GetRange, GetValue and
// SetValue serve both interfaces.
CameraFilter::CameraFilter(IUnknown* outer) : BaseFilter(outer, CLSID_TovaCaptureFilter) {
    procAmp_.owner = this;
    procAmp_.set = PROPSETID_VIDCAP_VIDEOPROCAMP;
    cameraControl_.owner = this;
    cameraControl_.set = PROPSETID_VIDCAP_CAMERACONTROL;
}

void* CameraFilter::QueryOwnInterface(REFIID iid) {
    if (IsEqualIID(iid, IID_ISpecifyPropertyPages)) {
        return static_cast<ISpecifyPropertyPages*>(this);
    }
    if (IsEqualIID(iid, IID_IAMVideoProcAmp)) {
        return static_cast<IAMVideoProcAmp*>(&procAmp_);
    }
    if (IsEqualIID(iid, IID_IAMCameraControl)) {
        return static_cast<IAMCameraControl*>(&cameraControl_);
    }
    // The private set's GUID is also answered as an interface ID, returning the IKsControl
    // pointer, unless the device's CustomSet value was 0.
    if (IsEqualIID(iid, kIidIKsControl) || (offersCustomSet_ && IsEqualIID(iid, kCustomPropSet))) {
        return static_cast<IKsControl*>(this);
    }
    if (IsEqualIID(iid, kIidIKsTopologyInfo)) {
        return static_cast<IKsTopologyInfo*>(this);
    }
    return BaseFilter::QueryOwnInterface(iid);
}

// Camera must be exactly 1. A missing CustomSet means the set is offered. An empty or unparsable
// ExtensionUnitSet leaves the extension unit off.
void CameraFilter::LoadDevice(IPropertyBag* bag) {
    camera_ = ReadBagNumber(bag, L"Camera", 0) == 1;
    offersCustomSet_ = ReadBagNumber(bag, L"CustomSet", 1) != 0;
    const std::wstring set = ReadBagString(bag, L"ExtensionUnitSet", L"");
    offersExtensionUnit_ = !set.empty() && SUCCEEDED(CLSIDFromString(set.c_str(), &extensionUnitSet_));
}

STDMETHODIMP CameraFilter::GetPages(CAUUID* pages) {
    if (!pages) {
        return E_POINTER;
    }
    // The caller owns the array and frees it with CoTaskMemFree.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(3 * sizeof(GUID)));
    if (!pages->pElems) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 3;
    pages->pElems[0] = CLSID_VideoPage;
    pages->pElems[1] = CLSID_CameraControl;
    pages->pElems[2] = CLSID_SpePage;
    return S_OK;
}

STDMETHODIMP CameraFilter::KsProperty(PKSPROPERTY property, ULONG propertyLength, void* data,
                                      ULONG dataLength, ULONG* bytesReturned) {
    if (!property || propertyLength < sizeof(KSPROPERTY)) {
        return E_INVALIDARG;
    }
    // Once the record is known to be valid, a device not marked as the camera answers every
    // property with kSetNotFound and sends nothing.
    if (!camera_) {
        return kSetNotFound;
    }
    // Only topology requests under the configured set that carry a full node record go to the
    // extension unit; everything else reaches the driver unchanged.
    if (offersExtensionUnit_ && IsEqualGUID(property->Set, extensionUnitSet_) &&
        (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) && propertyLength >= sizeof(KSP_NODE)) {
        KSP_NODE node;
        std::memcpy(&node, property, sizeof(node));
        return ExtensionUnit(node, data, dataLength, bytesReturned);
    }
    return channel_.Property(property, propertyLength, data, dataLength, bytesReturned);
}

HRESULT CameraFilter::ExtensionUnit(const KSP_NODE& node, void* data, ULONG dataLength,
                                    ULONG* bytesReturned) {
    const ULONG flags = node.Property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // Rejects any node but kXuNode, anything other than a plain get or set, a buffer larger than
    // the block, and an ID that does not fit the 8 bits XuCommand takes.
    if (node.NodeId != kXuNode || (flags != KSPROPERTY_TYPE_GET && flags != KSPROPERTY_TYPE_SET) ||
        dataLength > sizeof(CustomPropRecord::Block) || (dataLength && !data) || node.Property.Id > 0xFF) {
        return E_INVALIDARG;
    }
    const bool get = flags == KSPROPERTY_TYPE_GET;
    // The record is allocated and zeroed, so unused block bytes travel as zeros.
    auto record = std::make_unique<CustomPropRecord>();
    std::memset(record.get(), 0, sizeof(CustomPropRecord));
    record->Property.Set = kCustomPropSet;
    record->Property.Id = kCustomPropBlock;
    record->Property.Flags = KSPROPERTY_TYPE_SET;
    record->Value = XuCommand(static_cast<uint8_t>(node.Property.Id), get ? kXuGetCur : kXuSetCur,
                              static_cast<uint16_t>(dataLength));
    if (!get && dataLength) {
        std::memcpy(record->Block, data, dataLength);
    }
    ULONG returned = 0;
    // The command always goes out as a SET of the block property. For a get, a second request
    // reads the block back; for example, a 4-byte get on control 2 sends XuCommand(2, kXuGetCur,
    // 4), then a GET, then copies Block[0..3] into data.
    HRESULT hr = channel_.Property(record.get(), sizeof(CustomPropRecord), record.get(),
                                   sizeof(CustomPropRecord), &returned);
    if (SUCCEEDED(hr) && get) {
        record->Property.Flags = KSPROPERTY_TYPE_GET;
        hr = channel_.Property(record.get(), sizeof(CustomPropRecord), record.get(), sizeof(CustomPropRecord),
                               &returned);
        if (SUCCEEDED(hr) && dataLength) {
            std::memcpy(data, record->Block, dataLength);
        }
    }
    // Only a successful get reports dataLength; a set reports 0 even when it succeeds.
    if (bytesReturned) {
        *bytesReturned = SUCCEEDED(hr) && get ? dataLength : 0;
    }
    return hr;
}

HRESULT CameraFilter::GetRange(const GUID& set, long id, long* minimum, long* maximum, long* step,
                               long* standard, long* caps) {
    if (!minimum || !maximum || !step || !standard || !caps) {
        return E_POINTER;
    }
    ControlRecord request = MakeRecord(set, id, KSPROPERTY_TYPE_BASICSUPPORT);
    BYTE answer[512] = {};
    ULONG returned = 0;
    // The description must fit in the 512-byte buffer, and ParseBasicSupport looks only at the
    // byte count the driver returned.
    HRESULT hr = KsProperty(&request.Property, sizeof(request), answer, sizeof(answer), &returned);
    if (FAILED(hr)) {
        return hr;
    }
    // When the answer carries no values list, the reported default becomes the range minimum.
    const RangeAnswer range = ParseBasicSupport(answer, returned);
    if (!range.haveRange) {
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);  // what the proxy answers for a property without a range
    }
    // The capabilities come with the property's current value.
    ControlRecord current = MakeRecord(set, id, KSPROPERTY_TYPE_GET);
    // The record is both the request and the reply, so Capabilities comes from what the driver
    // wrote back.
    hr = KsProperty(&current.Property, sizeof(current), &current, sizeof(current), &returned);
    if (FAILED(hr)) {
        return hr;
    }
    *minimum = range.stepping.Bounds.SignedMinimum;
    *maximum = range.stepping.Bounds.SignedMaximum;
    *step = static_cast<long>(range.stepping.SteppingDelta);
    *standard = range.haveDefault ? range.standard : range.stepping.Bounds.SignedMinimum;
    *caps = static_cast<long>(current.Capabilities);
    return S_OK;
}

HRESULT CameraFilter::GetValue(const GUID& set, long id, long* value, long* flags) {
    if (!value || !flags) {
        return E_POINTER;
    }
    ControlRecord record = MakeRecord(set, id, KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    // The driver overwrites the same record, so Value and Flags are its answer.
    const HRESULT hr = KsProperty(&record.Property, sizeof(record), &record, sizeof(record), &returned);
    if (FAILED(hr)) {
        return hr;
    }
    *value = record.Value;
    *flags = static_cast<long>(record.Flags);
    return S_OK;
}

// The caller's flags go unchanged into the record's Flags field.
HRESULT CameraFilter::SetValue(const GUID& set, long id, long value, long flags) {
    ControlRecord record = MakeRecord(set, id, KSPROPERTY_TYPE_SET);
    record.Value = value;
    record.Flags = static_cast<ULONG>(flags);
    ULONG returned = 0;
    return KsProperty(&record.Property, sizeof(record), &record, sizeof(record), &returned);
}

STDMETHODIMP CameraFilter::get_NumCategories(DWORD* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 2;
    return S_OK;
}

STDMETHODIMP CameraFilter::get_Category(DWORD index, GUID* category) {
    if (!category) {
        return E_POINTER;
    }
    // Index 0 is the capture category and index 1 the video category, matching the count of two.
    if (index > 1) {
        return E_INVALIDARG;
    }
    *category = index == 0 ? KSCATEGORY_CAPTURE : KSCATEGORY_VIDEO;
    return S_OK;
}

STDMETHODIMP CameraFilter::get_NumConnections(DWORD* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    return S_OK;
}

// With no connections or nodes reported, every index is out of range.
STDMETHODIMP CameraFilter::get_ConnectionInfo(DWORD, KSTOPOLOGY_CONNECTION*) {
    return E_INVALIDARG;
}
STDMETHODIMP CameraFilter::get_NodeName(DWORD, WCHAR*, DWORD, DWORD*) {
    return E_INVALIDARG;
}

STDMETHODIMP CameraFilter::get_NumNodes(DWORD* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    return S_OK;
}

STDMETHODIMP CameraFilter::get_NodeType(DWORD, GUID*) {
    return E_INVALIDARG;
}

// There are no nodes, so no instance can be created.
STDMETHODIMP CameraFilter::CreateNodeInstance(DWORD, REFIID, void** out) {
    if (out) {
        *out = nullptr;
    }
    return E_NOTIMPL;
}
