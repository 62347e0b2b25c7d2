// CUnknown: the reference count and outer unknown of every port-class object.
#include <portcls.h>

CUnknown::CUnknown(PUNKNOWN UnknownOuter)
    : m_lRefCount(0), m_pUnknownOuter(UnknownOuter ? UnknownOuter : &m_self), m_self(this)
{
}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (Interface == NULL)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(InterfaceId, IID_IUnknown))
    {
        *Interface = static_cast<IUnknown*>(&m_self);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG CUnknown::NonDelegatingRelease()
{
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0)
    {
        // Keeps a destructor's own AddRef/Release pair from deleting the object twice.
        m_lRefCount = 1;
        delete this;
    }
    return static_cast<ULONG>(count);
}
