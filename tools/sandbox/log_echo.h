// Where the system log messages of vexousb-sandbox's COMMAND go: standard
// error, the --log file, or nowhere.
#ifndef VEXOUSB_SANDBOX_LOG_ECHO_H
#define VEXOUSB_SANDBOX_LOG_ECHO_H

#include <errno.h>
#include <stdio.h>

#include <string>

#include "common/printable.h"
#include "sandbox/fd.h"
#include "sandbox/syslog_relay.h"

namespace vexosandbox {

// Where the command's log messages go, with identical consecutive messages
// collapsed.  A message is shown as "<PRI>TAG: TEXT" (the priority tells its
// severity, the time stamp is left out), its control bytes masked.  A line
// that cannot be written to the --log file is counted as lost.
class LogEcho {
public:
    enum class Sink { Stderr, File, Drop };
    LogEcho(Sink sink, FILE *file) : sink_(sink), file_(file) {}
    LogEcho(const LogEcho &) = delete;
    LogEcho &operator=(const LogEcho &) = delete;

    void Take(const vexosandbox::SyslogMessage &message) {
        std::string text = message.header + message.tagged;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!last_.empty() && text == last_) {
            ++repeats_;
            return;
        }
        Flush();
        Show(text);
        last_ = text;
    }

    // Ends the current run of identical messages.
    void Flush() {
        if (repeats_ == 1) Show(last_);
        if (repeats_ >= 2) Show(last_ + " (repeated " + std::to_string(repeats_) + " times)");
        repeats_ = 0;
    }

    // Lines that could not be written, and why the first could not.
    unsigned long lost() const { return lost_; }
    int lostError() const { return lostError_; }

private:
    void Show(const std::string &line) {
        const std::string shown = vexotext::Printable(line);
        if (sink_ == Sink::Stderr) fprintf(stderr, "syslog: %s\n", shown.c_str());
        if (sink_ != Sink::File) return;
        errno = 0;
        if (fprintf(file_, "%s\n", shown.c_str()) >= 0 && fflush(file_) == 0 && !ferror(file_)) return;
        if (lost_++ == 0) lostError_ = errno;
        clearerr(file_);
    }

    Sink sink_;
    FILE *file_;
    std::string last_;
    int repeats_ = 0;
    unsigned long lost_ = 0;
    int lostError_ = 0;
};

// The --log file, written through a stream, closed when its owner goes.
class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile() { Close(); }

    // Takes the descriptor open for writing in `fd` as the stream's; false
    // (errno set, `fd` kept) when no stream can be made of it.
    bool Adopt(Fd *fd) {
        file_ = fdopen(fd->get(), "w");
        if (file_ == nullptr) return false;
        fd->release();
        return true;
    }
    FILE *get() const { return file_; }
    // Closes the stream, if open; false (errno set) when what was written to
    // it could not all be written out.
    bool Close() {
        FILE *file = file_;
        file_ = nullptr;
        return file == nullptr || fclose(file) == 0;
    }

private:
    FILE *file_ = nullptr;
};

}  // namespace vexosandbox

#endif
