// The video-compression set: the values are the application's to store and read back; the camera's
// compression is not touched.
#include <ksmedia.h>

#include "driver/controls/property_request.h"
#include "driver/front/camera_context.h"

namespace {

// The three ids whose values are kept in the camera context. The dispatcher turns away every other
// id except GETINFO before Store or Load is reached.
bool StoredValueId(ULONG Id) {
    return Id == KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE ||
           Id == KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME ||
           Id == KSPROPERTY_VIDEOCOMPRESSION_QUALITY;
}

// The record is byte-packed: its fields are reached by name, not by address.
void Store(PropertyState& State, ULONG Id, LONG Value) {
    // Any id that is neither the key-frame rate nor P-frames per key frame lands in Quality, so
    // Store must only be called after StoredValueId has accepted the id.
    if (Id == KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE) {
        State.KeyFrameRate = Value;
    } else if (Id == KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME) {
        State.PFramesPerKeyFrame = Value;
    } else {
        State.Quality = Value;
    }
}

// Uses the same fallback as Store, so a value stored under an id reads back under that same id.
LONG Load(const PropertyState& State, ULONG Id) {
    return Id == KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE          ? State.KeyFrameRate
           : Id == KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME ? State.PFramesPerKeyFrame
                                                                    : State.Quality;
}

// Read only. Every default and the quality-setting count are reported as 0, and quality is the
// only capability claimed. When ValueBuffer yields no buffer, its status is passed on unchanged.
NTSTATUS GetInfo(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* info = ValueBuffer<KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>(Request, &status);
    if (info == nullptr) {
        return status;
    }
    info->DefaultKeyFrameRate = 0;
    info->DefaultPFrameRate = 0;
    info->DefaultQuality = 0;
    info->NumberOfQualitySettings = 0;
    info->Capabilities = KS_CompressionCaps_CanQuality;
    Request.Returned = sizeof(*info);
    return STATUS_SUCCESS;
}

}  // namespace

// Values are stored exactly as given, with no range check, in the per-camera Controls.Properties.
// A Set followed by a Get of the same id returns that value until the context is rebuilt.
NTSTATUS VideoCompressionProperty(PropertyRequest& Request) {
    const ULONG id = Request.Property->Id;
    if (id == KSPROPERTY_VIDEOCOMPRESSION_GETINFO) {
        return Request.Set ? STATUS_NOT_SUPPORTED : GetInfo(Request);
    }
    if (!StoredValueId(id)) {
        return STATUS_NOT_SUPPORTED;
    }
    PropertyState& state = Request.Context->Controls.Properties;
    NTSTATUS status = STATUS_SUCCESS;
    auto* value = ValueBuffer<KSPROPERTY_VIDEOCOMPRESSION_S>(Request, &status);
    if (value == nullptr) {
        return status;
    }
    // Both directions answer with the whole KSPROPERTY_VIDEOCOMPRESSION_S, so Returned is the same
    // for Get and Set.
    if (Request.Set) {
        Store(state, id, value->Value);
    } else {
        value->Value = Load(state, id);
    }
    Request.Returned = sizeof(*value);
    return STATUS_SUCCESS;
}
