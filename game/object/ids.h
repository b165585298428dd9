// Identifier types: distinct unsigned 64-bit numbers, one type per kind of
// object, so that an entity id cannot be passed where a block id is meant.
// The id types themselves (block_id, entity_id, ...) are generated from the
// class schema into generated/object_types.h.
//
// An id converts from a u64 only explicitly (`block_id{5}`) and back through
// `.value`. 0 means "none" for every kind. Ids compare, hash (std::hash) and
// print as their decimal number. Plain values: any thread.
#pragma once

#include <compare>
#include <functional>

#include "engine/format.h"
#include "engine/types.h"

namespace tamrik {

template <typename Tag>
struct Id {
    u64 value = 0;

    constexpr Id() = default;
    constexpr explicit Id(u64 v) : value(v) {}

    friend constexpr bool operator==(Id, Id) = default;
    friend constexpr auto operator<=>(Id, Id) = default;
};

template <typename Tag>
void append_text(Text_Builder& builder, Id<Tag> id) {
    append_text(builder, id.value);
}

static_assert(sizeof(Id<struct any_id_tag>) == 8);

}  // namespace tamrik

template <typename Tag>
struct std::hash<tamrik::Id<Tag>> {
    std::size_t operator()(tamrik::Id<Tag> id) const noexcept { return std::hash<tamrik::u64>{}(id.value); }
};
