// CKsNode: a topology node's index, type and claimed CPU resources.
#include "ks_node.h"

#include <cstring>

namespace
{

ULONG NoCpuResources()
{
    // The four-character code as bytes in memory order.
    const char code[4] = {'N', 'O', 'N', 'E'};
    ULONG value = 0;
    std::memcpy(&value, code, sizeof(value));
    return value;
}

} // namespace

CKsNode::CKsNode(REFGUID type, ULONG id, HRESULT* status) : m_id(id), m_cpuResources(NoCpuResources()), m_type(type)
{
    if (status != nullptr)
        *status = S_OK;
}

CKsNode::CKsNode(const CKsNode* node, HRESULT* status) : m_id(0), m_cpuResources(NoCpuResources()), m_type()
{
    if (node != nullptr)
    {
        m_id = node->m_id;
        m_cpuResources = node->m_cpuResources;
        m_type = node->m_type;
    }
    if (status != nullptr)
        *status = S_OK;
}
