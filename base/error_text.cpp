#include "base/error_text.h"

#include <stdio.h>
#include <string.h>

namespace vexobase {

namespace {

// strerror_r() has two forms; each overload takes the result of one.  The
// GNU form may give its own static text instead of filling the buffer.
[[maybe_unused]] const char *TextOf(const char *result, const char *) { return result; }
[[maybe_unused]] const char *TextOf(int result, const char *buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

ErrorText::ErrorText(int error) {
    buffer_[0] = '\0';
    text_ = TextOf(strerror_r(error, buffer_, sizeof buffer_), buffer_);
    if (text_ == nullptr || text_[0] == '\0') {
        snprintf(buffer_, sizeof buffer_, "Unknown error %d", error);
        text_ = buffer_;
    }
}

}  // namespace vexobase
