// The audio filters: the audio pin enumeration, and finding and opening a pin for a format.
#include "ks_aud_filter.h"

#include "ksclient_trace.h"

#include <new>

// Builds pin objects for a KS filter's audio streaming pins and opens one of them for a given wave
// format. EnumeratePins fills m_pins and has ClassifyPins sort it by direction; the searches read
// those sorted lists, so enumeration has to come first. FindViable only compares a format with the
// ranges a pin stored, while OpenWithFormat writes the format into the pin and then opens it.
// CKsAudFilter2 and CKsAudCapFilter keep the opened pin in their lists, but
// CKsAudRenFilter::CreateRenderPin takes it out and hands it to the caller.
CKsAudFilter::CKsAudFilter(LPCWSTR devicePath, HRESULT* status) : CKsFilter(devicePath, status) {}

HRESULT CKsAudFilter::EnumeratePins()
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    ULONG count = 0;
    GetPinCount(&count);
    for (ULONG pinId = 0; pinId < count; ++pinId)
    {
        KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
        KSPIN_DATAFLOW dataFlow = static_cast<KSPIN_DATAFLOW>(0);
        // A pin whose properties cannot be read is skipped, so one odd pin does not cost the
        // filter its others.
        if (FAILED(GetPinPropertySimple(pinId, KSPROPERTY_PIN_COMMUNICATION, &communication, sizeof(communication))))
            continue;
        if (communication != KSPIN_COMMUNICATION_SINK && communication != KSPIN_COMMUNICATION_SOURCE &&
            communication != KSPIN_COMMUNICATION_BOTH)
            continue;
        if (FAILED(GetPinPropertySimple(pinId, KSPROPERTY_PIN_DATAFLOW, &dataFlow, sizeof(dataFlow))))
            continue;

        // Data flow is seen from the filter: a sink pin with flow IN takes data from the client
        // and so renders, a sink pin with flow OUT delivers data and so captures. Source and BOTH
        // pins get the plain class.
        HRESULT status = S_OK;
        CKsAudPin* pin = nullptr;
        if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_IN)
            pin = new (std::nothrow) CKsAudRenPin(this, pinId, &status);
        else if (communication == KSPIN_COMMUNICATION_SINK && dataFlow == KSPIN_DATAFLOW_OUT)
            pin = new (std::nothrow) CKsAudCapPin(this, pinId, &status);
        else
            pin = new (std::nothrow) CKsAudPin(this, pinId, &status);
        // A failed allocation ends the whole enumeration and drops the pins made so far; a pin
        // that was built but reports a failed status is dropped alone, further down.
        if (pin == nullptr)
        {
            DestroyPins();
            hr = E_OUTOFMEMORY;
            TRACE_FAILURE_GOTO(hr, Exit);
        }
        // The constructor can report only through status. A pin without the standard interface or
        // medium, or without a wave range, ends up here.
        if (FAILED(status))
        {
            TRACE_FAILURE(status);
            delete pin;
            continue;
        }
        // The pin is not in m_pins yet, so DestroyPins would not reach it and it is deleted
        // separately.
        if (m_pins.AddTail(pin) == nullptr)
        {
            delete pin;
            DestroyPins();
            hr = E_OUTOFMEMORY;
            TRACE_FAILURE_GOTO(hr, Exit);
        }
    }
    // Runs once all pins are in m_pins; the emptiness test that follows depends on the lists it
    // fills.
    ClassifyPins();
    if (m_renderSinkPins.IsEmpty() && m_captureSourcePins.IsEmpty() && m_captureSinkPins.IsEmpty() &&
        m_renderSourcePins.IsEmpty())
    {
        hr = E_FAIL;
        TRACE_FAILURE(hr);
    }

Exit:
    TRACE_EXIT(hr);
    return hr;
}

CKsAudFilter2::CKsAudFilter2(LPCWSTR devicePath, HRESULT* status) : CKsAudFilter(devicePath, status) {}

CKsAudFilter2::~CKsAudFilter2() = default;

CKsAudPin* CKsAudFilter::FindViable(CKsList<CKsPin>& pins, const WAVEFORMATEX* format)
{
    for (CKsList<CKsPin>::Position position = pins.GetHeadPosition(); position != nullptr;)
    {
        CKsPin* pin = nullptr;
        pins.GetNext(position, &pin);
        // The audio enumeration creates audio pins only.
        CKsAudPin* audio = static_cast<CKsAudPin*>(pin);
        // The first match wins and nothing is opened here, so a pin returned as viable can still
        // fail to open.
        if (audio != nullptr && audio->IsFormatSupported(format))
            return audio;
    }
    return nullptr;
}

CKsAudPin* CKsAudFilter2::FindViableRenPin(const WAVEFORMATEX* format)
{
    return FindViable(m_renderSinkPins, format);
}

CKsAudPin* CKsAudFilter2::FindViableCapPin(const WAVEFORMATEX* format)
{
    return FindViable(m_captureSinkPins, format);
}

// The order matters: SetFormat puts the format into the connect request, which must be complete
// before Instantiate opens the pin. If Instantiate fails, the request keeps the new format.
CKsAudPin* CKsAudFilter::OpenWithFormat(CKsAudPin* pin, const WAVEFORMATEX* format, BOOL looped)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    if (pin == nullptr)
    {
        hr = E_FAIL;
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    hr = pin->SetFormat(format);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);
    hr = pin->Instantiate(looped);
    if (FAILED(hr))
        TRACE_FAILURE_GOTO(hr, Exit);

Exit:
    TRACE_EXIT(hr);
    return SUCCEEDED(hr) ? pin : nullptr;
}

CKsAudPin* CKsAudFilter2::CreateRenderPin(const WAVEFORMATEX* format)
{
    // A failed search passes null on, which OpenWithFormat turns into a null result.
    return OpenWithFormat(FindViableRenPin(format), format, FALSE);
}

CKsAudPin* CKsAudFilter2::CreateCapturePin(const WAVEFORMATEX* format)
{
    return OpenWithFormat(FindViableCapPin(format), format, FALSE);
}

CKsAudRenFilter::CKsAudRenFilter(LPCWSTR devicePath, HRESULT* status) : CKsAudFilter(devicePath, status) {}

CKsAudRenFilter::~CKsAudRenFilter() = default;

CKsAudPin* CKsAudRenFilter::FindViablePin(const WAVEFORMATEX* format)
{
    return FindViable(m_renderSinkPins, format);
}

BOOL CKsAudRenFilter::CanCreateRenderPin(const WAVEFORMATEX* format)
{
    // Tests the stored ranges only; a TRUE does not promise that the pin will open.
    return FindViablePin(format) != nullptr;
}

// Works in two stages: first the pin whose ranges match, then each render-sink pin in turn until
// one opens. On success the pin changes owner.
CKsAudPin* CKsAudRenFilter::CreateRenderPin(const WAVEFORMATEX* format, BOOL looped, HRESULT* status)
{
    TRACE_ENTRY();
    HRESULT hr = E_FAIL;
    CKsAudPin* taken = nullptr;
    CKsAudPin* viable = FindViablePin(format);
    if (viable != nullptr)
    {
        hr = viable->SetFormat(format);
        if (SUCCEEDED(hr))
            hr = viable->Instantiate(looped);
        if (SUCCEEDED(hr))
            taken = viable;
    }
    // This pass skips the range test, so a pin that IsFormatSupported turned down gets a real
    // attempt too. Each failure overwrites hr, so the caller sees the last one; with an empty list
    // hr is still the initial E_FAIL.
    for (CKsList<CKsPin>::Position position = m_renderSinkPins.GetHeadPosition();
         taken == nullptr && position != nullptr;)
    {
        CKsPin* pin = nullptr;
        m_renderSinkPins.GetNext(position, &pin);
        CKsAudPin* audio = static_cast<CKsAudPin*>(pin);
        hr = audio->SetFormat(format);
        if (SUCCEEDED(hr))
            hr = audio->Instantiate(looped);
        if (SUCCEEDED(hr))
            taken = audio;
    }
    if (taken == nullptr)
    {
        TRACE_FAILURE_GOTO(hr, Exit);
    }
    // The caller owns the pin from here: it leaves every list of the filter.
    m_pins.Remove(m_pins.Find(taken));
    // Once out of this list the pin cannot be found by FindViablePin, so a later call picks among
    // the remaining pins.
    m_renderSinkPins.Remove(m_renderSinkPins.Find(taken));
    m_renderSourcePins.Remove(m_renderSourcePins.Find(taken));
    hr = S_OK;

Exit:
    if (status != nullptr)
        *status = hr;
    TRACE_EXIT(hr);
    return taken;
}

CKsAudCapFilter::CKsAudCapFilter(LPCWSTR devicePath, HRESULT* status) : CKsAudFilter(devicePath, status) {}

CKsAudCapFilter::~CKsAudCapFilter() = default;

CKsAudPin* CKsAudCapFilter::FindViablePin(const WAVEFORMATEX* format)
{
    return FindViable(m_captureSinkPins, format);
}

CKsAudPin* CKsAudCapFilter::CreateCapturePin(const WAVEFORMATEX* format, BOOL looped)
{
    return OpenWithFormat(FindViablePin(format), format, looped);
}

HRESULT CKsAudCapFilter::GetCapturePin(CKsPin** pin)
{
    if (pin == nullptr)
        return E_POINTER;
    CKsPin* head = nullptr;
    if (!m_pins.GetHead(&head))
        return E_FAIL;
    *pin = head;
    return S_OK;
}
