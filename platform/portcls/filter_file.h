// The objects behind filter and pin handles and the property paths they share. Private to
// platform/portcls. PASSIVE_LEVEL throughout.
#pragma once

#include <portcls.h>

#include <vector>

namespace platform::portcls
{

class AdapterDevice;
class CPortWaveCyclic;

// The body of a filter handle's object: a use and a reference of the subdevice's port, a
// reference on the device's record, one on its functional device object (so IoDeleteDevice
// leaves the object's memory until the last filter goes), and a count in the record's open
// filters.
struct FilterFile
{
    CPortWaveCyclic* port;
    AdapterDevice* device;
    PDEVICE_OBJECT fdo;
    // Open pin instances per pin id, guarded by PortClassLock (sized on the first pin).
    std::vector<ULONG> pinInstances;
};

POBJECT_TYPE FilterFileType();
POBJECT_TYPE PinFileType();

// Captures a format the caller gave (creation's, KSPROPERTY_CONNECTION_DATAFORMAT SET's) as
// Windows captures a request buffer: `formatBytes` (taken once) bytes of `format` copied once
// into the pool, then the copy checked against the pin's ranges, so a change the caller's other
// threads make meanwhile cannot slip past the checks. On success *copy is a pool block
// ("PcDf") of exactly its FormatSize bytes, the caller's to free. See CreatePin in
// port_class.h for the statuses.
NTSTATUS CaptureFormat(const PCPIN_DESCRIPTOR& pin, const void* format, ULONG formatBytes, PKSDATAFORMAT* copy);

// Routes a request to an automation table's handler on pool copies of the instance (the bytes
// after headerBytes) and value; see SendProperty in port_class.h.
NTSTATUS RouteToTable(const PCAUTOMATION_TABLE* table, PUNKNOWN majorTarget, PUNKNOWN minorTarget, ULONG node,
                      const void* property, ULONG propertyBytes, ULONG headerBytes, void* value, ULONG valueBytes,
                      ULONG* bytesReturned);

// The port's own answers on a filter handle (KSPROPSETID_Pin ids it serves, Topology NODES).
// FALSE when the request is not one of them (the caller routes it).
bool AnswerFilterProperty(FilterFile* filter, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                          ULONG* bytesReturned, NTSTATUS* status);

// A request on a pin handle's object (a body of PinFileType), the device's removal checked.
NTSTATUS SendPinProperty(PVOID pin, const void* property, ULONG propertyBytes, void* value, ULONG valueBytes,
                         ULONG* bytesReturned);

// The size protocol of the port's own answers: a zero-length value learns the size (
// STATUS_BUFFER_OVERFLOW), a short one gets STATUS_BUFFER_TOO_SMALL, else `fill` writes
// `needed` bytes.
template <class Fill> NTSTATUS Answer(ULONG needed, void* value, ULONG valueBytes, ULONG* bytesReturned, Fill fill)
{
    if (valueBytes == 0)
    {
        *bytesReturned = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (valueBytes < needed)
    {
        *bytesReturned = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    fill(static_cast<UCHAR*>(value));
    *bytesReturned = needed;
    return STATUS_SUCCESS;
}

} // namespace platform::portcls
