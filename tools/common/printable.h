// Text from files, tables and other programs made safe to show to a person:
// every control character (C0 but tab, DEL, C1), every Unicode bidirectional
// control (which would show the text after it reversed or moved), the line
// and paragraph separators and the zero width space become one '?' each,
// and every byte that is not part of a valid UTF-8 sequence a '?' of its
// own, so that nothing read from a state or a log can move the cursor,
// change a terminal's settings or show a string other than it is.
#ifndef VEXOUSB_TOOLS_PRINTABLE_H
#define VEXOUSB_TOOLS_PRINTABLE_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

namespace vexotext {

// Whether a tab is shown as it is: in text that is laid out in columns it
// would move what follows, and is masked too.
enum class Tabs { Kept, Masked };

// The length of the well-formed UTF-8 sequence at text[i], with its code
// point in *code; 0 when the byte there starts none (a stray continuation
// byte, an overlong form, a surrogate, a value beyond U+10FFFF, a cut end).
inline size_t SequenceLength(const std::string &text, size_t i, uint32_t *code) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf)
        length = 2;
    else if (c >= 0xe0 && c <= 0xef)
        length = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        length = 4;
    else
        return 0;
    if (c == 0xe0) low = 0xa0;   // overlong
    if (c == 0xed) high = 0x9f;  // surrogates
    if (c == 0xf0) low = 0x90;   // overlong
    if (c == 0xf4) high = 0x8f;  // beyond U+10FFFF
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
    uint32_t value = c & (0x7fu >> length);
    for (size_t k = 1; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
        value = value << 6 | (at(i + k) & 0x3fu);
    }
    *code = value;
    return length;
}

// Whether a character is masked: the C0 controls (tab only where asked),
// DEL and the C1 controls; the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069); the line and paragraph
// separators U+2028 and U+2029, which break a line as a newline does; and
// the zero width space U+200B, which hides where one word ends.
inline bool Masked(uint32_t code, Tabs tabs) {
    if (code == '\t') return tabs == Tabs::Masked;
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return true;
    return code == 0x061c || code == 0x200b || code == 0x200e || code == 0x200f || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The length of the printable character at text[i], 0 when it is not one.
inline size_t PrintableLength(const std::string &text, size_t i, Tabs tabs = Tabs::Kept) {
    uint32_t code = 0;
    const size_t length = SequenceLength(text, i, &code);
    return length != 0 && !Masked(code, tabs) ? length : 0;
}

inline std::string Printable(const std::string &text, Tabs tabs = Tabs::Kept) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = PrintableLength(text, i, tabs);
        if (length == 0) {  // one mark for a masked character, one per byte outside UTF-8
            uint32_t code = 0;
            out += '?';
            i += std::max<size_t>(1, SequenceLength(text, i, &code));
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace vexotext

#endif
