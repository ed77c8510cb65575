// The system-log relay's parser on any datagram: each part it takes apart
// is a piece of the datagram, in order, and the text is the end of the
// tagged part.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sandbox/syslog_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string datagram(reinterpret_cast<const char *>(data), size);
    const vexosandbox::SyslogMessage m = vexosandbox::ParseSyslog(datagram.data(), datagram.size());
    if (datagram.rfind(m.header, 0) != 0) __builtin_trap();
    if (m.header.empty() != (m.priority < 0)) __builtin_trap();
    if (m.tagged.size() > datagram.size() - m.header.size()) __builtin_trap();
    if (datagram.compare(datagram.size() - m.tagged.size(), m.tagged.size(), m.tagged) != 0) __builtin_trap();
    if (m.text.size() > m.tagged.size() ||
        m.tagged.compare(m.tagged.size() - m.text.size(), m.text.size(), m.text) != 0)
        __builtin_trap();
    return 0;
}
