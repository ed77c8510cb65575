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

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/processes.h"
#include "interpose.h"
#include "sandbox/fd.h"
#include "sandbox/sandbox.h"
#include "sandbox/syslog_relay.h"

namespace fs = std::filesystem;

namespace harness {
namespace {

vexosandbox::Fd gLog;

// Messages are taken off the socket as they come, by a thread of the
// harness: the kernel queues only a few datagrams (net.unix.max_dgram_qlen)
// before syslog() blocks the sender.
std::mutex gLogMutex;
std::vector<LogMessage> gMessages;

// Moves what the socket holds into gMessages; gLogMutex must be held.
void DrainLogLocked() {
    // A priority holds facility and severity together and only the severity is kept: LOG_USER |
    // LOG_ERR, 8 | 3 = 11, is stored as 3. A negative priority is stored as -1.
    vexosandbox::SyslogMessage message;
    while (vexosandbox::ReceiveSyslog(gLog.get(), &message)) {
        // Text from the library ends at a NUL byte, as its C strings do.
        gMessages.push_back({message.priority < 0 ? -1 : message.priority & LOG_PRIMASK, message.text.c_str()});
    }
}

std::atomic<bool> gStopDraining{false};
std::thread gDrainer;

void DrainLogForever() {
    while (!gStopDraining) {
        // The wait runs without the mutex, so TakeLog() is not held up by an idle socket. Its 20
        // ms limit bounds how long a stop request goes unnoticed.
        pollfd p{gLog.get(), POLLIN, 0};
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

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
    // The path needs room for its NUL: with the 108 bytes of Linux, 107 characters is the longest
    // accepted.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    // The descriptor closes on return, but the file that bind() created stays until it is removed.
    const vexosandbox::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) Fail("bind socket " + path);
}

void MakeNode(const std::string &name, Node kind) {
    std::string path = "/dev/" + name;
    Remove(path);
    // Both the file and the mark of an earlier call are cleared, so a node can change from any
    // kind to any other.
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
    // An existing link would make create_symlink() throw. Removing it deletes the link itself, not
    // the directory it points to.
    Remove("/sys/block/" + name + "/device");
    fs::create_symlink(target, "/sys/block/" + name + "/device");
    if (attribute != nullptr) WriteFile(target + "/vexo_cardreader", attribute);
}

std::vector<LogMessage> TakeLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    // Picks up messages still queued since the thread's last pass, so a test sees what it logged
    // just before this call.
    DrainLogLocked();
    std::vector<LogMessage> messages;
    messages.swap(gMessages);
    return messages;
}

std::string WithoutLine(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // A letter or underscore must precede the mark: "scan:42 failed" becomes "scan:N failed",
        // while "10:20" stays as it is.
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
        // LOG_ERR is the expected severity and stays unmarked; a warning comes back with
        // "<priority 4> " in front, so a changed severity shows up in a comparison.
        if (m.priority != LOG_ERR)
            texts.push_back("<priority " + std::to_string(m.priority) + "> " + m.text);
        else
            texts.push_back(WithoutLine(m.text));
    }
    return texts;
}

bool Setup(std::string *error) {
    if (!vexosandbox::Enter(error)) return false;
    if (!(gLog = vexosandbox::BindSystemLog(error))) return false;
    gDrainer = std::thread(DrainLogForever);
    return true;
}

void Teardown() {
    // There is no thread to join when Setup() failed or Teardown() already ran. A thread still
    // joinable at exit would terminate the process.
    if (!gDrainer.joinable()) return;
    gStopDraining = true;
    gDrainer.join();
}

namespace {

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        // An interrupted read is retried; another error ends the loop and keeps the text read so
        // far.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace

void KeepJsonOutput(const std::string &command, const std::string &out) {
    const char *folder = getenv("VEXOUSB_JSON_DOCUMENTS");
    if (folder == nullptr || folder[0] == '\0' || command.find("--json") == std::string::npos) return;
    static std::atomic<unsigned> calls{0};
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(folder) + "/" +
                             (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "outside") +
                             "-" + std::to_string(getpid()) + "-" + std::to_string(calls++);
    std::error_code error;
    fs::create_directories(folder, error);
    std::ofstream(name + ".cmd", std::ios::binary) << command;
    std::ofstream(name + ".out", std::ios::binary) << out;
}

CommandRun RunShell(const std::string &command) {
    // Standard error goes to a file of its own, so that the two streams
    // come back apart while only standard output is read as it comes.
    const std::string errPath = "/tmp/harness-command.err";
    CommandRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    vexosandbox::Fd readEnd(out[0]), writeEnd(out[1]);
    const std::vector<std::string> words = {"/bin/sh", "-c", command};
    const pid_t child = vexotools::StartChild([&] {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0 || dup2(writeEnd.get(), 1) < 0) return 125;
        char *argv[] = {const_cast<char *>(words[0].c_str()), const_cast<char *>(words[1].c_str()),
                        const_cast<char *>(words[2].c_str()), nullptr};
        return 126 + (vexotools::Exec(argv) == ENOENT);
    });
    writeEnd.reset();
    if (child < 0) return run;
    run.out = ReadAll(readEnd.get());
    int status = 0;
    if (vexotools::WaitForChild(child, &status) && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    const vexosandbox::Fd err(open(errPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (err) run.err = ReadAll(err.get());
    unlink(errPath.c_str());
    KeepJsonOutput(command, run.out);
    return run;
}

}  // namespace harness
