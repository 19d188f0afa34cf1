#pragma once
// The one SQLite connection, its schema and migrations, and the rules every store operation
// runs its statements by: prepared per call, finalized at scope end, strict column reads,
// explicit-length text binds, deferred or immediate transactions ended by RAII.
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::store {

inline constexpr std::string_view NOT_FOUND = "找不到对应的本地记录。";
inline constexpr std::string_view GENERIC = "本地数据库操作失败。";
inline constexpr std::string_view NEWER_FILE = "数据来自更高版本的 Velto，请更新后再试。";
inline constexpr std::string_view BAD_FORMAT = "无法处理本地数据的格式。";

// The message of a failure the engine reported, carrying its extended result code (extended codes
// are on, so pass the call's own return value, taken before any ROLLBACK or finalize can replace it).
std::string engine_failure(int extended_code);

struct Config {
    std::string base_url, model, credential;
};

inline constexpr std::int64_t SCHEMA_VERSION = 6;

// Script n takes a file from version n to n + 1; each runs as one batch.
extern const std::array<std::string_view, 6> MIGRATIONS;

class Store {
public:
    // Opens (creating when missing) and migrates to SCHEMA_VERSION in one transaction; a newer,
    // damaged or foreign file is refused and left as it was.
    static Result<Store> open(const std::filesystem::path& file);

    Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // The settings row; none while nothing is configured.
    Result<std::optional<Config>> config();

    sqlite3* handle() { return db_; }

private:
    explicit Store(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A positional parameter: a view of the value until it is bound. Texts are bound with their byte
// length (NUL bytes survive) and copied by SQLite, so a Query may outlive the temporaries it was
// prepared with.
class Param {
public:
    enum class Kind : unsigned char { null, integer, text };

    Param(std::nullptr_t) {}
    Param(std::string_view text) : kind_(Kind::text), text_(text) {}
    Param(const std::string& text) : Param(std::string_view(text)) {}
    Param(const char* text) : Param(std::string_view(text)) {}
    Param(const std::optional<std::string>& text) {
        if (text) *this = Param(std::string_view(*text));
    }
    Param(const std::optional<std::string_view>& text) {
        if (text) *this = Param(*text);
    }
    // Booleans go in as 0 or 1.
    template <std::integral I>
    Param(I value) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(value)) {}

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return integer_; }
    std::string_view text() const { return text_; }

private:
    Kind kind_ = Kind::null;
    std::int64_t integer_ = 0;
    std::string_view text_;
};

using Params = std::initializer_list<Param>;

// The current row of a running statement. Reads are strict: a text column must hold TEXT that
// is valid UTF-8, an integer column INTEGER, a JSON column one JSON array. A failed read gives
// an empty value and marks the row; the helpers then answer the generic message.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    std::string text(int column);
    std::optional<std::string> optional_text(int column);
    std::int64_t integer(int column);
    std::optional<std::int64_t> optional_integer(int column);
    // A JSON text column holding an array of strings.
    std::vector<std::string> strings(int column);
    // A JSON text column holding an array; the caller maps its elements and calls fail() on an
    // element of the wrong shape.
    nlohmann::json array(int column);

    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

private:
    sqlite3_stmt* statement_;
    bool ok_ = true;
};

// One prepared and bound statement; finalized when it goes.
class Query {
public:
    // The text must hold exactly one statement.
    static Result<Query> prepare(Store& store, std::string_view sql, Params params = {});

    Query(Query&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    Query& operator=(Query&&) = delete;
    Query(const Query&) = delete;
    ~Query();

    // True when a row is there to read, false at the end.
    Result<bool> step();
    Row row() { return Row(statement_); }

private:
    explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3_stmt* statement_;
};

// Execution: runs the statement to its end; gives the number of rows it changed.
Result<std::int64_t> execute(Store& store, std::string_view sql, Params params = {});

template <class Map>
using Mapped = std::remove_cvref_t<std::invoke_result_t<Map&, Row&>>;

// One-row read where no row means none; further rows are ignored.
template <class Map>
Result<std::optional<Mapped<Map>>> maybe_row(Store& store, std::string_view sql, Params params, Map&& map) {
    auto query = VELTO_TRY(Query::prepare(store, sql, params));
    auto has = VELTO_TRY(query.step());
    if (!has) return std::optional<Mapped<Map>>();
    Row row = query.row();
    auto value = map(row);
    if (!row.ok()) return fail(GENERIC);
    return std::optional<Mapped<Map>>(std::move(value));
}

// One-row read: no row fails with the not-found message.
template <class Map>
Result<Mapped<Map>> one_row(Store& store, std::string_view sql, Params params, Map&& map) {
    auto value = VELTO_TRY(maybe_row(store, sql, params, std::forward<Map>(map)));
    if (!value) return fail(NOT_FOUND);
    return std::move(*value);
}

// List read: every row mapped in order; the first row that cannot be mapped ends the read.
template <class Map>
Result<std::vector<Mapped<Map>>> list(Store& store, std::string_view sql, Params params, Map&& map) {
    auto query = VELTO_TRY(Query::prepare(store, sql, params));
    std::vector<Mapped<Map>> out;
    for (;;) {
        auto has = VELTO_TRY(query.step());
        if (!has) return out;
        Row row = query.row();
        auto value = map(row);
        if (!row.ok()) return fail(GENERIC);
        out.push_back(std::move(value));
    }
}

// A transaction on the store. Dropping it uncommitted rolls back (when the connection is still
// inside one), ignoring ROLLBACK's own result. Transactions do not nest.
class Transaction {
public:
    static Result<Transaction> deferred(Store& store);
    // Takes the write lock at once; only the deletion of an article uses it.
    static Result<Transaction> immediate(Store& store);

    Transaction(Transaction&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // A failed COMMIT rolls back and is the operation's failure.
    Result<void> commit();

private:
    explicit Transaction(Store* store) : store_(store) {}
    Store* store_;
};

// Runs body (returning Result<T>) in a deferred transaction: committed when it succeeds.
template <class Body>
auto in_transaction(Store& store, Body&& body) -> std::invoke_result_t<Body&> {
    auto tx = VELTO_TRY(Transaction::deferred(store));
    auto value = body();
    if (!value) return value;
    VELTO_TRY_VOID(tx.commit());
    return value;
}

// Compact JSON text for a column ("无法处理本地数据的格式。" when it cannot be written).
Result<std::string> write_json(const nlohmann::json& value);
Result<std::string> write_json(const nlohmann::ordered_json& value);

// Reads one record object from command arguments by the common rules: required keys present with
// their type; integers within the signed 64-bit range and written without fraction or exponent;
// other keys ignored (keys given twice were refused before, by strict_json). The first failure is kept as a
// short description (the command layer adds the record's name); reads after it give empty values.
class RecordReader {
public:
    explicit RecordReader(const nlohmann::json& value);

    std::string string(const char* key);
    std::int64_t integer(const char* key);
    // Null or missing give none.
    std::optional<std::string> optional_string(const char* key);
    // The raw value of a required key, or null (and the reader failed) when it is missing.
    const nlohmann::json* required(const char* key);

    void fail(std::string description);
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    const nlohmann::json* find(const char* key);
    const nlohmann::json& value_;
    std::string error_;
};

// A random UUID v4, lower case with hyphens.
std::string new_id();

}  // namespace velto::store
