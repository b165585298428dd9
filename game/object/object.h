// The object model: every game class, its run-time description and the typed
// storages, in one include.
//
// What is generated (from game/object/classes/*.toml by tools/classgen, into
// <build>/generated/):
//   object_types.h    id types, enums, the records (concrete classes derive
//                     from their family base, which derives from Object, so
//                     a `Block*` whose `block_type` is `&type::Tree` may be
//                     `static_cast` to `Tree*`), the class descriptions
//                     `type::<Class>` (a `Type` is `&type::Tree`), the
//                     class-id maps, the name resolvers
//   object_storage.h  BlockStorage, EntityStorage, TaskStorage, OrderStorage,
//                     their adds, finds, removals, resets and the iterations
//                     over a family's classes (for_each_block_array, ...)
// The block lookups through the world map (generated/world_block_lookups.h)
// belong to the world map and come with game/world/chunk.h.
// Hand-written here: the description records (type_info.h), the id template
// (ids.h), the bucket array and its id index, and the note queries below.
//
// Threads: descriptions are constant and readable from any thread. Storages
// follow the rules in bucket_array.h and the per-function comments.
#pragma once

#include "game/object/bucket_array.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"
#include "generated/object_storage.h"
#include "generated/object_types.h"

namespace tamrik {

// Text form of a class reference: the class name; "null" for no class.
void append_text(Text_Builder& builder, Type type);

}  // namespace tamrik
