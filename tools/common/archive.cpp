// Reading and writing tar archives of states; see archive.h.
//
// The reader is two libarchive readers in a row: the first takes the file
// as it is and undoes its compression (gzip, or none), the second reads the
// tar headers from what the first gives, through a callback here.  The
// callback sees every byte of the tar stream as it flows, so that it can
// stop the read in the middle of a header that libarchive is still taking
// (a run of extended headers, a bomb of them): a cap is enforced where it
// is passed, not after the entry.

#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "base/error_text.h"
#include "base/resources.h"
#include "base/state_limits.h"
#include "common/files.h"

namespace vexotools {
namespace {

using vexobase::Errno;

// The headers of one entry (its own and the extended ones before it, with
// a long name and link target a few KiB): far below this.
constexpr unsigned long long kMostHeaderBytes = 64ull << 10;
// The tar stream in all: the files' bytes and, per entry, its headers and
// padding.
constexpr unsigned long long kMostStreamBytes = vexobase::kStateTotalCap + vexobase::kStateEntryCap * 2048ull;
// The names of the entries and of the folders on their way, held while the
// archive is read: far above a state's (a captured machine's take some
// hundreds of KiB).
constexpr unsigned long long kMostNameBytes = 32ull << 20;
constexpr size_t kChunk = 64u << 10;
// libarchive's errno for input that is no archive of the formats it was
// given (its ARCHIVE_ERRNO_FILE_FORMAT, not public, is EILSEQ on Linux).
constexpr int kNotThisFormat = EILSEQ;

std::string MiB(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A libarchive reader, freed when its owner goes.
class Reader {
public:
    Reader() : archive_(archive_read_new()) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() {
        if (archive_ != nullptr) archive_read_free(archive_);
    }
    struct archive *get() const {
        return archive_;
    }
    std::string Error() const {
        const char *text = archive_error_string(archive_);
        return text != nullptr ? text : "an error without a text";
    }

private:
    struct archive *archive_;
};

enum class Kind { Folder, File, Link };

// The path split at '/', without empty and "." parts.
std::vector<std::string> Parts(const char *path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char *at = path;; ++at) {
        if (*at == '/' || *at == '\0') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
            if (*at == '\0') return parts;
        } else {
            part += *at;
        }
    }
}

std::string Joined(const std::vector<std::string> &parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + parts[i];
    return path;
}

// What an entry of another kind is, for a message.
const char *KindText(mode_t type) {
    switch (type) {
        case AE_IFCHR:
            return "a character device node";
        case AE_IFBLK:
            return "a block device node";
        case AE_IFIFO:
            return "a FIFO";
        case AE_IFSOCK:
            return "a socket";
        default:
            return "an entry of an unknown kind";
    }
}

// The tar stream as the decompressing reader gives it, counted.
class Stream {
public:
    explicit Stream(struct archive *source) : source_(source) {}

    static la_ssize_t Read(struct archive *tar, void *self, const void **block) {
        return static_cast<Stream *>(self)->Next(tar, block);
    }
    // Headers are being read from here on, until Data().
    void Header() { headerFrom_ = bytes_, inHeader_ = true; }
    void Data() { inHeader_ = false; }
    // Why the read was stopped by a cap; empty when it was not.
    const std::string &stopped() const { return stopped_; }

private:
    la_ssize_t Next(struct archive *tar, const void **block) {
        const la_ssize_t got = archive_read_data(source_, buffer_, sizeof buffer_);
        if (got < 0) {
            archive_set_error(tar, EIO, "%s", archive_error_string(source_));
            return -1;
        }
        bytes_ += static_cast<unsigned long long>(got);
        if (bytes_ > kMostStreamBytes)
            stopped_ = "it unpacks to more than " + MiB(kMostStreamBytes) + " of tar stream, far more than a state";
        else if (inHeader_ && bytes_ - headerFrom_ > kMostHeaderBytes + sizeof buffer_)
            stopped_ =
                "it has an entry whose headers take more than " + std::to_string(kMostHeaderBytes >> 10) + " KiB";
        if (!stopped_.empty()) {
            archive_set_error(tar, EFBIG, "%s", stopped_.c_str());
            return -1;
        }
        *block = buffer_;
        return got;
    }

    struct archive *source_;
    char buffer_[kChunk];
    unsigned long long bytes_ = 0;
    unsigned long long headerFrom_ = 0;
    bool inHeader_ = false;
    std::string stopped_;
};

// Checks and unpacks the entries one by one; see archive.h.
class Unpacker {
public:
    Unpacker(int into, std::string *error) : into_(into), error_(error) {}

    bool Run(struct archive *tar, Stream *stream) {
        for (;;) {
            stream->Header();
            struct archive_entry *entry = nullptr;
            const int got = archive_read_next_header(tar, &entry);
            stream->Data();
            if (got == ARCHIVE_EOF) return true;
            if (got != ARCHIVE_OK && got != ARCHIVE_WARN) return Damaged(tar, stream);
            if (!CountEntry()) return false;
            if (!Entry(tar, entry)) return !stream->stopped().empty() ? Fail(stream->stopped()) : false;
        }
    }

private:
    bool CountEntry() {
        if (++entries_ <= vexobase::kStateEntryCap) return true;
        return Fail("it has more than the " + std::to_string(vexobase::kStateEntryCap) + " entries a state may hold");
    }

    // Records `path` as `kind`, counting its name against the cap on the
    // names held.
    bool Record(const std::string &path, Kind kind) {
        nameBytes_ += path.size();
        if (nameBytes_ > kMostNameBytes)
            return Fail("its names take more than " + MiB(kMostNameBytes) + ", far more than a state's");
        kinds_[path] = kind;
        return true;
    }

    // Records the folders on the way to `parts` that no entry named before,
    // each an entry of the state as its copy counts them.
    bool Implied(const std::vector<std::string> &parts) {
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string path = Joined(parts, i);
            if (kinds_.count(path) == 0 && (!CountEntry() || !Record(path, Kind::Folder))) return false;
        }
        return true;
    }

    bool Damaged(struct archive *tar, const Stream *stream) {
        if (stream != nullptr && !stream->stopped().empty()) return Fail(stream->stopped());
        const char *text = archive_error_string(tar);
        return Fail(std::string("it is damaged: ") + (text != nullptr ? text : "a read failed"));
    }

    bool Entry(struct archive *tar, struct archive_entry *entry) {
        const char *raw = archive_entry_pathname(entry);
        if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
        if (raw == nullptr) return Fail("it has an entry whose name cannot be read");
        std::vector<std::string> parts;
        if (!Name(raw, &parts)) return false;
        if (parts.empty()) return true;  // the archive's top, "./"
        if (!Implied(parts)) return false;
        const std::string name = Joined(parts, parts.size());
        if (const char *hard = archive_entry_hardlink(entry)) return HardLink(parts, name, hard);
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) return Folder(parts, name);
        if (!Free(name, parts)) return false;
        if (type == AE_IFREG) return File(tar, entry, parts, name);
        if (type == AE_IFLNK) return Link(entry, parts, name);
        return Fail("it has an entry that is no file, folder or link: " + name + " (" + KindText(type) + ")");
    }

    // Splits an entry's name; refuses one that is absolute, leaves its
    // folder, or nests too deep.
    bool Name(const char *raw, std::vector<std::string> *parts) {
        if (strlen(raw) >= PATH_MAX) return Fail("it has an entry whose name is longer than a path may be");
        if (raw[0] == '/') return Fail(std::string("it has an entry with an absolute name: ") + raw);
        *parts = Parts(raw);
        for (const std::string &part : *parts)
            if (part == "..") return Fail(std::string("it has an entry whose name leaves its folder: ") + raw);
        // The state's top folder, proc/bus and the folder below them.
        if (parts->size() > vexobase::kStateDepthCap + 3)
            return Fail(std::string("it has an entry nested deeper than a state may nest: ") + raw);
        return true;
    }

    // Whether `name` may be taken by a new entry: nothing has it yet, and
    // nothing on its way is a link or a file.
    bool Free(const std::string &name, const std::vector<std::string> &parts) {
        for (size_t i = 1; i < parts.size(); ++i) {
            const auto found = kinds_.find(Joined(parts, i));
            if (found == kinds_.end()) continue;
            if (found->second == Kind::Link) return Fail("it has an entry below a link: " + name);
            if (found->second == Kind::File) return Fail("it has an entry below a file: " + name);
        }
        if (kinds_.count(name) != 0) return Fail("it has two entries named " + name);
        return true;
    }

    bool Folder(const std::vector<std::string> &parts, const std::string &name) {
        const auto found = kinds_.find(name);
        if (found != kinds_.end() && found->second == Kind::Folder) return true;
        if (!Free(name, parts)) return false;
        vexobase::File parent;
        if (!Parent(parts, &parent)) return false;
        if (parent && mkdirat(parent.get(), parts.back().c_str(), 0755) != 0)
            return Fail(Errno("cannot unpack " + name));
        return Record(name, Kind::Folder);
    }

    bool File(struct archive *tar, struct archive_entry *entry, const std::vector<std::string> &parts,
              const std::string &name) {
        const long long claimed = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (!WithinCaps(claimed < 0 ? 0 : static_cast<unsigned long long>(claimed), name)) return false;
        vexobase::File parent, out;
        if (!Parent(parts, &parent)) return false;
        if (parent) {
            out.reset(
                openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!out) return Fail(Errno("cannot unpack " + name));
        }
        unsigned long long size = 0;
        char chunk[kChunk];
        for (;;) {
            const la_ssize_t got = archive_read_data(tar, chunk, sizeof chunk);
            if (got == 0) break;
            if (got < 0) return Damaged(tar, nullptr);
            size += static_cast<unsigned long long>(got);
            if (!WithinCaps(size, name)) return false;
            if (out && !WriteAll(out.get(), chunk, static_cast<size_t>(got)))
                return Fail(Errno("cannot unpack " + name));
        }
        bytes_ += size;
        sizes_[name] = size;
        return Record(name, Kind::File);
    }

    bool Link(struct archive_entry *entry, const std::vector<std::string> &parts, const std::string &name) {
        const char *target = archive_entry_symlink(entry);
        if (target == nullptr || target[0] == '\0') return Fail("it has a link without a target: " + name);
        if (strlen(target) >= PATH_MAX) return Fail("it has a link with a target too long: " + name);
        vexobase::File parent;
        if (!Parent(parts, &parent)) return false;
        if (parent && symlinkat(target, parent.get(), parts.back().c_str()) != 0)
            return Fail(Errno("cannot unpack " + name));
        return Record(name, Kind::Link);
    }

    // A hard link is taken only to a regular file of this archive unpacked
    // before it (as tar writes them): never to a link, a folder or a name
    // outside.  Its bytes count again, as the state's copy takes them again.
    bool HardLink(const std::vector<std::string> &parts, const std::string &name, const char *raw) {
        const std::string shown = name + " link to " + raw;
        std::vector<std::string> target = Parts(raw);
        bool out = raw[0] == '/';
        for (const std::string &part : target) out = out || part == "..";
        if (out) return Fail("it has a hard link out of its folder: " + shown);
        const std::string to = Joined(target, target.size());
        const auto found = kinds_.find(to);
        if (found == kinds_.end() || found->second != Kind::File)
            return Fail("it has a hard link to what is not a file unpacked before it: " + shown);
        if (!Free(name, parts) || !WithinCaps(sizes_[to], name)) return false;
        vexobase::File parent, from;
        if (!Parent(parts, &parent) || !Parent(target, &from)) return false;
        if (parent && linkat(from.get(), target.back().c_str(), parent.get(), parts.back().c_str(), 0) != 0)
            return Fail(Errno("cannot unpack " + name));
        bytes_ += sizes_[to];
        sizes_[name] = sizes_[to];
        return Record(name, Kind::File);
    }

    // Whether a file of `size` bytes may be taken after what was unpacked.
    bool WithinCaps(unsigned long long size, const std::string &name) {
        if (size > vexobase::kStateFileCap)
            return Fail(name + ": more than the " + MiB(vexobase::kStateFileCap) + " a file of a state may hold");
        if (bytes_ + size > vexobase::kStateTotalCap)
            return Fail(name + ": the files hold more than the " + MiB(vexobase::kStateTotalCap) + " a state may hold");
        return true;
    }

    // Opens the folder that holds `parts` below the top (not when only
    // checking), making the folders on the way (Implied() recorded them, and
    // that none is a link or a file); none of them is followed if it is a
    // link.
    bool Parent(const std::vector<std::string> &parts, vexobase::File *parent) {
        if (into_ < 0) return true;
        vexobase::File at(fcntl(into_, F_DUPFD_CLOEXEC, 0));
        if (!at) return Fail(Errno("cannot unpack"));
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string path = Joined(parts, i + 1);
            if (mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                return Fail(Errno("cannot unpack " + path));
            at.reset(openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!at) return Fail(Errno("cannot unpack " + path));
        }
        *parent = std::move(at);
        return true;
    }

    bool Fail(const std::string &text) {
        *error_ = text;
        return false;
    }

    int into_;
    std::string *error_;
    std::map<std::string, Kind> kinds_;  // every name met or made, folders on the way included
    std::map<std::string, unsigned long long> sizes_;
    unsigned long long bytes_ = 0;      // of the files taken so far
    unsigned long long nameBytes_ = 0;  // of the names in kinds_
    unsigned long entries_ = 0;
};

// Reads the archive that `source`, opened already, undoes the compression
// of; unpacks it below `into` (-1: checks only).
bool ReadFrom(struct archive *source, int into, std::string *error) {
    struct archive_entry *whole = nullptr;
    if (archive_read_next_header(source, &whole) != ARCHIVE_OK) return *error = "not a tar archive", false;
    Reader tar;
    if (tar.get() == nullptr) return *error = "out of memory", false;
    archive_read_support_format_tar(tar.get());
    Stream stream(source);
    if (archive_read_open(tar.get(), &stream, nullptr, Stream::Read, nullptr) != ARCHIVE_OK) {
        if (!stream.stopped().empty()) return *error = stream.stopped(), false;
        return *error =
                   archive_errno(tar.get()) == kNotThisFormat ? "not a tar archive" : "it is damaged: " + tar.Error(),
               false;
    }
    Unpacker unpacker(into, error);
    return unpacker.Run(tar.get(), &stream);
}

// The decompressing reader: gzip or nothing, and the bytes as they are.
bool Prepare(const Reader &source, std::string *error) {
    if (source.get() == nullptr) return *error = "out of memory", false;
    archive_read_support_filter_gzip(source.get());
    archive_read_support_format_raw(source.get());
    return true;
}

}  // namespace

bool UnpackArchive(int archive, int into, std::string *error) {
    Reader source;
    if (!Prepare(source, error)) return false;
    if (archive_read_open_fd(source.get(), archive, kChunk) != ARCHIVE_OK)
        return *error = archive_errno(source.get()) == kNotThisFormat ? "not a tar archive"
                                                                      : "cannot read it: " + source.Error(),
               false;
    return ReadFrom(source.get(), into, error);
}

bool CheckArchive(const void *data, size_t size, std::string *error) {
    Reader source;
    if (!Prepare(source, error)) return false;
    if (archive_read_open_memory(source.get(), data, size) != ARCHIVE_OK) return *error = "not a tar archive", false;
    return ReadFrom(source.get(), -1, error);
}

// ------------------------------------------------------------------ writing

ArchiveWriter::~ArchiveWriter() {
    if (archive_ != nullptr) archive_write_free(archive_);
}

bool ArchiveWriter::Failed(const std::string &what, std::string *error) {
    const char *text = archive_error_string(archive_);
    *error = what + ": " + (text != nullptr ? text : "a write failed");
    return false;
}

bool ArchiveWriter::Open(int fd, std::string *error) {
    archive_ = archive_write_new();
    if (archive_ == nullptr) return *error = "out of memory", false;
    time_ = time(nullptr);
    if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(archive_) != ARCHIVE_OK || archive_write_open_fd(archive_, fd) != ARCHIVE_OK)
        return Failed("cannot start the archive", error);
    return true;
}

bool ArchiveWriter::Write(const std::string &path, unsigned mode, const std::string *content, const std::string *target,
                          std::string *error) {
    struct archive_entry *entry = archive_entry_new();
    if (entry == nullptr) return *error = "out of memory", false;
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_mode(entry, mode);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_mtime(entry, static_cast<time_t>(time_), 0);
    archive_entry_set_size(entry, content != nullptr ? static_cast<la_int64_t>(content->size()) : 0);
    if (target != nullptr) archive_entry_set_symlink(entry, target->c_str());
    bool ok = archive_write_header(archive_, entry) == ARCHIVE_OK;
    if (ok && content != nullptr && !content->empty())
        ok = archive_write_data(archive_, content->data(), content->size()) == static_cast<la_ssize_t>(content->size());
    archive_entry_free(entry);
    return ok || Failed("cannot write " + path + " into the archive", error);
}

bool ArchiveWriter::Folder(const std::string &path, std::string *error) {
    return Write(path, AE_IFDIR | 0755, nullptr, nullptr, error);
}

bool ArchiveWriter::File(const std::string &path, const std::string &content, std::string *error) {
    return Write(path, AE_IFREG | 0644, &content, nullptr, error);
}

bool ArchiveWriter::Link(const std::string &path, const std::string &target, std::string *error) {
    return Write(path, AE_IFLNK | 0777, nullptr, &target, error);
}

bool ArchiveWriter::Close(std::string *error) {
    if (archive_write_close(archive_) != ARCHIVE_OK) return Failed("cannot finish the archive", error);
    return true;
}

}  // namespace vexotools
