// Text from files, tables and other programs made safe to show to a person:
// every control byte (C0 but tab, DEL, C1), every Unicode bidirectional
// control (which would show the text after it reversed or moved) and every
// byte that is not part of a valid UTF-8 sequence becomes '?', so that
// nothing read from a state or a log can move the cursor, change a
// terminal's settings or show a string other than it is.
#ifndef VEXOUSB_TOOLS_PRINTABLE_H
#define VEXOUSB_TOOLS_PRINTABLE_H

#include <stddef.h>

#include <algorithm>
#include <string>

namespace vexotext {

// Whether a tab is shown as it is: in text that is laid out in columns it
// would move what follows, and is masked too.
enum class Tabs { Kept, Masked };

// The length of the bidirectional control at text[i] (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069 in UTF-8), 0 when none is there.
inline size_t BidiControlLength(const std::string &text, size_t i) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (i + 1 < text.size() && at(i) == 0xd8 && at(i + 1) == 0x9c) return 2;
    if (i + 2 >= text.size() || at(i) != 0xe2) return 0;
    const unsigned char second = at(i + 1), third = at(i + 2);
    if (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))) return 3;
    if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
    return 0;
}

// The length of the printable character at text[i], 0 when it is not one.
inline size_t PrintableLength(const std::string &text, size_t i, Tabs tabs = Tabs::Kept) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if ((c >= 0x20 && c < 0x7f) || (c == '\t' && tabs == Tabs::Kept)) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    else if (c >= 0xe0 && c <= 0xef) length = 3;
    else if (c >= 0xf0 && c <= 0xf4) length = 4;
    else return 0;
    if (c == 0xc2) low = 0xa0;  // U+0080..U+009F are the C1 controls
    if (c == 0xe0) low = 0xa0;  // overlong
    if (c == 0xed) high = 0x9f; // surrogates
    if (c == 0xf0) low = 0x90;  // overlong
    if (c == 0xf4) high = 0x8f; // beyond U+10FFFF
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    if (BidiControlLength(text, i) != 0) return 0;
    return length;
}

inline std::string Printable(const std::string &text, Tabs tabs = Tabs::Kept) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = PrintableLength(text, i, tabs);
        if (length == 0) {  // one mark for a bidirectional control, one per byte otherwise
            out += '?';
            i += std::max<size_t>(1, BidiControlLength(text, i));
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace vexotext

#endif
