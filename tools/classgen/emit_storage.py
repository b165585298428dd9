"""Emits the storages of the families noted Storage and the world lookups of
the family noted BlockHelpers.

generated/object_storage.h and .cpp (object model): the typed storages, their
adds, finds, removals, resets and the iterations over a family's classes; they
know nothing of the world map.
generated/world_block_lookups.h and .cpp (world map): the block lookups and
removals that go through the chunk table and the block index."""

from __future__ import annotations

import textwrap

from .schema import Family, Schema
from .text import HEADER_BANNER


def field(cls: str) -> str:
    return "_" + cls.lower()


def id_type(schema: Schema, fam: Family) -> str:
    for m in schema.records[fam.base].members:
        if m.name == "id":
            return m.type.name
    # order classes carry their id in the class (ask_order_id, bid_order_id)
    return ""


def storage_families(schema: Schema) -> list[Family]:
    return [f for f in schema.families if "Storage" in schema.records[f.base].notes]


def emit_header(schema: Schema) -> str:
    out = [HEADER_BANNER, "#pragma once", "",
           '#include "game/object/storage_ops.h"',
           '#include "generated/object_types.h"', "",
           "namespace tamrik {", ""]
    for fam in storage_families(schema):
        notes = schema.records[fam.base].notes
        base = fam.base
        st = fam.storage
        idt = id_type(schema, fam)
        lower = fam.base.lower()
        out.append(f"// {st}: the {lower} records of one holder, by value, one bucket array per")
        out.append(f"// class (declared order below; scans follow {fam.enum} order).")
        out.append(f"struct {st} {{")
        out.append("    s64 count = 0;")
        for c in fam.storage_fields:
            out.append(f"    BucketArray<{c}, STORAGE_BUCKET_SLOTS> {field(c)};")
        if fam.indexed:
            out.append("    // Id index kept by the operations below (see id_index.h).")
            out.append("    IdIndex index;")
        out.append("};")
        out.append("")
        out.append(f"// Destroys every record (pointers into the storage become invalid) and sets count to 0.")
        out.append(f"void reset_{lower}_storage({st}* storage);")
        if "StorageAdd" in notes:
            out.append(f"// Copies the record into the array of its C++ class; count + 1; always true.")
            for c in fam.classes:
                out.append(f"bool {lower}_storage_add({st}* storage, const {c}& value);")
        if "FindById" in notes:
            out.append(f"// First record with the id in scan order (destroyed ones included), or null.")
            out.append(f"{base}* find_{lower}_by_id({st}* storage, {idt} id);")
            if fam.indexed:
                out.append(f"// The same answer found by scanning the arrays (the reference of the index).")
                out.append(f"{base}* find_{lower}_by_id_scan({st}* storage, {idt} id);")
        if "BlockHelpers" in notes:
            out.append("// Per-class finds: that class's array only.")
            for c, k in zip(fam.classes, fam.kinds):
                out.append(f"{c}* find_{k}_by_id({st}* storage, {idt} id);")
        if "FindByPosition" in notes:
            out.append(f"// First block standing on the tile, in scan order, or null.")
            out.append(f"{base}* find_{lower}_in_storage_by_pos({st}* storage, world_tile tile);")
        if "RemoveById" in notes:
            out.append(f"// Removes the first record with the id in scan order; false when none.")
            out.append(f"bool remove_{lower}_from_storage({st}* storage, {idt} id);")
            out.append(f"// Frees the slot of a record stored in this storage (count - 1, never below 0).")
            out.append(f"// For callers that move a record out themselves; false when it is not stored here.")
            out.append(f"bool {lower}_storage_free_slot({st}* storage, {base}* record);")
        if fam.indexed:
            out.append(f"// Gives a record stored here a new id in place (the record does not move) and")
            out.append(f"// re-files it in the id index; false when it is not stored here.")
            out.append(f"bool {lower}_storage_set_id({st}* storage, {base}* record, {idt} id);")
        out += emit_iterations(fam)
        out.append("")
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def comment_lines(text: str) -> list[str]:
    return ["// " + line for line in textwrap.wrap(text, width=96)]


def emit_iterations(fam: Family) -> list[str]:
    st = fam.storage
    lower = fam.base.lower()
    order = ", ".join(fam.classes)
    out = [""]
    out += comment_lines(
        f"Calls f once with each class's bucket array (a BucketArray<Class, STORAGE_BUCKET_SLOTS>&), "
        f"in {fam.enum} order ({order}), the order every scan of the storage follows. Loops over the "
        f"family's classes are written with this rather than by naming the arrays, so that a new "
        f"class joins every one of them.")
    out.append("template <typename F>")
    out.append(f"void for_each_{lower}_array({st}& storage, F&& f) {{")
    for c in fam.classes:
        out.append(f"    f(storage.{field(c)});")
    out.append("}")
    out.append("")
    out += comment_lines(
        f"Calls f with every stored record as its concrete class ({fam.classes[0]}&, ...), destroyed "
        f"ones included: classes in {fam.enum} order, each array in bucket order. f must not add or "
        f"remove records of this storage.")
    out.append("template <typename F>")
    out.append(f"void for_each_{lower}({st}& storage, F&& f) {{")
    out.append(f"    for_each_{lower}_array(storage, [&f](auto& array) {{")
    out.append("        for (auto& record : array) f(record);")
    out.append("    });")
    out.append("}")
    return out


def emit_world_header(schema: Schema) -> str:
    out = [HEADER_BANNER,
           "//",
           "// Block lookups and removals through the world map: by the chunk that holds a",
           "// tile (the chunk table) or by the chunk that holds a block id (the block",
           "// index). They belong to the world map; include them through game/world/chunk.h.",
           "//",
           "// Threads: the lookups run where the chunk table's lookups do (game/world/chunk.h):",
           "// on the main thread, and on the chunk-group threads between the group barriers.",
           "// Removals run on the main thread only. A returned pointer stays valid until that",
           "// block is removed or its chunk's block storage is reset.",
           "#pragma once", "",
           '#include "generated/object_storage.h"', "",
           "namespace tamrik {", ""]
    for fam in storage_families(schema):
        if "BlockHelpers" not in schema.records[fam.base].notes:
            continue
        idt = id_type(schema, fam)
        out.append("// Removes the block with the id from the chunk that contains pos: frees its")
        out.append("// tile (a fatal assertion when the occupancy grid does not hold it), its slot")
        out.append("// and its block-index entry. False when there is no chunk or no such block.")
        out.append(f"bool remove_block_from_world(world_tile pos, {idt} id);")
        out.append(f"void destroy_block_from_chunk(world_tile pos, {idt} id);")
        out.append("")
        out.append("// Per-kind lookups. _from_pos: the block on the tile; _from_chunk: by id in the")
        out.append("// chunk containing the tile; _globally: by id through the block index. The")
        out.append("// _raw forms also return blocks flagged DESTROYED.")
        for c, k in zip(fam.classes, fam.kinds):
            out.append(f"{c}* get_{k}_from_pos_raw(world_tile tile);")
            out.append(f"{c}* get_{k}_from_chunk_raw(world_tile tile, {idt} id);")
            out.append(f"{c}* get_{k}_globally_raw({idt} id);")
            out.append(f"{c}* get_{k}_from_pos(world_tile tile);")
            out.append(f"{c}* get_{k}_from_chunk(world_tile tile, {idt} id);")
            out.append(f"{c}* get_{k}_globally({idt} id);")
        out.append("")
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def emit_world_source(schema: Schema) -> str:
    out = [HEADER_BANNER, '#include "generated/world_block_lookups.h"', "",
           '#include "engine/assert.h"',
           '#include "game/world/chunk.h"', "",
           "namespace tamrik {", ""]
    for fam in storage_families(schema):
        if "BlockHelpers" in schema.records[fam.base].notes:
            out += emit_block_world_lookups(schema, fam, id_type(schema, fam))
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def emit_source(schema: Schema) -> str:
    out = [HEADER_BANNER, '#include "generated/object_storage.h"', "",
           '#include "engine/assert.h"', "",
           "namespace tamrik {", ""]
    for fam in storage_families(schema):
        notes = schema.records[fam.base].notes
        base = fam.base
        st = fam.storage
        idt = id_type(schema, fam)
        lower = fam.base.lower()
        index = "&storage->index" if fam.indexed else "nullptr"

        out.append(f"void reset_{lower}_storage({st}* storage) {{")
        for c in fam.classes:
            out.append(f"    storage->{field(c)}.reset();")
        if fam.indexed:
            out.append("    storage->index.clear();")
        out.append("    storage->count = 0;")
        out.append("}")
        out.append("")
        if "StorageAdd" in notes:
            for i, c in enumerate(fam.classes):
                out.append(f"bool {lower}_storage_add({st}* storage, const {c}& value) {{")
                out.append(f"    return storage_add<{base}>(storage->{field(c)}, value, storage->count, {index}, {i});")
                out.append("}")
                out.append("")
        if "FindById" in notes:
            name = f"find_{lower}_by_id_scan" if fam.indexed else f"find_{lower}_by_id"
            out.append(f"{base}* {name}({st}* storage, {idt} id) {{")
            for c in fam.classes:
                out.append(f"    if ({c}* found = storage_scan_id(storage->{field(c)}, id)) return found;")
            out.append("    return nullptr;")
            out.append("}")
            out.append("")
            if fam.indexed:
                out.append(f"{base}* find_{lower}_by_id({st}* storage, {idt} id) {{")
                out.append("    const IdIndex::Entry* entry = storage->index.first(id.value);")
                out.append(f"    {base}* found = entry ? static_cast<{base}*>(entry->record) : nullptr;")
                out.append("#ifndef NDEBUG")
                out.append(f"    tamrik_assert(found == find_{lower}_by_id_scan(storage, id),")
                out.append(f"                  \"{lower} id index disagrees with the storage for id %\", id);")
                out.append("#endif")
                out.append("    return found;")
                out.append("}")
                out.append("")
        if "BlockHelpers" in notes:
            for i, (c, k) in enumerate(zip(fam.classes, fam.kinds)):
                if fam.indexed:
                    out.append(f"{c}* find_{k}_by_id({st}* storage, {idt} id) {{")
                    out.append(f"    const IdIndex::Entry* entry = storage->index.first_in_class(id.value, {i});")
                    out.append(f"    {c}* found = entry ? static_cast<{c}*>(static_cast<{base}*>(entry->record)) : nullptr;")
                    out.append("#ifndef NDEBUG")
                    out.append(f"    tamrik_assert(found == storage_scan_id(storage->{field(c)}, id),")
                    out.append(f"                  \"{k} id index disagrees with the storage for id %\", id);")
                    out.append("#endif")
                    out.append("    return found;")
                    out.append("}")
                else:
                    out.append(f"{c}* find_{k}_by_id({st}* storage, {idt} id) {{ return storage_scan_id(storage->{field(c)}, id); }}")
            out.append("")
        if "FindByPosition" in notes:
            out.append(f"{base}* find_{lower}_in_storage_by_pos({st}* storage, world_tile tile) {{")
            for c in fam.classes:
                out.append(f"    if ({c}* found = storage->{field(c)}.scan([&]({c}& r, BucketLocation) {{ return r.pos == tile; }}))")
                out.append("        return found;")
            out.append("    return nullptr;")
            out.append("}")
            out.append("")
        if "RemoveById" in notes:
            out.append(f"bool remove_{lower}_from_storage({st}* storage, {idt} id) {{")
            out.append("    BucketLocation where;")
            for c in fam.classes:
                out.append(f"    if ({c}* found = storage_scan_id(storage->{field(c)}, id, &where)) {{")
                out.append(f"        storage_release<{base}>(storage->{field(c)}, where, found, storage->count, {index});")
                out.append("        return true;")
                out.append("    }")
            out.append("    return false;")
            out.append("}")
            out.append("")
            out.append(f"bool {lower}_storage_free_slot({st}* storage, {base}* record) {{")
            out.append("    BucketLocation where;")
            out.append("    if (!record) return false;")
            for c in fam.classes:
                out.append(f"    if (record->{fam.field} == &type::{c}) {{")
                out.append(f"        {c}* typed = static_cast<{c}*>(record);")
                out.append(f"        if (!storage->{field(c)}.locate(typed, &where)) return false;")
                out.append(f"        storage_release<{base}>(storage->{field(c)}, where, typed, storage->count, {index});")
                out.append("        return true;")
                out.append("    }")
            out.append("    return false;")
            out.append("}")
            out.append("")
        if fam.indexed:
            out.append(f"bool {lower}_storage_set_id({st}* storage, {base}* record, {idt} id) {{")
            out.append("    if (!storage || !record) return false;")
            for i, c in enumerate(fam.classes):
                out.append(f"    if (record->{fam.field} == &type::{c})")
                out.append(f"        return storage_set_id<{base}>(storage->{field(c)}, static_cast<{c}*>(record), id, &storage->index, {i});")
            out.append("    return false;")
            out.append("}")
            out.append("")
    out += ["}  // namespace tamrik", ""]
    return "\n".join(out)


def emit_block_world_lookups(schema: Schema, fam: Family, idt: str) -> list[str]:
    out = []
    destroyed = "BLOCK_STATE::DESTROYED"
    out.append(f"bool remove_block_from_world(world_tile pos, {idt} id) {{")
    out.append("    Chunk* chunk = get_chunk(pos);")
    out.append("    if (!chunk) return false;")
    out.append("    BlockStorage& blocks = chunk->blocks;")
    if not fam.indexed:
        out.append("    BucketLocation where;")
    if fam.indexed:
        out.append("    const IdIndex::Entry* entry = blocks.index.first(id.value);")
        out.append("    if (!entry) return false;")
        out.append("    Block* found = static_cast<Block*>(entry->record);")
        out.append("    const BucketLocation where = entry->where;")
        out.append("    const u32 class_order = entry->class_order;")
        out.append("    const bool released = release_block_tile(chunk, found->pos, found->id);")
        out.append("    tamrik_assert(released, \"missing occupancy while removing block\");")
        out.append("    note_block_left_chunk(chunk, *found);")
        out.append("    switch (class_order) {")
        for i, c in enumerate(fam.classes):
            out.append(f"        case {i}: storage_release<Block>(blocks.{field(c)}, where, static_cast<{c}*>(found), blocks.count, &blocks.index); break;")
        out.append("        default: return false;")
        out.append("    }")
        out.append("    if (id.value != 0) world_tilemap().block_index.erase(id);")
        out.append("    return true;")
        out.append("}")
        out.append("")
    index = "nullptr"
    for c in ([] if fam.indexed else fam.classes):
        out.append(f"    if ({c}* found = storage_scan_id(blocks.{field(c)}, id, &where)) {{")
        out.append("        const bool released = release_block_tile(chunk, found->pos, found->id);")
        out.append("        tamrik_assert(released, \"missing occupancy while removing block\");")
        out.append("        note_block_left_chunk(chunk, *found);")
        out.append(f"        storage_release<Block>(blocks.{field(c)}, where, found, blocks.count, {index});")
        out.append("        if (id.value != 0) world_tilemap().block_index.erase(id);")
        out.append("        return true;")
        out.append("    }")
    if not fam.indexed:
        out.append("    return false;")
        out.append("}")
        out.append("")
    out.append(f"void destroy_block_from_chunk(world_tile pos, {idt} id) {{ (void)remove_block_from_world(pos, id); }}")
    out.append("")
    out.append("namespace {")
    out.append("template <typename T>")
    out.append("T* drop_destroyed(T* block) {")
    out.append(f"    return block && has_flag(block->state, {destroyed}) ? nullptr : block;")
    out.append("}")
    out.append(f"Chunk* chunk_of_indexed_block({idt} id) {{")
    out.append("    const auto& index = world_tilemap().block_index;")
    out.append("    auto found = index.find(id);")
    out.append("    return found == index.end() ? nullptr : get_chunk(found->second);")
    out.append("}")
    out.append("}  // namespace")
    out.append("")
    for c, k in zip(fam.classes, fam.kinds):
        out.append(f"{c}* get_{k}_from_pos_raw(world_tile tile) {{")
        out.append("    Block* block = get_block_from_pos_raw(tile);")
        out.append(f"    return block && block->block_type == &type::{c} ? static_cast<{c}*>(block) : nullptr;")
        out.append("}")
        out.append(f"{c}* get_{k}_from_chunk_raw(world_tile tile, {idt} id) {{")
        out.append("    Chunk* chunk = get_chunk(tile);")
        out.append(f"    return chunk ? find_{k}_by_id(&chunk->blocks, id) : nullptr;")
        out.append("}")
        out.append(f"{c}* get_{k}_globally_raw({idt} id) {{")
        out.append("    Chunk* chunk = chunk_of_indexed_block(id);")
        out.append(f"    return chunk ? find_{k}_by_id(&chunk->blocks, id) : nullptr;")
        out.append("}")
        out.append(f"{c}* get_{k}_from_pos(world_tile tile) {{ return drop_destroyed(get_{k}_from_pos_raw(tile)); }}")
        out.append(f"{c}* get_{k}_from_chunk(world_tile tile, {idt} id) {{ return drop_destroyed(get_{k}_from_chunk_raw(tile, id)); }}")
        out.append(f"{c}* get_{k}_globally({idt} id) {{ return drop_destroyed(get_{k}_globally_raw(id)); }}")
        out.append("")
    return out
