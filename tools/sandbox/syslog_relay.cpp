// The sandbox's system log; see syslog_relay.h.

#include "syslog_relay.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vexosandbox {
namespace {

constexpr const char kSystemLog[] = "/dev/log";

// The length of "<PRI>" at the start of the message (one to three digits),
// 0 when there is none.
size_t HeaderLength(const std::string &message) {
    if (message.size() < 3 || message[0] != '<') return 0;
    const size_t close = message.find('>');
    if (close == std::string::npos || close < 2 || close > 4) return 0;
    for (size_t i = 1; i < close; ++i)
        if (message[i] < '0' || message[i] > '9') return 0;
    return close + 1;
}

// Whether "Mmm dd hh:mm:ss " (the day padded with a blank) starts at `at`.
bool IsTimeStamp(const std::string &message, size_t at) {
    if (message.size() < at + 16) return false;
    const char *s = message.c_str() + at;
    const auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    const auto letter = [&](size_t i) { return (s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'); };
    return letter(0) && letter(1) && letter(2) && s[3] == ' ' && (s[4] == ' ' || digit(4)) && digit(5) && s[6] == ' ' &&
           digit(7) && digit(8) && s[9] == ':' && digit(10) && digit(11) && s[12] == ':' && digit(13) && digit(14) &&
           s[15] == ' ';
}

}  // namespace

SyslogMessage ParseSyslog(const char *data, size_t size) {
    const std::string message(data, size);
    SyslogMessage parsed;
    const size_t header = HeaderLength(message);
    if (header > 0) {
        parsed.header = message.substr(0, header);
        parsed.priority = atoi(parsed.header.c_str() + 1);
    }
    parsed.tagged = message.substr(header + (IsTimeStamp(message, header) ? 16 : 0));
    const size_t colon = parsed.tagged.find(": ");
    parsed.text = colon == std::string::npos ? parsed.tagged : parsed.tagged.substr(colon + 2);
    return parsed;
}

Fd BindSystemLog(std::string *error) {
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, kSystemLog, sizeof kSystemLog);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = Errno(kSystemLog);
        return Fd();
    }
    return fd;
}

bool ReceiveSyslog(int fd, SyslogMessage *message) {
    // syslog() sends at most a few kilobytes; a longer datagram is cut.
    char datagram[65536];
    const ssize_t got = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    if (got < 0) return false;
    *message = ParseSyslog(datagram, static_cast<size_t>(got));
    return true;
}

}  // namespace vexosandbox
