// Bucket array: records held by value in fixed buckets of N slots, so a
// record never moves while it is stored.
//
// Adding copies a record into the first free slot of the first bucket that
// has one; only when every bucket is full is a new bucket allocated. Removing
// destroys the record and frees its slot; no other record moves. Iteration
// visits buckets in allocation order and, within a bucket, slots 0..N-1,
// skipping free slots.
//
// Pointer validity: a pointer to a stored record stays valid until that
// record is removed or the array is reset/destroyed.
// Threads: none of its own; one writer at a time, readers only while no one
// writes (the storages' callers keep to that).
#pragma once

#include <bit>
#include <cassert>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace tamrik {

// Where a stored record lives: its bucket (allocation order) and its slot.
struct BucketLocation {
    u32 bucket = 0;
    u32 slot = 0;
};

template <typename T, u32 N = 20>
class BucketArray {
    static_assert(N > 0 && N <= 32, "slot occupancy is one 32-bit mask per bucket");

    struct Bucket {
        u32 occupied = 0;
        alignas(T) unsigned char bytes[N * sizeof(T)];

        T* slot(u32 i) { return std::launder(reinterpret_cast<T*>(bytes + i * sizeof(T))); }
        const T* slot(u32 i) const { return std::launder(reinterpret_cast<const T*>(bytes + i * sizeof(T))); }
    };

    static constexpr u32 FULL = N == 32 ? ~u32{0} : ((u32{1} << N) - 1);

public:
    static constexpr u32 SLOTS_PER_BUCKET = N;

    BucketArray() = default;
    BucketArray(const BucketArray&) = delete;
    BucketArray& operator=(const BucketArray&) = delete;
    BucketArray(BucketArray&& other) noexcept : buckets_(std::move(other.buckets_)), count_(other.count_) {
        other.count_ = 0;
    }
    BucketArray& operator=(BucketArray&& other) noexcept {
        if (this != &other) {
            reset();
            buckets_ = std::move(other.buckets_);
            count_ = other.count_;
            other.count_ = 0;
        }
        return *this;
    }
    ~BucketArray() { reset(); }

    // Copies `value` into a free slot; returns the stored record.
    template <typename U>
    T* add(U&& value, BucketLocation* where = nullptr) {
        u32 b = 0;
        const u32 bucket_count = static_cast<u32>(buckets_.size());
        while (b < bucket_count && buckets_[b]->occupied == FULL) ++b;
        if (b == bucket_count) buckets_.push_back(std::make_unique<Bucket>());
        Bucket& bucket = *buckets_[b];
        const u32 s = static_cast<u32>(std::countr_one(bucket.occupied));
        T* record = ::new (static_cast<void*>(bucket.bytes + s * sizeof(T))) T(std::forward<U>(value));
        bucket.occupied |= u32{1} << s;
        ++count_;
        if (where) *where = BucketLocation{b, s};
        return record;
    }

    // Where the next add will put its record (a new bucket's first slot when
    // every bucket is full).
    BucketLocation next_add_location() const {
        u32 b = 0;
        const u32 bucket_count = static_cast<u32>(buckets_.size());
        while (b < bucket_count && buckets_[b]->occupied == FULL) ++b;
        if (b == bucket_count) return BucketLocation{b, 0};
        return BucketLocation{b, static_cast<u32>(std::countr_one(buckets_[b]->occupied))};
    }

    // The record stored at `where`; null for a free slot or a location outside the array.
    T* at(BucketLocation where) {
        if (where.bucket >= buckets_.size() || where.slot >= N) return nullptr;
        Bucket& bucket = *buckets_[where.bucket];
        if (!(bucket.occupied & (u32{1} << where.slot))) return nullptr;
        return bucket.slot(where.slot);
    }

    // Destroys the record at `where` and frees its slot. The slot must be occupied.
    void remove(BucketLocation where) {
        assert(where.bucket < buckets_.size());
        Bucket& bucket = *buckets_[where.bucket];
        assert(bucket.occupied & (u32{1} << where.slot));
        bucket.slot(where.slot)->~T();
        bucket.occupied &= ~(u32{1} << where.slot);
        --count_;
    }

    // Location of a record stored in this array, or false when `record` is not one.
    bool locate(const T* record, BucketLocation* where) const {
        for (u32 b = 0; b < buckets_.size(); ++b) {
            const Bucket& bucket = *buckets_[b];
            const T* first = bucket.slot(0);
            if (record >= first && record < first + N) {
                const u32 s = static_cast<u32>(record - first);
                if (!(bucket.occupied & (u32{1} << s))) return false;
                *where = BucketLocation{b, s};
                return true;
            }
        }
        return false;
    }

    // Destroys every record and frees every bucket.
    void reset() {
        for (auto& bucket : buckets_) {
            for (u32 s = 0; s < N; ++s) {
                if (bucket->occupied & (u32{1} << s)) bucket->slot(s)->~T();
            }
        }
        buckets_.clear();
        count_ = 0;
    }

    s64 size() const { return count_; }
    u32 bucket_count() const { return static_cast<u32>(buckets_.size()); }

    // Visits occupied slots in scan order; `visit(T&, BucketLocation)` returns
    // true to stop. Returns the record at which it stopped, or null.
    template <typename Visit>
    T* scan(Visit&& visit) {
        for (u32 b = 0; b < buckets_.size(); ++b) {
            Bucket& bucket = *buckets_[b];
            for (u32 bits = bucket.occupied; bits != 0; bits &= bits - 1) {
                const u32 s = static_cast<u32>(std::countr_zero(bits));
                T* record = bucket.slot(s);
                if (visit(*record, BucketLocation{b, s})) return record;
            }
        }
        return nullptr;
    }

    class iterator {
    public:
        iterator(const std::vector<std::unique_ptr<Bucket>>* buckets, u32 bucket, u32 bits)
            : buckets_(buckets), bucket_(bucket), bits_(bits) {
            settle();
        }
        T& operator*() const { return *(*buckets_)[bucket_]->slot(static_cast<u32>(std::countr_zero(bits_))); }
        T* operator->() const { return &**this; }
        iterator& operator++() {
            bits_ &= bits_ - 1;
            settle();
            return *this;
        }
        bool operator==(const iterator& other) const { return bucket_ == other.bucket_ && bits_ == other.bits_; }

    private:
        void settle() {
            while (bits_ == 0 && bucket_ < buckets_->size()) {
                ++bucket_;
                bits_ = bucket_ < buckets_->size() ? (*buckets_)[bucket_]->occupied : 0;
            }
        }
        const std::vector<std::unique_ptr<Bucket>>* buckets_;
        u32 bucket_;
        u32 bits_;
    };

    iterator begin() { return iterator(&buckets_, 0, buckets_.empty() ? 0 : buckets_[0]->occupied); }
    iterator end() { return iterator(&buckets_, static_cast<u32>(buckets_.size()), 0); }

private:
    std::vector<std::unique_ptr<Bucket>> buckets_;
    s64 count_ = 0;
};

}  // namespace tamrik
