// The library's line reader against getdelim(): the same lines for any file.
#include <string.h>

#include <string>
#include <vector>

#include "base/line_reader.h"
#include "fuzz_common.h"

FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Write("/tmp/lines", data, size);
    std::vector<std::string> expected;
    std::vector<std::string> whole;  // the same lines with their bytes after a NUL
    FILE *file = fopen("/tmp/lines", "r");
    char *line = nullptr;
    size_t capacity = 0;
    for (ssize_t n; (n = getdelim(&line, &capacity, '\n', file)) != -1;) {
        expected.emplace_back(line);
        whole.emplace_back(line, static_cast<size_t>(n));
    }
    free(line);
    fclose(file);

    // Plain reading, and the search for lines by their first byte, which
    // must find exactly the lines that begin with it.
    const char first = size > 0 ? static_cast<char>(data[0]) : 'a';
    std::vector<std::string> got;
    std::vector<std::string> startingWith;
    const char startBytes[2] = {first, '\0'};
    const vexobase::LineStarts starts(startBytes);
    for (int pass = 0; pass < 2; ++pass) {
        int fd = open("/tmp/lines", O_RDONLY);
        vexobase::LineReader reader(fd);
        while (char *l = pass == 0 ? reader.Next() : reader.NextStartingWith(starts))
            (pass == 0 ? got : startingWith).emplace_back(l);
        close(fd);
    }
    if (got != expected) abort();
    // The same lines a block at a time, cut at their line feeds.
    {
        int fd = open("/tmp/lines", O_RDONLY);
        vexobase::LineReader reader(fd);
        std::vector<std::string> fromBlocks;
        size_t length = 0;
        while (char *block = reader.NextLines(&length)) {
            for (size_t at = 0; at < length;) {
                const char *feed = static_cast<const char *>(memchr(block + at, '\n', length - at));
                const size_t end = feed != nullptr ? static_cast<size_t>(feed - block) + 1 : length;
                fromBlocks.emplace_back(std::string(block + at, end - at).c_str());
                at = end;
            }
        }
        close(fd);
        if (fromBlocks != expected) abort();
    }
    std::vector<std::string> wanted;
    for (const std::string &l : expected)
        if (!l.empty() && l[0] == first) wanted.push_back(l);
    // A line whose text ends at a NUL as its first byte begins with NUL.
    if (first == '\0') return 0;
    if (startingWith != wanted) abort();

    // With a sieve that lets go of lines whose second byte is the input's
    // second byte: every other line that begins so is handed out, in order;
    // a line the sieve could have let go may be handed out as well (when its
    // second byte was not yet read).  Lines are told apart by their text,
    // which a NUL byte would cut, so inputs with one are left out here.
    if (memchr(data, '\0', size) != nullptr) return 0;
    static char second;
    second = size > 1 ? static_cast<char>(data[1]) : 'b';
    const vexobase::LineSieve sieve{[](const void *, const char *start, size_t available) {
                                        return available >= 2 && start[0] != '\n' && start[1] == second;
                                    },
                                    nullptr};
    std::vector<std::string> sieved;
    {
        int fd = open("/tmp/lines", O_RDONLY);
        vexobase::LineReader reader(fd);
        while (char *l = reader.NextStartingWith(starts, &sieve)) sieved.emplace_back(l);
        close(fd);
    }
    size_t next = 0;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i][0] != first) continue;
        const std::string &l = expected[i];
        const bool mayGo = whole[i].size() >= 2 && whole[i][1] == second;
        if (next < sieved.size() && sieved[next] == l) {
            ++next;
        } else if (!mayGo) {
            abort();
        }
    }
    if (next != sieved.size()) abort();
    return 0;
}
