// The audio filters: CKsAudFilter enumerates audio pins only (render-sink pins as
// CKsAudRenPin, capture-sink pins as CKsAudCapPin, the other sink, source and BOTH pins as
// CKsAudPin); bridge pins and pins that cannot stream wave formats are left out.
// CKsAudFilter2, the filter of every device the finder keeps, finds and opens a pin for a
// format and keeps it. The render-only and capture-only filters are reached only through the
// generic filter enumerator. No lock and no thread.
#pragma once

#include "ks_filter.h"
#include "ks_functions.h"

class CKsAudFilter : public CKsFilter
{
public:
    CKsAudFilter(LPCWSTR devicePath, HRESULT* status);
    // S_OK when a sink or source list received a pin, else E_FAIL; E_OUTOFMEMORY (every pin
    // destroyed) when a pin object or its node in Pins cannot be allocated.
    HRESULT EnumeratePins() override;

protected:
    // The first pin of `pins` (lowest pin id first) whose ranges take the format; null when none.
    static CKsAudPin* FindViable(CKsList<CKsPin>& pins, const WAVEFORMATEX* format);
    // `pin` given the format and opened with `looped`; null when `pin` is null, the format cannot
    // be written or the pin does not open.
    static CKsAudPin* OpenWithFormat(CKsAudPin* pin, const WAVEFORMATEX* format, BOOL looped);
};

class CKsAudFilter2 : public CKsAudFilter
{
public:
    CKsAudFilter2(LPCWSTR devicePath, HRESULT* status);
    ~CKsAudFilter2() override;

    // The first pin of RenderSinkPins / CaptureSinkPins (lowest pin id first) whose ranges take
    // the format; null when none does.
    CKsAudPin* FindViableRenPin(const WAVEFORMATEX* format);
    CKsAudPin* FindViableCapPin(const WAVEFORMATEX* format);
    // The viable pin given the format and opened (standard streaming, stop state); null when no
    // pin takes the format, the format cannot be written or the pin does not open. The pin stays
    // the filter's: the caller closes it (CKsPin::ClosePin) and never destroys it.
    CKsAudPin* CreateRenderPin(const WAVEFORMATEX* format);
    CKsAudPin* CreateCapturePin(const WAVEFORMATEX* format);
};

class CKsAudRenFilter : public CKsAudFilter
{
public:
    CKsAudRenFilter(LPCWSTR devicePath, HRESULT* status);
    ~CKsAudRenFilter() override;

    CKsAudPin* FindViablePin(const WAVEFORMATEX* format);
    BOOL CanCreateRenderPin(const WAVEFORMATEX* format);
    // The viable pin, else the first render-sink pin that takes the format and opens, opened
    // with `looped`; it leaves the filter's lists and the caller owns (and deletes) it. Null on
    // failure, *status (may be null) the last failure or E_FAIL.
    CKsAudPin* CreateRenderPin(const WAVEFORMATEX* format, BOOL looped, HRESULT* status = nullptr);
};

class CKsAudCapFilter : public CKsAudFilter
{
public:
    CKsAudCapFilter(LPCWSTR devicePath, HRESULT* status);
    ~CKsAudCapFilter() override;

    CKsAudPin* FindViablePin(const WAVEFORMATEX* format);
    // The viable capture-sink pin opened with `looped`; it stays the filter's. Null on failure.
    CKsAudPin* CreateCapturePin(const WAVEFORMATEX* format, BOOL looped);
    // The first pin of Pins: E_POINTER for a null out-pointer, E_FAIL (untouched) when none.
    HRESULT GetCapturePin(CKsPin** pin);
};
