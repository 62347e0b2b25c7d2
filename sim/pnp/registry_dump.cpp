/*
 * Renders registry values and whole key trees as text. The tree dump checks that the root exists,
 * then recurses depth first and appends to one string; each value goes through the formatter that
 * callers can also use for a single value. String data is decoded by one helper that reports where
 * the next string starts, which is how multi-strings are walked.
 */
#include "sim/pnp/registry_dump.h"

#include "sim/pnp/wide_text.h"

#include <cstdio>

namespace sim::pnp
{

namespace
{

// The text of a string value up to its first null (a trailing odd byte is dropped).
std::u16string TextOf(const std::vector<UCHAR>& data, size_t offset, size_t* next)
{
    std::u16string text;
    size_t i = offset;
    for (; i + 1 < data.size(); i += 2)
    {
        // Low byte first: 41 00 gives 0x0041, the letter A.
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0)
        {
            // Step over the null so that `next` is the start of the following string.
            i += 2;
            break;
        }
        text += c;
    }
    if (next != nullptr)
        *next = i;
    return text;
}

void DumpKey(const platform::registry::Store& registry, const std::u16string& path, std::string& out)
{
    out += Narrow(path);
    const std::vector<platform::registry::Value> values = registry.Values(path);
    for (size_t i = 0; i < values.size(); ++i)
        out += (i == 0 ? ": " : "; ") + DescribeRegistryValue(values[i]);
    out += '\n';
    for (const std::u16string& name : registry.SubkeyNames(path))
        DumpKey(registry, path + u"\\" + name, out);
}

} // namespace

std::string DescribeRegistryValue(const platform::registry::Value& value)
{
    std::string text = value.name.empty() ? std::string("(default)") : Narrow(value.name);
    text += " = ";
    switch (value.type)
    {
    case REG_SZ:
    case REG_EXPAND_SZ:
        text +=
            (value.type == REG_SZ ? "REG_SZ \"" : "REG_EXPAND_SZ \"") + Narrow(TextOf(value.data, 0, nullptr)) + "\"";
        break;
    case REG_MULTI_SZ: {
        text += "REG_MULTI_SZ";
        size_t offset = 0;
        while (offset + 1 < value.data.size())
        {
            std::u16string item = TextOf(value.data, offset, &offset);
            // An empty string is the list's closing null; data without one ends the loop by its
            // size.
            if (item.empty())
                break;
            text += " \"" + Narrow(item) + "\"";
        }
        break;
    }
    case REG_DWORD:
        if (value.data.size() == 4)
        {
            char number[16];
            std::snprintf(number, sizeof(number), "0x%08X",
                          static_cast<unsigned>(value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                                (static_cast<unsigned>(value.data[3]) << 24)));
            text += std::string("REG_DWORD ") + number;
            break;
        }
        // A REG_DWORD that is not four bytes long is shown as raw bytes after "type 4".
        [[fallthrough]];
    default: {
        char type[32];
        if (value.type == REG_BINARY)
            std::snprintf(type, sizeof(type), "REG_BINARY");
        else
            std::snprintf(type, sizeof(type), "type %u", static_cast<unsigned>(value.type));
        text += type;
        for (UCHAR b : value.data)
        {
            char hex[4];
            std::snprintf(hex, sizeof(hex), " %02X", b);
            text += hex;
        }
        break;
    }
    }
    return text;
}

std::string DumpRegistryTree(const platform::registry::Store& registry, std::u16string_view root)
{
    std::string out;
    if (registry.KeyExists(root))
        DumpKey(registry, std::u16string(root), out);
    return out;
}

} // namespace sim::pnp
