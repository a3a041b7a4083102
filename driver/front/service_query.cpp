/*
 * Obtains the camera service interface from the class device object through a synchronous PnP
 * query-interface IRP. QueryServiceInterface allocates a pool buffer and has
 * QueryCameraServiceInterface build, send and wait on the IRP. It copies the answer into the
 * context only when SetPipeState is filled in; otherwise the interface is marked absent with
 * version 0.
 */
#include "driver/front/service_query.h"

#include "driver/classlayer/pool.h"
#include "driver/front/camera_context.h"

NTSTATUS QueryCameraServiceInterface(PDEVICE_OBJECT ClassDeviceObject, CameraServiceInterface* Buffer) {
    PAGED_CODE();
    KEVENT done;
    // IoBuildSynchronousFsdRequest signals this event and fills ioStatus when the IRP completes.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_PNP, ClassDeviceObject, nullptr, 0, nullptr, &done, &ioStatus);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PnP request nobody answers must come back as not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    // The buffer's header is handed down as the interface to fill, with the expected GUID, size
    // and version.
    stack->Parameters.QueryInterface.InterfaceType = &kCameraServiceInterfaceGuid;
    stack->Parameters.QueryInterface.Size = kCameraServiceInterfaceSize;
    stack->Parameters.QueryInterface.Version = kCameraServiceInterfaceVersion;
    stack->Parameters.QueryInterface.Interface = &Buffer->Header;
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IofCallDriver(ClassDeviceObject, irp);
    // The event is waited on only for a pending IRP. Otherwise the status from IofCallDriver is
    // already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS QueryServiceInterface(CameraContext* Context) {
    PAGED_CODE();
    PoolBlock buffer(sizeof(CameraServiceInterface), kTagService);
    if (!buffer) {
        Context->ServiceInterface.Header.Version = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* answer = buffer.As<CameraServiceInterface>();
    // The query's status is not used. Whether SetPipeState came back filled in decides whether the
    // answer is kept.
    QueryCameraServiceInterface(Context->ClassDeviceObject, answer);
    // An answer without SetPipeState is no answer: the camera relies on it whenever the interface is there.
    if (answer->SetPipeState != nullptr) {
        RtlCopyMemory(&Context->ServiceInterface, answer, sizeof(CameraServiceInterface));
    } else {
        Context->ServiceInterface.Header.Version = 0;
    }
    // Success even when the interface is absent. Only a failed allocation is reported to
    // SRB_INITIALIZATION_COMPLETE.
    return STATUS_SUCCESS;
}
