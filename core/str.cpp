// String utilities: tokenising, trimming and allocated formatting.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/byte_class.h"
#include "str_list_internal.h"
#include "vexocore.h"

namespace {

// White space of the C locale, rather than of the host program's locale.
using vexobase::IsSpace;

}  // namespace

extern "C" {

int ZANQStrTok(const char *text, const char *delimiters, STR_LIST **list) {
    if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) return -1;
    unsigned char isDelim[256] = {};
    for (const unsigned char *d = reinterpret_cast<const unsigned char *>(delimiters); *d != 0; ++d) isDelim[*d] = 1;

    // Pieces are separated by delimiters, so there are at most half as many
    // as characters (plus one), and with their terminators they take exactly
    // the text's bytes: room for all of them is made once.
    const size_t length = strlen(text);
    // The text may be an item of the list itself, whose storage can move.
    if (!vexocore::ListReserve(list, length / 2 + 2, length + 1, &text)) return -1;
    STR_LIST *cur = *list;

    // The text is copied whole with every delimiter turned into a zero byte,
    // and an item starts wherever a delimiter (or the start) is followed by
    // another character.  Written without branches on the characters, which
    // keeps short pieces cheap.
    char *const data = cur->pData + cur->cbUsed;
    char **item = cur->pszItem + cur->nItem;
    char **const firstItem = item;
    char *out = data;
    unsigned afterDelimiter = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p, ++out) {
        const unsigned delimiter = isDelim[*p];
        *out = static_cast<char>(*p & (delimiter - 1u));
        *item = out;
        item += afterDelimiter & (delimiter ^ 1u);
        afterDelimiter = delimiter;
    }
    const size_t pieces = static_cast<size_t>(item - firstItem);
    data[length] = '\0';
    cur->cbUsed += static_cast<int>(length + 1);
    cur->nItem += static_cast<int>(pieces);
    return static_cast<int>(pieces);
}

char *ZANQStrTrimSpace(char *text, int mode) {
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    if (mode == 0 || mode == 2) {
        while (length > 0 && IsSpace(text[length - 1])) --length;
        text[length] = '\0';
    }
    if (mode == 0 || mode == 1) {
        size_t lead = 0;
        while (lead < length && IsSpace(text[lead])) ++lead;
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
