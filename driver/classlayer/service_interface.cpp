#include "driver/classlayer/service_interface.h"

#include "driver/classlayer/device_extension.h"

// Only a query for this interface, at this size and version, is answered; anything else leaves the
// requester's buffer as it was.
NTSTATUS AnswerPnpRequest(DeviceExtension* Extension, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const auto& query = stack->Parameters.QueryInterface;
    if (query.InterfaceType == nullptr || !IsEqualGUID(*query.InterfaceType, kCameraServiceInterfaceGuid) ||
        query.Size != kCameraServiceInterfaceSize || query.Version != kCameraServiceInterfaceVersion ||
        query.Interface == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    // The requester's context and reference routines in the header stay as it supplied them.
    auto* answer = reinterpret_cast<CameraServiceInterface*>(query.Interface);
    answer->Header.Size = kCameraServiceInterfaceSize;
    answer->Header.Version = kCameraServiceInterfaceVersion;
    answer->WaitForInterruptData = Extension->HasInterruptPipe ? WaitForInterruptData : nullptr;
    answer->TransferBulkData = TransferBulkData;
    answer->SetStreamFormat = SetStreamFormat;
    answer->SetPipeState = SetPipeState;
    answer->CancelBulkTransfer = CancelBulkTransfer;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}
