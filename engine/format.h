// Formatted text: "%" placeholders and the text form of values.
//
// A format string takes its arguments in order: each "%" is replaced by the
// text of the next argument. There is no escape sequence: a "%" for which no
// argument is left is written as a literal "%" (so "100%" with no argument
// prints "100%"), and arguments beyond the last "%" are ignored.
//
// Text forms: integers in decimal (u8/s8 as numbers, not characters); char as
// the character; bool "true"/"false"; floats by float_text (float_text.h);
// strings as they are; pointers as 0x followed by lowercase hex ("0x0" for
// null); enums without a text form of their own as their number. A module
// gives its own type a text form by declaring, in namespace tamrik next to
// the type,
//
//     void append_text(Text_Builder& builder, const My_Type& value);
//
// (argument-dependent lookup finds it from here). Vectors and tile keys
// print as "(x, y)", enums with names print the value's name.
//
// Text_Builder writes into the calling thread's temporary storage; the
// result (and tprint's) is valid until that thread resets its temporary
// storage and must not be handed to another thread. One builder is used on
// one thread only. Results are always followed by a NUL byte that is not
// part of the view, so tprint results may go to C interfaces.
#pragma once

#include "engine/context.h"
#include "engine/float_text.h"
#include "engine/types.h"

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tamrik {

class Text_Builder {
public:
    static constexpr std::size_t INITIAL_CAPACITY = 256;

    explicit Text_Builder(Temporary_Storage* storage = context().temporary_storage) : storage_(storage) {}
    Text_Builder(const Text_Builder&) = delete;
    Text_Builder& operator=(const Text_Builder&) = delete;

    void append(const char* text, std::size_t count) {
        // The upper bound also tells the optimiser that count is sane.
        if (count == 0 || count > static_cast<std::size_t>(PTRDIFF_MAX)) return;
        char* out = reserve(count);
        std::memcpy(out, text, count);
        size_ += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

    void append(char c) {
        char* out = reserve(1);
        *out = c;
        size_ += 1;
    }

    // Room for n more bytes (plus the terminator); write them at the
    // returned pointer, then call commit(n).
    char* reserve(std::size_t n) {
        if (size_ + n + 1 > capacity_) grow(size_ + n + 1);
        return data_ + size_;
    }
    void commit(std::size_t n) { size_ += n; }

    std::size_t size() const { return size_; }

    // The text so far, NUL-terminated in storage.
    std::string_view view() {
        if (data_ == nullptr) return std::string_view{};
        data_[size_] = '\0';
        return std::string_view{data_, size_};
    }

private:
    void grow(std::size_t needed) {
        std::size_t new_capacity = capacity_ == 0 ? INITIAL_CAPACITY : capacity_ * 2;
        while (new_capacity < needed) new_capacity *= 2;
        if (data_ != nullptr && storage_->try_extend(data_, capacity_, new_capacity)) {
            capacity_ = new_capacity;
            return;
        }
        char* fresh = static_cast<char*>(storage_->allocate(new_capacity, 1));
        if (size_ > 0) std::memcpy(fresh, data_, size_);
        data_ = fresh;
        capacity_ = new_capacity;
    }

    Temporary_Storage* storage_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// ---- text forms of the built-in types ----

inline void append_text(Text_Builder& builder, std::string_view text) { builder.append(text); }
inline void append_text(Text_Builder& builder, const std::string& text) { builder.append(std::string_view{text}); }
inline void append_text(Text_Builder& builder, const char* text) {
    builder.append(text == nullptr ? std::string_view{"(null)"} : std::string_view{text});
}
inline void append_text(Text_Builder& builder, char* text) { append_text(builder, static_cast<const char*>(text)); }
inline void append_text(Text_Builder& builder, char c) { builder.append(c); }
inline void append_text(Text_Builder& builder, bool value) { builder.append(value ? "true" : "false"); }

template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_text(Text_Builder& builder, T value) {
    char* out = builder.reserve(24);
    auto result = std::to_chars(out, out + 24, value);
    builder.commit(static_cast<std::size_t>(result.ptr - out));
}

inline void append_text(Text_Builder& builder, f64 value) {
    char* out = builder.reserve(FLOAT_TEXT_MAX_LENGTH);
    builder.commit(float_text_write(out, value));
}
inline void append_text(Text_Builder& builder, f32 value) { append_text(builder, static_cast<f64>(value)); }

inline void append_text(Text_Builder& builder, const void* pointer) {
    char* out = builder.reserve(2 + 16);
    out[0] = '0';
    out[1] = 'x';
    auto result = std::to_chars(out + 2, out + 18, reinterpret_cast<std::uintptr_t>(pointer), 16);
    builder.commit(static_cast<std::size_t>(result.ptr - out));
}
template <typename T>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
void append_text(Text_Builder& builder, T* pointer) {
    append_text(builder, static_cast<const void*>(pointer));
}
inline void append_text(Text_Builder& builder, std::nullptr_t) { append_text(builder, static_cast<const void*>(nullptr)); }

// Fallback for enums that have no text form of their own: the number.
template <typename E>
    requires std::is_enum_v<E>
void append_text(Text_Builder& builder, E value) {
    append_text(builder, static_cast<std::underlying_type_t<E>>(value));
}

// ---- formatting ----

// Appends the formatted text to builder.
template <typename... Args>
void format_into(Text_Builder& builder, std::string_view format, const Args&... args) {
    const char* cursor = format.data();
    const char* const end = cursor + format.size();
    auto one = [&](const auto& argument) {
        if (cursor == end) return;  // arguments without a placeholder are ignored
        const char* at = static_cast<const char*>(std::memchr(cursor, '%', static_cast<std::size_t>(end - cursor)));
        if (at == nullptr) {
            builder.append(cursor, static_cast<std::size_t>(end - cursor));
            cursor = end;
            return;
        }
        builder.append(cursor, static_cast<std::size_t>(at - cursor));
        append_text(builder, argument);
        cursor = at + 1;
    };
    (one(args), ...);
    (void)one;
    if (cursor != end) builder.append(cursor, static_cast<std::size_t>(end - cursor));
}

// The formatted text in the calling thread's temporary storage.
template <typename... Args>
std::string_view tprint(std::string_view format, const Args&... args) {
    Text_Builder builder;
    format_into(builder, format, args...);
    if (builder.size() == 0) return temp_copy(std::string_view{});
    return builder.view();
}

// The text form of one value in temporary storage.
template <typename T>
std::string_view text_of(const T& value) {
    Text_Builder builder;
    append_text(builder, value);
    if (builder.size() == 0) return temp_copy(std::string_view{});
    return builder.view();
}

// The formatted text as a heap string (for text that must outlive the frame).
template <typename... Args>
std::string sprint(std::string_view format, const Args&... args) {
    return std::string{tprint(format, args...)};
}

}  // namespace tamrik
