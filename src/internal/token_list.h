// The owner of a token list from ZANQSzListAlloc() for one call.
#ifndef VEXOUSB_INTERNAL_TOKEN_LIST_H
#define VEXOUSB_INTERNAL_TOKEN_LIST_H

#include "vexocore.h"

namespace vexousb {

// A token list, freed at the end of its scope.  Splitting may move the list
// to a larger block, so the handle is always taken afresh with get().
class TokenList {
public:
    TokenList() : list_(ZANQSzListAlloc(kSlots)) {}
    ~TokenList() { ZANQSzListFree(list_); }
    TokenList(const TokenList &) = delete;
    TokenList &operator=(const TokenList &) = delete;

    bool ok() const { return list_ != nullptr; }
    STR_LIST *get() const { return list_; }
    // Appends the pieces of text; the number of pieces, <= 0 when none.
    int Split(const char *text, const char *delimiters) { return ZANQStrTok(text, delimiters, &list_); }
    void Clear() { ZANQSzListRemoveAll(list_); }

private:
    static constexpr int kSlots = 1024;
    STR_LIST *list_;
};

}  // namespace vexousb

#endif
