// CKsNode: one topology node of a filter, as KSPROPERTY_TOPOLOGY_NODES lists it: its index in
// that list, its type and the CPU resources it claims (the code "NONE").
#pragma once

#include <windows.h>

class CKsNode
{
public:
    // *status is always S_OK.
    CKsNode(REFGUID type, ULONG id, HRESULT* status);
    // A copy of `node`; with a null source: id 0, "NONE", a null type.
    CKsNode(const CKsNode* node, HRESULT* status);

    const GUID& GetType() const { return m_type; }
    ULONG GetId() const { return m_id; }
    ULONG GetCpuResources() const { return m_cpuResources; }

private:
    ULONG m_id;
    ULONG m_cpuResources; // the bytes 'N', 'O', 'N', 'E' in memory order
    GUID m_type;
};
