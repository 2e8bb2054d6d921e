/*
 * Scans text byte by byte to trim it, check or repair its UTF-8, decode percent escapes, and read
 * decimals and JSON. Trimming uses one set of white-space tests from both ends, while repair,
 * validation and percent-decoding share one UTF-8 walker. JSON passes a depth scan before the
 * library parser sees it. No state is kept between calls, and a trimmed view points into the text
 * it was given, which must outlive it.
 */
#include "app/subscriptions/import_text.h"

#include <array>
#include <limits>

namespace velto::importtext {

namespace {

bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// Multi-byte white space as UTF-8: NEL, NBSP, OGHAM SPACE MARK, EN QUAD..HAIR
// SPACE, LINE/PARAGRAPH SEPARATOR, NNBSP, MMSP, IDEOGRAPHIC SPACE, BOM.
bool isMultiByteSpace(std::string_view s)
{
    if (s.size() == 2)
        return static_cast<unsigned char>(s[0]) == 0xc2
            && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0);
    if (s.size() != 3)
        return false;
    const auto a = static_cast<unsigned char>(s[0]);
    const auto b = static_cast<unsigned char>(s[1]);
    const auto c = static_cast<unsigned char>(s[2]);
    if (a == 0xe1)
        return b == 0x9a && c == 0x80;
    if (a == 0xe2) {
        // With these two bytes fixed, the third one selects U+2000 to U+200A, U+2028, U+2029 or
        // U+202F; the line after the branch covers U+205F.
        if (b == 0x80)
            return c <= 0x8a || c == 0xa8 || c == 0xa9 || c == 0xaf;
        return b == 0x81 && c == 0x9f;
    }
    if (a == 0xe3)
        return b == 0x80 && c == 0x80;
    if (a == 0xef)
        return b == 0xbb && c == 0xbf;
    return false;
}

size_t trailingWhiteSpaceLength(std::string_view text)
{
    if (text.empty())
        return 0;
    if (isAsciiSpace(static_cast<unsigned char>(text.back())))
        return 1;
    // Trying two bytes first cannot cut a longer character in half: the pair must begin with 0xc2,
    // which is a lead byte and never a continuation.
    for (size_t len : {size_t(2), size_t(3)}) {
        if (text.size() >= len && isMultiByteSpace(text.substr(text.size() - len)))
            return len;
    }
    return 0;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `i`, or 0; `bad` receives how
// many bytes a malformed sequence covers (its maximal valid prefix, at least 1).
size_t utf8SequenceAt(std::string_view s, size_t i, size_t &bad)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (lead < 0x80)
        return 1;
    size_t need = 0;
    // Only the second byte has narrower bounds after some leads. They shut out overlong forms
    // (0xe0, 0xf0), surrogates (0xed) and values above U+10FFFF (0xf4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 2;
        if (lead == 0xe0)
            lo = 0xa0;
        else if (lead == 0xed)
            hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 3;
        if (lead == 0xf0)
            lo = 0x90;
        else if (lead == 0xf4)
            hi = 0x8f;
    } else {
        // Stray continuation bytes, the overlong leads 0xc0 and 0xc1, and 0xf5 upwards end here,
        // with `bad` still 1.
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return 0;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : isContinuation(c);
        if (!ok)
            return 0;
        // For the bytes e2 82 41 this reaches 2 before 41 fails, so the caller skips two bytes and
        // keeps the letter A.
        bad = k + 1;
    }
    return need + 1;
}

} // namespace

size_t whiteSpaceLengthAt(std::string_view text, size_t pos)
{
    // A position at the end gives 0, which is what stops the loop in trimmed() on text that is all
    // white space.
    if (pos >= text.size())
        return 0;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80)
        return isAsciiSpace(lead) ? 1 : 0;
    // A shortcut for other characters. It must list every lead byte that isMultiByteSpace accepts,
    // or that space would no longer be found here while still being trimmed at the end.
    if (lead != 0xc2 && lead != 0xe1 && lead != 0xe2 && lead != 0xe3 && lead != 0xef)
        return 0;
    for (size_t len : {size_t(2), size_t(3)}) {
        if (pos + len <= text.size() && isMultiByteSpace(text.substr(pos, len)))
            return len;
    }
    return 0;
}

std::string_view trimmed(std::string_view text)
{
    size_t start = 0;
    while (size_t n = whiteSpaceLengthAt(text, start))
        start += n;
    text.remove_prefix(start);
    while (size_t n = trailingWhiteSpaceLength(text))
        text.remove_suffix(n);
    return text;
}

std::string trimmedCopy(std::string_view text)
{
    return std::string(trimmed(text));
}

std::string lowerAscii(std::string_view text)
{
    std::string out(text);
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t len = utf8SequenceAt(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The bytes of U+FFFD. One bad byte can become three, so the result may outgrow the
            // reserved size; `bad` is at least 1, so the loop moves on.
            out.append("\xef\xbf\xbd");
            i += bad;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t len = utf8SequenceAt(bytes, i, bad);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%' && c != '+') {
            // Copy the run up to the next escape in one piece.
            size_t end = i + 1;
            while (end < text.size() && text[end] != '%' && text[end] != '+')
                ++end;
            out.append(text.substr(i, end - i));
            // One short of the run's end, because the loop's own increment then lands on the
            // escape.
            i = end - 1;
        } else if (c == '%') {
            // Both digits must be present: "%4" at the end of the text is refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid
    // only once both bytes are joined.
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::optional<long long> parseDecimal(std::string_view text)
{
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    // The negative range reaches one further than the positive one, so the magnitude may be one
    // larger after a minus sign.
    const unsigned long long limit = negative
        ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
        : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests value * 10 + digit against the limit without computing it, so nothing wraps. With
        // 922337203685477580 read so far and no minus sign, a final 7 passes and an 8 is refused.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // The lowest value has no positive counterpart in long long, so it is returned directly
    // instead of being negated.
    if (negative)
        return value == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
    return static_cast<long long>(value);
}

bool jsonDepthWithin(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // string; brackets inside strings must not count as levels.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The kinds of brackets are not matched up here, as malformed text is left to the
            // parser. With a limit of 1, "[{" is refused at the second character.
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::json> decodeJsonDocument(std::string_view text)
{
    if (!jsonDepthWithin(text, kMaxJsonDepth))
        return std::nullopt;
    // No callback, and exceptions switched off: a syntax error comes back as a discarded value,
    // tested next.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::string jsonValueText(const nlohmann::json &value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return value.get_ref<const std::string &>();
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_float: {
        const double d = value.get<double>();
        // The range tests come first because converting a double outside long long is undefined.
        // 3.0 gives "3.0", while 2.5 goes on to dump().
        if (d > -1e15 && d < 1e15 && d == static_cast<double>(static_cast<long long>(d)))
            return std::to_string(static_cast<long long>(d)) + ".0";
        return value.dump();
    }
    default:
        // The replace handler puts U+FFFD for malformed UTF-8 inside strings, where the default
        // handler would throw.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<std::string> jsonMemberText(const nlohmann::json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    // A null member counts as absent here, whereas jsonValueText on its own would give the text
    // "null".
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return jsonValueText(*it);
}

} // namespace velto::importtext
