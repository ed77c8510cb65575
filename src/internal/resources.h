// Owners of the resources of one call: the open file, the line buffer, the
// token list and heap blocks.  Each releases what it holds when it goes out
// of scope, on every way out of the call.
#ifndef VEXOUSB_INTERNAL_RESOURCES_H
#define VEXOUSB_INTERNAL_RESOURCES_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "vexocore.h"

namespace vexousb {

// An open file descriptor, closed at the end of its scope.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) close(fd_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// The input file at path, opened as every reader of the libraries opens its
// files (without blocking, inherited by no child; see core/input_file.h): not
// open when it cannot be opened or is no regular file or directory.
File OpenForReading(const char *path);

struct FreeDeleter {
    void operator()(void *block) const { free(block); }
};
template <typename T>
using HeapBlock = std::unique_ptr<T, FreeDeleter>;

// A token list from ZANQSzListAlloc().  Splitting may move the list to a
// larger block, so the handle is always taken afresh with get().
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
