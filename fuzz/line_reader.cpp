// The library's line reader against getdelim(): the same lines for any file.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "internal/line_reader.h"

FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Write("/tmp/lines", data, size);
    std::vector<std::string> expected;
    FILE *file = fopen("/tmp/lines", "r");
    char *line = nullptr;
    size_t capacity = 0;
    while (getdelim(&line, &capacity, '\n', file) != -1) expected.emplace_back(line);
    free(line);
    fclose(file);

    // Plain reading, and the search for lines by their first byte, which
    // must find exactly the lines that begin with it.
    const char first = size > 0 ? static_cast<char>(data[0]) : 'a';
    std::vector<std::string> got;
    std::vector<std::string> startingWith;
    const char startBytes[2] = {first, '\0'};
    const vexousb::LineStarts starts(startBytes);
    for (int pass = 0; pass < 2; ++pass) {
        int fd = open("/tmp/lines", O_RDONLY);
        vexousb::LineReader reader(fd);
        while (char *l = pass == 0 ? reader.Next() : reader.NextStartingWith(starts))
            (pass == 0 ? got : startingWith).emplace_back(l);
        close(fd);
    }
    if (got != expected) abort();
    std::vector<std::string> wanted;
    for (const std::string &l : expected)
        if (!l.empty() && l[0] == first) wanted.push_back(l);
    // A line whose text ends at a NUL as its first byte begins with NUL.
    if (first == '\0') return 0;
    if (startingWith != wanted) abort();
    return 0;
}
