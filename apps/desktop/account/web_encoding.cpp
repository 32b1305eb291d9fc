/*
 * Turns labelled bytes into UTF-8 text. A label is looked up in one constant table, whose entries
 * tell which decoder to use; decode_text then lets a byte-order mark override that choice and
 * hands the remaining bytes to the decoder. Malformed input does not stop a decoder: it writes
 * U+FFFD, or a control character for some code pages, and goes on. The table is the only data the
 * functions share and it is not changed, and a converter from iconv is opened and closed within a
 * single call.
 */
#include "account/web_encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace kestavon::account {

// Each value has its own case in decode_text's switch, so a new one needs a case there too, or its
// text would be read as UTF-8.
enum class Decoder { Utf8, Utf16Le, Utf16Be, Windows1252, UserDefined, Replacement, Iconv };

// Callers see this type only as an incomplete one and hold pointers or references into kEncodings,
// which stay valid for the whole program.
struct WebEncoding {
    std::string_view name;
    Decoder decoder;
    // For Decoder::Iconv: the converter's name.
    const char* iconv_name;
    // Single-byte Windows code pages map their unassigned bytes 0x80–0x9F to
    // the C1 controls of the same value instead of U+FFFD.
    bool c1_for_unassigned;
    // Labels must be written in lower case, because the comparison lowers only the caller's text.
    // An initializer_list does not own its elements; it works here because the entries sit in a
    // namespace-scope array, so the lists' storage lasts as long as the table.
    std::initializer_list<std::string_view> labels;
};

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 must remain the first entry: utf8_encoding and the fallback in by_name both take index 0.
// The name and the converter can differ, as with GBK, which is decoded through GB18030, or
// ISO-8859-8-I, which shares the ISO-8859-8 converter.
const WebEncoding kEncodings[] = {
    {"UTF-8", Decoder::Utf8, nullptr, false,
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", Decoder::Iconv, "IBM866", false, {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", Decoder::Iconv, "ISO-8859-2", false,
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3", Decoder::Iconv, "ISO-8859-3", false,
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4", Decoder::Iconv, "ISO-8859-4", false,
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5", Decoder::Iconv, "ISO-8859-5", false,
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6", Decoder::Iconv, "ISO-8859-6", false,
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", Decoder::Iconv, "ISO-8859-7", false,
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", Decoder::Iconv, "ISO-8859-8", false,
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", Decoder::Iconv, "ISO-8859-8", false, {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", Decoder::Iconv, "ISO-8859-10", false,
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", Decoder::Iconv, "ISO-8859-13", false, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", Decoder::Iconv, "ISO-8859-14", false, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", Decoder::Iconv, "ISO-8859-15", false,
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", Decoder::Iconv, "ISO-8859-16", false, {"iso-8859-16"}},
    {"KOI8-R", Decoder::Iconv, "KOI8-R", false, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", Decoder::Iconv, "KOI8-U", false, {"koi8-ru", "koi8-u"}},
    {"macintosh", Decoder::Iconv, "MACINTOSH", false, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", Decoder::Iconv, "CP874", true,
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", Decoder::Iconv, "CP1250", true, {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", Decoder::Iconv, "CP1251", true, {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", Decoder::Windows1252, nullptr, false,
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", Decoder::Iconv, "CP1253", true, {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", Decoder::Iconv, "CP1254", true,
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", Decoder::Iconv, "CP1255", true, {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", Decoder::Iconv, "CP1256", true, {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", Decoder::Iconv, "CP1257", true, {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", Decoder::Iconv, "CP1258", true, {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", Decoder::Iconv, "MAC-CYRILLIC", false, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", Decoder::Iconv, "GB18030", false,
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", Decoder::Iconv, "GB18030", false, {"gb18030"}},
    {"Big5", Decoder::Iconv, "BIG5-HKSCS", false, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", Decoder::Iconv, "EUC-JP", false, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", Decoder::Iconv, "ISO-2022-JP", false, {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", Decoder::Iconv, "WINDOWS-31J", false,
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR", Decoder::Iconv, "UHC", false,
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", Decoder::Replacement, nullptr, false,
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", Decoder::Utf16Be, nullptr, false, {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", Decoder::Utf16Le, nullptr, false,
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", Decoder::UserDefined, nullptr, false, {"x-user-defined"}},
};

// Compares the canonical name exactly, including case, unlike the label lookup. A name missing
// from the table quietly yields UTF-8, so a misspelt argument would not show as an error.
const WebEncoding& by_name(std::string_view name) {
    for (const auto& e : kEncodings) {
        if (e.name == name) return e;
    }
    return kEncodings[0];
}

// Vertical tab and the no-break space are not in the set, so a label surrounded by them stays
// unknown.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Works on A to Z alone and does not depend on the locale; bytes from 0x80 up pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Not symmetric: a is lowered but b is compared as it stands, so b has to be the table's
// lower-case label. The size check comes first so that b[i] stays within range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

// Writes one to four bytes depending on the size of cp. There is no check for surrogates or values
// above 0x10FFFF, so callers have to filter those out. For example, 0x20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Every maximal malformed subpart becomes one U+FFFD.
std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    // needed is the number of continuation bytes the current sequence calls for, and 0 between
    // characters; seen counts those already taken.
    int needed = 0, seen = 0;
    // The range allowed for the next continuation byte. Certain lead bytes narrow it, and only for
    // the byte right after them.
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                // Leads begin at C2 because C0 and C1 could only spell values below 0x80 in an
                // overlong form; they end in the else branch.
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // After E0, a byte below A0 would encode a value under 0x800, which is overlong.
                if (b == 0xE0) lower = 0xA0;
                // After ED, a byte above 9F would encode a surrogate, D800 to DFFF.
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // The same for four bytes: after F0, anything below 90 would be overlong, and
                // after F4, anything above 8F would pass 0x10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                // A continuation byte without a lead, C0, C1 or F5 to FF: each gives its own
                // U+FFFD.
                append_utf8(out, kReplacement);
            }
            continue;
        }
        // The sequence so far is given up as one U+FFFD and the state is cleared. In E2 82 7A, the
        // 7A lands here and is then read again as "z".
        if (b < lower || b > upper) {
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, kReplacement);
            // Cancels the loop's increment. i is at least 1 here, as a lead byte came before, and
            // needed is now 0, so the byte is handled as a start the second time and the loop
            // cannot hang.
            --i;  // the byte starts afresh
            continue;
        }
        // The narrowed range applied to the first continuation byte only; the later ones may be
        // anything from 80 to BF.
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: C3 BC starts with 0x03 and becomes 0xFC.
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gives one U+FFFD, however many of its bytes were present.
    if (needed != 0) append_utf8(out, kReplacement);
    return out;
}

// Pairs bytes into 16-bit units and units into code points, holding back a first byte in lead_byte
// and a high surrogate in lead_surrogate until its partner arrives.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<unsigned> lead_byte;
    std::optional<char32_t> lead_surrogate;
    for (const char c : bytes) {
        const unsigned b = static_cast<unsigned char>(c);
        if (!lead_byte) {
            lead_byte = b;
            continue;
        }
        const char32_t unit = big_endian ? ((*lead_byte << 8) | b) : ((b << 8) | *lead_byte);
        lead_byte.reset();
        if (lead_surrogate) {
            const char32_t lead = *lead_surrogate;
            // Cleared before the test, so that a high surrogate without a partner is reported once
            // and not carried into the next unit.
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // For D83D and DE00: 0x10000 + 0xF400 + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // There is no continue here: the unit that failed to complete the pair is still
            // handled below, where it may be an ordinary character or a new high surrogate.
            append_utf8(out, kReplacement);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    // A waiting surrogate and an odd last byte together give a single U+FFFD.
    if (lead_byte || lead_surrogate) append_utf8(out, kReplacement);
    return out;
}

// windows-1252 differs from Latin-1 only in 0x80–0x9F.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const unsigned b = static_cast<unsigned char>(c);
        // 0x80 takes index 0 and becomes U+20AC. Unassigned bytes such as 0x81 map to the control
        // of the same value, so this decoder never produces U+FFFD.
        append_utf8(out, (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const unsigned b = static_cast<unsigned char>(c);
        // Upper bytes go to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so
        // the original byte can be recovered from the text.
        append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
    }
    return out;
}

// Converts what it can; a sequence the converter refuses (or one cut off at
// the end) becomes U+FFFD and the next byte starts afresh.
std::string decode_iconv(std::string_view bytes, const WebEncoding& encoding) {
    iconv_t cd = ::iconv_open("UTF-8", encoding.iconv_name);
    // iconv_open reports failure with -1 and not with null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter in this C library: the bytes are shown as far as they
        // are ASCII.
        std::string out;
        for (const char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) out += c;
            else append_utf8(out, kReplacement);
        }
        return out;
    }
    std::string out;
    std::array<char, 4096> chunk;
    // iconv takes a non-const pointer but only moves it along; the bytes themselves are not
    // written.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &dst_left);
        // Has to happen before the result is examined, because iconv may have converted part of
        // the input before it stopped with an error.
        out.append(chunk.data(), chunk.size() - dst_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        // The chunk is full but the input is fine. in and in_left already stand behind what was
        // converted, so the next round goes on from there with an empty chunk.
        if (errno == E2BIG) continue;
        const unsigned b = static_cast<unsigned char>(*in);
        // For a code page with the flag set, a refused 0x98 becomes U+0098; without the flag, or
        // outside 0x80 to 0x9F, it becomes U+FFFD.
        append_utf8(out, (encoding.c1_for_unassigned && b >= 0x80 && b <= 0x9F) ? b : kReplacement);
        // Skipping just one byte lets a valid character right after a bad lead survive, and
        // guarantees that the loop ends. The converter is then put back into its initial state so
        // that the refused sequence does not affect what follows.
        ++in;
        --in_left;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a stateful converter's pending output (ISO-2022-JP).
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    ::iconv_close(cd);
    return out;
}

}  // namespace

// Trims only its own view, so the caller's text is untouched. A label that is empty after trimming
// matches nothing, since the lengths differ, and gives nullptr like any unknown one.
const WebEncoding* encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
    for (const auto& e : kEncodings) {
        for (const auto l : e.labels) {
            if (equal_ignoring_ascii_case(label, l)) return &e;
        }
    }
    return nullptr;
}

std::string_view encoding_name(const WebEncoding& encoding) { return encoding.name; }

const WebEncoding& utf8_encoding() { return kEncodings[0]; }

std::string decode_text(std::string_view bytes, const WebEncoding& fallback) {
    // A pointer, because a byte-order mark below may replace the choice, even when the fallback is
    // the replacement encoding.
    const WebEncoding* encoding = &fallback;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = &utf8_encoding();
        // The mark has to be removed before decoding, or it would appear as U+FEFF at the start of
        // the text.
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = &by_name("UTF-16BE");
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = &by_name("UTF-16LE");
        bytes.remove_prefix(2);
    }
    switch (encoding->decoder) {
        case Decoder::Utf8: return decode_utf8(bytes);
        case Decoder::Utf16Le: return decode_utf16(bytes, false);
        case Decoder::Utf16Be: return decode_utf16(bytes, true);
        case Decoder::Windows1252: return decode_windows1252(bytes);
        case Decoder::UserDefined: return decode_user_defined(bytes);
        case Decoder::Replacement: {
            std::string out;
            // The whole body shrinks to one U+FFFD whatever its length, while an empty body stays
            // empty.
            if (!bytes.empty()) append_utf8(out, kReplacement);
            return out;
        }
        case Decoder::Iconv: return decode_iconv(bytes, *encoding);
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum's list.
    return decode_utf8(bytes);
}

}  // namespace kestavon::account
