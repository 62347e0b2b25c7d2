// The creation routine of the driver's COM objects. The adapter's and the miniport's factories
// (called by StartDevice and by the port-class driver) differ only in the class they make and
// the interface whose IUnknown they answer with.
#pragma once

#include <portcls.h>

#include "driver_trace.h"
#include "pool_tags.h"

// A new Class in PoolType (tagged PcCr), aggregated under UnknownOuter, answered in *Unknown
// through its Interface view with the one reference the caller owns. *Unknown stays NULL on a
// failure: STATUS_INVALID_PARAMETER without Unknown, STATUS_INSUFFICIENT_RESOURCES without
// memory.
template <class Class, class Interface>
NTSTATUS CreateUnknownObject(PUNKNOWN* Unknown, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    Class* object = NULL;

    if (Unknown == NULL)
    {
        status = STATUS_INVALID_PARAMETER;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    *Unknown = NULL;
    object = new (PoolType, POOL_TAG_PCCR) Class(UnknownOuter);
    if (object == NULL)
    {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TRACE_FAILURE_GOTO(status, Exit);
    }
    *Unknown = static_cast<PUNKNOWN>(static_cast<Interface*>(object));
    (*Unknown)->AddRef();

Exit:
    TRACE_EXIT(status);
    return status;
}
