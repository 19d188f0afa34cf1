/*
 * Opens the SQLite database, brings its schema up to date and supplies the statement, row,
 * transaction and JSON helpers used to work on it. Opening turns on foreign keys, then runs the
 * pending migration scripts and sets the new version number in one transaction. SQL text goes
 * through Query, which prepares and binds it, and column values come back through Row, which
 * records a bad value in a sticky flag instead of returning an error. RecordReader follows the
 * same pattern for JSON objects and keeps the first error. The connection is opened without
 * SQLite's own mutex, so callers must not use one Store from two threads at once.
 */
#include "store/store.hpp"

#include <sqlite3.h>
#include <uuid/uuid.h>

#include <cstring>

#include "strict_json.hpp"
#include "text.hpp"

namespace velto::store {

// The position in this array is the schema version: entry n takes a file from version n to n + 1.
// Files that have passed an entry never run it again, so a schema change belongs in a new entry at
// the end. The ON DELETE CASCADE clauses work only on connections with foreign_keys on.
// audio_cleanup has no foreign key to articles, so the row its trigger inserts outlives the
// deleted article.
const std::array<std::string_view, 6> MIGRATIONS = {
    "CREATE TABLE settings (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    base_url TEXT NOT NULL,\n"
    "    model TEXT NOT NULL,\n"
    "    credential TEXT NOT NULL\n"
    ");\n",

    "CREATE TABLE articles (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    source TEXT NOT NULL DEFAULT '',\n"
    "    markdown TEXT NOT NULL DEFAULT '',\n"
    "    feedback TEXT NOT NULL DEFAULT '',\n"
    "    questions TEXT NOT NULL DEFAULT '[]',\n"
    "    revision INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at INTEGER NOT NULL DEFAULT (CAST(unixepoch('subsec')*1000 AS INTEGER)),\n"
    "    source_id TEXT,\n"
    "    draft_id TEXT\n"
    ");\n",

    "CREATE TABLE sources (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    article TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,\n"
    "    body TEXT NOT NULL,\n"
    "    original TEXT REFERENCES sources(id),\n"
    "    model TEXT,\n"
    "    segments TEXT,\n"
    "    created_at INTEGER NOT NULL DEFAULT (CAST(unixepoch('subsec')*1000 AS INTEGER))\n"
    ");\n"
    "CREATE INDEX source_article ON sources(article);\n"
    "\n"
    "CREATE TABLE versions (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    article TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,\n"
    "    source_id TEXT REFERENCES sources(id),\n"
    "    parent TEXT REFERENCES versions(id),\n"
    "    restored_from TEXT REFERENCES versions(id),\n"
    "    kind TEXT NOT NULL CHECK(kind IN ('generated','manual','restored')),\n"
    "    markdown TEXT NOT NULL,\n"
    "    questions TEXT NOT NULL,\n"
    "    feedback TEXT NOT NULL,\n"
    "    corrections TEXT NOT NULL,\n"
    "    model TEXT,\n"
    "    requested_at_revision INTEGER,\n"
    "    created_at INTEGER NOT NULL DEFAULT (CAST(unixepoch('subsec')*1000 AS INTEGER))\n"
    ");\n"
    "CREATE INDEX version_article ON versions(article);\n",

    "CREATE TABLE samples (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    title TEXT NOT NULL,\n"
    "    body TEXT NOT NULL UNIQUE,\n"
    "    origin TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE preferences (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    scenario TEXT NOT NULL,\n"
    "    rule TEXT NOT NULL,\n"
    "    exception TEXT NOT NULL,\n"
    "    evidence TEXT NOT NULL,\n"
    "    active INTEGER NOT NULL CHECK (active IN (0,1))\n"
    ");\n",

    "CREATE TABLE audio_parts (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    article TEXT NOT NULL REFERENCES articles(id) ON DELETE CASCADE,\n"
    "    folder TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    start_ms INTEGER NOT NULL,\n"
    "    duration_ms INTEGER NOT NULL CHECK (duration_ms > 0),\n"
    "    UNIQUE (article, folder, filename)\n"
    ");\n"
    "CREATE TABLE pending_recordings (\n"
    "    article TEXT PRIMARY KEY REFERENCES articles(id) ON DELETE CASCADE,\n"
    "    folder TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE audio_cleanup (article TEXT PRIMARY KEY);\n"
    "CREATE TRIGGER cleanup_audio AFTER DELETE ON articles\n"
    "BEGIN\n"
    "    INSERT INTO audio_cleanup(article) VALUES(OLD.id);\n"
    "END;\n",

    "ALTER TABLE preferences ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;\n",
};

// The number in brackets is SQLite's extended result code; a UNIQUE violation, for example, ends
// in "(2067)".
std::string engine_failure(int extended_code) {
    return "无法读写本地数据库，请检查磁盘空间和权限。(" + std::to_string(extended_code) + ")";
}

namespace {

// Runs a statement text that holds no parameters and yields no row we read.
Result<void> run(Store& store, std::string_view sql) {
    VELTO_TRY(execute(store, sql));
    return {};
}

Result<std::int64_t> user_version(Store& store) {
    return one_row(store, "PRAGMA user_version", {}, [](Row& row) { return row.integer(0); });
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& file) {
    const std::string name = file.string();
    // c_str() below would end at an embedded NUL and open a different, shorter path.
    if (name.find('\0') != std::string::npos) return fail(GENERIC);

    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(
        name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the detailed code,
        // so the code is read before the handle is closed; without a handle only the plain result
        // is left.
        const int code = db ? sqlite3_extended_errcode(db) : opened;
        sqlite3_close_v2(db);
        return fail(engine_failure(code));
    }
    // From here on each call returns the extended code directly, so later failures can pass rc
    // straight to engine_failure.
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // From here the Store owns the handle, so the early returns below close it. It is declared
    // before the transaction and therefore destroyed after it, which lets a rollback run on an
    // open connection.
    Store store(db);

    // The pragma is a silent no-op inside a transaction, so it must come before BEGIN.
    VELTO_TRY_VOID(run(store, "PRAGMA foreign_keys=1"));

    auto tx = VELTO_TRY(Transaction::deferred(store));
    auto version = VELTO_TRY(user_version(store));
    if (version < 0) return fail(GENERIC);
    if (version > SCHEMA_VERSION) return fail(NEWER_FILE);
    // A file at version 4 runs entries 4 and 5, a new file at version 0 runs all six, and a file
    // at version 6 runs none.
    for (auto n = static_cast<std::size_t>(version); n < MIGRATIONS.size(); ++n) {
        // Batches go through sqlite3_exec; the script texts are ours and NUL-free.
        const std::string script(MIGRATIONS[n]);
        const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail(engine_failure(rc));
    }
    // The version number is part of the transaction, so a failed script leaves both the old schema
    // and the old number.
    VELTO_TRY_VOID(run(store, "PRAGMA user_version=6"));
    VELTO_TRY_VOID(tx.commit());
    return store;
}

Store& Store::operator=(Store&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep it.
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// Closing a null handle does nothing, so a moved-from Store can be destroyed.
Store::~Store() { sqlite3_close_v2(db_); }

Result<std::optional<Config>> Store::config() {
    return maybe_row(*this, "SELECT base_url,model,credential FROM settings WHERE id=1", {}, [](Row& row) {
        return Config{row.text(0), row.text(1), row.text(2)};
    });
}

// Statements

Result<Query> Query::prepare(Store& store, std::string_view sql, Params params) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(store.handle(), sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc != SQLITE_OK) return fail(engine_failure(rc));
    // Query takes the statement before the checks below, so each failing return finalizes it. The
    // statement is null when the text holds only white space or comments.
    Query query(statement);
    if (!statement) return fail(GENERIC);
    // One statement per text: nothing but white space may follow it.
    for (const char* p = tail; p < sql.data() + sql.size(); ++p)
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return fail(GENERIC);
    // SQLite reports the highest parameter index, not the number of places: "a=?1 OR b=?1" takes
    // one value. A missing value would otherwise be bound as NULL without an error.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)) != params.size()) return fail(GENERIC);
    int index = 1;
    for (const Param& param : params) {
        int bound = SQLITE_OK;
        switch (param.kind()) {
            case Param::Kind::null: bound = sqlite3_bind_null(statement, index); break;
            case Param::Kind::integer: bound = sqlite3_bind_int64(statement, index, param.integer()); break;
            case Param::Kind::text: {
                // A null data pointer would bind NULL, not the empty text.
                const std::string_view text = param.text();
                // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not
                // outlive this call.
                bound = sqlite3_bind_text64(statement, index, text.data() ? text.data() : "", text.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
        if (bound != SQLITE_OK) return fail(engine_failure(bound));
        ++index;
    }
    return query;
}

Query::~Query() { sqlite3_finalize(statement_); }

Result<bool> Query::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(engine_failure(rc));
}

// Steps to the end and discards any rows, since a statement has finished its work only once it
// reports done.
Result<std::int64_t> execute(Store& store, std::string_view sql, Params params) {
    auto query = VELTO_TRY(Query::prepare(store, sql, params));
    for (;;) {
        auto has = VELTO_TRY(query.step());
        if (!has) break;
    }
    return sqlite3_changes64(store.handle());
}

// Column reads

std::string Row::text(int column) {
    // The type is tested before the value is fetched because sqlite3_column_text would convert a
    // number to text. NULL is refused too; nullable columns go through optional_text.
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
        ok_ = false;
        return {};
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    // Asked for after the text call, so the size is that of the UTF-8 form. Using it keeps text
    // with embedded NULs whole.
    const int size = sqlite3_column_bytes(statement_, column);
    if (!data && size != 0) {
        ok_ = false;
        return {};
    }
    std::string value(data ? data : "", static_cast<std::size_t>(size));
    // A tampered file can hold anything; invalid text must not reach a JSON writer.
    if (!text::valid_utf8(value)) {
        ok_ = false;
        return {};
    }
    return value;
}

std::optional<std::string> Row::optional_text(int column) {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
}

std::int64_t Row::integer(int column) {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
        ok_ = false;
        return 0;
    }
    return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Row::optional_integer(int column) {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

nlohmann::json Row::array(int column) {
    const std::string body = text(column);
    // ok_ is shared by all columns of the row, so an earlier bad column also ends up here with an
    // empty array.
    if (!ok_) return nlohmann::json::array();
    auto value = strict_json::read(body);
    if (!value || !value->is_array()) {
        ok_ = false;
        return nlohmann::json::array();
    }
    return std::move(*value);
}

std::vector<std::string> Row::strings(int column) {
    std::vector<std::string> out;
    const std::string body = text(column);
    if (!ok_) return out;
    const auto value = strict_json::read(body);
    if (!value || !value->is_array()) {
        ok_ = false;
        return out;
    }
    out.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) {
            // One element of another type rejects the whole list: ["a", 1] gives an empty vector
            // and a cleared ok_, not ["a"].
            ok_ = false;
            return {};
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

// Transactions

Result<Transaction> Transaction::deferred(Store& store) {
    VELTO_TRY_VOID(run(store, "BEGIN DEFERRED"));
    return Transaction(&store);
}

// Takes the write lock at the start, whereas a deferred transaction takes it at its first write
// and can fail there as busy.
Result<Transaction> Transaction::immediate(Store& store) {
    VELTO_TRY_VOID(run(store, "BEGIN IMMEDIATE"));
    return Transaction(&store);
}

Transaction::~Transaction() {
    // SQLite ends a transaction by itself after some errors, such as a full disk. Autocommit is
    // then on again and there is nothing left to roll back.
    if (store_ && sqlite3_get_autocommit(store_->handle()) == 0)
        sqlite3_exec(store_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    // Clearing store_ first makes the destructor do nothing whatever the outcome, and makes a
    // second commit fail with GENERIC.
    Store* store = std::exchange(store_, nullptr);
    if (!store) return fail(GENERIC);
    auto done = run(*store, "COMMIT");
    // A COMMIT that fails as busy leaves the transaction open; without the rollback the next BEGIN
    // on this connection would fail.
    if (!done && sqlite3_get_autocommit(store->handle()) == 0)
        sqlite3_exec(store->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
}

// JSON

namespace {

// The strict handler throws on text that is not valid UTF-8, which becomes BAD_FORMAT here rather
// than escaping as an exception.
template <class Json>
Result<std::string> dump(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return fail(BAD_FORMAT);
    }
}

}  // namespace

Result<std::string> write_json(const nlohmann::json& value) { return dump(value); }
Result<std::string> write_json(const nlohmann::ordered_json& value) { return dump(value); }

RecordReader::RecordReader(const nlohmann::json& value) : value_(value) {
    if (!value.is_object()) fail("应为对象");
}

// Only the first error is kept. Later reads return empty values, so a caller can read all fields
// and check once at the end.
void RecordReader::fail(std::string description) {
    if (ok()) error_ = std::move(description);
}

const nlohmann::json* RecordReader::find(const char* key) {
    if (!ok()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

// A field that is present but null counts as found; string() and integer() then report it as a
// wrong type, not as missing.
const nlohmann::json* RecordReader::required(const char* key) {
    if (!ok()) return nullptr;
    const auto* found = find(key);
    if (!found) fail(std::string("缺少字段 ") + key);
    return found;
}

std::string RecordReader::string(const char* key) {
    const auto* found = required(key);
    if (!found) return {};
    if (!found->is_string()) {
        fail(std::string("字段 ") + key + " 应为文本");
        return {};
    }
    return found->get<std::string>();
}

std::int64_t RecordReader::integer(const char* key) {
    const auto* found = required(key);
    if (!found) return 0;
    auto number = strict_json::int64(*found);
    if (!number) {
        fail(std::string("字段 ") + key + " 应为 64 位有符号整数");
        return 0;
    }
    return *number;
}

std::optional<std::string> RecordReader::optional_string(const char* key) {
    const auto* found = find(key);
    // An absent field and an explicit null both give no value and no error.
    if (!found || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        fail(std::string("字段 ") + key + " 应为文本或 null");
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Text

std::string new_id() {
    uuid_t raw;
    uuid_generate_random(raw);
    // 36 characters plus the closing NUL. The lower-case hyphenated form is the canonical one that
    // media::child_dir uses for folder names.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

}  // namespace velto::store
