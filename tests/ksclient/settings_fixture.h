// A user process on a fresh machine with direct access to the settings key and the setup key
// as the store holds them, for the settings store and driver events tests.
#pragma once

#include "platform/registry/store.h"
#include "platform/win32/registry_roots.h"
#include "tests/platform/win32/core_fixture.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace settingstest
{

using Bytes = std::vector<UCHAR>;

inline Bytes Dword(DWORD value)
{
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// UTF-16 text as stored, with or without its terminating null.
inline Bytes Text(std::u16string_view text, bool terminated = true)
{
    Bytes bytes((text.size() + (terminated ? 1 : 0)) * sizeof(char16_t), 0);
    if (!text.empty())
        std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

class SettingsProcess : public win32test::UserProcess
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(machine.Registry().OpenHandleCount(), 0u) << "a key handle was left open";
        win32test::UserProcess::TearDown();
    }

    static std::u16string SettingsPath()
    {
        return platform::win32::CurrentUserHivePath() + u"\\SOFTWARE\\ZOLVA\\MV-K72RT";
    }
    // The setup key as the 64-bit view and as the 32-bit view (WOW64) find it.
    static std::u16string SetupPath(bool view32 = false)
    {
        return view32 ? u"\\REGISTRY\\MACHINE\\SOFTWARE\\WOW6432Node\\ZOLVA\\MV-K72RT Setup"
                      : u"\\REGISTRY\\MACHINE\\SOFTWARE\\ZOLVA\\MV-K72RT Setup";
    }

    bool SettingsKeyExists() { return machine.Registry().KeyExists(SettingsPath()); }

    // Sets a value of the settings key as a hand or an earlier writer left it (the key is made).
    void Store(std::u16string_view name, ULONG type, const Bytes& data)
    {
        auto& registry = machine.Registry();
        ASSERT_TRUE(NT_SUCCESS(registry.CreateKeyPath(SettingsPath())));
        ASSERT_TRUE(NT_SUCCESS(registry.SetValue(SettingsPath(), name, type, data)));
    }
    std::vector<platform::registry::Value> StoredValues() { return machine.Registry().Values(SettingsPath()); }
    std::optional<platform::registry::Value> Stored(std::u16string_view name)
    {
        return machine.Registry().GetValue(SettingsPath(), name);
    }

    void StoreControlPanel(ULONG type, const Bytes& data, bool view32 = false)
    {
        auto& registry = machine.Registry();
        ASSERT_TRUE(NT_SUCCESS(registry.CreateKeyPath(SetupPath(view32))));
        ASSERT_TRUE(NT_SUCCESS(registry.SetValue(SetupPath(view32), u"ControlPanel", type, data)));
    }
};

} // namespace settingstest
