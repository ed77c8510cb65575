// Reads a text file line by line into one growing buffer that serves the
// whole pass.  A line is everything up to and including its line feed (the
// last line may lack one) and is handed out as a C string, so a NUL byte
// inside a line ends its text.
#ifndef VEXOUSB_INTERNAL_LINE_READER_H
#define VEXOUSB_INTERNAL_LINE_READER_H

#include <stdio.h>
#include <stdlib.h>

namespace vexousb {

class LineReader {
public:
    explicit LineReader(FILE *file) : file_(file) {}
    ~LineReader() { free(line_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, or null at the end of the file or on a read error.
    char *Next() { return getdelim(&line_, &capacity_, '\n', file_) == -1 ? nullptr : line_; }
    // After Next() gave null: true when a read failed, false at the end.
    bool Failed() const { return ferror(file_) != 0; }

private:
    FILE *file_;
    char *line_ = nullptr;
    size_t capacity_ = 0;
};

}  // namespace vexousb

#endif
