/*
 * Turns the text form of a product's descriptors into a simulated device. The parser walks the
 * text line by line, the last key seen deciding where a line's values go, and checks the collected
 * result once the text is used up. Loading from a file wraps the parser, puts the file name in
 * front of its message and takes the id from that name. When the device is made, its speed comes
 * from the caller, the text or the bytes, in that order, and the audio function is attached before
 * the render and capture sides.
 */
#include "sim/devices/hex_descriptors.h"

#include "sim/devices/audio_function.h"
#include "sim/devices/capture_source.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/descriptor_walk.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace sim::devices
{

namespace
{

// The result is a view into the caller's text and lives no longer than it. Text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view text)
{
    // The cast matters: std::isspace is undefined for negative values, which a plain char above
    // 0x7F can have.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    {
        text.remove_suffix(1);
    }
    return text;
}

// Splits at runs of white space, so leading, trailing and doubled blanks give no empty tokens. The
// tokens point into `text`.
std::vector<std::string_view> Tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
        {
            ++i;
        }
        if (i > start)
        {
            tokens.push_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

// Returns false in every case, so that a parser can report and give up in one statement; a null
// `error` only drops the message.
bool Fail(std::string* error, size_t line, const std::string& reason)
{
    if (error != nullptr)
    {
        *error = "line " + std::to_string(line) + ": " + reason;
    }
    return false;
}

// Appends the hex bytes of `text` ("09 02 0f" or "0x09"): one or two hex digits each.
bool AppendHex(std::string_view text, Bytes& out, size_t line, std::string* error)
{
    for (std::string_view token : Tokens(text))
    {
        std::string_view digits = token;
        // Needs more than two characters, so a bare "0x" keeps its prefix and is refused below,
        // because the number ends at the 'x'.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        {
            digits.remove_prefix(2);
        }
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // from_chars stops at the first character that is no digit, so the end has to be compared
        // too: "1g" would otherwise pass as 1. The length limit refuses bytes run together, such
        // as "0902".
        if (digits.empty() || digits.size() > 2 || ec != std::errc() || end != digits.data() + digits.size())
        {
            return Fail(error, line, "not a hex byte: '" + std::string(token) + "'");
        }
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Rates are separated by blanks only: "44100,48000" and "48000Hz" fail because the number ends
// before the token does. Zero and values beyond 32 bits are refused as well.
bool AppendRates(std::string_view text, std::vector<uint32_t>& out, size_t line, std::string* error)
{
    for (std::string_view token : Tokens(text))
    {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value, 10);
        if (ec != std::errc() || end != token.data() + token.size() || value == 0)
        {
            return Fail(error, line, "not a rate in Hz: '" + std::string(token) + "'");
        }
        out.push_back(value);
    }
    return true;
}

} // namespace

std::optional<HexDescriptors> ParseHexDescriptors(std::string_view text, std::string* error)
{
    HexDescriptors result;
    // Outlives the loop's turns, which is how a line without a colon continues the value before
    // it.
    std::string key;
    std::string speedText;
    bool sawDevice = false;
    bool sawConfig = false;
    size_t lineNumber = 0;
    while (!text.empty())
    {
        ++lineNumber;
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline; then everything left is removed, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Comments go before the colon is looked for, so a colon inside a comment starts no key.
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
        {
            line = line.substr(0, hash);
        }
        // This also drops the carriage return of files with CRLF line ends.
        line = Trim(line);
        if (line.empty())
        {
            continue;
        }
        std::string_view value = line;
        if (size_t colon = line.find(':'); colon != std::string_view::npos)
        {
            key = std::string(Trim(line.substr(0, colon)));
            value = line.substr(colon + 1);
            // A second "rates:" line is not an error: its rates are added to the earlier ones.
            bool repeated = (key == "device" && sawDevice) || (key == "config" && sawConfig) ||
                            (key == "speed" && !speedText.empty());
            if (repeated)
            {
                Fail(error, lineNumber, "'" + key + "' given twice");
                return std::nullopt;
            }
            sawDevice = sawDevice || key == "device";
            sawConfig = sawConfig || key == "config";
        }
        else if (key.empty())
        {
            Fail(error, lineNumber, "bytes before any 'device:' or 'config:'");
            return std::nullopt;
        }

        bool ok = true;
        if (key == "device")
        {
            ok = AppendHex(value, result.device, lineNumber, error);
        }
        else if (key == "config")
        {
            ok = AppendHex(value, result.configuration, lineNumber, error);
        }
        else if (key == "rates")
        {
            ok = AppendRates(value, result.rates, lineNumber, error);
        }
        else if (key == "speed")
        {
            speedText += std::string(Trim(value));
        }
        else
        {
            ok = Fail(error, lineNumber, "unknown key '" + key + "'");
        }
        // The helper has already set the message. Values it appended before the bad token vanish
        // with `result`.
        if (!ok)
        {
            return std::nullopt;
        }
    }

    // These checks wait until the whole text is read because values may run over several lines;
    // the line number they report is that of the last line.
    if (result.device.size() != 18)
    {
        Fail(error, lineNumber, "'device:' must give 18 bytes, not " + std::to_string(result.device.size()));
        return std::nullopt;
    }
    if (result.configuration.empty())
    {
        Fail(error, lineNumber, "no 'config:' bytes");
        return std::nullopt;
    }
    if (speedText == "full")
    {
        result.speed = Speed::Full;
    }
    else if (speedText == "high")
    {
        result.speed = Speed::High;
    }
    else if (!speedText.empty())
    {
        // An empty "speed:" line does not get here and leaves the speed unset, as if the line were
        // missing.
        Fail(error, lineNumber, "'speed:' must be full or high, not '" + speedText + "'");
        return std::nullopt;
    }
    return result;
}

std::optional<HexDescriptors> LoadHexDescriptors(const std::filesystem::path& path, std::string* error)
{
    // Binary mode hands the bytes over unchanged, so line ends look the same to the parser on each
    // platform.
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        if (error != nullptr)
        {
            *error = "cannot open " + path.string();
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // The parser writes to a local string so that the file name can be put in front of the reason.
    std::string reason;
    std::optional<HexDescriptors> result = ParseHexDescriptors(text.str(), &reason);
    if (!result)
    {
        if (error != nullptr)
        {
            *error = path.filename().string() + ": " + reason;
        }
        return std::nullopt;
    }
    result->id = path.stem().string();
    return result;
}

// Reads bytes 2, 3 and 7 of the device descriptor, so `device` has to be filled in;
// ParseHexDescriptors accepts exactly 18 bytes.
Speed SpeedOf(const HexDescriptors& descriptors)
{
    if (descriptors.speed)
    {
        return *descriptors.speed;
    }
    if (ReadU16(descriptors.device, 2) < 0x0200 || ReadU8(descriptors.device, 7) != 64)
    {
        return Speed::Full;
    }
    const bool vendorClass = UsesVendorClassAudio(descriptors.device);
    bool class20 = false;
    ForEachDescriptor(descriptors.configuration, [&](std::span<const uint8_t> d) {
        // The size test comes before bytes 5 and 7 are read, since a malformed configuration may
        // hold a short interface descriptor.
        class20 = d[1] == descriptor_type::kInterface && d.size() >= 9 && IsAudioFunctionClass(d[5], vendorClass) &&
                  d[7] == audio::kProtocolVersion20;
        // Returning false ends the walk, so a later interface cannot overwrite a match.
        return !class20;
    });
    return class20 ? Speed::High : Speed::Full;
}

std::unique_ptr<UsbDevice> MakeDeviceFromHex(const HexDescriptors& descriptors, std::optional<Speed> speed)
{
    DescriptorSet set;
    set.device = descriptors.device;
    set.configurations.push_back(descriptors.configuration);
    set.strings[0] = StringDescriptor0();
    auto device = std::make_unique<UsbDevice>(speed.value_or(SpeedOf(descriptors)), std::move(set), descriptors.id);
    device->SetSampleRates(descriptors.rates);
    AudioFunctionOptions options;
    // Only the audio function falls back to the default rates; the device's own list, set above,
    // stays empty when the text gives none.
    options.rates = descriptors.rates.empty() ? kDefaultHexRates : descriptors.rates;
    options.validityAlwaysReadable = true;
    AudioFunction::Attach(*device, std::move(options));
    // The first render interface plays and checks what it is sent, the first capture
    // interface records, on one device clock when one clock source drives both.
    RenderSide::Attach(*device);
    CaptureSide::Attach(*device);
    return device;
}

} // namespace sim::devices
