// The text of an errno value, in a form that any number of threads may use
// at once (strerror() may share one buffer among them).
#ifndef VEXOBASE_ERROR_TEXT_H
#define VEXOBASE_ERROR_TEXT_H

#include <errno.h>

#include <string>
#include <string_view>

namespace vexobase {

// The C library's text for an errno value, as strerror() gives it, held in
// the object: VEXO_LOG("... %s", vexobase::ErrorText(errno).get()).
class ErrorText {
public:
    explicit ErrorText(int error);
    const char *get() const { return text_; }

private:
    char buffer_[128];
    const char *text_;
};

// "WHAT: TEXT" for the current errno, for the programs' messages.
inline std::string Errno(std::string_view what) {
    const ErrorText text(errno);
    std::string message(what);
    message += ": ";
    message += text.get();
    return message;
}

}  // namespace vexobase

#endif
