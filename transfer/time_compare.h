// Comparisons behind the walk's checking and --same-size options.
#pragma once

#include <chrono>
#include <string>

#include "transfer/file_system.h"

namespace vendrel {

// Empty when `counterpart` already has `expected` (each time within `window`;
// the creation time only where it can be set), otherwise the differing fields
// with both values: "write 2024-01-01 00:00:00.000000000 UTC, original
// 2009-11-18 10:15:00.123456789 UTC; access ...".
std::string DescribeDifferences(const FileTimes& counterpart, const FileTimes& expected,
                                bool compare_creation, std::chrono::nanoseconds window);

// Whether `counterpart` may take `original`'s times under --same-size: a
// file of the same size for a file, a folder for a folder, a link for a link.
// Fails with the reason it may not.
Result CheckSizeAndKind(const FolderEntry& original, const EntryInfo& counterpart);

}  // namespace vendrel
