// List accelerator: finds a starting point in a long list sorted by a 32-bit key, so a
// search walks a short stretch instead of the whole list.
//
// The key range is cut into buckets (5 to 65536) of width 4294967295 / buckets; each bucket
// keeps the lowest key recorded in it and that key's node. Seek gives a recorded node whose
// key lies strictly below the sought key; the caller walks its list forward from there (or
// from the head when Seek fails).
//
// The accelerator holds the caller's node pointers and has no remove: after removing any
// node from its list, the owner must Reset and record the remaining nodes again, or Seek may
// return the removed node.
//
// A new accelerator is disabled (Record and Seek fail) until SetBuckets or Reset. Every
// operation holds the accelerator's own mutex.
#pragma once

#include <cstdint>

#include "runtime/core.h"

inline constexpr int LISTACCEL_MIN_BUCKETS = 5;
inline constexpr int LISTACCEL_MAX_BUCKETS = 65536;

struct ListAccelerator;
extern const char ListAcceleratorClass[];

int ListAccelerator_Create(ListAccelerator** accelerator) noexcept;
// Null is ignored; *accelerator becomes null.
void ListAccelerator_Delete(ListAccelerator** accelerator) noexcept;
// Below 6 becomes 5, above 65535 becomes 65536; replaces the buckets and resets.
int ListAccelerator_SetBuckets(ListAccelerator* accelerator, int buckets) noexcept;
// Enabled, no last key, all buckets empty. Without buckets yet, the minimum count is made.
int ListAccelerator_Reset(ListAccelerator* accelerator) noexcept;
// A null node aborts with "NULL handle passed to accelerator [%.8X]\n". 0 when disabled.
int ListAccelerator_Record(ListAccelerator* accelerator, uint32_t key, void* node) noexcept;
// *node becomes a recorded node whose key is below key: 1. 0 (and null) when disabled or when
// no recorded key lies below key.
int ListAccelerator_Seek(ListAccelerator* accelerator, uint32_t key, void** node) noexcept;
int ListAccelerator_GetBuckets(ListAccelerator* accelerator) noexcept;
// The bucket a key falls in: min(key / width, buckets - 1); -1 without buckets.
int ListAccelerator_GetBucket(ListAccelerator* accelerator, uint32_t key) noexcept;
// Records counted in one bucket since the last reset; -1 for a bucket outside the range.
int ListAccelerator_GetBucketCount(ListAccelerator* accelerator, int bucket) noexcept;
