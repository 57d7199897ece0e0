#pragma once

#include <cstdint>

namespace Runtime
{

// The stored lists of the 24 list tables: for each table, its list for the
// values 0, 1 and 2, in the order the routing walks visit the tables.
struct StoredModeList
{
    const double* items;
    uint64_t length;
};

struct ModeListContents
{
    const char* tableName;
    StoredModeList lists[3];
};

// TopPatcher::Table order: "s[1]" ... "s[9]", then "c[6]" ... "c[9]".
extern const ModeListContents topPatcherListContents[24];

} // namespace Runtime
