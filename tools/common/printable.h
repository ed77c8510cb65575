// Text from files, tables and other programs made safe to show to a person:
// every control byte (C0 but tab, DEL, C1) and every byte that is not part
// of a valid UTF-8 sequence becomes '?', so that nothing read from a state
// or a log can move the cursor or change a terminal's settings.
#ifndef VEXOUSB_TOOLS_PRINTABLE_H
#define VEXOUSB_TOOLS_PRINTABLE_H

#include <stddef.h>

#include <string>

namespace vexotext {

// Whether a tab is shown as it is: in text that is laid out in columns it
// would move what follows, and is masked too.
enum class Tabs { Kept, Masked };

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
    return length;
}

inline std::string Printable(const std::string &text, Tabs tabs = Tabs::Kept) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = PrintableLength(text, i, tabs);
        if (length == 0) {
            out += '?';
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace vexotext

#endif
