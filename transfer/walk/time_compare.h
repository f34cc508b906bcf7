// Comparisons behind the walk's checking and --same-size options.
#pragma once

#include <chrono>
#include <string>

#include "transfer/core/file_system.h"

namespace vendrel {

// Ok when the file system that keeps times as `held` says can hold each of
// `times` that it keeps (inside `held.range`). Otherwise failed, naming the
// first it cannot: "this file system cannot hold 1800-01-01
// 00:00:00.000000000 UTC", or where the range is only the narrowest of its
// kind, "this file system may not hold ... (ext4: its inode size could not
// be read)". Decided before anything is set, so that no time is stored
// clamped or wrapped.
Result TimesFit(const FileTimes& times, const TimesHeld& held);

// Empty when `counterpart` already has `expected` as closely as its file
// system keeps each time (`held`: SameAtPrecision) or within the user's
// `window`; a time it cannot keep at all is left out, as is a creation time
// where `expected` has none. Otherwise the differing fields with both values:
// "write 2024-01-01 00:00:00.000000000 UTC, original 2009-11-18
// 10:15:00.123456789 UTC; access ...". A time outside `held.range` always
// differs, whatever the counterpart shows (a kernel's cache may show it
// unclamped until the volume is mounted again): "..., original 1800-01-01
// 00:00:00.000000000 UTC, which this file system cannot hold".
std::string DescribeDifferences(const FileTimes& counterpart, const FileTimes& expected,
                                const TimesHeld& held, std::chrono::nanoseconds window);

// The note a run's summary gives, once, on the times the new tree's file
// system cannot hold at all, read from the status of the new root
// `copy_root`: "creation times cannot be set on this file system (ext4)",
// "creation and access times cannot be set on this file system (FAT)".
// Empty when it holds all three, or when the root's status cannot be read.
// Both front ends show it.
std::string TimesNotHeldNote(FileSystem& fs, Folder& copy_root);

// The note a run's summary gives, once, where listing the original folders
// moves their access times whatever the walk does (FileSystem::
// ListingMovesAccess, asked of the original root `original_root`):
// "listing moves the original folders' access times on this file system
// (NTFS); mount it with -o noatime to keep them". Empty elsewhere. Both
// front ends and --save show it.
std::string ListingMovesAccessNote(FileSystem& fs, Folder& original_root);

// Whether `counterpart` may take `original`'s times under --same-size: a
// file of the same size for a file, a folder for a folder, a link for a link.
// Fails with the reason it may not.
Result CheckSizeAndKind(const FolderEntry& original, const EntryInfo& counterpart);

}  // namespace vendrel
