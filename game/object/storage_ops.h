// Building blocks of the generated typed storages (generated/object_storage.*):
// the per-array scans and slot releases that every family repeats per class.
// Same threading and pointer rules as bucket_array.h.
#pragma once

#include "game/object/bucket_array.h"
#include "game/object/id_index.h"

namespace tamrik {

// Storage slots per bucket of every typed storage.
inline constexpr u32 STORAGE_BUCKET_SLOTS = 20;

// First record of `array` whose id equals `id`, in scan order, or null.
template <typename T, u32 N, typename IdT>
T* storage_scan_id(BucketArray<T, N>& array, IdT id, BucketLocation* where = nullptr) {
    return array.scan([&](T& record, BucketLocation at) {
        if (!(record.id == id)) return false;
        if (where) *where = at;
        return true;
    });
}

// Copies `value` into `array`, raises `count` and, when an index is kept,
// files the stored record under its id.
template <typename Base, typename T, u32 N>
bool storage_add(BucketArray<T, N>& array, const T& value, s64& count, IdIndex* index, u32 class_order) {
    BucketLocation where;
    T* stored = array.add(value, &where);
    ++count;
    if (index) index->insert(stored->id.value, class_order, where, static_cast<Base*>(stored));
    return true;
}

// Gives `record`, stored in `array`, the id `new_id` in place (the record does
// not move) and, when an index is kept, re-files it from its old id to the new
// one under `class_order`. False, touching nothing, when the record is not in
// `array`.
template <typename Base, typename T, u32 N, typename IdT>
bool storage_set_id(BucketArray<T, N>& array, T* record, IdT new_id, IdIndex* index, u32 class_order) {
    BucketLocation where;
    if (!array.locate(record, &where)) return false;
    if (index) index->erase(record->id.value, static_cast<Base*>(record));
    record->id = new_id;
    if (index) index->insert(record->id.value, class_order, where, static_cast<Base*>(record));
    return true;
}

// Frees the slot at `where`, lowers `count` (never below 0) and drops the
// record from the index.
template <typename Base, typename T, u32 N>
void storage_release(BucketArray<T, N>& array, BucketLocation where, T* record, s64& count, IdIndex* index) {
    if (index) index->erase(record->id.value, static_cast<Base*>(record));
    array.remove(where);
    if (count > 0) --count;
}

}  // namespace tamrik
