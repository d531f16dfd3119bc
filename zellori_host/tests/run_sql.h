// Constant SQL run on a store's database file behind the store's back, as another program or an
// older host would: for the stores' migration and damage tests.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zellori::host::testing {

inline void runSQL(const std::filesystem::path& path, const char* sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(database);
    sqlite3_close(database);
}

}  // namespace zellori::host::testing
