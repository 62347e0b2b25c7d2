// The store's file format, one record per line, ASCII only:
//
//   ZOLVA-REGISTRY 1
//   key <last write time, decimal> <full path>
//   value <type, decimal> <data as hex digits, or "-" when empty> <name>
//   end
//
// Keys come parent first; a value line belongs to the key line above it. Names and path
// components are written with every code unit outside '!'..'~', and '%' and '\' in names,
// as "%XXXX" (four hex digits of the UTF-16 code unit), so a line never holds a space or
// backslash it does not mean. The final "end" line tells a complete file from a cut one.
#include "platform/registry/node.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace platform::registry
{

namespace
{

constexpr std::string_view kHeader = "ZOLVA-REGISTRY 1";
constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEncoded(std::string& out, std::u16string_view name)
{
    for (char16_t c : name)
    {
        if (c > u' ' && c <= u'~' && c != u'%' && c != u'\\')
        {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHexDigits[(c >> shift) & 0xF];
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Decode(std::string_view text, std::u16string* name)
{
    name->clear();
    for (size_t i = 0; i < text.size();)
    {
        char c = text[i];
        if (c != '%')
        {
            if (c <= ' ' || c > '~' || c == '\\')
                return false;
            *name += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        if (text.size() - i < 5)
            return false;
        unsigned unit = 0;
        for (size_t k = 1; k <= 4; ++k)
        {
            int digit = HexValue(text[i + k]);
            if (digit < 0)
                return false;
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        *name += static_cast<char16_t>(unit);
        i += 5;
    }
    return true;
}

bool DecodeHex(std::string_view text, std::vector<UCHAR>* data)
{
    data->clear();
    if (text == "-")
        return true;
    if (text.empty() || text.size() % 2 != 0)
        return false;
    data->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
    {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        data->push_back(static_cast<UCHAR>(high * 16 + low));
    }
    return true;
}

template <class Number> bool ParseNumber(std::string_view text, Number* number)
{
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return error == std::errc() && end == text.data() + text.size();
}

// Splits off the next field up to a single space; false when there is no space.
bool NextField(std::string_view* rest, std::string_view* field)
{
    size_t space = rest->find(' ');
    if (space == std::string_view::npos)
        return false;
    *field = rest->substr(0, space);
    rest->remove_prefix(space + 1);
    return true;
}

void WriteKey(std::string& out, const Node& node)
{
    // The master key and its volatile subkeys live in memory only; the hives below the
    // master are written as any other key.
    if (!node.isVolatile)
    {
        out += "key ";
        out += std::to_string(node.lastWriteTime);
        out += ' ';
        for (std::u16string_view component : SplitPath(node.fullName))
        {
            out += '\\';
            AppendEncoded(out, component);
        }
        out += '\n';
        for (const Value& value : node.values)
        {
            out += "value ";
            out += std::to_string(value.type);
            out += ' ';
            if (value.data.empty())
                out += '-';
            for (UCHAR byte : value.data)
            {
                out += kHexDigits[byte >> 4];
                out += kHexDigits[byte & 0xF];
            }
            out += ' ';
            AppendEncoded(out, value.name);
            out += '\n';
        }
    }
    for (const NodeRef& child : node.children)
        WriteKey(out, *child);
}

NTSTATUS StatusOfErrno(int error)
{
    switch (error)
    {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Parses a "key" line's path into the new tree. Returns the key, or null when the line is
// not well formed.
NodeRef ParseKey(std::string_view rest, const NodeRef& root, std::set<const Node*>& declared)
{
    std::string_view timeText;
    LONGLONG lastWriteTime = 0;
    if (!NextField(&rest, &timeText) || !ParseNumber(timeText, &lastWriteTime))
        return nullptr;
    if (rest.size() < 2 || rest.front() != '\\')
        return nullptr;
    rest.remove_prefix(1);
    std::vector<std::u16string> components;
    for (;;)
    {
        size_t end = rest.find('\\');
        std::u16string component;
        if (!Decode(rest.substr(0, end), &component) || component.empty() || component.size() > kMaxKeyNameChars)
            return nullptr;
        components.push_back(std::move(component));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    if (components.size() < 2)
        return nullptr;
    NodeRef node = root;
    for (size_t i = 0; i + 1 < components.size(); ++i)
    {
        node = node->FindChild(components[i]);
        if (node == nullptr)
            return nullptr; // parents come first
    }
    NodeRef key = node->FindChild(components.back());
    if (key == nullptr)
    {
        // Below the master key only the two hives exist, and they exist from the start.
        if (node->isVolatile)
            return nullptr;
        key = MakeNode(node.get(), components.back(), lastWriteTime, false);
        node->InsertChild(key);
    }
    if (!declared.insert(key.get()).second)
        return nullptr;
    key->lastWriteTime = lastWriteTime;
    return key;
}

bool ParseValue(std::string_view rest, Node& key)
{
    std::string_view typeText, dataText;
    Value value;
    if (!NextField(&rest, &typeText) || !ParseNumber(typeText, &value.type))
        return false;
    if (!NextField(&rest, &dataText) || !DecodeHex(dataText, &value.data))
        return false;
    if (!Decode(rest, &value.name) || key.FindValue(value.name) != nullptr)
        return false;
    key.values.push_back(std::move(value));
    return true;
}

} // namespace

NTSTATUS Store::Save(const std::string& path) const
{
    std::string text(kHeader);
    text += '\n';
    {
        std::lock_guard lock(m_lock);
        WriteKey(text, *m_root);
    }
    text += "end\n";

    // Written beside the target and renamed over it, so a failed write leaves the old file.
    std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : StatusOfErrno(errno); // no such directory
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = (std::fclose(file) == 0) && written;
    if (!written)
    {
        std::remove(temporary.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        NTSTATUS status = StatusOfErrno(errno);
        std::remove(temporary.c_str());
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Store::Load(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return StatusOfErrno(errno);
    std::stringstream buffer;
    buffer << file.rdbuf();
    if (file.bad())
        return STATUS_UNSUCCESSFUL;
    std::string text = buffer.str();

    NodeRef root = NewRoot();
    std::set<const Node*> declared;
    NodeRef current;
    std::string_view rest(text);
    bool sawHeader = false;
    bool sawEnd = false;
    while (!rest.empty())
    {
        size_t newline = rest.find('\n');
        if (newline == std::string_view::npos || sawEnd)
            return STATUS_REGISTRY_CORRUPT; // every line ends in a newline; nothing follows "end"
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        if (!sawHeader)
        {
            if (line != kHeader)
                return STATUS_REGISTRY_CORRUPT;
            sawHeader = true;
            continue;
        }
        std::string_view lineRest = line;
        std::string_view kind;
        if (line == "end")
        {
            sawEnd = true;
            continue;
        }
        if (!NextField(&lineRest, &kind))
            return STATUS_REGISTRY_CORRUPT;
        if (kind == "key")
        {
            current = ParseKey(lineRest, root, declared);
            if (current == nullptr)
                return STATUS_REGISTRY_CORRUPT;
        }
        else if (kind == "value")
        {
            if (current == nullptr || !ParseValue(lineRest, *current))
                return STATUS_REGISTRY_CORRUPT;
        }
        else
        {
            return STATUS_REGISTRY_CORRUPT;
        }
    }
    if (!sawEnd)
        return STATUS_REGISTRY_CORRUPT;

    std::lock_guard lock(m_lock);
    m_root = std::move(root);
    return STATUS_SUCCESS;
}

} // namespace platform::registry
