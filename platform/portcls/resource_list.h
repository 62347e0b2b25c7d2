// The resource list StartDevice receives. A USB device has no hardware resources of its own,
// so the list the port-class driver makes for it is empty. Private to platform/portcls.
#pragma once

#include <portcls.h>

namespace platform::portcls
{

class CResourceList final : public IResourceList, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();

    // An empty list with one reference; NULL without memory ("PcRl" non-paged pool).
    static CResourceList* CreateEmpty();
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    ULONG NumberOfEntries() override { return 0; }

private:
    CResourceList() : CUnknown(nullptr) {}
    ~CResourceList() override = default;
};

} // namespace platform::portcls
