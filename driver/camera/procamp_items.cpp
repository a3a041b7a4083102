/*
 * Builds the proc-amp property items into the pool block that DescriptorTables::ProcAmpItems
 * points at. ResetProcAmpItems must run first: it allocates the block once, empties it and zeroes
 * the count. AddProcAmpItem then fills slot ProcAmpItemCount and advances the count, so items
 * appear in call order. Each item's values pointers lead into its own slot of the same block, so
 * the block must outlive any property set that points at it, and FreeProcAmpItems releases it.
 */
#include "driver/camera/procamp_items.h"

namespace {

inline constexpr ULONG kVariantTypeLong = 3;  // VT_I4
inline constexpr ULONG kProcAmpRequestSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
inline constexpr ULONG kSerializedValueSize = sizeof(LONG);

// Wires one slot together: the item points at the values record, the record at the two member
// lists, and the lists at the slot's own Range and Default. Every pointer stays inside the store.
void FillItem(KSPROPERTY_ITEM* Item, ProcAmpItemValues* Values, ULONG PropertyId, const ControlRange& Range) {
    Values->Range.SteppingDelta = (ULONG)(LONG)Range.Resolution;
    Values->Range.Reserved = 0;
    Values->Range.Bounds.SignedMinimum = Range.Minimum;
    Values->Range.Bounds.SignedMaximum = Range.Maximum;
    Values->Default = Range.Default;

    Values->Lists[0].MembersHeader = {
        .MembersFlags = KSPROPERTY_MEMBER_RANGES,
        .MembersSize = sizeof(KSPROPERTY_STEPPING_LONG),
        .MembersCount = 1,
        .Flags = 0,
    };
    Values->Lists[0].Members = &Values->Range;
    Values->Lists[1].MembersHeader = {
        .MembersFlags = KSPROPERTY_MEMBER_VALUES,
        .MembersSize = sizeof(LONG),
        .MembersCount = 1,
        .Flags = KSPROPERTY_MEMBER_FLAG_DEFAULT,
    };
    Values->Lists[1].Members = &Values->Default;

    Values->Values.PropTypeSet.Set = KSPROPTYPESETID_General;
    Values->Values.PropTypeSet.Id = kVariantTypeLong;
    Values->Values.PropTypeSet.Flags = 0;
    Values->Values.MembersListCount = 2;
    Values->Values.MembersList = Values->Lists;

    // Zeroing first leaves RelationsCount, Relations and SupportHandler empty, since none of them
    // is set below.
    RtlZeroMemory(Item, sizeof(*Item));
    Item->PropertyId = PropertyId;
    Item->GetSupported = TRUE;
    // A get or a set must carry a whole KSPROPERTY_VIDEOPROCAMP_S both as the property and as the
    // data buffer.
    Item->MinProperty = kProcAmpRequestSize;
    Item->MinData = kProcAmpRequestSize;
    Item->SetSupported = TRUE;
    Item->Values = &Values->Values;
    Item->SerializedSize = kSerializedValueSize;
}

}  // namespace

NTSTATUS ResetProcAmpItems(DescriptorTables* Tables) {
    if (Tables->ProcAmpItems == nullptr) {
        PoolBlock block(sizeof(ProcAmpItemStore), kTagProcAmpItems);
        if (!block) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Tables->ProcAmpItems = static_cast<ProcAmpItemStore*>(block.Release());
    }
    // The block is zeroed on every reset, not only after allocation, so a reused block drops the
    // items of an earlier parse.
    RtlZeroMemory(Tables->ProcAmpItems, sizeof(ProcAmpItemStore));
    Tables->ProcAmpItemCount = 0;
    return STATUS_SUCCESS;
}

void AddProcAmpItem(DescriptorTables* Tables, ULONG PropertyId, const ControlRange& Range) {
    const ULONG slot = Tables->ProcAmpItemCount;
    // Without a block, or once all kProcAmpItemSlots are taken, the call returns without any sign,
    // and the item is simply not offered.
    if (Tables->ProcAmpItems == nullptr || slot >= kProcAmpItemSlots) {
        return;
    }
    FillItem(&Tables->ProcAmpItems->Items[slot], &Tables->ProcAmpItems->Values[slot], PropertyId, Range);
    Tables->ProcAmpItemCount = slot + 1;
}

void FreeProcAmpItems(DescriptorTables* Tables) {
    if (Tables->ProcAmpItems != nullptr) {
        ExFreePoolWithTag(Tables->ProcAmpItems, kTagProcAmpItems);
        Tables->ProcAmpItems = nullptr;
    }
    // The count is cleared even when no block existed, so AddProcAmpItem stays a no-op until the
    // next reset.
    Tables->ProcAmpItemCount = 0;
}
