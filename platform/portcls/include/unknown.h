// The kernel's IUnknown: the base of every port-class interface. QueryInterface answers an
// NTSTATUS (STATUS_SUCCESS with a referenced pointer, else a failure and a null pointer).
// AddRef and Release answer the new count and may be called at any IRQL the object allows.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef GUID IID;
typedef GUID CLSID;

inline constexpr GUID IID_IUnknown =
    DEFINE_GUID_VALUE(0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown
{
    virtual NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default; // objects go through Release
};
typedef IUnknown* PUNKNOWN;

// The object's own unknown, which an aggregating outer object calls; the IUnknown methods of
// an aggregated object forward to the outer one.
struct INonDelegatingUnknown
{
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;
