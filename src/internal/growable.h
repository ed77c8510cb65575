// A growing array of plain values for the working state of one call: it
// says when memory runs out instead of ending the program, and frees what it
// holds at the end of its scope.
#ifndef VEXOUSB_INTERNAL_GROWABLE_H
#define VEXOUSB_INTERNAL_GROWABLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

namespace vexousb {

template <typename T>
class Growable {
    static_assert(std::is_trivially_copyable_v<T>, "held as bytes");

public:
    Growable() = default;
    ~Growable() { free(items_); }
    Growable(const Growable &) = delete;
    Growable &operator=(const Growable &) = delete;

    // False when memory ran out; the values held stay as they were.
    bool Push(const T &item) {
        if (size_ == capacity_ && !Reserve(capacity_ < 16 ? 16 : capacity_ * 2)) return false;
        items_[size_++] = item;
        return true;
    }
    // Room for `count` values in all; false when memory ran out.
    bool Reserve(size_t count) {
        if (count <= capacity_) return true;
        if (count > SIZE_MAX / sizeof(T)) return false;
        void *grown = realloc(items_, count * sizeof(T));
        if (grown == nullptr) return false;
        items_ = static_cast<T *>(grown);
        capacity_ = count;
        return true;
    }
    // Appends `count` values from `from`; false when memory ran out.
    bool Append(const T *from, size_t count) {
        if (count > SIZE_MAX - size_) return false;
        size_t wanted = capacity_ < 16 ? 16 : capacity_;
        while (wanted < size_ + count) wanted = wanted > SIZE_MAX / 2 ? size_ + count : wanted * 2;
        if (!Reserve(wanted)) return false;
        if (count > 0) memcpy(items_ + size_, from, count * sizeof(T));
        size_ += count;
        return true;
    }
    // `size` values, those added zero bytes; false when memory ran out.
    bool Resize(size_t size) {
        if (!Reserve(size)) return false;
        if (size > size_) memset(items_ + size_, 0, (size - size_) * sizeof(T));
        size_ = size;
        return true;
    }
    void Shrink(size_t size) {
        if (size < size_) size_ = size;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *data() { return items_; }
    const T *data() const { return items_; }
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }
    T *begin() { return items_; }
    T *end() { return items_ + size_; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + size_; }

private:
    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vexousb

#endif
