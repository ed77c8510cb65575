// Text for people: speeds, ids, kinds, and lines fitted to a terminal.

#include <langinfo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <string>

#include "cli/views/text.h"
#include "common/printable.h"
#include "vexousb.h"

namespace vexocli {

namespace {

// Whether text is shown as UTF-8: the locale's character set, read once.
bool Utf8Locale() {
    static const bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    return utf8;
}

// The character at text[i]: its length in bytes and its display columns.
// In a UTF-8 locale a character takes the columns wcwidth() gives (2 for a
// wide one, 0 for a combining one; 1 for one it does not know); elsewhere
// every character counts as one.  A byte that starts no sequence is one
// character of one column.
size_t CharAt(const std::string &text, size_t i, size_t *columns) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) length = 1;
    *columns = 1;
    if (length == 1 || !Utf8Locale()) return length;
    uint32_t code = c & (0x7fu >> length);
    for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
    const int width = wcwidth(static_cast<wchar_t>(code));
    if (width >= 0) *columns = static_cast<size_t>(width);
    return length;
}

// Display columns of text.
size_t Columns(const std::string &text) {
    size_t total = 0, columns = 0;
    for (size_t i = 0; i < text.size(); total += columns) i += CharAt(text, i, &columns);
    return total;
}

}  // namespace

std::string SpeedText(int speed) {
    if (speed == 0) return "-";
    if (speed == 1) return "1.5M";  // the record keeps the integer part of 1.5
    if (speed >= 1000 && speed % 1000 == 0) return std::to_string(speed / 1000) + "G";
    return std::to_string(speed) + "M";
}

std::string SpeedText(const std::string &mbps) {
    if (mbps.empty()) return "-";
    if (mbps.find_first_not_of("0123456789") != std::string::npos || mbps.size() > 9)
        return Printable(mbps) + (mbps.find_first_not_of("0123456789.") == std::string::npos ? "M" : "");
    const long value = strtol(mbps.c_str(), nullptr, 10);
    return value >= 1000 && value % 1000 == 0 ? std::to_string(value / 1000) + "G" : std::to_string(value) + "M";
}

std::string Hex4(int id) {
    char text[16];
    snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}

const char *KindName(int type) {
    switch (type & ~USB_TYPE_HAS_DEVNODE) {
        case 0:
            return "none";
        case USB_TYPE_OTHER:
            return "other";
        case USB_TYPE_DISK:
            return "disk";
        case USB_TYPE_PRINTER:
            return "printer";
        case USB_TYPE_IP:
            return "ip";
        case USB_TYPE_SATA_DISK:
            return "sata-disk";
        default:
            return "other";
    }
}

std::string Printable(const std::string &text) { return vexotext::Printable(text, vexotext::Tabs::Masked); }

namespace {
bool neverCut = false;  // set once, from the command line, before anything is printed
}  // namespace

void Screen::NeverCut() { neverCut = true; }

Screen Screen::ForStdout() {
    Screen screen;
    struct winsize size;
    if (!neverCut && isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 3)
        screen.width_ = size.ws_col;
    screen.ellipsis_ = Utf8Locale() ? "\u2026" : "...";
    return screen;
}

void Screen::Line(std::string text) const {
    size_t end = text.find_last_not_of(" \t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    if (width_ != 0 && Columns(text) > width_) {
        // Whole characters only: a wide one that would pass the width goes,
        // and the combining ones after a kept character stay with it.
        const size_t keep = width_ - Columns(ellipsis_);
        size_t used = 0, i = 0;
        for (size_t columns = 0, length; i < text.size(); i += length, used += columns) {
            length = CharAt(text, i, &columns);
            if (used + columns > keep) break;
        }
        text.erase(i);
        text += ellipsis_;
    }
    printf("%s\n", text.c_str());
}

void Screen::WholeLine(std::string text) const {
    size_t end = text.find_last_not_of(" \t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    printf("%s\n", text.c_str());
}

namespace {

// The text cut to `columns` display columns, whole characters only, with
// the ellipsis at its end when it had to be cut.
std::string CutTo(const std::string &text, size_t columns, const std::string &ellipsis) {
    if (Columns(text) <= columns) return text;
    const size_t keep = columns > Columns(ellipsis) ? columns - Columns(ellipsis) : 0;
    size_t used = 0, i = 0;
    for (size_t width = 0, length; i < text.size(); i += length, used += width) {
        length = CharAt(text, i, &width);
        if (used + width > keep) break;
    }
    return text.substr(0, i) + ellipsis;
}

// Narrows the shortening columns, the widest first and one column at a
// time, until the line of `width` fits the screen or each is down to its
// least (its heading's width, or its widest cell where that is less).
void Shorten(const Screen &screen, const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &shortens,
             std::vector<size_t> *width) {
    size_t total = 0;
    for (size_t w : *width) total += w + 2;
    total -= 2;
    std::vector<size_t> least(width->size());
    for (size_t c = 0; c < width->size(); ++c)
        least[c] = std::min((*width)[c], std::max<size_t>(Columns(rows.front()[c]), Columns(screen.Ellipsis()) + 1));
    while (total > screen.Width()) {
        size_t widest = width->size();
        for (size_t c = 0; c < width->size(); ++c)
            if (c < shortens.size() && shortens[c] && (*width)[c] > least[c] &&
                (widest == width->size() || (*width)[c] > (*width)[widest]))
                widest = c;
        if (widest == width->size()) return;
        --(*width)[widest];
        --total;
    }
}

}  // namespace

void PrintTable(const Screen &screen, const std::vector<std::vector<std::string>> &rows,
                const std::vector<bool> &shortens) {
    std::vector<size_t> width;
    for (const auto &row : rows) {
        width.resize(std::max(width.size(), row.size()), 1);
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], Columns(row[c]));
    }
    // Lines of a table are fitted by their columns, not cut at the end.
    if (screen.Width() != 0 && !rows.empty() && rows.front().size() == width.size())
        Shorten(screen, rows, shortens, &width);
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string cell = CutTo(row[c].empty() ? "-" : row[c], width[c], screen.Ellipsis());
            line += cell;
            if (c + 1 < row.size()) line += std::string(width[c] - Columns(cell) + 2, ' ');
        }
        screen.WholeLine(line);
    }
}

}  // namespace vexocli
