#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "interpose.h"
#include "sandbox/sandbox.h"

namespace fs = std::filesystem;

namespace harness {
namespace {

int gLogFd = -1;

// Messages are taken off the socket as they come, by a thread of the
// harness: the kernel queues only a few datagrams (net.unix.max_dgram_qlen)
// before syslog() blocks the sender.
std::mutex gLogMutex;
std::vector<LogMessage> gLog;

// Moves what the socket holds into gLog; gLogMutex must be held.
void DrainLogLocked() {
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(gLogFd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (got <= 0) return;
        buffer[got] = '\0';
        // "<PRI>Mmm dd hh:mm:ss TAG: TEXT"
        const char *text = buffer;
        int priority = -1;
        if (buffer[0] == '<') priority = atoi(buffer + 1) & LOG_PRIMASK;
        if (const char *close = strchr(buffer, '>'); close != nullptr && strlen(close) > 16) {
            if (const char *colon = strstr(close + 16, ": ")) text = colon + 2;
        }
        gLog.push_back({priority, text});
    }
}

std::atomic<bool> gStopDraining{false};
std::thread gDrainer;

void DrainLogForever() {
    while (!gStopDraining) {
        pollfd p{gLogFd, POLLIN, 0};
        poll(&p, 1, 20);
        std::lock_guard<std::mutex> lock(gLogMutex);
        DrainLogLocked();
    }
}

void Fail(const std::string &what) { throw std::runtime_error(what + ": " + strerror(errno)); }

}  // namespace

void WriteFile(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) Fail("write " + path);
}

void Remove(const std::string &path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void MakeUnreadable(const std::string &path) {
    Remove(path);
    fs::create_directories(path);
}

void MakeSocket(const std::string &path) {
    Remove(path);
    fs::create_directories(fs::path(path).parent_path());
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) Fail("bind socket " + path);
    close(fd);
}

void MakeNode(const std::string &name, Node kind) {
    std::string path = "/dev/" + name;
    Remove(path);
    interpose::SetNoMedium(path, false);
    switch (kind) {
        case Node::Missing:
            return;
        case Node::NoMedium:
            interpose::SetNoMedium(path, true);
            [[fallthrough]];
        case Node::Opens:
            WriteFile(path, "");
            return;
        case Node::Unopenable:
            MakeSocket(path);
            return;
    }
}

void MakeBlockDevice(const std::string &name, const std::string &deviceDir, const char *attribute) {
    std::string target = "/sys/devices/" + deviceDir;
    fs::create_directories(target);
    fs::create_directories("/sys/block/" + name);
    Remove("/sys/block/" + name + "/device");
    fs::create_symlink(target, "/sys/block/" + name + "/device");
    if (attribute != nullptr) WriteFile(target + "/vexo_cardreader", attribute);
}

std::vector<LogMessage> TakeLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    DrainLogLocked();
    std::vector<LogMessage> messages;
    messages.swap(gLog);
    return messages;
}

std::string WithoutLine(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if ((text[i] == ':' || text[i] == '(') && i + 1 < text.size() && isdigit(text[i + 1]) && i > 0 &&
            (isalpha(text[i - 1]) || text[i - 1] == '_')) {
            while (i + 1 < text.size() && isdigit(text[i + 1])) ++i;
            out += 'N';
        }
    }
    return out;
}

std::vector<std::string> TakeLogTexts() {
    std::vector<std::string> texts;
    for (const LogMessage &m : TakeLog()) {
        if (m.priority != LOG_ERR) texts.push_back("<priority " + std::to_string(m.priority) + "> " + m.text);
        else texts.push_back(WithoutLine(m.text));
    }
    return texts;
}

bool Setup(std::string *error) {
    if (!vexosandbox::Enter(error)) return false;
    gLogFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (gLogFd < 0 || bind(gLogFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = std::string("bind /dev/log: ") + strerror(errno);
        return false;
    }
    gDrainer = std::thread(DrainLogForever);
    return true;
}

void Teardown() {
    if (!gDrainer.joinable()) return;
    gStopDraining = true;
    gDrainer.join();
}

namespace {

std::string ReadAll(FILE *file) {
    std::string text;
    char chunk[4096];
    for (size_t got; file != nullptr && (got = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    return text;
}

}  // namespace

CommandRun RunShell(const std::string &command) {
    // Standard error goes to a file of its own, so that the two streams
    // come back apart; redirections in the command apply after it.
    const std::string errPath = "/tmp/harness-command.err";
    CommandRun run;
    FILE *pipe = popen(("exec 2>" + errPath + "; " + command).c_str(), "r");
    if (pipe == nullptr) return run;
    run.out = ReadAll(pipe);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FILE *err = fopen(errPath.c_str(), "r");
    run.err = ReadAll(err);
    if (err != nullptr) fclose(err);
    unlink(errPath.c_str());
    return run;
}

}  // namespace harness
