// String utilities: tokenising, trimming and allocated formatting.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexocore.h"
#include "str_list_internal.h"

namespace {

// White space of the C locale, from a fixed table rather than the host
// program's locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" {

int ZANQStrTok(const char *text, const char *delimiters, STR_LIST **list) {
    if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) return -1;
    // The delimiters as a bit set; the end of the text ends the last piece.
    uint32_t isDelim[8] = {1};
    for (const unsigned char *d = reinterpret_cast<const unsigned char *>(delimiters); *d != 0; ++d)
        isDelim[*d >> 5] |= 1u << (*d & 31);
    auto delimiter = [&isDelim](unsigned char c) { return (isDelim[c >> 5] >> (c & 31)) & 1u; };

    // Pieces are separated by delimiters, so there are at most half as many
    // as characters, and with their terminators they never take more than
    // the text and its terminator: room for all of them is made once.
    const size_t length = strlen(text);
    if (!vexocore::ListReserve(list, length / 2 + 1, length + 1)) return -1;
    int pieces = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (;;) {
        while (*p != 0 && delimiter(*p)) ++p;
        if (*p == 0) return pieces;
        const unsigned char *start = p;
        while (!delimiter(*p)) ++p;
        vexocore::ListAppendReserved(*list, reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
        ++pieces;
    }
}

char *ZANQStrTrimSpace(char *text, int mode) {
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    if (mode == 0 || mode == 2) {
        while (length > 0 && IsSpace(static_cast<unsigned char>(text[length - 1]))) --length;
        text[length] = '\0';
    }
    if (mode == 0 || mode == 1) {
        size_t lead = 0;
        while (lead < length && IsSpace(static_cast<unsigned char>(text[lead]))) ++lead;
        if (lead > 0) memmove(text, text + lead, length - lead + 1);
    }
    return text;
}

char *ZANQStrGet(const char *format, ...) {
    if (format == nullptr) return nullptr;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *text = nullptr;
    if (length >= 0) {
        text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    return text;
}

void ZANQStrPut(char *text) { free(text); }

}  // extern "C"
