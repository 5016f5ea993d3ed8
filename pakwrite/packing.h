// Packing one entry's bytes as create and repack do (the tool and the
// page): a method by its user's name, or the smallest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pak_writer.h"

// The methods a user names: "auto", "none", "mariel", "cocotte", "notcode".
inline constexpr const char* kPackMethodNames[] = {"auto", "none", "mariel", "cocotte", "notcode"};

// The user's name of a stored method (0 to 3); none for other values.
std::optional<std::string> PackMethodName(std::uint8_t method);

// Sets entry's method, packed bytes and unpacked size from data packed with
// method (one of kPackMethodNames); "auto" keeps the smallest of None,
// Mariel and Cocotte (None on a tie, then Mariel, which decodes fastest).
// level is the Mariel effort. REQUIRES: data.size() <= INT32_MAX.
void Pack(std::span<const std::uint8_t> data, const std::string& method, int level, PakWriteEntry& entry);

// The FILETIME ticks that version 3 stores for a file modified at seconds
// since 1970 (UTC): its local calendar time in the standard time that the
// format core reads stored times in (TimestampOf, listing.h), so that the
// plug-in and pak list give back the file's own time on every system.
std::uint64_t StoredTimeOf(std::int64_t seconds);
