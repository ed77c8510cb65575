// Tar archives of states: the one reader (for vexousb diff and
// vexousb-sandbox, which take a capture tarball as a state) and the one
// writer (for vexousb-capture --tar), both through libarchive.
//
// The reader reads an archive once, as a stream (plain tar or gzip-
// compressed; ustar, pax and GNU headers), and checks each entry's header
// before anything of it is written, with the rules of a secure extraction:
// no absolute name, no "..", nothing below a link (a hard link to a link
// included), and only regular files, folders, symbolic links and hard links
// to regular files unpacked before them (no device node, FIFO or socket).
// It counts as the entries flow, against the limits of every state
// (base/state_limits.h): a file's size, the files' bytes together, the
// entries, the depth of folders, and the bytes that headers take (libarchive
// itself refuses one extended header of more than 1 MiB).  A cap stops the
// read the moment it is passed.  Modes, owners and times are not taken:
// folders are made 0755 and files 0644, so that no entry of an archive can
// make what was unpacked unreadable or unremovable.
#ifndef VEXOUSB_TOOLS_ARCHIVE_H
#define VEXOUSB_TOOLS_ARCHIVE_H

#include <stddef.h>

#include <string>

struct archive;

namespace vexotools {

// Reads the archive open at `archive` (from where it stands) and unpacks it
// below the empty folder open at `into`.  False with `error` saying why
// ("not a tar archive" when it is none) when it is refused; what was
// unpacked before is then the caller's to throw away.
bool UnpackArchive(int archive, int into, std::string *error);

// The same checks on an archive held in memory, nothing written: for the
// fuzz target.
bool CheckArchive(const void *data, size_t size, std::string *error);

// Writes a gzip-compressed tar archive (pax headers where ustar's fall
// short, owner and group 0, the time of writing) to a descriptor.
class ArchiveWriter {
public:
    ArchiveWriter() = default;
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;
    ~ArchiveWriter();

    // Starts the archive on `fd`, which stays the caller's.
    bool Open(int fd, std::string *error);
    // Each path is relative ("capture/tmp/usbtab"); a folder is written
    // before what it holds by the caller.
    bool Folder(const std::string &path, std::string *error);
    bool File(const std::string &path, const std::string &content, std::string *error);
    bool Link(const std::string &path, const std::string &target, std::string *error);
    // Writes the archive's end and flushes it: only then is it whole.
    bool Close(std::string *error);

private:
    bool Write(const std::string &path, unsigned mode, const std::string *content, const std::string *target,
               std::string *error);
    bool Failed(const std::string &what, std::string *error);

    struct archive *archive_ = nullptr;
    long long time_ = 0;
};

}  // namespace vexotools

#endif
