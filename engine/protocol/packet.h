// Packet: the byte buffer every client and node message is built in and read from.
//
// A Packet is a plain local value of the procedure that builds or reads it; it
// is never shared between threads and nothing here takes a lock.
//
// Building: zero a Packet (`Packet packet{};`), call the writers in message
// order, hand `data`/`count` to a send call within the same frame. The buffer
// lives in the calling thread's temporary storage: it starts at 64 bytes and
// doubles while a write does not fit; it is never freed on its own and becomes
// invalid at the next reset of that thread's temporary storage (end of frame on
// the main thread). Writers never fail and check no size.
//
// Reading: zero a Packet, `packet_reader_init` it with a payload it does not
// own (the payload must outlive the reads), read every field of the message,
// then test `failed` once. A read that does not fit sets `failed`; once set it
// is never cleared, and every later read fails at once, consumes nothing and
// leaves its destination untouched (strings: set to empty).
//
// Readers that allocate (strings into std::string_view, counted arrays) use
// the calling thread's current allocator, `context().allocator`; what they
// return belongs to the caller.
//
// Wire encoding: every fixed-size value is copied as its bytes; the machine is
// little-endian, so that is the wire order. Booleans are one byte 0/1 (a
// nonzero byte reads as true). Strings and counted arrays are an s64 count and
// the contents; readers refuse a count below 0 or above 4096.
#pragma once

#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/apollo_time.h"
#include "engine/math.h"
#include "engine/types.h"

namespace tamrik {

static_assert(std::endian::native == std::endian::little, "the wire format is the in-memory little-endian form");

struct Packet {
    u8* data = nullptr;  // building: buffer in temporary storage; reading: the payload (not owned)
    s64 count = 0;       // building: bytes written so far; reading: stays 0
    s64 read_pos = 0;    // reading: offset of the next byte to read
    s64 capacity = 0;    // building: size of the buffer; reading: payload length
    u8 failed = 0;       // sticky read failure
};

constexpr s64 PACKET_INITIAL_CAPACITY = 64;
// Largest string byte count and counted-array element count a reader accepts (inclusive).
constexpr s64 PACKET_MAX_READ_COUNT = 4096;

// ---- writing -------------------------------------------------------------

// Takes a 64-byte buffer from temporary storage; `count` is left as it is.
void init_packet_to_write(Packet* packet);
// Resizes the buffer to capacity + extra inside temporary storage, keeping its
// contents, whatever allocator the caller has installed.
void realloc_packet(Packet* packet, s64 extra);
// Doubles the buffer.
void realloc_packet(Packet* packet);
// Appends n bytes, allocating the first buffer and doubling it as needed.
// A negative n is a broken invariant.
void pw_bytes_grow(Packet* packet, const void* src, s64 n);
inline void pw_bytes(Packet* packet, const void* src, s64 n) {
    // Fast path inline: the buffer exists and the bytes fit.
    if (packet->data && n > 0 && n <= packet->capacity - packet->count) {
        std::memcpy(packet->data + packet->count, src, static_cast<std::size_t>(n));
        packet->count += n;
        return;
    }
    pw_bytes_grow(packet, src, n);
}

// ---- reading -------------------------------------------------------------

// The caller has zeroed the packet; this points it at a payload it does not own.
void packet_reader_init(Packet* packet, const void* bytes, s64 length);
// True exactly when not failed, data is set, n >= 0 and the n bytes lie within the payload.
inline bool packet_can_read(const Packet* packet, s64 n) {
    if (packet->failed || !packet->data || n < 0 || packet->read_pos < 0) return false;
    // read_pos + n <= capacity, written so that it cannot overflow.
    return packet->read_pos <= packet->capacity && n <= packet->capacity - packet->read_pos;
}
// Sets the sticky failure flag and returns false.
inline bool packet_set_read_error(Packet* packet) {
    packet->failed = 1;
    return false;
}
// Copies n bytes to dst and advances, or fails leaving dst and read_pos as they were.
inline bool pr_bytes(Packet* packet, void* dst, s64 n) {
    if (!packet_can_read(packet, n)) return packet_set_read_error(packet);
    if (n > 0) std::memcpy(dst, packet->data + packet->read_pos, static_cast<std::size_t>(n));
    packet->read_pos += n;
    return true;
}

// ---- fixed-size values ---------------------------------------------------

// Records that travel as one block of their in-memory bytes. A record opts in
// by specialising this to true_type; it must have no padding, no pointer, no
// bool and no enum without a fixed underlying type, and its size must be the
// wire size (static_assert it beside the record).
template <class T>
struct Packet_Plain_Record : std::false_type {};

template <> struct Packet_Plain_Record<vec2> : std::true_type {};
template <> struct Packet_Plain_Record<vec2l> : std::true_type {};
template <> struct Packet_Plain_Record<vec3> : std::true_type {};
template <> struct Packet_Plain_Record<world_tile> : std::true_type {};
template <> struct Packet_Plain_Record<chunk_key> : std::true_type {};
template <> struct Packet_Plain_Record<Apollo_Time> : std::true_type {};

// Values written and read as their raw bytes. bool has its own overloads so
// that a byte other than 0 or 1 never becomes an invalid bool.
template <class T>
concept Packet_Fixed = !std::is_same_v<std::remove_cv_t<T>, bool> &&
                       (std::is_arithmetic_v<T> || std::is_enum_v<T> || Packet_Plain_Record<T>::value);

template <Packet_Fixed T>
inline void packet_write(Packet* packet, const T& value) {
    pw_bytes(packet, &value, static_cast<s64>(sizeof(T)));
}

inline void packet_write(Packet* packet, bool value) {
    const u8 byte = value ? 1 : 0;
    pw_bytes(packet, &byte, 1);
}

// A pointer has no wire form. Without this a pointer (say `&record` where the
// record was meant) would convert to bool and go out as one byte.
void packet_write(Packet* packet, const volatile void* pointer) = delete;

// The destination is not cleared on failure; callers clear it before reading.
template <Packet_Fixed T>
inline bool packet_read(Packet* packet, T* value) {
    return pr_bytes(packet, value, static_cast<s64>(sizeof(T)));
}

inline bool packet_read(Packet* packet, bool* value) {
    u8 byte = 0;
    if (!pr_bytes(packet, &byte, 1)) return false;
    *value = byte != 0;
    return true;
}

// The checked read of a message's first byte (its type).
template <Packet_Fixed T>
inline bool packet_read_checked(Packet* packet, T* value) {
    return packet_read(packet, value);
}

template <Packet_Fixed T>
inline bool read_message_header_checked(Packet* packet, T* value) {
    return packet_read_checked(packet, value);
}

// ---- runs of adjacent members ----------------------------------------------

// Generated record writers copy each run of members that lie back to back in
// memory with one append. The leaves of a run are listed at compile time as
// (offset, size) pairs; packet_merge_runs joins the adjacent ones, so the
// bytes are exactly those of writing the members one by one.
struct Packet_Run {
    std::size_t offset = 0;
    std::size_t size = 0;
};

template <std::size_t N>
struct Packet_Runs {
    Packet_Run runs[N] = {};
    std::size_t count = 0;
};

template <std::size_t N>
constexpr Packet_Runs<N> packet_merge_runs(const Packet_Run (&leaves)[N]) {
    Packet_Runs<N> merged;
    for (std::size_t i = 0; i < N; ++i) {
        if (merged.count > 0) {
            Packet_Run& last = merged.runs[merged.count - 1];
            if (last.offset + last.size == leaves[i].offset) {
                last.size += leaves[i].size;
                continue;
            }
        }
        merged.runs[merged.count++] = leaves[i];
    }
    return merged;
}

template <std::size_t N>
inline void pw_runs(Packet* packet, const void* record, const Packet_Runs<N>& runs) {
    const u8* base = static_cast<const u8*>(record);
    for (std::size_t i = 0; i < runs.count; ++i) {
        pw_bytes(packet, base + runs.runs[i].offset, static_cast<s64>(runs.runs[i].size));
    }
}

// ---- strings -------------------------------------------------------------

// s64 byte count, then the bytes only when the count is above 0. No length
// check: a string of any length is written whole.
void packet_write(Packet* packet, std::string_view text);
inline void packet_write(Packet* packet, const std::string& text) { packet_write(packet, std::string_view(text)); }
inline void packet_write(Packet* packet, const char* text) { packet_write(packet, std::string_view(text)); }

// Reads a string into count + 1 bytes from the caller's current allocator
// (the last byte a zero that is not part of the view). On any failure the
// destination becomes the empty view and the packet is failed.
bool packet_read(Packet* packet, std::string_view* text);
// The same limits, into a std::string (which allocates for itself).
bool packet_read(Packet* packet, std::string* text);

// ---- counted arrays ------------------------------------------------------

// The smallest number of bytes one element of T can take on the wire; the
// counted-array reader refuses a count whose elements cannot all be present
// before it allocates. Records that are not plain specialise this with the
// size of their shortest encoding (every string and array empty).
template <class T>
struct Packet_Wire_Min_Size;

template <Packet_Fixed T>
struct Packet_Wire_Min_Size<T> {
    static constexpr s64 value = static_cast<s64>(sizeof(T));
};
template <>
struct Packet_Wire_Min_Size<bool> {
    static constexpr s64 value = 1;
};
template <>
struct Packet_Wire_Min_Size<std::string_view> {
    static constexpr s64 value = 8;
};
template <>
struct Packet_Wire_Min_Size<std::string> {
    static constexpr s64 value = 8;
};
template <class T, class A>
struct Packet_Wire_Min_Size<std::vector<T, A>> {
    static constexpr s64 value = 8;
};

template <class T>
inline constexpr s64 packet_wire_min_size = Packet_Wire_Min_Size<T>::value;

// s64 element count, then each element with its own writer. No limit test.
template <class T, class A>
void packet_write(Packet* packet, const std::vector<T, A>& array) {
    const s64 n = static_cast<s64>(array.size());
    packet_write(packet, n);
    if constexpr (Packet_Fixed<T>) {
        // Same bytes as element by element, in one copy.
        if (n > 0) pw_bytes(packet, array.data(), n * static_cast<s64>(sizeof(T)));
    } else {
        for (const T& element : array) packet_write(packet, element);
    }
}

// Reads the count; refuses (failing the packet, array untouched) a count below
// 0, above 4096, or larger than the remaining bytes can hold at the element's
// smallest wire size. Then sizes the array to the count (elements already there
// are read over in place, new ones start value-initialised) and reads the
// elements in order. When an element fails the array is cut back to the
// elements read whole, so no half-read or unread element is left behind.
template <class T, class A>
bool packet_read(Packet* packet, std::vector<T, A>* array) {
    s64 count = 0;
    if (!packet_read(packet, &count)) return false;
    if (count < 0 || count > PACKET_MAX_READ_COUNT) return packet_set_read_error(packet);
    if (!packet_can_read(packet, count * packet_wire_min_size<T>)) return packet_set_read_error(packet);
    array->resize(static_cast<std::size_t>(count));
    if constexpr (Packet_Fixed<T>) {
        // The pre-check above has proven that every byte is there.
        if (count > 0 && !pr_bytes(packet, array->data(), count * static_cast<s64>(sizeof(T)))) {
            array->clear();
            return false;
        }
    } else {
        for (s64 i = 0; i < count; ++i) {
            if (!packet_read(packet, &(*array)[static_cast<std::size_t>(i)])) {
                array->resize(static_cast<std::size_t>(i));
                return false;
            }
        }
    }
    return true;
}

}  // namespace tamrik
