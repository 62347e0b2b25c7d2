// State of the user-mode platform that belongs to one simulated machine (the named events, the
// requests in flight, the test knobs): made fresh for each machine, so nothing of one machine
// is seen by the next. Not for the system's code.
#pragma once

#include "platform/km/kernel.h"

#include <memory>
#include <mutex>

namespace platform::win32
{

template <class State> class PerMachine
{
public:
    // The running machine's state (fatal when no machine runs). The reference stays valid
    // while that machine runs; State guards its own fields.
    State& Get()
    {
        const uint64_t generation = platform::km::Kernel::Get().Generation();
        std::lock_guard lock(m_lock);
        if (m_state == nullptr || m_generation != generation)
        {
            m_state = std::make_unique<State>();
            m_generation = generation;
        }
        return *m_state;
    }

private:
    std::mutex m_lock;
    uint64_t m_generation = 0;
    std::unique_ptr<State> m_state;
};

} // namespace platform::win32
