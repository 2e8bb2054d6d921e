/*
 * Turns subscription text of several formats into nodes by trying the readers in turn: sing-box
 * JSON, Clash, then share links, with one layer of base64 removed when the text holds no link. A
 * format that is recognised but yields no nodes does not end the search. The steps pass string
 * views around, so the strings that own repaired or decoded bytes must live until parsing ends. A
 * node limit is reported by returning one node too many.
 */
#include "app/subscriptions/subscription_parser.h"

#include "app/subscriptions/clash_proxies_reader.h"
#include "app/subscriptions/import_text.h"
#include "app/subscriptions/share_link_parser.h"
#include "app/subscriptions/singbox_outbounds_reader.h"

#include <array>
#include <limits>

namespace velto {

using namespace importtext;

namespace {

constexpr std::string_view kClashWord = "proxies";

// In CRLF text the line feed stands right before the word, so it matches as well. An indented word
// does not count as a line start.
bool atLineStart(std::string_view text, size_t pos)
{
    if (pos == 0)
        return true;
    const char before = text[pos - 1];
    if (before == '\n' || before == '\r')
        return true;
    // LINE SEPARATOR and PARAGRAPH SEPARATOR end lines too.
    return pos >= 3 && text.substr(pos - 3, 2) == "\xe2\x80"
        && (text[pos - 1] == '\xa8' || text[pos - 1] == '\xa9');
}

bool beginsJson(std::string_view text)
{
    return !text.empty() && (text[0] == '{' || text[0] == '[');
}

// Text that does not decode and a document without usable outbounds both give an empty list, which
// tells the caller to try the next format.
NodeList singBoxNodesOf(std::string_view text)
{
    const auto doc = decodeJsonDocument(text);
    return doc ? parseSingBoxOutbounds(*doc) : NodeList{};
}

NodeList shareLinkNodesOf(std::string_view text, size_t maxNodes)
{
    NodeList nodes;
    size_t start = 0;
    // The comparison lets one node past the limit: with maxNodes 2 the loop stops once it holds 3.
    while (start < text.size() && nodes.size() <= maxNodes) {
        size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        const std::string_view line = trimmed(text.substr(start, end - start));
        // This may step past the end after the last line, which the loop condition catches. CRLF
        // yields an extra empty line that is skipped below.
        start = end + 1;
        if (line.empty() || line.find("://") == std::string_view::npos)
            continue;
        // A link that cannot be parsed is dropped and the following lines are still read.
        if (auto node = parseShareLinkUtf8(line))
            nodes.push_back(std::move(*node));
    }
    return nodes;
}

std::array<signed char, 256> base64Table()
{
    // -1 marks bytes outside the alphabet. The index is cast to unsigned char because a plain char
    // may be negative.
    std::array<signed char, 256> table{};
    table.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}

} // namespace

bool textLooksLikeClash(std::string_view text)
{
    size_t pos = text.find(kClashWord);
    while (pos != std::string_view::npos) {
        if (atLineStart(text, pos)) {
            size_t i = pos + kClashWord.size();
            while (size_t n = whiteSpaceLengthAt(text, i))
                i += n;
            if (i < text.size() && text[i] == ':')
                return true;
        }
        // A failed match only moves the search on, so "my-proxies:" early in the text does not
        // hide a real "proxies:" line further down.
        pos = text.find(kClashWord, pos + 1);
    }
    return false;
}

std::optional<std::string> decodeBase64Lenient(std::string_view text)
{
    // Never destroyed (see emptyObject in the sing-box reader): read by
    // parses still running on workers while the program ends.
    static const auto &table = *new auto(base64Table());
    std::string cleaned;
    cleaned.reserve(text.size() + 3);
    for (size_t i = 0; i < text.size();) {
        if (size_t n = whiteSpaceLengthAt(text, i)) {
            i += n;
            continue;
        }
        char c = text[i++];
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        cleaned.push_back(c);
    }
    // Six characters gain two signs: "QUJDRA" becomes "QUJDRA==" and decodes to "ABCD". A
    // remainder of one would need three signs, which the check on the last group rejects.
    while (cleaned.size() % 4 != 0)
        cleaned.push_back('=');

    std::string bytes;
    bytes.reserve(cleaned.size() / 4 * 3);
    for (size_t q = 0; q < cleaned.size(); q += 4) {
        const bool last = q + 4 == cleaned.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = cleaned[q + k];
            if (c == '=') {
                // Padding only closes the last group, and only its last two places.
                if (!last || k < 2)
                    return std::nullopt;
                // Zero bits hold the place so the group can be put together as usual; the padding
                // count then keeps the filler bytes out of the output.
                values[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has begun, a further character such as the A in "QQ=A" makes the text
            // invalid.
            if (padding)
                return std::nullopt;
            values[k] = table[static_cast<unsigned char>(c)];
            if (values[k] < 0)
                return std::nullopt;
        }
        // Four 6-bit values form 24 bits: "QUI=" gives 16, 20, 8 and 0, so 0x414200, of which the
        // bytes for "AB" are kept.
        const unsigned triple = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12)
            | (unsigned(values[2]) << 6) | unsigned(values[3]);
        bytes.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (padding < 2)
            bytes.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1)
            bytes.push_back(static_cast<char>(triple & 0xff));
    }
    if (isValidUtf8(bytes))
        return bytes;
    // Replacing malformed sequences changes the bytes, so this function suits text and not binary
    // data.
    return sanitizeUtf8(bytes);
}

std::string normalizeRealityPublicKey(std::string_view text)
{
    std::string out;
    // Trimming comes first, or blanks around the key would turn into "-". For example "a b/c="
    // becomes "a-b_c".
    for (char c : trimmed(text)) {
        if (c == ' ' || c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

namespace {

// Keeps one node above the limit, matching what shareLinkNodesOf returns for too many links.
NodeList capped(NodeList nodes, size_t maxNodes)
{
    if (nodes.size() > maxNodes + 1)
        nodes.resize(maxNodes + 1);
    return nodes;
}

} // namespace

NodeList parseSubscriptionText(std::string_view input)
{
    // One below the maximum, because maxNodes + 1 in capped() would otherwise wrap to 0 and cut
    // off every node.
    return parseSubscriptionText(input, std::numeric_limits<size_t>::max() - 1);
}

NodeList parseSubscriptionText(std::string_view input, size_t maxNodes)
{
    std::string repaired;
    if (!isValidUtf8(input))
        repaired = sanitizeUtf8(input);
    const std::string_view text = trimmed(repaired.empty() ? input : std::string_view(repaired));
    if (text.empty())
        return {};

    if (beginsJson(text)) {
        if (auto nodes = singBoxNodesOf(text); !nodes.empty())
            return capped(std::move(nodes), maxNodes);
    }

    if (textLooksLikeClash(text)) {
        if (auto nodes = parseClashProxies(text); !nodes.empty())
            return capped(std::move(nodes), maxNodes);
    }

    std::string decoded;
    std::string_view linesText = text;
    // A colon is not a base64 character, so text containing "://" could not decode anyway.
    if (text.find("://") == std::string_view::npos) {
        if (auto maybe = decodeBase64Lenient(text)) {
            decoded = std::move(*maybe);
            if (decoded.find("://") != std::string::npos) {
                // The view points into decoded, which is declared outside this block so that it
                // lasts until the lines are read.
                linesText = decoded;
            } else if (beginsJson(trimmed(decoded))) {
                if (auto nodes = singBoxNodesOf(trimmed(decoded)); !nodes.empty())
                    return capped(std::move(nodes), maxNodes);
            } else if (textLooksLikeClash(decoded)) {
                if (auto nodes = parseClashProxies(decoded); !nodes.empty())
                    return capped(std::move(nodes), maxNodes);
            }
        }
    }

    // When decoding brought no links, this still sees the original text without "://", so every
    // line is skipped and the list is empty.
    return shareLinkNodesOf(linesText, maxNodes);
}

} // namespace velto
