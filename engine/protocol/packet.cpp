/*
 * Builds outgoing packets and reads strings from incoming ones. Writers append through
 * pw_bytes_grow, which takes the first 64-byte buffer with talloc and then doubles it through
 * realloc_packet. realloc_packet first tries to extend the block in place in the thread's
 * temporary storage; otherwise it copies the written bytes into a new block. Both string readers
 * go through read_string_count, which checks the s64 count against PACKET_MAX_READ_COUNT and the
 * remaining payload before anything is copied or allocated.
 */
#include "engine/protocol/packet.h"

#include "engine/assert.h"
#include "engine/context.h"

namespace tamrik {

namespace {

constexpr std::size_t PACKET_BUFFER_ALIGNMENT = 8;

// Readers that allocate use the thread's installed allocator, or the heap allocator when none is
// set; what they return belongs to the caller.
Allocator* caller_allocator() {
    Allocator* allocator = context().allocator;
    return allocator ? allocator : heap_allocator();
}

}  // namespace

void init_packet_to_write(Packet* packet) {
    packet->data = static_cast<u8*>(talloc(PACKET_INITIAL_CAPACITY, PACKET_BUFFER_ALIGNMENT));
    packet->capacity = PACKET_INITIAL_CAPACITY;
}

void realloc_packet(Packet* packet, s64 extra) {
    tamrik_assert(extra >= 0, "packet growth % is negative", extra);
    const s64 new_capacity = packet->capacity + extra;
    // Temporary storage directly, not context().allocator: the buffer must die
    // with the frame whatever allocator the caller has installed.
    Temporary_Storage* storage = context().temporary_storage;
    // In-place extension applies only to an existing buffer; a refused extension or missing
    // storage falls through to a fresh block.
    if (packet->data && storage &&
        storage->try_extend(packet->data, static_cast<std::size_t>(packet->capacity),
                            static_cast<std::size_t>(new_capacity))) {
        packet->capacity = new_capacity;
        return;
    }
    u8* grown = static_cast<u8*>(talloc(static_cast<std::size_t>(new_capacity), PACKET_BUFFER_ALIGNMENT));
    // Only the count written bytes are copied, since the rest of the old capacity holds nothing
    // yet.
    if (packet->data && packet->count > 0) std::memcpy(grown, packet->data, static_cast<std::size_t>(packet->count));
    packet->data = grown;
    packet->capacity = new_capacity;
}

void realloc_packet(Packet* packet) { realloc_packet(packet, packet->capacity); }

void pw_bytes_grow(Packet* packet, const void* src, s64 n) {
    tamrik_assert(n >= 0, "packet write of % bytes", n);
    // The first write allocates the 64-byte buffer. Each doubling round then adds the current
    // capacity: with capacity 64, count 60 and n 100, the 160 bytes needed take two rounds, 64 to
    // 128 to 256.
    if (!packet->data) init_packet_to_write(packet);
    while (packet->capacity < packet->count + n) realloc_packet(packet);
    if (n > 0) std::memcpy(packet->data + packet->count, src, static_cast<std::size_t>(n));
    packet->count += n;
}

void packet_reader_init(Packet* packet, const void* bytes, s64 length) {
    packet->data = static_cast<u8*>(const_cast<void*>(bytes));
    packet->capacity = length;
}

void packet_write(Packet* packet, std::string_view text) {
    const s64 n = static_cast<s64>(text.size());
    packet_write(packet, n);
    if (n > 0) pw_bytes(packet, text.data(), n);
}

namespace {

// Steps shared by both string readers: the count, its limit and its presence.
// On success read_pos stands at the first byte of the text.
bool read_string_count(Packet* packet, s64* count) {
    if (!pr_bytes(packet, count, static_cast<s64>(sizeof(*count)))) return false;
    if (*count < 0 || *count > PACKET_MAX_READ_COUNT) return packet_set_read_error(packet);
    if (!packet_can_read(packet, *count)) return packet_set_read_error(packet);
    return true;
}

}  // namespace

bool packet_read(Packet* packet, std::string_view* text) {
    s64 count = 0;
    if (!read_string_count(packet, &count)) {
        *text = std::string_view();
        return false;
    }
    // Takes count + 1 bytes so the copy carries a trailing zero outside the view; a 5-byte string
    // takes 6 bytes.
    char* copy = static_cast<char*>(caller_allocator()->allocate(static_cast<std::size_t>(count) + 1, 1));
    if (count > 0) std::memcpy(copy, packet->data + packet->read_pos, static_cast<std::size_t>(count));
    copy[count] = '\0';
    packet->read_pos += count;
    *text = std::string_view(copy, static_cast<std::size_t>(count));
    return true;
}

bool packet_read(Packet* packet, std::string* text) {
    s64 count = 0;
    if (!read_string_count(packet, &count)) {
        text->clear();
        return false;
    }
    text->assign(reinterpret_cast<const char*>(packet->data + packet->read_pos), static_cast<std::size_t>(count));
    packet->read_pos += count;
    return true;
}

}  // namespace tamrik
